// The listener as it runs in the product, on the system clock: how long an alert takes from the
// server's write to the window's notification, and what a quiet link costs.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>

#include "AlertServer.h"
#include "BenchSupport.h"
#include "listener/UThreadVigilon.h"

namespace vigilon::bench {
namespace {

using Instant = std::chrono::steady_clock::time_point;

// Report accepts a run only when all these timings came back.
constexpr int kAlerts = 1000;
// Alerts come at random moments: up to this long after the previous one was delivered.
constexpr int kMaxGapUs = 20000;
// A whole frame, header included; the baseline receiver reads exactly this many bytes as one
// frame.
constexpr int kAlertSize = 200;
// Each idle benchmark measures over one sleep of this length.
constexpr auto kIdleSpan = std::chrono::seconds(10);

// Stands in for the window: notes when each alert arrives and frees its block.
class TimedTarget final : public NotifyTarget {
 public:
  // The arrival time is taken before the block is freed and the lock taken, so neither is counted
  // in the latency.
  bool Post(uint32_t message, uintptr_t, intptr_t lParam) override {
    if (message != WM_ALERT_TEXT) return true;
    const Instant now = std::chrono::steady_clock::now();
    FreeHeapBlock(reinterpret_cast<void*>(lParam));
    std::lock_guard<std::mutex> lock(mutex_);
    arrivals_.push_back(now);
    changed_.notify_all();
    return true;
  }
  // n counts from 1: WaitArrival(3) blocks until three alerts have arrived and returns the time of
  // the third.
  Instant WaitArrival(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return arrivals_.size() >= n; });
    return arrivals_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Instant> arrivals_;
};

struct Percentiles {
  double p50, p99;
};

// Nearest-rank percentiles of a sorted copy: for 1000 timings, p50 is index 500 and p99 is index
// 990. Report calls it only with kAlerts timings, so the vector is never empty.
Percentiles Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Sends kAlerts frames at random gaps, timing each from the write to `arrived`.
template <typename Arrived>
std::vector<double> TimeAlerts(int fd, Arrived arrived) {
  const std::vector<uint8_t> frame = AlertFrame(kAlertSize);
  // A fixed seed gives the listener and the baseline the same sequence of gaps.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> gap(0, kMaxGapUs);
  std::vector<double> us;
  for (int i = 1; i <= kAlerts; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap(random)));
    const Instant sent = std::chrono::steady_clock::now();
    // A failed write ends the run early, and Report then sees fewer than kAlerts timings.
    if (!WriteAll(fd, frame.data(), frame.size())) break;
    // arrived(i) blocks until alert i is seen, so only one alert is ever in flight and the next
    // gap starts after delivery.
    us.push_back(std::chrono::duration<double, std::micro>(arrived(i) - sent).count());
  }
  return us;
}

void Report(benchmark::State& state, const std::vector<double>& us) {
  if (us.size() != kAlerts) return state.SkipWithError("the link broke");
  const Percentiles p = Summarise(us);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

void BM_AlertLatency(benchmark::State& state) {
  LoopbackListener server;
  TimedTarget target;
  ListenerOptions options;
  options.freeOnTerminate = false;
  auto listener = std::make_unique<TThreadVigilon>("127.0.0.1", server.port(), target, options);
  // Blocks until the listener's own connection arrives.
  UniqueSocket peer = server.Accept();
  uint8_t header[kHeaderSize];
  std::vector<uint8_t> hello;
  // The greeting is read and dropped before any alert, so no alert is sent before the greeting has
  // been read.
  if (!ReadExact(peer.get(), header, sizeof header)) return state.SkipWithError("no greeting");
  hello.resize(static_cast<size_t>(TDataEntete::Read(header).Length1));
  ReadExact(peer.get(), hello.data(), hello.size());
  std::vector<double> us;
  // With Iterations(1) the body runs once, and us holds that single run.
  for (auto _ : state) us = TimeAlerts(peer.get(), [&](int i) { return target.WaitArrival(i); });
  Report(state, us);
}

// The same frames over a plain loopback pair, read whole by a thread blocked in recv.
void BM_AlertLatencyBaseline(benchmark::State& state) {
  LoopbackListener server;
  UniqueSocket reader = ConnectBlocking(server.port());
  UniqueSocket writer = server.Accept();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Instant> arrivals;
  // Reads fixed kAlertSize frames and timestamps each one as soon as it is complete.
  std::thread receiver([&] {
    std::vector<uint8_t> frame(kAlertSize);
    while (ReadExact(reader.get(), frame.data(), frame.size())) {
      const Instant now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.push_back(now);
      changed.notify_all();
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    us = TimeAlerts(writer.get(), [&](int i) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return arrivals.size() >= static_cast<size_t>(i); });
      return arrivals[static_cast<size_t>(i) - 1];
    });
  }
  // Closing the writer makes the receiver's ReadExact fail, so the thread leaves its loop; join
  // before this would wait forever.
  writer.reset();
  receiver.join();
  Report(state, us);
}

