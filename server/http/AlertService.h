// What the HTTP API asks of the running server. The server's core implements it on the event
// loop; API tests use a stand-in. Every call is made on the event loop and every answer comes
// back on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "delivery/Engine.h"
#include "delivery/Types.h"
#include "store/Store.h"

namespace vigilon::server {

// Why a call gave no value.
enum class ServiceFailure {
  Storage,      // the store failed: the API answers 503 "storage failure: ..."
  BadRequest,   // the request names what cannot be used (an unknown group): 400 with the error
  Unavailable,  // a service the request needs cannot answer now (the directory): 503
};

// Either a value or the reason it could not be had.
template <class T>
struct ServiceResult {
  std::optional<T> value;
  std::string error;
  ServiceFailure failure = ServiceFailure::Storage;
  // A refusal a person reads on the console: its stable code and what its text needs.
  std::string code;
  std::map<std::string, std::string> params;
  bool ok() const { return value.has_value(); }
};

// A text a person reads (a refusal, a warning): in English, and as a stable code with its
// parameters that the console puts in its own words.
struct CodedText {
  std::string code;
  std::string message;
  std::map<std::string, std::string> params;
};

struct NewAlert {
  std::string author;  // empty: the API fills in the token's user
  std::string subject;
  std::string body;
  std::string createdBy;
  std::vector<Target> targets;
  std::vector<TypedTarget> typedTargets;  // see Alert
  std::optional<int64_t> expiresInSeconds;  // nullopt: never expires (the API's default is 24 h)
  bool urgent = false;
  // A planned send's part of the store job that inserts the alert: `claim` runs first, and the
  // alert is stored only when it answers true (the plan was still as read, and this server took
  // it); `recorded` runs after the insert with the alert's id. One transaction holds all three,
  // so that a plan goes out once and a crash in between cannot lose it. A claim refused answers
  // BadRequest with kPlanTaken.
  std::function<bool(Store&)> claim;
  std::function<void(Store&, AlertId)> recorded;
};

constexpr const char* kPlanTaken = "the planned send was taken or changed meanwhile";

// What a group or an OU of a new alert holds, as the directory (or its cache) says.
struct DirectoryTargetCount {
  std::string target;  // as the request wrote it
  int64_t logins = 0;
  int64_t machines = 0;
};

struct CreatedAlert {
  AlertId id = 0;
  int64_t recipients = 0;  // known workstations that match now
  std::vector<std::string> warnings;
  std::vector<DirectoryTargetCount> directory;  // one per group or OU target
  // Set when the directory could not be reached and its cache answered: the age of the oldest
  // members used.
  std::optional<int64_t> directoryCacheAgeSeconds;
  // Each warning's code and parameters, in the order of `warnings`.
  std::vector<CodedText> warningCodes;
};

struct AlertDetail {
  Alert alert;
  std::vector<Recipient> recipients;
};

enum class ChangeOutcome { Done, NotFound, AlreadyEnded };

struct ServerCounters {
  int64_t connections = 0;      // open workstation connections
  int64_t online = 0;           // workstations with a connection that said hello
  int64_t framesIn = 0;
  int64_t framesOut = 0;
  int64_t acknowledgements = 0;
  int64_t badPeers = 0;         // connections closed for a protocol fault
  int64_t storeCommits = 0;     // transactions committed to the database
  int64_t doubtfulAcknowledgements = 0;  // could be for several alerts: credited to none
  int64_t newWorkstationsRefused = 0;    // hellos with new names over an address's budget
  int64_t unsavedRecords = 0;            // delivery records the database has not taken yet
  int64_t heldConnections = 0;           // connections whose alert frame waits for them
  std::map<RecipientState, int64_t> recipientsByState;
  // With other servers on the database: the links the live nodes hold, and how many live.
  std::optional<int64_t> clusterLinks;
  std::optional<int64_t> clusterNodesLive;
};

// How many known workstations a set of targets holds now: connected (reached at once) and not.
struct RecipientPreview {
  int64_t online = 0;
  int64_t offline = 0;
};

// What changed, told after it is committed: the alerts whose recipients or record changed, and
// whether any workstation's record did (a hello, a link lost, a login changed).
struct ServiceChanges {
  std::vector<AlertId> alerts;
  bool workstations = false;
  // Any alert may have changed (another node's notices were lost): every page reads again.
  bool everyAlert = false;
};

// A server sharing the database, as the others last heard of it.
struct NodeStatus {
  NodeRecord record;
  int64_t claims = 0;  // the workstations whose claims it holds
  bool live = false;   // heard from recently enough to hold them
  bool self = false;   // the server answering
};

// A known workstation and the node holding its link, among servers sharing the database.
struct HeldWorkstation {
  WorkstationView view;
  std::string node;  // empty: no live node holds it
};

class AlertService {
 public:
  virtual ~AlertService() = default;

