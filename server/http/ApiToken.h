// The API token: one random secret that every call but /healthz carries as a bearer token.
//
// The first start writes it to the token file, readable by its owner only, and never replaces
// it. The server keeps only its SHA-256 hash and compares hashes in constant time, so neither a
// memory dump nor response timing gives the token away.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vigilon::server {

using TokenHash = std::array<unsigned char, 32>;

TokenHash HashToken(std::string_view token);
// Constant time: how far two hashes agree says nothing about the token.
bool SameTokenHash(const TokenHash& a, const TokenHash& b);

// 256 random bits from the kernel, as 64 lowercase hex digits; nullopt when the kernel gives none.
std::optional<std::string> NewApiToken(std::string* error);

// The token a file holds (surrounding white space removed). Fails when the file cannot be read
// or holds anything but one run of printable ASCII, which could not travel in a header.
std::optional<std::string> ReadTokenFile(const std::string& path, std::string* error);

// Makes the folder of the token file if it is missing: the server's state folder, where the
// database lives too, made at the first start or the first `user add`.
bool MakeTokenFolder(const std::string& path, std::string* error);

struct ServerToken {
  TokenHash hash{};
  bool created = false;    // this start wrote the file
  bool looseMode = false;  // the file is readable or writable by group or others
};

// Reads the token file, or creates it with a new token when there is none. The file is written
// under a temporary name and linked into place, so it appears whole, with mode 0600, and an
// existing file (even one created at the same moment by another process) is never replaced.
std::optional<ServerToken> LoadOrCreateTokenFile(const std::string& path, std::string* error);

}  // namespace vigilon::server
