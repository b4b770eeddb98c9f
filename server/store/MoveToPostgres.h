// A site's history from its SQLite file into an empty PostgreSQL database: every table, every
// id, in one transaction, so that a server started on PostgreSQL carries on where the one on
// SQLite stopped.
#pragma once

#include <cstdint>
#include <string>

namespace vigilon::server {

struct MovedCounts {
  int64_t alerts = 0;
  int64_t recipients = 0;
  int64_t workstations = 0;
  int64_t accounts = 0;
  int64_t apiTokens = 0;
  int64_t savedGroups = 0;
  int64_t auditEntries = 0;
  int64_t templates = 0;
  int64_t plans = 0;
};

// Reads `from` without changing it (it must be a database of this program's schema version),
// makes or brings up to date the schema of `to` as the server's own start does, then copies
// everything in one transaction, refused when `to` holds any row already. The sequences are set
// past the highest ids the SQLite file ever gave, so no id is given twice. On failure nothing
// is copied, and `error` is one line naming the cause (the password never in it).
bool MoveToPostgres(const std::string& from, const std::string& to, const std::string& password,
                    MovedCounts* counts, std::string* error);

}  // namespace vigilon::server
