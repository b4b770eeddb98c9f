/*
 * Parses and checks the server's command-line values: durations and retention periods, listen
 * addresses, time-zone names, the URL of a running server for the client commands, the host of
 * --public-url, and the source of a database password. The parsers return nullopt or false for any
 * input they reject. IsKnownTimeZone, ParseServerUrl and PublicUrlHost write their message before
 * checking and clear it only on success, so a caller can pass the message on as it stands. None of
 * the functions keeps state, so they can be called in any order.
 */
#include "app/CommandLine.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "http/ApiJson.h"
#include "store/OpenStore.h"

namespace vigilon::server {
namespace {

// False on an empty string, so an empty port or count is rejected rather than read as zero.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> RealPath(const std::string& path) {
  // realpath with a null buffer allocates the result, which the unique_ptr frees; a path that does
  // not exist gives nullopt.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

// Outer nullopt means not a duration, and inner nullopt means "never". Otherwise the result is
// seconds from a positive count and one unit letter among s, m, h, d and w, in any case: "90M"
// gives 5400 and "1w" 604800. "0h", "h", "5y" and anything above kMaxExpiresInSeconds are
// rejected.
std::optional<std::optional<int64_t>> ParseDuration(const std::string& text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "never") return std::optional<int64_t>();
  // At most 13 characters keeps the count to 12 digits, which std::stoll reads without overflow.
  if (lower.size() < 2 || lower.size() > 13) return std::nullopt;
  std::string number = lower.substr(0, lower.size() - 1);
  if (!AllDigits(number)) return std::nullopt;
  constexpr std::string_view kUnits = "smhdw";
  constexpr int64_t kUnitSeconds[] = {1, 60, 3600, 86400, 7 * 86400};
  size_t unitIndex = kUnits.find(lower.back());
  if (unitIndex == std::string_view::npos) return std::nullopt;
  const int64_t unit = kUnitSeconds[unitIndex];
  int64_t count = std::stoll(number);  // at most 12 digits: no overflow
  // Divides the limit instead of multiplying the count, so the comparison cannot overflow.
  if (count == 0 || count > kMaxExpiresInSeconds / unit) return std::nullopt;
  return std::optional<int64_t>(count * unit);
}

// Plain "0" and "never" both give 0; any other text is a duration in seconds, so "30d" gives
// 2592000.
std::optional<int64_t> ParseRetention(const std::string& text) {
  if (text == "0") return 0;
  const std::optional<std::optional<int64_t>> seconds = ParseDuration(text);
  if (!seconds) return std::nullopt;
  return seconds->value_or(0);
}

std::optional<HostPort> ParseHostPort(const std::string& text) {
  // The last colon separates the port, so a bracketed IPv6 address keeps its own colons:
  // "[::1]:8080" gives ::1 and 8080.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string address = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (address.front() == '[') {
    if (address.size() < 3 || address.back() != ']') return std::nullopt;
    address = address.substr(1, address.size() - 2);
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(address, ec);
    if (ec) return std::nullopt;
  } else {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(address, ec);
    if (ec) return std::nullopt;
  }
  if (!AllDigits(port) || port.size() > 5 || std::stoi(port) > 65535) return std::nullopt;
  return HostPort{address, static_cast<uint16_t>(std::stoi(port))};
}

// Besides the character rules, the name must resolve under root after links are followed and must
// open to a file that starts with the "TZif" magic of compiled zone data.
bool IsKnownTimeZone(const std::string& zone, const std::string& root, std::string* error) {
  *error = "unknown time zone \"" + zone + "\" (a name under " + root + ", like Europe/Paris)";
  if (zone.empty() || zone.size() > 200 || zone.front() == '/') return false;
  size_t start = 0;
  // Using <= lets the loop see the part after a trailing slash, which is empty and rejected, so
  // "Europe/" fails.
  while (start <= zone.size()) {
    size_t slash = zone.find('/', start);
    if (slash == std::string::npos) slash = zone.size();
    std::string part = zone.substr(start, slash - start);
    // An empty part, ".", ".." and hidden files are no zone; only the characters zone names use.
    if (part.empty() || part.front() == '.') return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '+' &&
          c != '.') {
        return false;
      }
    }
    start = slash + 1;
  }
  std::optional<std::string> base = RealPath(root);
  std::optional<std::string> file = RealPath(root + "/" + zone);
  // Links inside the database (UTC -> Etc/UTC) are fine; one that leads out of it is not.
  if (!base || !file || file->compare(0, base->size() + 1, *base + "/") != 0) return false;
  int fd = open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4] = {};
  ssize_t got = read(fd, magic, sizeof magic);
  close(fd);
  if (got != 4 || std::string(magic, 4) != "TZif") return false;
  error->clear();
  return true;
}

