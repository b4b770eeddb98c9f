/*
 * Keeps the accounts, API tokens, browser sessions, login throttle and saved groups in ordered
 * maps, so that each request is answered from memory. A token is found through an index from its
 * hex hash to its id, and a session through the hex hash of its cookie; the token record, the
 * index and the per-token use time must change together, which AddToken, RemoveToken,
 * RemoveAccount and ReplaceAccounts do. The throttle keeps one deque of attempts per name and per
 * address: an attempt counts from LoginStarted until LoginFailed settles it or LoginSucceeded
 * drops it. The Replace, End, Forget and Adopt calls apply what the store reports; the End, Forget
 * and ReplaceAccounts calls raise the generation and empty the list of absent keys.
 */
#include "auth/AccountBook.h"

#include <algorithm>
#include <cctype>

#include "auth/Password.h"
#include "text/Utf8.h"

namespace vigilon::server {
namespace {

constexpr const char* kBootstrapAccount = "admin";
// Serves both TokenUsed and SessionUseToStore: a stored last use is refreshed at most once per
// this interval.
constexpr TimeMs kTokenUseRecordInterval = 60'000;
// A key the store did not know is asked again after this long, or after any change.
constexpr TimeMs kAbsentFor = 60'000;
// Bound on the absent-key map before NoteAbsent sweeps it.
constexpr size_t kMaxAbsent = 10'000;

// A session opened at `opened` and last used at `lastUsed` is still open at `now`.
bool WithinLimits(const AuthSettings& settings, TimeMs opened, TimeMs lastUsed, TimeMs now) {
  // Both limits are strict. With the default settings, a session opened at 0 and last used at
  // 1,000,000 is still open at 2,700,000 (idle 1,700,000 < 1,800,000) but ends at 2,800,000, when
  // its idle time equals the limit.
  return now - lastUsed < settings.sessionIdle && now - opened < settings.sessionLifetime;
}

// Makes room for one more session by ending the least recently used; answers its key.
template <class Sessions>
std::string EndLeastRecentlyUsed(Sessions& sessions) {
  // A linear scan over every session; of equal lastUsed values, the first in key order goes.
  auto oldest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    return a.second.lastUsed < b.second.lastUsed;
  });
  // The key is copied before the erase, which invalidates `oldest`.
  std::string key = oldest->first;
  sessions.erase(oldest);
  return key;
}

}  // namespace

// These strings are what account records hold as their role, and what ParseRole and
// AdministratorCount compare against.
const char* RoleName(Role role) {
  switch (role) {
    case Role::Administrator:
      return "administrator";
    case Role::Sender:
      return "sender";
    case Role::Reader:
      return "reader";
  }
  // Reached only for a value outside the three enumerators, which then reads as the least
  // privileged role.
  return "reader";
}

// An exact, case-sensitive match; any other text gives nullopt, which ByToken and BySession treat
// as no principal.
std::optional<Role> ParseRole(const std::string& text) {
  for (Role role : {Role::Administrator, Role::Sender, Role::Reader}) {
    if (text == RoleName(role)) return role;
  }
  return std::nullopt;
}

bool IsValidAccountName(const std::string& name) {
  // Every accepted character is one ASCII byte, so the byte limit is also the character limit.
  if (name.empty() || name.size() > 64) return false;
  // The cast to unsigned char keeps a byte above 127 from reaching isalnum as a negative value.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
           c == '@';
  });
}

bool IsValidGroupName(const std::string& name) {
  // 256 bytes is 64 characters of at most 4 UTF-8 bytes each, a quick bound before decoding; the
  // space checks are on the first and last byte.
  if (name.empty() || name.size() > 256 || name.front() == ' ' || name.back() == ' ') return false;
  size_t characters = 0;
  // The loop ends only because DecodeUtf8 moves `i` past what it reads; `characters` grows by one
  // per character, so "é" (2 bytes) counts once.
  for (size_t i = 0; i < name.size(); ++characters) {
    const std::optional<char32_t> c = DecodeUtf8(name, i);
    // Rejects malformed UTF-8, control characters below 0x20, DEL and '/'.
    if (!c || *c < 0x20 || *c == 0x7F || *c == '/') return false;
  }
  return characters <= 64;
}

