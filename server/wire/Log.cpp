#include "wire/Log.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vigilon::server {
namespace {

std::atomic<int> threshold{static_cast<int>(LogLevel::Info)};

// Some ten thousand lines: room for a burst (a broadcast's deliveries, a fleet reconnecting)
// while stderr lags, and small beside the server's memory.
constexpr size_t kBufferBytes = 1 << 20;
// A normal exit waits this long at most for stderr to take what is buffered: a journald that
// is gone must not keep a stopping server (or a failed command) from exiting.
constexpr auto kExitFlushLimit = std::chrono::seconds(2);

void WriteAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{STDERR_FILENO, POLLOUT, 0};  // someone made the shared pipe non-blocking
      ::poll(&writable, 1, -1);
    } else {
      return;  // stderr is closed: nothing more can be said
    }
  }
}

// The one writer of stderr's lines. Made at the first line and never destroyed: a writer stuck
// in write(2) when the program exits still holds it.
class Writer {
 public:
  Writer() : buffer_(kBufferBytes) {
    std::thread([this] { Run(); }).detach();
    std::atexit([] { Instance().Flush(); });
  }

  static Writer& Instance() {
    static Writer* const writer = new Writer;
    return *writer;
  }

  void Add(std::string_view line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      buffer_.Add(line);
    }
    work_.notify_one();  // a dropped line is work too: the count of those has to be told
  }

  uint64_t Dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.Dropped();
  }

 private:
  void Run() {
    std::string text;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return buffer_.HasWork(); });
      buffer_.TakeInto(&text);
      writing_ = true;
      lock.unlock();
      WriteAll(text);
      lock.lock();
      writing_ = false;
      if (!buffer_.HasWork()) idle_.notify_all();
    }
  }

  void Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait_for(lock, kExitFlushLimit, [this] { return !writing_ && !buffer_.HasWork(); });
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  LogBuffer buffer_;
  bool writing_ = false;
};

}  // namespace

std::string FormatLogLine(LogLevel level, std::string_view message) {
  std::string line = "<" + std::to_string(static_cast<int>(level)) + ">";
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    line.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
  }
  line.push_back('\n');
  return line;
}

bool LogBuffer::Add(std::string_view line) {
  if (droppedUntold_ > 0 || pending_.size() + line.size() > capacity_) {
    ++droppedUntold_;
    ++droppedTotal_;
    return false;
  }
  pending_.append(line);
  return true;
}

void LogBuffer::TakeInto(std::string* text) {
  text->clear();
  text->swap(pending_);
  if (droppedUntold_ > 0) {
    text->append(FormatLogLine(LogLevel::Warning, std::to_string(droppedUntold_) +
                                                      " log lines dropped: the log could not "
                                                      "keep up"));
    droppedUntold_ = 0;
  }
}

void SetLogThreshold(LogLevel level) { threshold = static_cast<int>(level); }

uint64_t LogLinesDropped() { return Writer::Instance().Dropped(); }

void Log(LogLevel level, const std::string& message) {
  if (static_cast<int>(level) > threshold) return;
  Writer::Instance().Add(FormatLogLine(level, message));
}

}  // namespace vigilon::server
