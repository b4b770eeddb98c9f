// What the vigilon-server command line reads beyond CLI11's own checks: durations, listen
// addresses, the time zone, the server's URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vigilon::server {

// The defaults an administrator finds in the documentation.
constexpr const char* kDefaultStateDir = "/var/lib/vigilon-server";
constexpr const char* kDefaultDbPath = "/var/lib/vigilon-server/vigilon.db";
constexpr const char* kDefaultTokenFile = "/var/lib/vigilon-server/api-token";
constexpr const char* kDefaultListen = "0.0.0.0:5088";
constexpr const char* kDefaultHttp = "127.0.0.1:8088";
constexpr const char* kDefaultServerUrl = "http://127.0.0.1:8088";
constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo";

// "30s", "30m", "2h", "1d", "1w" -> seconds; "never" -> an empty optional. The outer optional is
// empty when the text is no duration (a bare number is refused: minutes or seconds?).
std::optional<std::optional<int64_t>> ParseDuration(const std::string& text);
// How long something is kept: a duration as above, or "never" or "0" for ever -> seconds, 0 for
// ever; nullopt when the text is neither.
std::optional<int64_t> ParseRetention(const std::string& text);

struct HostPort {
  std::string address;
  uint16_t port = 0;
};
// "ADDR:PORT" or "[IPv6]:PORT" with a numeric address.
std::optional<HostPort> ParseHostPort(const std::string& text);

// A zone name is a file under `root` (the system's zone database), reached without leaving it:
// no absolute path, no "." or ".." component, no symbolic link out, and a TZif file at the end.
bool IsKnownTimeZone(const std::string& zone, const std::string& root, std::string* error);

struct ServerUrl {
  std::string host;      // without brackets
  std::string port;      // as text, for the resolver
  std::string basePath;  // "" or "/prefix" (a server behind a reverse proxy)
};
// "http://HOST[:PORT][/PREFIX]"; HTTPS is not spoken: under TLS the server keeps a plain port on
// 127.0.0.1 for the command line on its machine.
std::optional<ServerUrl> ParseServerUrl(const std::string& text, std::string* error);

// The password of the database `db` names: read from `passwordFile` when given, else empty
// (libpq's own password file then). False, `error` set, when the file cannot be read, or when
// `db` is a connection string given on the command line with a password in it: anyone on this
// machine can read a command line.
bool DbPassword(const std::string& db, const std::string& passwordFile, bool onCommandLine,
                std::string* password, std::string* error);

// The host name of a console's public URL, "http[s]://HOST[:PORT][/PATH]", lowercase and without
// brackets: what browsers then send as Host.
std::optional<std::string> PublicUrlHost(const std::string& text, std::string* error);

}  // namespace vigilon::server
