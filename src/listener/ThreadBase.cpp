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
  thread_ = std::thread(&ThreadBase::Run, this);
  // Nobody joins a thread that frees itself.
  if (freeOnTerminate_) thread_.detach();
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
