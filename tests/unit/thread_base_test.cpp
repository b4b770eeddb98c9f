#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "listener/ThreadBase.h"

namespace {

// While set, a thread that starts another is held inside the start call until the semaphore is
// posted: the new thread can then run to its end before its starter is back, every time, where
// the scheduler would let it do so only now and then.
std::atomic<sem_t*> holdStarterUntil{nullptr};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*body)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const int result = next(thread, attributes, body, argument);
  sem_t* until = holdStarterUntil.load();
  if (result == 0 && until != nullptr)
    while (sem_wait(until) != 0) {
    }
  return result;
}

namespace vigilon {
namespace {

// Frees itself, and its body has nothing to do.
class InstantThread final : public ThreadBase {
 public:
  InstantThread(std::atomic<int>& ran, sem_t& freed) : ran_(ran), freed_(freed) {
    SetFreeOnTerminate(true);
    Start();
  }
  ~InstantThread() override { sem_post(&freed_); }

 protected:
  void Execute() override { ++ran_; }

 private:
  std::atomic<int>& ran_;
  sem_t& freed_;
};

// Each object is freed by its own thread before the thread that started it is back from Start:
// a starter that still touches the object is caught by AddressSanitizer writing freed memory.
TEST(ThreadBase, SelfFreeingThreadWhoseBodyReturnsAtOnce) {
  constexpr int kThreads = 500;
  std::atomic<int> ran{0};
  sem_t freed;
  ASSERT_EQ(sem_init(&freed, 0, 0), 0);
  holdStarterUntil = &freed;
  for (int i = 0; i < kThreads; ++i) new InstantThread(ran, freed);
  holdStarterUntil = nullptr;
  EXPECT_EQ(ran, kThreads);
  sem_destroy(&freed);
}

}  // namespace
}  // namespace vigilon