// The system clock, counting the listener's polls.
class CountingClock final : public Clock {
 public:
  // Only WaitSlice is counted; the other calls forward to the system clock unchanged.
  uint32_t TickCount() override { return SystemClock().TickCount(); }
  void Sleep(uint32_t ms) override { SystemClock().Sleep(ms); }
  int32_t WaitSlice(int32_t ms) override {
    ++polls_;
    return SystemClock().WaitSlice(ms);
  }
  uint64_t Polls() const { return polls_; }

 private:
  // Atomic because the listener's thread counts while the benchmark thread reads.
  std::atomic<uint64_t> polls_{0};
};

double Seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}
double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

// User plus system CPU time of every thread in the process.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// The listener's thread CPU time, read from outside through its CPU-time clock.
class ThreadCpu {
 public:
  // Must run on the thread to be measured. Only the first successful call records a clock; later
  // calls are ignored, so the observer can fire on every status.
  void CaptureCurrentThread() {
    clockid_t id;
    if (!captured_ && pthread_getcpuclockid(pthread_self(), &id) == 0) {
      id_ = id;
      captured_ = true;
    }
  }
  double Seconds() const {
    timespec t{};
    clock_gettime(id_, &t);
    return bench::Seconds(t);
  }
  bool Captured() const { return captured_; }

 private:
  // Atomic because it is set on the measured thread and read by Captured on another.
  std::atomic<bool> captured_{false};
  clockid_t id_{};
};

void BM_ListenerIdle(benchmark::State& state) {
  alertserver::AlertServer server;
  const uint16_t port = server.Start();
  CountingClock clock;
  TimedTarget target;
  ThreadCpu listenerCpu;
  ListenerOptions options;
  options.clock = &clock;
  options.freeOnTerminate = false;
  // Records the CPU clock of the thread that reports each status change.
  options.statusObserver = [&](TIdStatus) { listenerCpu.CaptureCurrentThread(); };
  auto listener = std::make_unique<TThreadVigilon>("127.0.0.1", port, target, options);
  // Measuring starts only once the server has seen the listener's hello.
  if (!server.WaitFor([](const std::vector<alertserver::Event>& e) {
        return std::any_of(e.begin(), e.end(),
                           [](const auto& x) { return x.kind == alertserver::Event::kHello; });
      }))
    return state.SkipWithError("no greeting");
  // Lets the listener settle into its quiet turns before the span is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double thread = 0, process = 0, wall = 0;
  uint64_t polls = 0;
  for (auto _ : state) {
    // Each counter is read before and after the span, and only the differences are reported.
    const double thread0 = listenerCpu.Seconds(), process0 = ProcessCpuSeconds();
    const uint64_t polls0 = clock.Polls();
    const Instant start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleSpan);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    thread = listenerCpu.Seconds() - thread0;
    process = ProcessCpuSeconds() - process0;
    polls = clock.Polls() - polls0;
  }
  // A disconnect during the span means the link was not quiet, so the figures are discarded.
  if (server.Count(alertserver::Event::kDisconnected) != 0)
    return state.SkipWithError("the link broke");
  // CPU time over wall time: 0.05 s of listener CPU in a 10 s span reports 0.5 %.
  state.counters["listener_cpu_pct"] = 100 * thread / wall;
  state.counters["process_cpu_pct"] = 100 * process / wall;
  state.counters["polls_per_s"] = static_cast<double>(polls) / wall;
}

// The floor under that figure: a bare thread with the same two waits per turn (a 100 ms poll
// of a quiet loopback socket, then a 1 ms sleep), which costs what the system charges for its
// wake-ups.
void BM_ListenerIdleBaseline(benchmark::State& state) {
  LoopbackListener server;
  UniqueSocket quiet = ConnectBlocking(server.port());
  UniqueSocket peer = server.Accept();
  ThreadCpu loopCpu;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> polls{0};
  std::thread loop([&] {
    loopCpu.CaptureCurrentThread();
    while (!stop) {
      uint8_t byte;
      // The peer never writes, so this non-blocking read returns at once with nothing.
      recv(quiet.get(), &byte, 1, MSG_DONTWAIT);
      pollfd p{quiet.get(), POLLIN, 0};
      // Each turn lasts at least kPollMs plus kTurnPauseMs, which caps polls_per_s at 1000 /
      // (kPollMs + kTurnPauseMs).
      poll(&p, 1, kPollMs);
      ++polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(kTurnPauseMs));
    }
  });
  while (!loopCpu.Captured()) std::this_thread::yield();
  double thread = 0, wall = 0;
  uint64_t counted = 0;
  for (auto _ : state) {
    const double thread0 = loopCpu.Seconds();
    const uint64_t polls0 = polls;
    const Instant start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleSpan);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    thread = loopCpu.Seconds() - thread0;
    counted = polls - polls0;
  }
  // join can wait up to one full turn, because the loop checks stop only between turns.
  stop = true;
  loop.join();
  state.counters["loop_cpu_pct"] = 100 * thread / wall;
  state.counters["polls_per_s"] = static_cast<double>(counted) / wall;
}

// Each runs once, since one run already covers kAlerts deliveries or a kIdleSpan sleep. Real time
// is used because the measured work happens on other threads.
BENCHMARK(BM_AlertLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlertLatencyBaseline)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListenerIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListenerIdleBaseline)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vigilon::bench
