/*
 * Creates, stores and checks the API token. LoadOrCreateTokenFile stats the token file and, if
 * there is none, has CreateTokenFile draw a token with NewApiToken, write it to a private
 * temporary file and link it into place; it then reads the file back with ReadTokenFile and keeps
 * only the HashToken digest. Each buffer that held the token or its random bytes is wiped before
 * it is freed, and SameTokenHash compares digests without stopping at the first difference.
 */
#include "http/ApiToken.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vigilon::server {
namespace {

constexpr size_t kTokenBytes = 32;      // 256 bits
constexpr size_t kMaxTokenFile = 4096;  // a token file is one short line

std::string ErrnoText(int err) {
  return std::strerror(err);
}

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Retries partial results and interruptions; only when the kernel lacks getrandom does it read the
// rest from /dev/urandom, where a read returning nothing is a failure rather than an endless loop.
bool FillRandom(unsigned char* out, size_t size, std::string* error) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) break;  // a kernel older than 3.17: read the device instead
    *error = "getrandom: " + ErrnoText(errno);
    return false;
  }
  if (got == size) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "/dev/urandom: " + ErrnoText(errno);
    return false;
  }
  while (got < size) {
    ssize_t n = read(fd, out + got, size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      *error = "/dev/urandom: " + (n < 0 ? ErrnoText(errno) : std::string("end of file"));
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Loops over short writes; a write of zero bytes counts as a failure so the loop cannot spin
// without progress.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Flushes the folder so the entry made by link survives a crash; an empty parent means the current
// folder, and failures are ignored.
void SyncDirectory(const std::filesystem::path& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

bool MakeTokenFolder(const std::string& path, std::string* error) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name lives in the current folder, which needs no creating; create_directories also
  // succeeds when the folder is already there.
  if (dir.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = "cannot create " + dir.string() + ": " + ec.message();
    return false;
  }
  return true;
}

namespace {

// Writes a new token to `path` unless a file is already there. Returns false with *error on a
// failure; *exists tells that the file was there (possibly created by a concurrent start).
bool CreateTokenFile(const std::string& path, bool* exists, std::string* error) {
  *exists = false;
  if (!MakeTokenFolder(path, error)) return false;
  std::optional<std::string> token = NewApiToken(error);
  if (!token) return false;
  std::string content = *token + "\n";
  Wipe(*token);

  // mkstemp creates with O_CREAT|O_EXCL and mode 0600; link() then puts the complete file in
  // place and fails rather than replace one that is there.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    *error = "cannot create a file next to " + path + ": " + ErrnoText(errno);
    Wipe(content);
    return false;
  }
  // Written and flushed before linking, so the token file's name never points to a partial file.
  bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, content) && fsync(fd) == 0;
  // Saved at once, because Wipe and close may change errno.
  int writeErr = errno;
  Wipe(content);
  close(fd);
  if (!written) {
    unlink(temp.c_str());
    *error = "cannot write " + path + ": " + ErrnoText(writeErr);
    return false;
  }
  if (link(temp.c_str(), path.c_str()) != 0) {
    int linkErr = errno;
    unlink(temp.c_str());
    // Another process linked its file first: *exists tells the caller to read that one, and no
    // error text is set.
    if (linkErr == EEXIST) {
      *exists = true;
      return false;
    }
    *error = "cannot create " + path + ": " + ErrnoText(linkErr);
    return false;
  }
  // The temporary name goes; the token file's name is the only one left.
  unlink(temp.c_str());
  SyncDirectory(std::filesystem::path(path).parent_path());
  return true;
}

}  // namespace

TokenHash HashToken(std::string_view token) {
  TokenHash hash{};
  unsigned int size = 0;
  // SHA-256 of a short string cannot fail short of memory exhaustion.
  EVP_Digest(token.data(), token.size(), hash.data(), &size, EVP_sha256(), nullptr);
  return hash;
}

bool SameTokenHash(const TokenHash& a, const TokenHash& b) {
  // Returns 0 only when all 32 bytes agree, taking the same time wherever they differ.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> NewApiToken(std::string* error) {
  unsigned char bytes[kTokenBytes];
  if (!FillRandom(bytes, sizeof bytes, error)) return std::nullopt;
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * kTokenBytes);
  // Each byte gives two digits, high half first: byte 200 is 12 and 8, so c8.
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

std::optional<std::string> ReadTokenFile(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read the API token file " + path + ": " + ErrnoText(errno);
    return std::nullopt;
  }
  // One byte over the limit: a file that fills the whole buffer is longer than allowed and is
  // rejected below.
  std::string content(kMaxTokenFile + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read the API token file " + path + ": " + ErrnoText(errno);
      close(fd);
      Wipe(content);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  content.resize(got);
  size_t begin = content.find_first_not_of(" \t\r\n");
  size_t end = content.find_last_not_of(" \t\r\n");
  std::string token;
  // Leading and trailing white space, such as the line feed CreateTokenFile writes, is trimmed; a
  // file of white space only yields an empty token.
  if (got <= kMaxTokenFile && begin != std::string::npos) {
    token = content.substr(begin, end - begin + 1);
  }
  Wipe(content);
  bool printable = !token.empty();
  // Space is excluded too, so white space inside the token, or any control or non-ASCII byte,
  // rejects the file.
  for (unsigned char c : token) printable = printable && c > 0x20 && c < 0x7f;
  if (!printable) {
    Wipe(token);
    *error = "the API token file " + path + " holds no usable token";
    return std::nullopt;
  }
  return token;
}

std::optional<ServerToken> LoadOrCreateTokenFile(const std::string& path, std::string* error) {
  ServerToken result;
  bool exists = false;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    exists = true;
  } else if (errno != ENOENT) {
    *error = "cannot read the API token file " + path + ": " + ErrnoText(errno);
    return std::nullopt;
  } else if (CreateTokenFile(path, &exists, error)) {
    result.created = true;
  } else if (!exists) {
    return std::nullopt;
  }
  std::optional<std::string> token = ReadTokenFile(path, error);
  if (!token) return std::nullopt;
  result.hash = HashToken(*token);
  Wipe(*token);
  // Set from the group and other permission bits; it stays false when this second stat fails.
  if (stat(path.c_str(), &info) == 0) result.looseMode = (info.st_mode & 077) != 0;
  return result;
}

}  // namespace vigilon::server
