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
  bool ok() const { return value.has_value(); }
};

struct NewAlert {
  std::string author;  // empty: the API fills in the token's user
  std::string subject;
  std::string body;
  std::string createdBy;
  std::vector<Target> targets;
  std::optional<int64_t> expiresInSeconds;  // nullopt: never expires (the API's default is 24 h)
  bool urgent = false;
};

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
  std::map<RecipientState, int64_t> recipientsByState;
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
  virtual void Counters(std::function<void(ServiceResult<ServerCounters>)> done) = 0;
};

}  // namespace vigilon::server
