// A password the server reads from a file an administrator wrote for it (the directory's bind
// password, the database's): kept in memory that never moves and is wiped when it ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vigilon::server {

class Secret {
 public:
  Secret() = default;
  ~Secret() { Wipe(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string_view View() const { return {bytes_.data(), length_}; }

  // The first line of the file at `path`, without its line end. Refused when the file is not a
  // regular one of at most 4096 bytes, when other users may read or write it, or when the line
  // is empty; `why` then says which, never what the file holds, and the caller names the file.
  bool ReadFile(const std::string& path, std::string* why);

 private:
  void Wipe();

  std::vector<char> bytes_;
  size_t length_ = 0;
};

}  // namespace vigilon::server
