// migrate: a site's SQLite database into an empty PostgreSQL one, after which serve carries on
// with --db naming the PostgreSQL database.
#include <iostream>
#include <string>

#include "app/Commands.h"
#include "store/MoveToPostgres.h"
#include "store/OpenStore.h"

namespace vigilon::server {

// The password comes from the password file; with onCommandLine set, a connection string in `to`
// that holds a password is refused. Any failure prints the error, says nothing was moved, and
// exits 1.
int RunMigrate(const MigrateOptions& options) {
  std::string error, password;
  MovedCounts moved;
  if (!DbPassword(options.to, options.dbPasswordFile, true, &password, &error) ||
      !MoveToPostgres(options.from, options.to, password, &moved, &error)) {
    std::cerr << "vigilon-server: " << error << "; nothing was moved" << std::endl;
    return 1;
  }
  // Reports how many rows of each kind were moved.
  std::cout << "moved " << options.from << " to " << ShownDb(options.to) << ": " << moved.alerts
            << " alerts, " << moved.recipients << " recipients, " << moved.workstations
            << " workstations, " << moved.accounts << " accounts, " << moved.apiTokens
            << " API tokens, " << moved.savedGroups << " saved groups, " << moved.auditEntries
            << " audit entries, " << moved.templates << " templates, " << moved.plans
            << " planned sends" << std::endl;
  // The SQLite file is left in place; the message asks to keep it until the server runs on
  // PostgreSQL.
  std::cout << "start the server with --db set to the PostgreSQL database; keep " << options.from
            << " until it runs" << std::endl;
  return 0;
}

}  // namespace vigilon::server