  // Group and OU targets are resolved first: one the directory does not know is a BadRequest
  // naming it, one it cannot answer for (unreachable, nothing cached) is Unavailable.
  virtual void CreateAlert(NewAlert alert, std::function<void(ServiceResult<CreatedAlert>)> done) = 0;
  virtual void CancelAlert(AlertId id, std::function<void(ServiceResult<ChangeOutcome>)> done) = 0;
  virtual void ResendAlert(AlertId id, std::function<void(ServiceResult<ChangeOutcome>)> done) = 0;
  virtual void ListAlerts(std::optional<AlertId> before, int limit,
                          std::function<void(ServiceResult<std::vector<AlertSummary>>)> done) = 0;
  virtual void GetAlert(AlertId id,
                        std::function<void(ServiceResult<std::optional<AlertDetail>>)> done) = 0;
  // Known workstations with their connection state, from memory.
  virtual std::vector<WorkstationView> Workstations() const = 0;
  // Drops a known workstation (names compared without regard to case): off the list, no longer
  // a recipient, its links closed; its past deliveries stay in the alerts. True once that is
  // committed, false when no such workstation is known.
  virtual void ForgetWorkstation(const WorkstationKey& key,
                                 std::function<void(ServiceResult<bool>)> done) = 0;
  virtual void Counters(std::function<void(ServiceResult<ServerCounters>)> done) = 0;
  // The known workstations the targets match now, from memory (a group or OU the directory has
  // not resolved yet counts nobody).
  virtual RecipientPreview Preview(const std::vector<Target>& targets) const = 0;
  // What a send refuses of a target before any directory lookup (a group or OU with no directory
  // to look it up in, an OU that is not a DN): a saved group is checked with the same rules.
  virtual std::optional<CodedText> CheckTarget(const Target& target) const {
    (void)target;
    return std::nullopt;
  }

  // Where each of an alert's recipients stands now (online, what it waits behind), in the order
  // given; empty when the running server does not know (an alert ended long ago).
  virtual std::vector<std::optional<RecipientStanding>> Standings(
      AlertId /*id*/, const std::vector<Recipient>& /*recipients*/) const {
    return {};
  }
  // Tells which workstations one target matches now (groups and OUs as the directory last
  // said), for the delivery report's breakdown. Built once per target: a report matches it
  // against every recipient.
  virtual std::function<bool(const WorkstationKey&)> TargetMatcher(const Target& target) const {
    return [target](const WorkstationKey& key) { return target.Matches(key); };
  }

  // This server's name among those sharing its database; empty when it is alone.
  virtual std::string NodeName() const { return {}; }
  // The servers sharing the database, by name; none when this one is alone.
  virtual void ListNodes(std::function<void(ServiceResult<std::vector<NodeStatus>>)> done) {
    done({std::vector<NodeStatus>{}, {}});
  }
  // Every known workstation with the node holding it: alone, this server's own.
  virtual void HeldWorkstations(std::function<void(ServiceResult<std::vector<HeldWorkstation>>)> done) {
    ServiceResult<std::vector<HeldWorkstation>> held;
    held.value.emplace();
    const std::string node = NodeName();
    for (WorkstationView& view : Workstations()) {
      const bool online = view.online;
      held.value->push_back({std::move(view), online ? node : std::string()});
    }
    done(std::move(held));
  }

  // Work on the store for the console's own records (accounts, tokens, groups, the audit log),
  // queued behind the alerts' jobs. The job may run twice (a failed group of jobs is retried one
  // by one), so it must only write what it was given or fill in its own results. `done` gets an
  // empty string on success.
  virtual void RunStoreJob(std::function<void(Store&)> job,
                           std::function<void(const std::string& error)> done) = 0;
  // Told of every committed change on the loop; one listener, replaced by the next call.
  virtual void OnChanges(std::function<void(const ServiceChanges&)> listener) = 0;
  // Told, on the loop, of the changes of accounts, tokens, groups and sessions read from a
  // database shared with other servers; never when this one is alone. One listener, as OnChanges.
  virtual void OnAuthChanges(std::function<void(const AuthReload&)> listener) {
    (void)listener;
  }
};

}  // namespace vigilon::server
