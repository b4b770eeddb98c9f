/*
 * Hashes and checks console passwords as libsodium Argon2id strings, starting libsodium once on
 * first use and sharing that result across all callers. The decoy hash is made once from a random
 * token, so an unknown account's check still runs a full verify.
 */
#include "auth/Password.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>

namespace vigilon::server {
namespace {

bool SodiumReady() {
  // A function-local static, so sodium_init runs only on the first call (thread-safely) and a
  // failed start stays failed for every later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

PasswordCost PasswordCost::Interactive() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::Minimal() {
  return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

std::optional<std::string> HashPassword(const std::string& password, PasswordCost cost) {
  if (!SodiumReady()) return std::nullopt;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.operations,
                            cost.memoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
  if (!SodiumReady()) return false;
  // Only our own algorithm: a stored string of another kind is a fault, not a login.
  if (hash.rfind("$argon2id$", 0) != 0 || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

const std::string& DecoyPasswordHash(PasswordCost cost) {
  static std::once_flag once;
  static std::string decoy;
  std::call_once(once, [&] {
    // The first call's cost fixes the decoy, and later calls' costs are ignored.
    decoy = HashPassword(RandomHexToken(), cost).value_or(std::string());
  });
  return decoy;
}

std::string RandomHexToken() {
  if (!SodiumReady()) throw std::runtime_error("libsodium cannot start");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  // 32 bytes give 64 digits, and the 65th byte of `hex` is the terminator, left out here.
  return std::string(hex, sizeof bytes * 2);
}

}  // namespace vigilon::server
