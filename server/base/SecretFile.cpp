#include "base/SecretFile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vigilon::server {
namespace {

constexpr off_t kMaxSecretFileBytes = 4096;

}  // namespace

bool Secret::ReadFile(const std::string& path, std::string* why) {
  const auto fail = [&](const std::string& reason) {
    Wipe();
    *why = reason;
    return false;
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(strerror(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxSecretFileBytes) {
    close(fd);
    return fail("not a regular file of at most 4096 bytes");
  }
  // Refused rather than warned about, as libpq does with ~/.pgpass: a password others could
  // read is no longer a secret, and a file others could write lets them choose which account
  // the server signs in as.
  if ((info.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    close(fd);
    return fail("other users can read or write it (chmod o-rwx " + path + ")");
  }
  // Sized once: the bytes never move, so wiping them at the end reaches every copy.
  Wipe();
  bytes_.assign(static_cast<size_t>(info.st_size), '\0');
  size_t filled = 0;
  while (filled < bytes_.size()) {
    const ssize_t got = read(fd, bytes_.data() + filled, bytes_.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  close(fd);
  length_ = std::find(bytes_.begin(), bytes_.begin() + filled, '\n') - bytes_.begin();
  if (length_ > 0 && bytes_[length_ - 1] == '\r') --length_;
  // An empty password is a mistake in the file, never a choice: an LDAP bind with one is taken
  // as anonymous, and libpq would fall back on its own password file.
  if (length_ == 0) return fail("the password is empty");
  return true;
}

void Secret::Wipe() {
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  length_ = 0;
}

}  // namespace vigilon::server
