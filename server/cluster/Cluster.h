// A server among others on one PostgreSQL database: the only part of the server that knows
// the others exist. They share the database and nothing else.
//
// - Claims: a workstation that says hello here is claimed in the database (the hellos of one
//   turn of the loop in one job), and the engine is told of each grant. A workstation is held
//   here until another node claims it: this node hears of that from a write the database
//   refused for the claim's epoch, or from the claims themselves, read again when a node says
//   it claimed (NOTIFY 'claimed') and every catch-up; the engine then closes its links here.
// - Changes: an alert sent, cancelled or sent again on another node reaches this one by its
//   NOTIFY, and by a catch-up from the last change seen every few seconds and after each
//   reconnection of the listening connection, since notifications are lost meanwhile.
// - Endings no live node makes: the node that cancels an alert ends the rows of workstations no
//   live node holds, and every node does so for an alert that expires (it is idempotent).
// - Accounts, tokens, groups and sessions: a change of them on any node is numbered and notified
//   (NOTIFY 'accounts'), and read here as alerts' changes are; what changed is read again whole
//   (a few hundred accounts at most), but sessions, which may be many, one by one as they end.
// - A heartbeat, by which the others tell a live node from a gone one (three beats missed).
//
// Everything runs on the server's event loop, but for the listening connection's thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cluster/ChangeListener.h"
#include "delivery/Engine.h"
#include "store/StoreThread.h"

namespace vigilon::server {

struct ClusterSettings {
  std::string node;        // this server's name among the others
  std::string db;          // for the listening connection
  std::string dbPassword;
  std::chrono::milliseconds catchUp{5'000};
  std::chrono::milliseconds heartbeat{5'000};
};

// A read of the database that runs one at a time: asked for while it runs, it runs once more
// after, so that what happened meanwhile is read too.
class OneAtATime {
 public:
  // False when one runs already (it will run again).
  bool Begin() {
    if (running_) {
      again_ = true;
      return false;
    }
    running_ = true;
    return true;
  }
  bool Running() const { return running_; }
  // True when it was asked for meanwhile, to run again.
  bool End() {
    running_ = false;
    return std::exchange(again_, false);
  }

 private:
  bool running_ = false;
  bool again_ = false;
};

class Cluster {
 public:
  // `carry` carries out the engine's actions as the core does for its own events; `links`
  // counts the workstations' links held here, `address` is the workstation port's.
  // `authChanged` gets the accounts, tokens, groups and sessions changed on the database.
  Cluster(ClusterSettings settings, boost::asio::io_context& io, StoreThread& store,
          DeliveryEngine& engine, std::function<void(Actions)> carry,
          std::function<int64_t()> links, std::string address,
          std::function<void(const AuthReload&)> authChanged);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Once the engine holds what the store had: `highest` is the latest change committed before
  // that load began (`highestAuth` of the accounts' changes), and `alerts` the alerts loaded
  // (the expiries to watch).
  void Start(int64_t highest, int64_t highestAuth, const std::vector<Alert>& alerts);
  void Stop();

  const std::string& Node() const { return settings_.node; }
  // Nodes heard from at or after this are live.
  TimeMs LiveSince(TimeMs now) const;

  // A hello on the loop: the workstation is claimed unless it is held here already.
  void Hello(const WorkstationKey& key);
  // Records the store refused for a claim no longer this node's, with the epoch they carried.
  void Refused(const std::vector<std::pair<WorkstationKey, Epoch>>& refused);
  // This node cancelled or sent again an alert (the engine has done it here).
  void Cancelled(AlertId id);
  void Resent(AlertId id);
  // Told of the alerts whose recipients other nodes wrote, for the console: nullopt when which
  // is not known (the notices were lost, or named too many), and every alert may have moved.
  void OnProgress(std::function<void(std::optional<std::set<AlertId>>)> progressed) {
    progressed_ = std::move(progressed);
  }

 private:
  void Progress(const std::string& notice);
  void FlushClaims();
  void CatchUp();
  void CatchUpAuth();
  void Apply(const AlertChanges& changes, const std::set<AlertId>& ownResends);
  void CheckClaims();
  void Lose(const WorkstationKey& key, const std::string& why);
  void Watch(const Alert& alert);
  void EndExpired();
  void Beat();
  void ArmCatchUp();
  void ArmBeat();

  ClusterSettings settings_;
  boost::asio::io_context& io_;
  StoreThread& store_;
  DeliveryEngine& engine_;
  std::function<void(Actions)> carry_;
  std::function<int64_t()> links_;
  std::string address_;
  TimeMs startedAt_ = 0;
  bool stopped_ = false;

  // Hellos waiting for the next claim job, and the keys of the job under way (by folded key).
  std::map<std::string, WorkstationKey> toClaim_;
  std::set<std::string> claiming_;
  bool claimPosted_ = false;
  bool claimFailing_ = false;    // a retry is armed
  bool claimErrorSaid_ = false;  // once per outage
  boost::asio::steady_timer claimRetry_;

  int64_t lastSeen_ = 0;  // the latest change applied
  OneAtATime catchUp_;
  // Alerts this node sent again since the last read of the changes was asked: the "resent"
  // change read next is its own.
  std::set<AlertId> resentHere_;

  std::function<void(const AuthReload&)> authChanged_;
  int64_t lastAuthSeen_ = 0;
  OneAtATime catchUpAuth_;

  TimeMs claimsCheckedFrom_ = 0;
  OneAtATime claimCheck_;
  std::chrono::steady_clock::time_point lastClaimCheck_{};
  boost::asio::steady_timer claimCheckTimer_;
  bool claimCheckArmed_ = false;

  std::multimap<TimeMs, AlertId> expiries_;
  std::set<AlertId> watched_;

  boost::asio::steady_timer catchUpTimer_;
  boost::asio::steady_timer beatTimer_;
  std::unique_ptr<ChangeListener> listener_;
  bool listening_ = false;
  bool heard_ = false;  // the listening connection is up
  std::function<void(std::optional<std::set<AlertId>>)> progressed_;
};

}  // namespace vigilon::server
