#include "listener/ThreadBase.h"

namespace vigilon {

ThreadBase::~ThreadBase() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void ThreadBase::Start() {
  // A thread that frees itself may be done, and this object gone, before the constructor below
  // has returned: its handle stays a local, detached without touching the object again.
  const bool freeOnTerminate = freeOnTerminate_;
  std::thread thread(&ThreadBase::Run, this);
  if (freeOnTerminate) {
    thread.detach();
    return;
  }
  thread_ = std::move(thread);
}

void ThreadBase::WaitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ThreadBase::Run() {
  try {
    Execute();
  } catch (...) {
    fatal_ = std::current_exception();
  }
  finished_ = true;
  if (freeOnTerminate_) delete this;
}

}  // namespace vigilon
