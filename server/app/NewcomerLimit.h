// New workstations (names the server has never seen) from one address, limited in rate.
//
// Every hello with new names adds a workstation that every later broadcast goes to, so one host
// that makes names up could grow the list without end. Known workstations are never limited: a
// terminal server or a NAT puts hundreds of real ones behind one address, and after a restart
// they all come back at once. New ones come from a full budget (a site's first morning on a
// terminal server) refilled slowly. Times are on the steady clock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "delivery/Types.h"

namespace vigilon::server {

struct NewcomerSettings {
  int64_t burst = 300;            // new workstations at once from one address
  TimeMs refillEveryMs = 10'000;  // then one more per interval
};

class NewcomerLimit {
 public:
  explicit NewcomerLimit(NewcomerSettings settings = {}) : settings_(settings) {}

  // Takes one from the address's budget; false when none is left.
  bool Admit(const std::string& address, TimeMs now) {
    if (buckets_.size() >= kPruneAbove) Prune(now);
    Bucket& bucket = buckets_.try_emplace(address, Bucket{settings_.burst, now, 0, false}).first->second;
    Refill(bucket, now);
    if (bucket.left <= 0) return false;
    --bucket.left;
    return true;
  }

  // A refusal is worth a log line once a minute per address, not once per hello.
  bool ShouldLog(const std::string& address, TimeMs now) {
    auto found = buckets_.find(address);
    if (found == buckets_.end()) return true;
    Bucket& bucket = found->second;
    if (bucket.logged && now - bucket.loggedAt < 60'000) return false;
    bucket.logged = true;
    bucket.loggedAt = now;
    return true;
  }

 private:
  struct Bucket {
    int64_t left = 0;
    TimeMs refilledAt = 0;
    TimeMs loggedAt = 0;
    bool logged = false;
  };
  static constexpr size_t kPruneAbove = 4096;

  void Refill(Bucket& bucket, TimeMs now) const {
    if (bucket.left >= settings_.burst || settings_.refillEveryMs <= 0) {
      bucket.refilledAt = now;
      return;
    }
    const int64_t earned = std::max<TimeMs>(0, now - bucket.refilledAt) / settings_.refillEveryMs;
    if (earned == 0) return;
    bucket.left = std::min(settings_.burst, bucket.left + earned);
    bucket.refilledAt += earned * settings_.refillEveryMs;
  }

  // Addresses whose budget is whole again are forgotten: they hold nothing worth keeping.
  void Prune(TimeMs now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      Refill(it->second, now);
      it = it->second.left >= settings_.burst ? buckets_.erase(it) : std::next(it);
    }
  }

  NewcomerSettings settings_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace vigilon::server
