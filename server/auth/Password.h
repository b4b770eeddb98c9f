// Passwords of console accounts: Argon2id through libsodium, in its self-describing string form
// ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"), so the cost chosen at hashing travels with
// each hash and a later change of cost still verifies the older ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vigilon::server {

struct PasswordCost {
  // libsodium's "interactive" level: about 64 MiB and a fraction of a second per hash, which is
  // why hashing runs off the event loop.
  uint64_t operations;
  size_t memoryBytes;
  static PasswordCost Interactive();
  // The cheapest the algorithm allows: for tests only.
  static PasswordCost Minimal();
};

constexpr size_t kMinPasswordLength = 12;
constexpr size_t kMaxPasswordLength = 1024;

// nullopt when libsodium cannot start or the memory is not there.
std::optional<std::string> HashPassword(const std::string& password, PasswordCost cost);
// False for a wrong password and for anything that is not a hash of ours.
bool VerifyPassword(const std::string& hash, const std::string& password);

// A hash of a random password, to verify against when an account does not exist, so that the
// answer for an unknown name takes as long as for a known one.
const std::string& DecoyPasswordHash(PasswordCost cost);

// 32 random bytes from libsodium as 64 lowercase hex digits.
std::string RandomHexToken();

}  // namespace vigilon::server
