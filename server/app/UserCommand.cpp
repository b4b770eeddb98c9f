// user add: creates a console account straight in the database: the way in for the first
// administrator, and the way back in when no administrator can log in (the console creates the
// others).
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include "app/Commands.h"
#include "auth/AccountBook.h"
#include "auth/Password.h"
#include "http/ApiToken.h"
#include "store/OpenStore.h"
#include "store/SqliteStore.h"

namespace vigilon::server {
namespace {

// One line of the terminal with its echo off; nullopt at the end of input.
std::optional<std::string> AskHidden(const std::string& prompt) {
  // The prompt goes to stderr, so stdout carries only the result lines; with --password-stdin the
  // prompt is empty and nothing shows.
  std::cerr << prompt << std::flush;
  termios saved{};
  // tcgetattr fails when stdin is a pipe or file rather than a terminal, and then echo is left
  // alone and no newline is added after the read.
  const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    // Only ECHO is cleared; canonical line mode stays on, so getline still returns when Enter is
    // pressed. TCSAFLUSH also discards input typed before the prompt.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  // The read result is kept aside so that the saved terminal settings are restored even when input
  // ended.
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so a newline is printed to keep the next prompt on its own
    // line.
    std::cerr << '\n';
  }
  if (!read) return std::nullopt;
  // A line from a file with CRLF endings, such as "secret\r", becomes "secret".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Wall-clock milliseconds since the Unix epoch, used as the creation time of the account and of
// its token record.
TimeMs Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Every check that needs no database runs first, so a bad name, role or password fails before the
// store is opened; returns 0 on success and 1, with a message on stderr, on any failure.
int RunUserAdd(const UserOptions& options) {
  const auto fail = [](const std::string& message) {
    std::cerr << "vigilon-server: " << message << std::endl;
    return 1;
  };
  if (!IsValidAccountName(options.name)) {
    return fail("the name must be 1 to 64 letters, digits, dots, dashes, underscores or @");
  }
  std::optional<Role> role = ParseRole(options.role);
  if (!role) return fail("the role must be administrator, sender or reader");

  std::optional<std::string> password;
  // From stdin the password is read once with no confirmation; from a terminal it is asked twice
  // and the two must match.
  if (options.passwordStdin) {
    password = AskHidden("");
    if (!password) return fail("no password on stdin");
  } else {
    // Without a terminal and without --password-stdin there is nowhere to ask, so the command
    // stops rather than read a piped line as if it were typed.
    if (!::isatty(STDIN_FILENO)) {
      return fail("no terminal to ask the password on: give it on stdin with --password-stdin");
    }
    password = AskHidden("Password for " + options.name + ": ");
    std::optional<std::string> again = AskHidden("The same password again: ");
    if (!password || !again) return fail("no password given");
    if (*password != *again) return fail("the two passwords differ; nothing was changed");
  }
  // Both length bounds apply whichever way the password came in.
  if (password->size() < kMinPasswordLength || password->size() > kMaxPasswordLength) {
    return fail("the password must have at least " + std::to_string(kMinPasswordLength) +
                " characters");
  }

  std::string error, dbPassword;
  if (!DbPassword(options.db, options.dbPasswordFile, true, &dbPassword, &error)) {
    return fail(error);
  }
  // The token file's folder is made before the store opens, so that failure stops the command
  // before anything is written.
  if (!MakeTokenFolder(options.tokenFile, &error)) return fail(error);
  std::unique_ptr<Store> store = OpenStore(options.db, dbPassword, &error);
  if (!store) return fail(error);
  std::optional<std::string> hash = HashPassword(*password, PasswordCost::Interactive());
  if (!hash) return fail("the password cannot be hashed (out of memory?)");

  try {
    // The duplicate check, the insert and the token record share one transaction: a duplicate name
    // rolls it back here, and a StoreError rolls it back in the catch.
    store->Begin();
    const std::vector<AccountRecord> existing = store->LoadAccounts();
    for (const AccountRecord& account : existing) {
      if (account.name == options.name) {
        store->Rollback();
        return fail("the account " + options.name + " exists already");
      }
    }
    // An empty display name falls back to the login name.
    const AccountRecord account{options.name,
                                options.displayName.empty() ? options.name : options.displayName,
                                RoleName(*role), *hash, Now()};
    store->SaveAccount(account);
    // The first administrator takes over the server's token file (written now when the server
    // never ran), so that the scripts using it go on working, under a named account.
    bool tookToken = false;
    // existing.empty() means no account existed before this one, so only a first account that is
    // an administrator takes the token; a first sender or reader does not, nor any later
    // administrator.
    if (existing.empty() && *role == Role::Administrator) {
      std::string tokenError;
      // Failing to load or create the token file does not abort: the account is still committed,
      // with a warning that it has no API token.
      if (std::optional<ServerToken> token = LoadOrCreateTokenFile(options.tokenFile, &tokenError)) {
        // Only TokenHashHex of the token's hash is stored, never the token itself.
        ApiTokenRecord record{0, account.name, "first-start token", TokenHashHex(token->hash),
                              Now(), {}};
        store->InsertApiToken(record);
        tookToken = true;
      } else {
        std::cerr << "vigilon-server: " << tokenError << "; " << account.name
                  << " has no API token yet" << std::endl;
      }
    }
    // The messages are printed only after the commit succeeds, so none claims a creation that was
    // rolled back.
    store->Commit();
    std::cout << "account " << account.name << " (" << account.role << ") created" << std::endl;
    if (tookToken) {
      std::cout << "the API token in " << options.tokenFile << " is now " << account.name
                << "'s API token" << std::endl;
    }
    std::cout << "a server already running sees it after a restart (the console's own "
                 "account page needs none)"
              << std::endl;
  } catch (const StoreError& e) {
    store->Rollback();
    return fail(std::string("cannot create the account in ") + ShownDb(options.db) + ": " +
                e.what());
  }
  return 0;
}

}  // namespace vigilon::server
