// Who may use the console and the API, as the event loop knows it: the accounts, their API
// tokens, the open browser sessions, the login throttle and the saved recipient groups. Loaded
// from the store at start and kept in step with it by the API (a change is stored first, then
// applied here), so that every request is checked from memory without a store round trip.
// With other servers on the database, their changes are applied here as this one hears of them,
// and a session or token it does not know is looked up in the store before it is refused.
//
// Times are passed in, never read here, so sessions and throttling are tested on plain numbers.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "delivery/Types.h"
#include "http/ApiToken.h"
#include "store/Store.h"

namespace vigilon::server {

enum class Role { Reader = 0, Sender = 1, Administrator = 2 };
const char* RoleName(Role role);
std::optional<Role> ParseRole(const std::string& text);

// Who a request is made by.
struct Principal {
  std::string account;
  std::string displayName;
  Role role = Role::Reader;
  bool viaSession = false;  // a browser session: state changes need the CSRF token
  std::string csrf;         // the session's CSRF token
  std::optional<int64_t> tokenId;
};

struct AuthSettings {
  TimeMs sessionIdle = 30 * 60 * 1000;          // a session unused this long ends
  TimeMs sessionLifetime = 12 * 3600 * 1000;    // and any session after this long
  size_t maxSessions = 10'000;                  // beyond it the least recently used ends
  // Failed logins: beyond `accountFailures` for one name, or `addressFailures` from one
  // address, within `failureWindow`, further attempts are refused until the oldest failure ages out.
  int accountFailures = 5;
  int addressFailures = 20;
  TimeMs failureWindow = 15 * 60 * 1000;
  size_t maxThrottleEntries = 100'000;
};

// A name for an account: 1 to 64 of letters, digits and . _ - @ (ASCII), so that it reads the
// same in a log line, a URL and a terminal.
bool IsValidAccountName(const std::string& name);
// A saved group's name: 1 to 64 characters of valid UTF-8 with no control character and no '/'.
bool IsValidGroupName(const std::string& name);

class AccountBook {
 public:
  explicit AccountBook(AuthSettings settings = {});

  void Load(std::vector<AccountRecord> accounts, std::vector<ApiTokenRecord> tokens,
            std::vector<SavedGroup> groups);
  // The token of the server's token file while no account exists: it stands for an
  // administrator named "admin", for scripts only (it opens no console session).
  void SetBootstrapToken(const TokenHash& hash) { bootstrap_ = hash; }
  // The token of the server's token file once an account holds it: the one `vigilon-server
  // send` and `status` use, which the console warns about before it is revoked.
  void SetCommandLineToken(const TokenHash& hash);
  bool IsCommandLineToken(const ApiTokenRecord& token) const;
  bool HasAccounts() const { return !accounts_.empty(); }
  const AuthSettings& Settings() const { return settings_; }

  // ---- accounts ----
  const AccountRecord* FindAccount(const std::string& name) const;
  std::vector<AccountRecord> Accounts() const;
  // Adds or replaces. A changed role or password ends the account's sessions.
  void PutAccount(const AccountRecord& account);
  // With its sessions and tokens.
  void RemoveAccount(const std::string& name);
  size_t AdministratorCount() const;

  // ---- API tokens ----
  std::optional<Principal> ByToken(const TokenHash& hash) const;
  void AddToken(const ApiTokenRecord& token);
  void RemoveToken(int64_t id);
  const ApiTokenRecord* FindToken(int64_t id) const;
  std::vector<ApiTokenRecord> TokensOf(const std::string& account) const;
  std::vector<ApiTokenRecord> AllTokens() const;
  void RemoveTokensOf(const std::string& account);
  // Records a use in memory; true when the stored time is worth refreshing (once a minute).
  bool TokenUsed(int64_t id, TimeMs now);

  // ---- sessions ----
  struct OpenedSession {
    std::string cookie;  // the session token, for the cookie only
    std::string csrf;
    ConsoleSessionRecord record;          // as the store keeps it, by the cookie's hash
    std::optional<std::string> evicted;   // the key of a session it pushed out, if any
  };
  OpenedSession OpenSession(const std::string& account, TimeMs now);
  // The session's principal, its idle time renewed; nullopt when unknown or expired.
  std::optional<Principal> BySession(const std::string& cookie, TimeMs now);
  void CloseSession(const std::string& cookie);
  size_t SessionCount() const { return sessions_.size(); }
  // The sessions the store kept, at start: those whose account is gone or whose limits have
  // passed at `now` stay out.
  void LoadSessions(const std::vector<ConsoleSessionRecord>& sessions, TimeMs now);
  // The key of a session just used whose stored last use is worth refreshing (once a minute),
  // so that a restart keeps its idle time about right without a write per request.
  std::optional<std::string> SessionUseToStore(const std::string& cookie, TimeMs now);
  // The key a cookie has in the store.
  static std::string SessionKey(const std::string& cookie);