std::string TokenHashHex(const TokenHash& hash) {
  static const char* kDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(hash.size() * 2);
  for (unsigned char byte : hash) {
    // High nibble first: byte 167 gives 167 >> 4 = 10, 'a', then 167 & 15 = 7, '7', so "a7". The
    // result is lowercase and twice the hash's length, the form tokenByHash_ is keyed by.
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

AccountBook::AccountBook(AuthSettings settings) : settings_(settings) {}

void AccountBook::Load(std::vector<AccountRecord> accounts, std::vector<ApiTokenRecord> tokens,
                       std::vector<SavedGroup> groups) {
  // Loading again replaces everything but the sessions, which LoadSessions brings in separately.
  accounts_.clear();
  tokens_.clear();
  tokenByHash_.clear();
  groups_.clear();
  // Of two records with one name, the later one stays.
  for (AccountRecord& account : accounts) accounts_[account.name] = std::move(account);
  // Through AddToken so that the hash index is built with the records.
  for (const ApiTokenRecord& token : tokens) AddToken(token);
  for (SavedGroup& group : groups) groups_[group.name] = std::move(group);
}

const AccountRecord* AccountBook::FindAccount(const std::string& name) const {
  auto it = accounts_.find(name);
  // The pointer stays valid until the entry is erased or the whole map is replaced by
  // ReplaceAccounts.
  return it == accounts_.end() ? nullptr : &it->second;
}

std::vector<AccountRecord> AccountBook::Accounts() const {
  std::vector<AccountRecord> list;
  // Copies, in name order.
  for (const auto& entry : accounts_) list.push_back(entry.second);
  return list;
}

void AccountBook::PutAccount(const AccountRecord& account) {
  auto it = accounts_.find(account.name);
  // Compared with the old record before it is overwritten: a new account or a changed display name
  // keeps its sessions; its tokens are untouched either way.
  if (it != accounts_.end() &&
      (it->second.role != account.role || it->second.passwordHash != account.passwordHash)) {
    EndSessionsOf(account.name);
  }
  accounts_[account.name] = account;
}

void AccountBook::RemoveAccount(const std::string& name) {
  EndSessionsOf(name);
  // Each of the account's tokens goes from the record map, the hash index and the use times
  // together; erase returns the next iterator, so the loop goes on safely.
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    if (it->second.account == name) {
      tokenByHash_.erase(it->second.hash);
      tokenUses_.erase(it->first);
      it = tokens_.erase(it);
    } else {
      ++it;
    }
  }
  accounts_.erase(name);
}

size_t AccountBook::AdministratorCount() const {
  return static_cast<size_t>(std::count_if(accounts_.begin(), accounts_.end(), [](const auto& e) {
    // Counts by the stored role string, so a record whose role text is not exactly "administrator"
    // is not counted.
    return e.second.role == RoleName(Role::Administrator);
  }));
}

std::optional<Principal> AccountBook::ByToken(const TokenHash& hash) const {
  auto found = tokenByHash_.find(TokenHashHex(hash));
  if (found != tokenByHash_.end()) {
    // at() relies on the index and the token map being kept in step by AddToken and RemoveToken.
    const ApiTokenRecord& token = tokens_.at(found->second);
    const AccountRecord* account = FindAccount(token.account);
    auto role = account ? ParseRole(account->role) : std::nullopt;
    // A token whose account is gone or holds an unknown role is refused here, without trying the
    // bootstrap token.
    if (!role) return std::nullopt;
    // Not a session, so no CSRF token; the token id identifies it for TokenUsed and audit.
    return Principal{account->name, account->displayName, *role, false, {}, token.id};
  }
  // The map lookup above is by hash, so its timing tells nothing of the token; the file's token
  // is compared in constant time all the same.
  if (bootstrap_ && accounts_.empty() && SameTokenHash(*bootstrap_, hash)) {
    // The bootstrap principal has no token id, as no token record stands behind it.
    return Principal{kBootstrapAccount, kBootstrapAccount, Role::Administrator, false, {}, {}};
  }
  return std::nullopt;
}

void AccountBook::SetCommandLineToken(const TokenHash& hash) {
  commandLineToken_ = TokenHashHex(hash);
}

bool AccountBook::IsCommandLineToken(const ApiTokenRecord& token) const {
  // An empty value means none was set, so no token matches it.
  return !commandLineToken_.empty() && token.hash == commandLineToken_;
}

void AccountBook::AddToken(const ApiTokenRecord& token) {
  // A record with a known id replaces the old one; for a repeated hash, the index points to the
  // last id added.
  tokens_[token.id] = token;
  tokenByHash_[token.hash] = token.id;
}

void AccountBook::RemoveToken(int64_t id) {
  auto it = tokens_.find(id);
  // An unknown id does nothing.
  if (it == tokens_.end()) return;
  tokenByHash_.erase(it->second.hash);
  tokenUses_.erase(id);
  tokens_.erase(it);
}

const ApiTokenRecord* AccountBook::FindToken(int64_t id) const {
  auto it = tokens_.find(id);
  return it == tokens_.end() ? nullptr : &it->second;
}

std::vector<ApiTokenRecord> AccountBook::TokensOf(const std::string& account) const {
  std::vector<ApiTokenRecord> list;
  for (const auto& entry : tokens_) {
    if (entry.second.account == account) list.push_back(entry.second);
  }
  return list;
}

std::vector<ApiTokenRecord> AccountBook::AllTokens() const {
  std::vector<ApiTokenRecord> list;
  for (const auto& entry : tokens_) list.push_back(entry.second);
  return list;
}

void AccountBook::RemoveTokensOf(const std::string& account) {
  // TokensOf returns copies, so removing tokens does not disturb this loop.
  for (const ApiTokenRecord& token : TokensOf(account)) RemoveToken(token.id);
}

bool AccountBook::TokenUsed(int64_t id, TimeMs now) {
  auto it = tokens_.find(id);
  if (it == tokens_.end()) return false;
  // The in-memory last use is renewed on every call, whether or not a store write is asked for.
  it->second.lastUsedAt = now;
  TimeMs& recorded = tokenUses_[id];
  // A missing entry reads as 0, so the first use always asks for a write. Recorded at 100,000, a
  // use at 150,000 gives false and one at 160,000 gives true.
  if (recorded != 0 && now - recorded < kTokenUseRecordInterval) return false;
  recorded = now;
  return true;
}

// Sessions are keyed by the hash of their cookie, so that neither the map's keys nor the store's
// rows give a session away.
std::string AccountBook::SessionKey(const std::string& cookie) {
  return TokenHashHex(HashToken(cookie));
}

AccountBook::OpenedSession AccountBook::OpenSession(const std::string& account, TimeMs now) {
  std::optional<std::string> evicted;
  // Evicting before inserting keeps the map at or below maxSessions.
  if (sessions_.size() >= settings_.maxSessions) evicted = EndLeastRecentlyUsed(sessions_);
  // The cookie and the CSRF token are two separate random values.
  OpenedSession opened{RandomHexToken(), RandomHexToken(), {}, std::move(evicted)};
  // The record keeps only the cookie's hash as its key, never the cookie itself.
  opened.record = ConsoleSessionRecord{SessionKey(opened.cookie), account, opened.csrf, now, now};
  // `stored` starts at `now`, as the caller is to store the new record, so SessionUseToStore asks
  // for no write within the first interval.
  sessions_[opened.record.key] = Session{account, opened.csrf, now, now, now};
  return opened;
}

void AccountBook::LoadSessions(const std::vector<ConsoleSessionRecord>& sessions, TimeMs now) {
  std::vector<const ConsoleSessionRecord*> live;
  for (const ConsoleSessionRecord& record : sessions) {
    // The account lookup means Load has to run before this, or every session is dropped.
    if (FindAccount(record.account) &&
        WithinLimits(settings_, record.openedAt, record.lastUsedAt, now)) {
      live.push_back(&record);
    }
  }
  // Should the store keep more than this server's bound, the most recently used stay.
  std::sort(live.begin(), live.end(), [](const auto* a, const auto* b) {
    return a->lastUsedAt > b->lastUsedAt;
  });
  if (live.size() > settings_.maxSessions) live.resize(settings_.maxSessions);
  // Sessions already in memory are replaced, not merged.
  sessions_.clear();
  for (const ConsoleSessionRecord* record : live) {
    sessions_[record->key] = Session{record->account, record->csrf, record->openedAt,
                                     record->lastUsedAt, record->lastUsedAt};
  }
}

std::optional<std::string> AccountBook::SessionUseToStore(const std::string& cookie, TimeMs now) {
  auto it = sessions_.find(SessionKey(cookie));
  // Only the store-write interval is checked here; limits and the idle renewal are BySession's. A
  // session stored at t gives nullopt at t + 30,000 and its key at t + 60,000.
  if (it == sessions_.end() || now - it->second.stored < kTokenUseRecordInterval) {
    return std::nullopt;
  }
  it->second.stored = now;
  return it->first;
}

std::optional<Principal> AccountBook::BySession(const std::string& cookie, TimeMs now) {
  auto it = sessions_.find(SessionKey(cookie));
  if (it == sessions_.end()) return std::nullopt;
  Session& session = it->second;
  const AccountRecord* account = FindAccount(session.account);
  auto role = account ? ParseRole(account->role) : std::nullopt;
  // A session whose account is gone, whose role is unknown, or whose limits have passed is dropped
  // from memory on the spot.
  if (!role || !WithinLimits(settings_, session.opened, session.lastUsed, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // Idle time is renewed only after every check passes.
  session.lastUsed = now;
  return Principal{account->name, account->displayName, *role, true, session.csrf, {}};
}

void AccountBook::CloseSession(const std::string& cookie) {
  // An unknown cookie does nothing.
  sessions_.erase(SessionKey(cookie));
}

void AccountBook::EndSessionsOf(const std::string& account) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.account == account ? sessions_.erase(it) : std::next(it);
  }
}

void AccountBook::Prune(std::map<std::string, Failures>& failures, TimeMs now) {
  for (auto it = failures.begin(); it != failures.end();) {
    Failures& times = it->second;
    while (!times.empty() && now - times.front().at >= settings_.failureWindow) times.pop_front();
    // A key with nothing left is erased, which keeps the map bounded.
    it = times.empty() ? failures.erase(it) : std::next(it);
  }
}

std::optional<int64_t> AccountBook::Blocked(std::map<std::string, Failures>& failures,
                                            const std::string& key, int limit, TimeMs now) {
  auto it = failures.find(key);
  if (it == failures.end()) return std::nullopt;
  Failures& times = it->second;
  while (!times.empty() && now - times.front().at >= settings_.failureWindow) times.pop_front();
  // Pending and settled attempts both count, so guesses sent together block as soon as they start.
  if (static_cast<int>(times.size()) < limit) return std::nullopt;
  // The attempt after the limit may come when the oldest failure counted leaves the window.
  const TimeMs freeAt =
      times[times.size() - static_cast<size_t>(limit)].at + settings_.failureWindow;
  // Rounded up to whole seconds, and at least 1.
  return std::max<int64_t>(1, (freeAt - now + 999) / 1000);
}

std::optional<int64_t> AccountBook::LoginBlocked(const std::string& account,
                                                 const std::string& address, TimeMs now) {
  auto byAccount = Blocked(accountFailures_, account, settings_.accountFailures, now);
  auto byAddress = Blocked(addressFailures_, address, settings_.addressFailures, now);
  if (!byAccount) return byAddress;
  if (!byAddress) return byAccount;
  // Both blocked: the longer wait.
  return std::max(*byAccount, *byAddress);
}

void AccountBook::Count(std::map<std::string, Failures>& failures, const std::string& key,
                        const Attempt& attempt, TimeMs now) {
  // Names that do not exist are throttled too, or guessing would tell which ones do. Keys that
  // no attempt renewed for a window go at the next sweep, and the maps stay bounded however
  // many names or addresses an attacker makes up.
  if (now >= nextPrune_ ||
      accountFailures_.size() + addressFailures_.size() >= settings_.maxThrottleEntries) {
    Prune(accountFailures_, now);
    Prune(addressFailures_, now);
    nextPrune_ = now + settings_.failureWindow;
  }
  auto it = failures.find(key);
  if (it == failures.end()) {
    // Even after the sweep a full map takes no new key, and this attempt is then not counted for
    // it.
    if (failures.size() >= settings_.maxThrottleEntries) return;
    it = failures.emplace(key, Failures()).first;
  }
  it->second.push_back(attempt);
}

uint64_t AccountBook::LoginStarted(const std::string& account, const std::string& address,
                                   TimeMs now) {
  // Ids start at 1; one id is shared by both maps so that LoginFailed and LoginSucceeded find the
  // attempt in each.
  const Attempt attempt{now, ++lastAttempt_, true};
  Count(accountFailures_, account, attempt, now);
  Count(addressFailures_, address, attempt, now);
  return attempt.id;
}

AccountBook::FailureOutcome AccountBook::AddressFailed(const std::string& address, TimeMs now) {
  Count(addressFailures_, address, Attempt{now, ++lastAttempt_, false}, now);
  FailureOutcome outcome;
  // Settled at once; the lock is reported only when the settled count equals the limit, not on
  // every later failure.
  outcome.lockedAddress = Settled(addressFailures_, address, now) == settings_.addressFailures;
  return outcome;
}

AccountBook::FailureOutcome AccountBook::LoginFailed(const std::string& account,
                                                     const std::string& address,
                                                     uint64_t attempt, TimeMs now) {
  // Each call settles one attempt, so the settled count passes through every value once: the
  // first failure and the lock are each told once.
  FailureOutcome outcome;
  for (auto* failures : {&accountFailures_, &addressFailures_}) {
    const bool byAccount = failures == &accountFailures_;
    auto it = failures->find(byAccount ? account : address);
    if (it == failures->end()) continue;
    bool settled = false;
    for (Attempt& entry : it->second) {
      // Only a pending attempt settles, so a second call for one attempt reports nothing.
      if (entry.id == attempt && entry.pending) {
        entry.pending = false;
        settled = true;
      }
    }
    // An attempt erased by Unlock, aged out, or never counted because a map was full gives no
    // outcome for that map.
    if (!settled) continue;
    const int count = Settled(*failures, it->first, now);
    if (byAccount) {
      // With accountFailures 5, the settled counts 1 and 5 are the only ones reported, once each.
      outcome.firstForAccount = count == 1;
      outcome.lockedAccount = count == settings_.accountFailures;
    } else {
      outcome.lockedAddress = count == settings_.addressFailures;
    }
  }
  return outcome;
}

int AccountBook::Settled(const std::map<std::string, Failures>& failures, const std::string& key,
                         TimeMs now) const {
  auto it = failures.find(key);
  if (it == failures.end()) return 0;
  // Does not prune: attempts past the window are skipped here instead.
  return static_cast<int>(std::count_if(it->second.begin(), it->second.end(), [&](const Attempt& a) {
    return !a.pending && now - a.at < settings_.failureWindow;
  }));
}

std::optional<int64_t> AccountBook::AccountLocked(const std::string& account, TimeMs now) {
  // Address failures play no part in this answer.
  return Blocked(accountFailures_, account, settings_.accountFailures, now);
}

void AccountBook::Unlock(const std::string& account) {
  // Attempts still being checked go too: their outcome finds nothing left to settle.
  accountFailures_.erase(account);
}

void AccountBook::LoginSucceeded(const std::string& account, const std::string& address,
                                 uint64_t attempt) {
  auto drop = [](std::map<std::string, Failures>& failures, const std::string& key,
                 auto&& dropped) {
    auto it = failures.find(key);
    if (it == failures.end()) return;
    Failures& entries = it->second;
    entries.erase(std::remove_if(entries.begin(), entries.end(), dropped), entries.end());
    if (entries.empty()) failures.erase(it);
  };
  drop(accountFailures_, account,
       [attempt](const Attempt& entry) { return entry.id == attempt || !entry.pending; });
  // For the address only this attempt goes; its other failures keep counting.
  drop(addressFailures_, address, [attempt](const Attempt& entry) { return entry.id == attempt; });
}

AccountBook::Ended AccountBook::ReplaceAccounts(std::vector<AccountRecord> accounts,
                                                std::vector<ApiTokenRecord> tokens) {
  // A lookup answered across this call may be older than the change, so the generation grows and
  // absent keys are forgotten.
  ++generation_;
  absent_.clear();
  Ended ended;
  std::map<std::string, AccountRecord> fresh;
  for (AccountRecord& account : accounts) fresh[account.name] = std::move(account);
  for (const auto& [name, known] : accounts_) {
    auto it = fresh.find(name);
    // Gone, or with a changed role or password: its sessions end, just as PutAccount does for a
    // change made here.
    if (it == fresh.end() || it->second.role != known.role ||
        it->second.passwordHash != known.passwordHash) {
      EndSessionsOf(name);
      ended.accounts.push_back(name);
    }
  }
  std::map<int64_t, TimeMs> uses;
  std::map<int64_t, ApiTokenRecord> freshTokens;
  for (ApiTokenRecord& token : tokens) {
    auto use = tokenUses_.find(token.id);
    // Use times carry over only for tokens still present.
    if (use != tokenUses_.end()) uses.insert(*use);
    auto known = tokens_.find(token.id);
    // The last use this server saw may be newer than the one stored.
    if (known != tokens_.end() && known->second.lastUsedAt &&
        (!token.lastUsedAt || *token.lastUsedAt < *known->second.lastUsedAt)) {
      token.lastUsedAt = known->second.lastUsedAt;
    }
    freshTokens[token.id] = std::move(token);
  }
  for (const auto& [id, token] : tokens_) {
    // Tokens not in the new list are reported as ended.
    if (freshTokens.count(id) == 0) ended.tokens.emplace_back(token.account, id);
  }
  accounts_ = std::move(fresh);
  tokens_.clear();
  tokenByHash_.clear();
  // Rebuilt through AddToken so that the hash index matches the new records.
  for (auto& [id, token] : freshTokens) AddToken(token);
  tokenUses_ = std::move(uses);
  return ended;
}

void AccountBook::ReplaceGroups(std::vector<SavedGroup> groups) {
  // Groups are replaced wholesale.
  groups_.clear();
  for (SavedGroup& group : groups) groups_[group.name] = std::move(group);
}

AccountBook::Ended AccountBook::EndSessions(const std::vector<std::string>& keys,
                                            const std::vector<std::string>& ofAccounts) {
  ++generation_;
  absent_.clear();
  Ended ended;
  for (const std::string& key : keys) {
    auto it = sessions_.find(key);
    // A key unknown here is skipped and not reported; each name in `ofAccounts` is reported
    // whether it had sessions or not.
    if (it == sessions_.end()) continue;
    ended.sessions.emplace_back(it->second.account, key);
    sessions_.erase(it);
  }
  for (const std::string& account : ofAccounts) {
    EndSessionsOf(account);
    ended.accounts.push_back(account);
  }
  return ended;
}

void AccountBook::ForgetSessions() {
  ++generation_;
  absent_.clear();
  sessions_.clear();
}

// An account known here stays as it is: the changes heard of keep it in step, and one made here
// may be on its way to the store, newer than what the lookup read.
void AccountBook::AdoptAccount(const AccountRecord& account) {
  // The account is taken only when this server knows no account of that name.
  if (accounts_.count(account.name) == 0) accounts_[account.name] = account;
}

bool AccountBook::AdoptSession(const ConsoleSessionRecord& session, const AccountRecord& account,
                               TimeMs now) {
  // The account is taken even when the session then turns out to have expired.
  AdoptAccount(account);
  if (!WithinLimits(settings_, session.openedAt, session.lastUsedAt, now)) return false;
  // Replacing a session already held needs no room, so only a new key can evict another session.
  if (sessions_.count(session.key) == 0 && sessions_.size() >= settings_.maxSessions) {
    // Only out of this server's memory: the store keeps it, and it is found again if used.
    EndLeastRecentlyUsed(sessions_);
  }
  // The stored last use is the one just read from the store.
  sessions_[session.key] = Session{session.account, session.csrf, session.openedAt,
                                   session.lastUsedAt, session.lastUsedAt};
  return true;
}

void AccountBook::AdoptToken(const ApiTokenRecord& token, const AccountRecord& account) {
  AdoptAccount(account);
  AddToken(token);
}

bool AccountBook::KnownAbsent(const std::string& key, TimeMs now) const {
  auto it = absent_.find(key);
  // Noted at 0, a key reads as absent up to 59,999 and is asked again from 60,000 on.
  return it != absent_.end() && now - it->second < kAbsentFor;
}

void AccountBook::NoteAbsent(const std::string& key, TimeMs now) {
  if (absent_.size() >= kMaxAbsent) {
    // Sweeps only when full, dropping entries whose period has passed.
    for (auto it = absent_.begin(); it != absent_.end();) {
      it = now - it->second >= kAbsentFor ? absent_.erase(it) : std::next(it);
    }
    // Made-up keys, a flood of them: they are looked up again, rather than memory spent on them.
    if (absent_.size() >= kMaxAbsent) absent_.clear();
  }
  // Noting a key again renews its time.
  absent_[key] = now;
}

const SavedGroup* AccountBook::FindGroup(const std::string& name) const {
  auto it = groups_.find(name);
  return it == groups_.end() ? nullptr : &it->second;
}

std::vector<SavedGroup> AccountBook::Groups() const {
  std::vector<SavedGroup> list;
  for (const auto& entry : groups_) list.push_back(entry.second);
  return list;
}

void AccountBook::PutGroup(const SavedGroup& group) {
  // Adds or replaces by name; the name is not checked here.
  groups_[group.name] = group;
}

void AccountBook::RemoveGroup(const std::string& name) {
  // An unknown name does nothing.
  groups_.erase(name);
}

}  // namespace vigilon::server
