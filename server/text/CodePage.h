// The workstations' ANSI code page (1252 in Western Europe, 1250 in Central Europe, 1251 for
// Cyrillic, ...), as the C library's iconv knows it under "CPnnnn". The alert text is written
// in it and the names of a hello are read from it.
#pragma once

#include <iconv.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vigilon::server {

class CodePage {
 public:
  // The page iconv calls "CP<number>", if it is one a workstation can have: single-byte, with
  // ASCII as it is (the alert text's keys and line ends, and the hello's, are ASCII). Else
  // nullptr, with a one-line reason in *error.
  static std::shared_ptr<const CodePage> Open(int number, std::string* error);
  // 1252, opened once for the process: the client's own, and the server's default.
  static std::shared_ptr<const CodePage> Windows1252();

  ~CodePage();
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  int Number() const { return number_; }

  // UTF-8 to the page. A character the page cannot hold becomes "?" and sets *lossy (which is
  // never cleared, so that one flag can gather several texts); so does a byte that does not
  // begin valid UTF-8.
  std::string FromUtf8(std::string_view utf8, bool* lossy = nullptr) const;
  // The page to UTF-8; a byte the page leaves unassigned becomes U+FFFD.
  std::string ToUtf8(std::string_view bytes) const;

  // Every character above ASCII that the page holds in one byte, in UTF-8 and in the order of
  // the bytes: what the console's preview needs to show "?" where a workstation will.
  const std::string& Characters() const { return characters_; }

 private:
  CodePage(int number, iconv_t toPage, iconv_t fromPage);

  int number_;
  std::string characters_;
  // An iconv_t carries the state of the conversion under way: one caller at a time. The event
  // loop makes nearly every call, so the lock is seldom contended.
  mutable std::mutex mutex_;
  iconv_t toPage_;    // from UTF-32LE
  iconv_t fromPage_;  // to UTF-8
};

}  // namespace vigilon::server
