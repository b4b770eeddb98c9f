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

// Either a value or the reason it could not be had (a storage failure: the API answers 503).
template <class T>
struct ServiceResult {
  std::optional<T> value;
  std::string error;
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

struct CreatedAlert {
  AlertId id = 0;
  int64_t recipients = 0;  // known workstations that match now
  std::vector<std::string> warnings;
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
