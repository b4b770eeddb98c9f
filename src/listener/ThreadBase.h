// A worker thread object: created suspended, started explicitly, with a stop request. An error
// that escapes the body is kept and ends the thread; an object told to free itself is deleted
// by its own thread once the body has returned.
#pragma once

#include <atomic>
#include <exception>
#include <thread>

namespace vigilon {

class ThreadBase {
 public:
  ThreadBase(const ThreadBase&) = delete;
  ThreadBase& operator=(const ThreadBase&) = delete;
  virtual ~ThreadBase();

  void Start();
  // Any thread may ask; the body decides when to look.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  // Set before Start: the thread then deletes the object itself, and nobody may wait for it.
  void SetFreeOnTerminate(bool free) { freeOnTerminate_ = free; }
  // Waits for the body to return (objects that do not free themselves only).
  void WaitFor();
  bool Finished() const { return finished_; }
  std::exception_ptr FatalException() const { return fatal_; }

 protected:
  ThreadBase() = default;
  virtual void Execute() = 0;

 private:
  void Run();

  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  bool freeOnTerminate_ = false;
  std::exception_ptr fatal_;
};

}  // namespace vigilon
