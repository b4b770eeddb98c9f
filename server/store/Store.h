// Where alerts, recipients and workstations live between restarts. SQLite implements it today;
// another engine can implement the same interface.
//
// Every call runs on the store thread (StoreThread), inside a transaction that the thread opens
// and commits around a group of jobs, so implementations do no locking and no committing of
// their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "delivery/Types.h"

namespace vigilon::server {

struct AlertSummary {
  Alert alert;
  std::map<RecipientState, int64_t> counts;  // recipients by state
};

class Store {
 public:
  virtual ~Store() = default;

  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  // Assigns alert.id (ids grow with each alert and are never reused).
  virtual void InsertAlert(Alert& alert) = 0;
  // Records a cancellation.
  virtual void UpdateAlert(const Alert& alert) = 0;
  // Upserts by (alert id, folded workstation key).
  virtual void SaveRecipients(const std::vector<Recipient>& recipients) = 0;
  // Upserts by folded key.
  virtual void SaveWorkstations(const std::vector<Workstation>& workstations) = 0;

  // Loading at start: alerts open at `now`, those named by a workstation's lastWritten, and
  // ended ones with recipients still queued or delivered (ended while the server was stopped).
  virtual std::vector<Alert> LoadLiveAlerts(TimeMs now) = 0;
  virtual std::vector<Recipient> LoadRecipients(const std::vector<AlertId>& alerts) = 0;
  virtual std::vector<Workstation> LoadWorkstations() = 0;

  // Reading for the API. Newest first; `before` is the cursor (ids below it).
  virtual std::vector<AlertSummary> ListAlerts(std::optional<AlertId> before, int limit) = 0;
  virtual std::optional<Alert> GetAlert(AlertId id) = 0;
  virtual std::vector<Recipient> GetRecipients(AlertId id) = 0;
  virtual std::map<RecipientState, int64_t> CountRecipientsByState() = 0;
};

}  // namespace vigilon::server
