// What the tests that start real programs (vigilon-server, slapd, PostgreSQL) need around them:
// a free loopback port to hand one, and a folder of the test's own for its files.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// Its own namespace rather than `testing`: a test file inside vigilon::server that writes
// gtest's testing::Values would otherwise find this one first.
namespace vigilon::server::testenv {

// A loopback port nobody listens on at the time of asking. Another program may take it before
// the one it is handed to binds it: starters that can tell try again with another.
inline uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A fresh folder, vigilon-NAME-XXXXXX in the system's temporary one, removed with everything in
// it at the end: a test that fails leaves nothing behind either.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("vigilon-" + name + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // Readable by this user only, as the server wants its password files.
  std::string Write(const std::string& name, const std::string& contents) const {
    std::ofstream(File(name), std::ios::binary | std::ios::trunc) << contents;
    std::filesystem::permissions(
        File(name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return File(name);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vigilon::server::testenv