std::optional<ServerUrl> ParseServerUrl(const std::string& text, std::string* error) {
  *error = "not a server URL: \"" + text + "\" (use http://HOST:PORT)";
  const std::string scheme = "http://";
  if (text.rfind("https://", 0) == 0) {
    *error = "https is not supported: " + text +
             " (on the server's machine, its plain port for the command line: "
             "http://127.0.0.1:8088 unless --http-local-port says otherwise)";
    return std::nullopt;
  }
  if (text.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = text.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  ServerUrl url;
  if (slash != std::string::npos) {
    url.basePath = rest.substr(slash);
    while (!url.basePath.empty() && url.basePath.back() == '/') url.basePath.pop_back();
    if (url.basePath.find_first_of("?# ") != std::string::npos) return std::nullopt;
  }
  // An '@' would carry user information, which is refused.
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  std::string port = "80";
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    // close == 1 is an empty pair of brackets.
    if (close == std::string::npos || close == 1) return std::nullopt;
    url.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // Without brackets the first colon ends the host, so an unbracketed IPv6 address leaves an
    // empty host or a port that AllDigits rejects.
    size_t colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty() || !AllDigits(port) || port.size() > 5 || std::stoi(port) == 0 ||
      std::stoi(port) > 65535) {
    return std::nullopt;
  }
  url.port = port;
  error->clear();
  return url;
}

std::optional<std::string> PublicUrlHost(const std::string& text, std::string* error) {
  *error = "not a URL for --public-url: \"" + text + "\" (like https://alerts.example.com)";
  size_t start = 0;
  for (const char* scheme : {"https://", "http://"}) {
    if (text.rfind(scheme, 0) == 0) start = std::string_view(scheme).size();
  }
  if (start == 0) return std::nullopt;
  // With no '/', '?' or '#', npos minus start is still huge and substr clamps it, so the authority
  // runs to the end of the text.
  const std::string authority = text.substr(start, text.find_first_of("/?#", start) - start);
  std::string host = authority;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon);
    host.erase(colon);
  }
  if (!port.empty()) {
    port.erase(0, 1);
    if (!AllDigits(port) || port.size() > 5 || std::stoi(port) == 0 || std::stoi(port) > 65535) {
      return std::nullopt;
    }
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  for (char& c : host) {
    const unsigned char u = static_cast<unsigned char>(c);
    // ':' is allowed for IPv6 addresses taken out of their brackets.
    if (!std::isalnum(u) && c != '-' && c != '.' && c != ':') return std::nullopt;
    c = static_cast<char>(std::tolower(u));
  }
  error->clear();
  return host;
}

// Refuses a password written into a connection string given on the command line. Otherwise the
// password comes from the file, and an empty file name succeeds with *password left empty.
bool DbPassword(const std::string& db, const std::string& passwordFile, bool onCommandLine,
                std::string* password, std::string* error) {
  password->clear();
  bool hadPassword = false;
  const std::string shown = ShownDb(db, &hadPassword);
  if (hadPassword && onCommandLine) {
    *error = "the connection string " + shown +
             " holds a password, and any user of this machine can read a command line: put it "
             "in a file named by --db-password-file, or in libpq's password file (~/.pgpass)";
    return false;
  }
  if (passwordFile.empty()) return true;
  // A password file is accepted only for a PostgreSQL connection string.
  if (EngineOf(db) == DbEngine::Sqlite) {
    *error = "--db-password-file is for a PostgreSQL connection string, and " + db +
             " is an SQLite file";
    return false;
  }
  return ReadDbPasswordFile(passwordFile, password, error);
}

}  // namespace vigilon::server