  // ---- login throttle ----
  // Seconds to wait before another attempt for this name or from this address; nullopt: go on.
  std::optional<int64_t> LoginBlocked(const std::string& account, const std::string& address,
                                      TimeMs now);
  // An attempt counts as a failure from its start, while its password is checked: guesses sent
  // together would otherwise all pass LoginBlocked before the first of them is found wrong.
  // Returns the attempt, for LoginFailed or LoginSucceeded.
  uint64_t LoginStarted(const std::string& account, const std::string& address, TimeMs now);
  // What a failure settled now did, for the audit log: the name's first failure in the window,
  // and the failure that locks the name or the address. Each happens once per burst however
  // many guesses follow (the locked ones are refused before they count), so guessing cannot
  // flood the log.
  struct FailureOutcome {
    bool firstForAccount = false;
    bool lockedAccount = false;
    bool lockedAddress = false;
  };
  FailureOutcome LoginFailed(const std::string& account, const std::string& address,
                             uint64_t attempt, TimeMs now);
  // The attempt stops counting, and so do the name's failures already settled; attempts for the
  // name still being checked go on counting.
  void LoginSucceeded(const std::string& account, const std::string& address, uint64_t attempt);
  // A name that cannot be an account is counted against its address only, never kept as a key.
  FailureOutcome AddressFailed(const std::string& address, TimeMs now);
  // Seconds the name stays locked by its own failures (not its address's); nullopt: it is not.
  std::optional<int64_t> AccountLocked(const std::string& account, TimeMs now);
  // An administrator's word, or a new password: the name's failures are forgotten.
  void Unlock(const std::string& account);
  // The names and addresses the throttle follows now.
  size_t ThrottleEntries() const { return accountFailures_.size() + addressFailures_.size(); }

  // ---- what other servers changed ----
  struct Ended {
    std::vector<std::string> accounts;  // every session and token of these ended
    std::vector<std::pair<std::string, std::string>> sessions;  // (account, key)
    std::vector<std::pair<std::string, int64_t>> tokens;        // (account, id)
  };
  // The accounts and tokens as the store has them now: the sessions of an account gone, or whose
  // role or password changed, end, as they do for a change made here.
  Ended ReplaceAccounts(std::vector<AccountRecord> accounts, std::vector<ApiTokenRecord> tokens);
  void ReplaceGroups(std::vector<SavedGroup> groups);
  // By the session's key.
  Ended EndSessions(const std::vector<std::string>& keys,
                    const std::vector<std::string>& ofAccounts);
  // Every session: each is looked up again when it is next used.
  void ForgetSessions();
  // A session or token found in the store, with its account (taken when not known here); false
  // when the session's limits have passed.
  bool AdoptSession(const ConsoleSessionRecord& session, const AccountRecord& account, TimeMs now);
  void AdoptToken(const ApiTokenRecord& token, const AccountRecord& account);
  // Keys (a session's or a token's) the store did not know when asked, so that a browser that
  // keeps sending an ended session's cookie costs no lookup each time. Bounded, and emptied by
  // any change heard of.
  bool KnownAbsent(const std::string& key, TimeMs now) const;
  void NoteAbsent(const std::string& key, TimeMs now);
  // Grows with each change heard of: a lookup answered across one may be older than the change,
  // and is made again.
  uint64_t Generation() const { return generation_; }

  // ---- saved groups ----
  const SavedGroup* FindGroup(const std::string& name) const;
  std::vector<SavedGroup> Groups() const;
  void PutGroup(const SavedGroup& group);
  void RemoveGroup(const std::string& name);

 private:
  struct Session {
    std::string account;
    std::string csrf;
    TimeMs opened = 0;
    TimeMs lastUsed = 0;
    TimeMs stored = 0;  // the last use the store has
  };
  struct Attempt {
    TimeMs at = 0;
    uint64_t id = 0;
    bool pending = true;  // its password is still being checked
  };
  using Failures = std::deque<Attempt>;

  void EndSessionsOf(const std::string& account);
  void AdoptAccount(const AccountRecord& account);
  void Prune(std::map<std::string, Failures>& failures, TimeMs now);
  std::optional<int64_t> Blocked(std::map<std::string, Failures>& failures, const std::string& key,
                                 int limit, TimeMs now);
  void Count(std::map<std::string, Failures>& failures, const std::string& key,
             const Attempt& attempt, TimeMs now);
  // Failures of `key` already found wrong and still within the window.
  int Settled(const std::map<std::string, Failures>& failures, const std::string& key,
              TimeMs now) const;

  AuthSettings settings_;
  std::optional<TokenHash> bootstrap_;
  std::string commandLineToken_;  // hex hash
  std::map<std::string, AccountRecord> accounts_;
  std::map<int64_t, ApiTokenRecord> tokens_;
  std::map<std::string, int64_t> tokenByHash_;  // hex hash -> id
  std::map<int64_t, TimeMs> tokenUses_;         // last use stored, per token
  std::map<std::string, Session> sessions_;     // keyed by the hex SHA-256 of the cookie
  std::map<std::string, Failures> accountFailures_;
  std::map<std::string, Failures> addressFailures_;
  uint64_t lastAttempt_ = 0;
  TimeMs nextPrune_ = 0;
  std::map<std::string, SavedGroup> groups_;
  std::map<std::string, TimeMs> absent_;
  uint64_t generation_ = 0;
};

// The SHA-256 of a token as stored: 64 lowercase hex digits.
std::string TokenHashHex(const TokenHash& hash);

}  // namespace vigilon::server
