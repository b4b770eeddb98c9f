// Records that a store job failed to write, kept until they commit, and what waits for them (the
// alert frames that may only go out once their delivery is on disk), in the engine's order.
//
// Each record is upserted whole under a key, so only the newest state of a key matters: a newer
// state committed by a later job makes a kept older one moot, and a kept state must never be
// written after a newer one still in the store's queue. The store completes jobs in the order
// they were submitted. A connection's held frames are alerts to show, of which only the newest
// matters: a held waiter drops its frames for a connection that a newer held waiter writes to
// (Waiter::DropFramesFor), so a long fault holds one frame per connection, not one per re-show.
// No store and no socket here: the core reports what it submits and what
// completes, and sends the waiters handed back, so that these rules are checked without either.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "delivery/Types.h"

namespace vigilon::server {

template <class Record, class Waiter>
class UnsavedRecords {
 public:
  struct Keyed {
    std::string key;
    Record record;
  };

  // What a retry job writes, and the versions it wrote, to tell on completion whether a newer
  // failure has replaced a record meanwhile.
  struct Retry {
    std::vector<Record> records;
    std::vector<std::pair<std::string, uint64_t>> versions;
    bool Empty() const { return records.empty(); }
  };

  // A job carrying these keys goes to the store now.
  void Submitted(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) queued_[key]++;
  }

  // That job completed, on disk or not. When it failed its records are kept. `waiter`, which
  // names `connections`, goes once every record of the job is on disk and nothing held before
  // it names one of the same connections. Returns the waiters that may go now, in order.
  std::vector<Waiter> Completed(const std::vector<Keyed>& records, bool committed, Waiter waiter,
                                const std::vector<ConnectionId>& connections) {
    for (const Keyed& keyed : records) {
      const auto found = queued_.find(keyed.key);
      if (found != queued_.end() && --found->second == 0) queued_.erase(found);
    }
    Entry entry{{}, connections, std::move(waiter)};
    for (const Keyed& keyed : records) {
      if (committed) {
        OnDisk(keyed.key);
      } else {
        kept_[keyed.key] = Kept{keyed.record, ++version_};
        entry.unsaved.insert(keyed.key);
      }
    }
    // Those held before it that its commit freed go first.
    std::vector<Waiter> ready;
    if (releaseDue_) Release(ready);
    bool held = !entry.unsaved.empty();
    for (ConnectionId connection : connections) held = held || heldFor_.count(connection) != 0;
    if (held) {
      Supersede(connections);
      for (ConnectionId connection : connections) heldFor_[connection]++;
      waiting_.push_back(std::move(entry));
      const auto at = std::prev(waiting_.end());
      for (const std::string& key : at->unsaved) waitersOf_[key].push_back(at);
    } else {
      ready.push_back(std::move(entry.waiter));
    }
    return ready;
  }

  // The kept records that no job still in the queue carries: that job's state is newer, and
  // writing the kept one after it would undo it.
  Retry TakeRetry() const {
    Retry retry;
    for (const auto& [key, kept] : kept_) {
      if (queued_.count(key) != 0) continue;
      retry.records.push_back(kept.record);
      retry.versions.emplace_back(key, kept.version);
    }
    return retry;
  }

  std::vector<Waiter> RetryCompleted(const Retry& retry, bool committed) {
    std::vector<Waiter> ready;
    if (!committed) return ready;
    for (const auto& [key, version] : retry.versions) {
      const auto found = kept_.find(key);
      if (found != kept_.end() && found->second.version == version) OnDisk(key);
    }
    if (releaseDue_) Release(ready);
    return ready;
  }

  bool Empty() const { return kept_.empty(); }
  size_t Size() const { return kept_.size(); }
  size_t Waiting() const { return waiting_.size(); }
  // Connections with a frame held.
  size_t HeldConnections() const { return heldFor_.size(); }

 private:
  struct Kept {
    Record record;
    uint64_t version = 0;
  };
  struct Entry {
    std::set<std::string> unsaved;  // keys of its job's records not on disk yet
    std::vector<ConnectionId> connections;
    Waiter waiter;
  };

  // The held waiters' frames for these connections give way to a newer one's.
  void Supersede(const std::vector<ConnectionId>& connections) {
    if (connections.empty()) return;
    const std::set<ConnectionId> newer(connections.begin(), connections.end());
    for (Entry& entry : waiting_) {
      auto& named = entry.connections;
      const auto kept = std::remove_if(named.begin(), named.end(), [&](ConnectionId connection) {
        if (!newer.count(connection)) return false;
        const auto found = heldFor_.find(connection);
        if (--found->second == 0) heldFor_.erase(found);
        return true;
      });
      if (kept == named.end()) continue;
      named.erase(kept, named.end());
      entry.waiter.DropFramesFor(newer);
    }
  }

  // A state of `key` as new as any kept one is on disk.
  void OnDisk(const std::string& key) {
    if (kept_.erase(key) == 0) return;
    const auto found = waitersOf_.find(key);
    if (found == waitersOf_.end()) return;
    for (const auto& entry : found->second) entry->unsaved.erase(key);
    waitersOf_.erase(found);
    releaseDue_ = true;
  }

  void Release(std::vector<Waiter>& ready) {
    releaseDue_ = false;
    std::set<ConnectionId> blocked;
    for (auto at = waiting_.begin(); at != waiting_.end();) {
      bool go = at->unsaved.empty();
      for (ConnectionId connection : at->connections) go = go && blocked.count(connection) == 0;
      if (!go) {
        blocked.insert(at->connections.begin(), at->connections.end());
        ++at;
        continue;
      }
      for (ConnectionId connection : at->connections) {
        const auto found = heldFor_.find(connection);
        if (--found->second == 0) heldFor_.erase(found);
      }
      ready.push_back(std::move(at->waiter));
      at = waiting_.erase(at);
    }
  }

  std::map<std::string, Kept> kept_;
  uint64_t version_ = 0;
  std::unordered_map<std::string, int> queued_;  // keys of jobs not completed, with their count
  std::list<Entry> waiting_;
  std::unordered_map<std::string, std::vector<typename std::list<Entry>::iterator>> waitersOf_;
  std::unordered_map<ConnectionId, int> heldFor_;  // held waiters naming each connection
  bool releaseDue_ = false;
};

}  // namespace vigilon::server
