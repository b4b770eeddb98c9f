/*
 * Implements the HTTP API's handlers for console accounts, API tokens and the audit log. Each
 * handler parses and checks its request, then passes password hashing or verification to
 * settings_.runSlow, whose second callback reads the account book (accounts_) again because it may
 * have changed during the slow step. Store writes go through service_.RunStoreJob. The book is
 * usually changed before the store answers and is put back when the store fails or refuses. The
 * store's own checks, such as keeping an administrator or noticing an account already deleted,
 * override the checks made from memory. Committed changes are audited and end the event streams
 * they affect.
 */
#include "http/ApiHandler.h"

#include <memory>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "http/ApiCommon.h"
#include "http/ApiJson.h"
#include "http/EventHub.h"

namespace vigilon::server {

using namespace api;

namespace {

// Only the public fields are sent. The password hash never leaves the server through this JSON.
json AccountJson(const AccountRecord& account) {
  return {{"name", account.name},
          {"display_name", account.displayName},
          {"role", account.role},
          {"created_at", FormatIsoTime(account.createdAt)}};
}

// The token's hash is not included. The secret itself is added only by StoreToken, once, in the
// answer that creates it.
json TokenJson(const ApiTokenRecord& token) {
  return {{"id", token.id},
          {"account", token.account},
          {"label", token.label},
          {"created_at", FormatIsoTime(token.createdAt)},
          {"last_used_at", TimeOrNull(token.lastUsedAt)}};
}

}  // namespace

// ---- accounts ----

void ApiHandler::ListAccounts(Reply reply) {
  json list = json::array();
  // The lock state is computed at the moment of listing, so it shows how long failed logins refuse
  // each account right now.
  for (const AccountRecord& account : accounts_.Accounts()) {
    json item = AccountJson(account);
    // Seconds until failed logins stop refusing it; null: it may log in.
    const std::optional<int64_t> locked = accounts_.AccountLocked(account.name, Now());
    item["locked_for"] = locked ? json(*locked) : json(nullptr);
    list.push_back(std::move(item));
  }
  // The order of the list is the order the book returns.
  reply(JsonResponse(Status::ok, json{{"accounts", std::move(list)}}));
}

void ApiHandler::CreateAccount(Call& call) {
  // ParseObject returns either the parsed object or a fault text. The fault text becomes the 400's
  // error as it stands.
  auto parsed = ParseObject(call.request.body(), {"name", "display_name", "role", "password"});
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(ErrorResponse(Status::bad_request, *fault));
  }
  const json& doc = std::get<json>(parsed);
  // All four StringField calls report into this one fault text, which is checked once after them.
  // A field of the wrong type therefore answers 400 before any rule below is tested.
  std::string fault;
  std::optional<std::string> name = StringField(doc, "name", &fault);
  std::optional<std::string> display = StringField(doc, "display_name", &fault);
  std::optional<std::string> roleText = StringField(doc, "role", &fault);
  std::optional<std::string> password = StringField(doc, "password", &fault);
  if (!fault.empty()) return call.reply(ErrorResponse(Status::bad_request, fault));
  // A missing name is refused the same way as one with forbidden characters.
  if (!name || !IsValidAccountName(*name)) {
    return call.reply(ErrorResponse(
        Status::bad_request,
        "\"name\" must be 1 to 64 letters, digits, dots, dashes, underscores or @",
        "account.name"));
  }
  // An empty display name is allowed here; the record then falls back to the account name.
  if (display && !display->empty() && !IsPlainText(*display, 200)) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"display_name\" must be one line of at most 200 bytes",
                                    "account.displayName"));
  }
  // A missing role and an unknown one both yield nullopt, so both are refused.
  std::optional<Role> role = roleText ? ParseRole(*roleText) : std::nullopt;
  if (!role) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"role\" must be administrator, sender or reader",
                                    "account.role"));
  }
  // A password longer than kMaxPasswordLength gets the same answer and code as a short one.
  if (!password || password->size() < kMinPasswordLength ||
      password->size() > kMaxPasswordLength) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"password\" must have at least " +
                                        std::to_string(kMinPasswordLength) + " characters",
                                    "account.passwordShort",
                                    json{{"count", kMinPasswordLength}}));
  }
  // This first check comes before the slow hash, so a taken name costs no hashing. It is repeated
  // after hashing because the book may change meanwhile.
  if (accounts_.FindAccount(*name)) {
    return call.reply(ErrorResponse(Status::conflict, "the account " + *name + " exists",
                                    "account.exists", json{{"name", *name}}));
  }
  // The password hash stays empty until the slow step fills it in. The creation time is taken now,
  // not when the store commits.
  AccountRecord account{*name, display && !display->empty() ? *display : *name, RoleName(*role),
                        "", Now()};
  // The slow step and its completion share this value. nullopt after the step means HashPassword
  // gave nothing, which answers 503.
  auto hashed = std::make_shared<std::optional<std::string>>();
  settings_.runSlow(
      [hashed, password = *password, cost = settings_.passwordCost] {
        *hashed = HashPassword(password, cost);
      },
      [this, account, hashed, who = call.who, reply = std::move(call.reply)]() mutable {
        if (!*hashed) {
          return reply(ErrorResponse(Status::service_unavailable, "the password cannot be hashed",
                                     "account.hashFailed"));
        }
        account.passwordHash = **hashed;
        // Checked again: another request may have taken the name while this one hashed.
        if (accounts_.FindAccount(account.name)) {
          return reply(ErrorResponse(Status::conflict, "the account " + account.name + " exists",
                                     "account.exists", json{{"name", account.name}}));
        }
        accounts_.PutAccount(account);
        service_.RunStoreJob(
            [account](Store& db) { db.SaveAccount(account); },
            [this, account, who, reply = std::move(reply)](const std::string& error) {
              if (!error.empty()) {
                accounts_.RemoveAccount(account.name);
                return reply(StorageFailure(error));
              }
              // The audit entry is written only after the store has committed the account.
              Audit(who, "account.create", "account " + account.name, account.role);
              reply(JsonResponse(Status::created, AccountJson(account)));
            });
      });
}

void ApiHandler::UpdateAccount(Call& call, const std::string& name) {
  // Every field is optional here. An empty body changes nothing but still runs the whole path,
  // including the store update.
  auto parsed =
      ParseObject(call.request.body(), {"display_name", "role", "password", "end_tokens"});
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(ErrorResponse(Status::bad_request, *fault));
  }
  const json& doc = std::get<json>(parsed);
  std::string fault;
  std::optional<std::string> display = StringField(doc, "display_name", &fault);
  std::optional<std::string> roleText = StringField(doc, "role", &fault);
  std::optional<std::string> password = StringField(doc, "password", &fault);
  if (!fault.empty()) return call.reply(ErrorResponse(Status::bad_request, fault));
  // A new password is often given because the old one leaked: the tokens made with it may go too.
  auto endTokensField = doc.find("end_tokens");
  // Only a JSON boolean is accepted, so the string "true" is refused.
  if (endTokensField != doc.end() && !endTokensField->is_boolean()) {
    return call.reply(ErrorResponse(Status::bad_request, "\"end_tokens\" must be true or false"));
  }
  // If end_tokens is absent, the account's tokens are kept.
  const bool endTokens = endTokensField != doc.end() && endTokensField->get<bool>();
  if (display && !IsPlainText(*display, 200)) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"display_name\" must be one line of at most 200 bytes",
                                    "account.displayName"));
  }
  std::optional<Role> role = roleText ? ParseRole(*roleText) : std::nullopt;
  // A role that is given but unknown is refused. An absent role leaves the current one unchanged.
  if (roleText && !role) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"role\" must be administrator, sender or reader",
                                    "account.role"));
  }
  if (password && (password->size() < kMinPasswordLength || password->size() > kMaxPasswordLength)) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"password\" must have at least " +
                                        std::to_string(kMinPasswordLength) + " characters",
                                    "account.passwordShort",
                                    json{{"count", kMinPasswordLength}}));
  }
  // hashed stays nullopt when no password was given, because the slow step then does nothing.
  auto hashed = std::make_shared<std::optional<std::string>>();
  settings_.runSlow(
      [hashed, password, cost = settings_.passwordCost] {
        if (password) *hashed = HashPassword(*password, cost);
      },
      [this, name, display, role, changesPassword = password.has_value(), endTokens, hashed,
       who = call.who, reply = std::move(call.reply)]() mutable {
        // The account is looked up again after the slow step, since it may have been deleted while
        // the password hashed.
        const AccountRecord* current = accounts_.FindAccount(name);
        if (!current) {
          return reply(ErrorResponse(Status::not_found, "no such account", "account.notFound"));
        }
        if (changesPassword && !*hashed) {
          return reply(ErrorResponse(Status::service_unavailable, "the password cannot be hashed",
                                     "account.hashFailed"));
        }
        // before keeps the unchanged record. It is restored on a store failure or refusal and is
        // compared against to build the audit detail.
        AccountRecord account = *current;
        const AccountRecord before = *current;
        if (display) account.displayName = *display;
        if (role) account.role = RoleName(*role);
        if (changesPassword) account.passwordHash = **hashed;
        // This rule is checked from memory. For example, with one administrator, changing that
        // account to sender gives a count of 1 and a 409. Changes that keep the role pass.
        if (before.role == RoleName(Role::Administrator) && account.role != before.role &&
            accounts_.AdministratorCount() <= 1) {
          return reply(ErrorResponse(Status::conflict, "the last administrator keeps that role",
                                     "account.lastAdministratorRole"));
        }
        // The change is visible to other requests at once, before the store answers.
        accounts_.PutAccount(account);
        // Its sessions ended with the change: their event streams go too.
        if (events_ && (account.role != before.role || changesPassword)) {
          events_->EndStreams(account.name);
        }
        // The check above saw only what this loop knows: a deletion or a demotion already on its
        // way to the store is not in it yet. The store's step has the last word.
        auto change = std::make_shared<AccountChange>(AccountChange::Done);
        // The sessions ended above whatever the store answers: their rows go in any case.
        const bool endsSessions = account.role != before.role || changesPassword;
        // Tokens are deleted only when the update itself went through. Session rows are deleted
        // even when the store refuses, matching the streams already ended above.
        service_.RunStoreJob(
            [account, endTokens, endsSessions, change](Store& db) {
              *change = db.UpdateAccountKeepingAnAdministrator(account);
              if (*change == AccountChange::Done && endTokens) db.DeleteApiTokensOf(account.name);
              if (endsSessions) db.DeleteConsoleSessionsOf(account.name);
            },
            [this, account, before, who, changesPassword, endTokens, change,
             reply = std::move(reply)](const std::string& error) {
              // A failed store job undoes the in-memory change.
              if (!error.empty()) {
                accounts_.PutAccount(before);
                return reply(StorageFailure(error));
              }
              // The store found this would remove the last administrator, which memory did not yet
              // know. The book goes back to before and the answer is 409.
              if (*change == AccountChange::LastAdministrator) {
                accounts_.PutAccount(before);
                return reply(ErrorResponse(Status::conflict,
                                           "the last administrator keeps that role",
                                           "account.lastAdministratorRole"));
              }
              // The book now matches the store, where the account is already gone.
              if (*change == AccountChange::NoSuchAccount) {  // deleted meanwhile
                accounts_.RemoveAccount(account.name);
                return reply(
                    ErrorResponse(Status::not_found, "no such account", "account.notFound"));
              }
              // An administrator's new password is the way back in for an account that its
              // owner's failed attempts (or someone's guesses) locked.
              if (changesPassword) accounts_.Unlock(account.name);
              // Tokens leave the book only after the store has deleted them. The account's streams
              // then end as well, since some may have been opened with those tokens.
              if (endTokens) accounts_.RemoveTokensOf(account.name);
              if (endTokens && events_) events_->EndStreams(account.name);
              // The detail lists what changed, joined by commas. For example, a new role and
              // password give "role sender, password".
              std::string detail;
              if (account.role != before.role) detail += "role " + account.role;
              if (account.displayName != before.displayName) {
                detail += std::string(detail.empty() ? "" : ", ") + "display name";
              }
              if (changesPassword) detail += std::string(detail.empty() ? "" : ", ") + "password";
              if (endTokens) detail += std::string(detail.empty() ? "" : ", ") + "API tokens ended";
              Audit(who, "account.update", "account " + account.name, detail);
              reply(JsonResponse(Status::ok, AccountJson(account)));
            });
      });
}

void ApiHandler::DeleteAccount(Call& call, const std::string& name) {
  const AccountRecord* account = accounts_.FindAccount(name);
  if (account->role == RoleName(Role::Administrator) && accounts_.AdministratorCount() <= 1) {
    return call.reply(ErrorResponse(Status::conflict, "the last administrator cannot be deleted",
                                    "account.lastAdministratorDelete"));
  }
  // Two deletions at once both pass the check above: the store's step decides.
  auto change = std::make_shared<AccountChange>(AccountChange::Done);
  // The store's DeleteAccountKeepingAnAdministrator decides finally, because two deletions at once
  // can both pass the check above.
  service_.RunStoreJob(
      [name, change](Store& db) { *change = db.DeleteAccountKeepingAnAdministrator(name); },
      [this, name, change, who = call.who,
       reply = std::move(call.reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        if (*change == AccountChange::LastAdministrator) {
          return reply(ErrorResponse(Status::conflict, "the last administrator cannot be deleted",
                                     "account.lastAdministratorDelete"));
        }
        // The account leaves the book both when the store deleted it and when the store had no
        // such account, so memory matches the store in either case.
        accounts_.RemoveAccount(name);
        if (*change == AccountChange::NoSuchAccount) {
          return reply(ErrorResponse(Status::not_found, "no such account", "account.notFound"));
        }
        // The deleted account's open event streams are closed.
        if (events_) events_->EndStreams(name);
        Audit(who, "account.delete", "account " + name, "");
        reply(JsonResponse(Status::ok, json{{"deleted", true}}));
      });
}

void ApiHandler::UnlockAccount(Call& call, const std::string& name) {
  // The lock is read before Unlock clears it. The answer therefore tells whether there was
  // anything to unlock, and only a real unlock is audited. An unknown or unlocked name answers 200
  // with false.
  const bool locked = accounts_.AccountLocked(name, Now()).has_value();
  accounts_.Unlock(name);
  if (locked) Audit(call.who, "account.unlock", "account " + name, "");
  call.reply(JsonResponse(Status::ok, json{{"unlocked", locked}}));
}

// Any account changes its own password, a reader's too; the current one is asked, and counts
// as a login attempt, so that a session left open is not a way to take the account over.
void ApiHandler::ChangeOwnPassword(Call& call) {
  // end_tokens works as in UpdateAccount: a JSON boolean, false when absent.
  auto parsed = ParseObject(call.request.body(), {"current_password", "password", "end_tokens"});
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(ErrorResponse(Status::bad_request, *fault));
  }
  const json& doc = std::get<json>(parsed);
  std::string fault;
  std::optional<std::string> current = StringField(doc, "current_password", &fault);
  std::optional<std::string> password = StringField(doc, "password", &fault);
  if (!fault.empty()) return call.reply(ErrorResponse(Status::bad_request, fault));
  auto endTokensField = doc.find("end_tokens");
  if (endTokensField != doc.end() && !endTokensField->is_boolean()) {
    return call.reply(ErrorResponse(Status::bad_request, "\"end_tokens\" must be true or false"));
  }
  const bool endTokens = endTokensField != doc.end() && endTokensField->get<bool>();
  // The caller's own account is used, never a name from the body.
  const AccountRecord* account = accounts_.FindAccount(call.who.account);
  if (!account) {
    return call.reply(ErrorResponse(Status::conflict,
                                    "the server's token stands for no account: create one "
                                    "with vigilon-server user add",
                                    "token.noAccount"));
  }
  // A missing current password is refused before the attempt is counted.
  if (!current) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"current_password\": the current password is asked",
                                    "password.currentMissing"));
  }
  if (!password || password->size() < kMinPasswordLength ||
      password->size() > kMaxPasswordLength) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"password\" must have at least " +
                                        std::to_string(kMinPasswordLength) + " characters",
                                    "account.passwordShort",
                                    json{{"count", kMinPasswordLength}}));
  }
  const std::string address = ClientOf(call.request, call.peer).address;
  // While failed attempts from this account and address block logins, the answer is
  // TooManyAttempts with the wait in seconds, and nothing is verified.
  if (std::optional<int64_t> wait = accounts_.LoginBlocked(call.who.account, address, Now())) {
    return call.reply(TooManyAttempts(*wait));
  }
  // The attempt is counted from its start. The returned number ties the later LoginFailed or
  // LoginSucceeded to this attempt.
  const uint64_t attempt = accounts_.LoginStarted(call.who.account, address, Now());
  // A current password over the maximum length is checked against DecoyPasswordHash instead of the
  // account's hash. The slow step still runs a verification rather than answering at once.
  const std::string hash = current->size() <= kMaxPasswordLength
                               ? account->passwordHash
                               : DecoyPasswordHash(settings_.passwordCost);
  auto verified = std::make_shared<bool>(false);
  auto hashed = std::make_shared<std::optional<std::string>>();
  settings_.runSlow(
      [hash, current = *current, password = *password, verified, hashed,
       cost = settings_.passwordCost] {
        *verified = VerifyPassword(hash, current);
        if (*verified) *hashed = HashPassword(password, cost);
      },
      [this, hash, address, attempt, endTokens, verified, hashed, who = call.who,
       peer = call.peer, secure = call.secure, reply = std::move(call.reply)]() mutable {
        const AccountRecord* found = accounts_.FindAccount(who.account);
        // The attempt is also refused when the account vanished or its hash changed since it was
        // read. A password changed meanwhile makes the old one no longer the current one.
        if (!*verified || !found || found->passwordHash != hash) {
          ++stats_.failedLogins;
          AuditLoginFailure(who.account, address,
                            accounts_.LoginFailed(who.account, address, attempt, Now()),
                            "changing the password");
          settings_.log(LogLevel::Warning, "http: " + peer + " password change refused for \"" +
                                               who.account + "\": wrong password");
          // Not 401: the session that asked is still good.
          return reply(ErrorResponse(Status::forbidden, "wrong password", "password.wrong"));
        }
        // A success clears this attempt before the hashing result is checked. A hashing failure
        // then answers 503 without counting as a failed login.
        accounts_.LoginSucceeded(who.account, address, attempt);
        if (!*hashed) {
          return reply(ErrorResponse(Status::service_unavailable, "the password cannot be hashed",
                                     "account.hashFailed"));
        }
        const AccountRecord before = *found;
        AccountRecord account = before;
        account.passwordHash = **hashed;
        // Every session of the account ends, this one too; it gets a fresh one, stored with the
        // change so that a restart keeps it and none of the old ones.
        accounts_.PutAccount(account);
        if (events_) events_->EndStreams(account.name);
        // Only a caller who came through a session gets a fresh session. A token caller keeps its
        // token unless end_tokens ends it.
        std::optional<AccountBook::OpenedSession> fresh;
        if (who.viaSession) fresh = accounts_.OpenSession(account.name, Now());
        auto change = std::make_shared<AccountChange>(AccountChange::Done);
        // Every session row of the account is deleted. The fresh one, and the deletion of the
        // session it evicted, are written only when the update went through. This keeps a fresh
        // session from being stored for a deleted account.
        service_.RunStoreJob(
            [account, endTokens, change, fresh](Store& db) {
              *change = db.UpdateAccountKeepingAnAdministrator(account);
              if (*change == AccountChange::Done && endTokens) db.DeleteApiTokensOf(account.name);
              db.DeleteConsoleSessionsOf(account.name);
              if (*change == AccountChange::Done && fresh) {
                if (fresh->evicted) db.DeleteConsoleSession(*fresh->evicted);
                db.InsertConsoleSession(fresh->record);
              }
            },
            [this, account, before, who, endTokens, change, secure, fresh,
             reply = std::move(reply)](const std::string& error) {
              // The fresh session is closed and the old record restored, so neither memory nor the
              // store holds the new password.
              if (!error.empty()) {
                if (fresh) accounts_.CloseSession(fresh->cookie);
                accounts_.PutAccount(before);
                return reply(StorageFailure(error));
              }
              if (*change != AccountChange::Done) {  // deleted meanwhile
                accounts_.RemoveAccount(account.name);
                return reply(
                    ErrorResponse(Status::not_found, "no such account", "account.notFound"));
              }
              if (endTokens) accounts_.RemoveTokensOf(account.name);
              Audit(who, "account.password", "account " + account.name,
                    endTokens ? "API tokens ended" : "");
              // A token caller needs no cookie, so the answer just confirms the change.
              if (!who.viaSession) {
                return reply(JsonResponse(Status::ok, json{{"changed", true}}));
              }
              std::optional<Principal> renewed = accounts_.BySession(fresh->cookie, Now());
              if (!renewed) {  // changed again meanwhile, which ended it too
                return reply(JsonResponse(Status::ok, json{{"changed", true}}));
              }
              // The cookie's name depends on whether the request came in securely. The Secure
              // attribute is added only then, so a plain-HTTP console can still send it back.
              HttpResponse response = SessionAnswer(*renewed);
              response.set(http::field::set_cookie,
                           std::string(secure ? kSecureSessionCookie : kSessionCookie) + "=" +
                               fresh->cookie + "; Path=/; HttpOnly; SameSite=Strict" +
                               (secure ? "; Secure" : ""));
              reply(std::move(response));
            });
      });
}

// ---- API tokens ----

void ApiHandler::ListTokens(Call& call, const std::string& query) {
  // ?all=true: every account's tokens, for an administrator to see what can act on the server.
  const bool all = query == "all=true";
  // Any other query, even all=false, answers 400.
  if (!query.empty() && !all) {
    return call.reply(ErrorResponse(Status::bad_request, "unexpected parameters"));
  }
  // Allowed sends the refusal itself, so the handler only returns.
  if (all && !Allowed(call, Role::Administrator)) return;
  json list = json::array();
  for (const ApiTokenRecord& token :
       all ? accounts_.AllTokens() : accounts_.TokensOf(call.who.account)) {
    json item = TokenJson(token);
    // This tells the console which tokens the book counts as command-line tokens.
    item["command_line"] = accounts_.IsCommandLineToken(token);
    list.push_back(std::move(item));
  }
  call.reply(JsonResponse(Status::ok, json{{"tokens", std::move(list)}}));
}

void ApiHandler::CreateToken(Call& call) {
  auto parsed = ParseObject(call.request.body(), {"label", "password"});
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(ErrorResponse(Status::bad_request, *fault));
  }
  std::string fault;
  std::optional<std::string> label = StringField(std::get<json>(parsed), "label", &fault);
  std::optional<std::string> password = StringField(std::get<json>(parsed), "password", &fault);
  if (!fault.empty()) return call.reply(ErrorResponse(Status::bad_request, fault));
  // A label is required and follows the display name's rule.
  if (!label || !IsPlainText(*label, 200)) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"label\" must be one line of at most 200 bytes",
                                    "token.label"));
  }
  // A caller whose principal has no account record cannot own a token.
  if (!accounts_.FindAccount(call.who.account)) {
    return call.reply(ErrorResponse(Status::conflict,
                                    "the server's token stands for no account: create one "
                                    "with vigilon-server user add",
                                    "token.noAccount"));
  }
  // A token outlives the session or the token that made it, and revoking those does not end it:
  // whoever holds a stolen cookie or token must not mint keys of their own. So the account's
  // password is asked again, from a script too (in the body), and guesses count as failed logins.
  if (!password) {
    return call.reply(
        ErrorResponse(Status::bad_request,
                      "\"password\": the account's password is asked again to make a token",
                      "token.passwordMissing"));
  }
  const std::string address = ClientOf(call.request, call.peer).address;
  if (std::optional<int64_t> wait = accounts_.LoginBlocked(call.who.account, address, Now())) {
    return call.reply(TooManyAttempts(*wait));
  }
  // Counted from its start, as a login is: guesses sent together meet the limit at once.
  const uint64_t attempt = accounts_.LoginStarted(call.who.account, address, Now());
  // As in ChangeOwnPassword, an over-long password is verified against a decoy hash. The account
  // was found just above, so the lookup here has a record.
  const std::string hash = password->size() <= kMaxPasswordLength
                               ? accounts_.FindAccount(call.who.account)->passwordHash
                               : DecoyPasswordHash(settings_.passwordCost);
  auto verified = std::make_shared<bool>(false);
  settings_.runSlow(
      [hash, password = *password, verified] { *verified = VerifyPassword(hash, password); },
      [this, hash, address, attempt, label = *label, verified, who = call.who, peer = call.peer,
       reply = std::move(call.reply)]() mutable {
        const AccountRecord* account = accounts_.FindAccount(who.account);
        // The same three refusals as a password change apply: a wrong password, an account gone,
        // or a hash changed since it was read.
        if (!*verified || !account || account->passwordHash != hash) {
          ++stats_.failedLogins;
          AuditLoginFailure(who.account, address,
                            accounts_.LoginFailed(who.account, address, attempt, Now()),
                            "making an API token");
          settings_.log(LogLevel::Warning, "http: " + peer + " token refused for \"" + who.account +
                                               "\": wrong password");
          // Not 401: the session that asked is still good.
          return reply(ErrorResponse(Status::forbidden, "wrong password", "token.passwordWrong"));
        }
        accounts_.LoginSucceeded(who.account, address, attempt);
        // StoreToken is reached only after a verified password, and it replies itself.
        StoreToken(who, label, std::move(reply));
      });
}

void ApiHandler::StoreToken(const Principal& who, const std::string& label, Reply reply) {
  // Only the hash of this token is stored and kept in the book. The plain text exists only in this
  // call and its answer.
  const std::string token = RandomHexToken();
  // The id starts at 0. The audit and the answer read record->id after the insert through this
  // shared record. The last-used time starts empty.
  auto record = std::make_shared<ApiTokenRecord>(
      ApiTokenRecord{0, who.account, label, TokenHashHex(HashToken(token)), Now(), {}});
  service_.RunStoreJob(
      [record](Store& db) { db.InsertApiToken(*record); },
      [this, record, token, who, reply = std::move(reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        if (!accounts_.FindAccount(record->account)) {
          // Deleted meanwhile: its tokens went with it in the store.
          return reply(ErrorResponse(Status::not_found, "no such account", "account.notFound"));
        }
        // The token enters the book only after the store committed it, so a failed insert leaves
        // nothing usable.
        accounts_.AddToken(*record);
        Audit(who, "token.create", "token " + std::to_string(record->id), record->label);
        json answer = TokenJson(*record);
        // The secret is added to the answer once, on creation. TokenJson never includes it.
        answer["token"] = token;
        reply(JsonResponse(Status::created, answer));
      });
}

void ApiHandler::RevokeToken(Call& call, int64_t id) {
  // Tokens of other accounts are hidden from non-administrators: they get the same 404 as an
  // unknown id.
  const ApiTokenRecord* token = accounts_.FindToken(id);
  // Another account's token is as unknown as one that never was, but to an administrator, who
  // ends any account's tokens.
  if (!token || (token->account != call.who.account && call.who.role != Role::Administrator)) {
    return call.reply(ErrorResponse(Status::not_found, "no such token", "token.notFound"));
  }
  // The owner is copied now because the completion uses it after RemoveToken has dropped the
  // record from the book.
  const std::string owner = token->account;
  service_.RunStoreJob(
      [id](Store& db) { db.DeleteApiToken(id); },
      [this, id, owner, who = call.who, reply = std::move(call.reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        accounts_.RemoveToken(id);
        // This ends the owner's streams tied to this token, named "token:" followed by its id.
        // Other sessions of the owner stay open.
        if (events_) events_->EndStreams(owner, "token:" + std::to_string(id));
        // When an administrator revokes another account's token, the detail names that owner.
        Audit(who, "token.revoke", "token " + std::to_string(id),
              owner == who.account ? "" : "of account " + owner);
        reply(JsonResponse(Status::ok, json{{"revoked", true}}));
      });
}

// ---- the audit log ----

void ApiHandler::ListAudit(const std::string& query, Reply reply) {
  // ParseQuery returns either a fault text or the cursor and limit, bounded by the configured
  // default and maximum page sizes.
  auto parsed = ParseQuery(query, settings_.defaultPageSize, settings_.maxPageSize, true, false);
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return reply(ErrorResponse(Status::bad_request, *fault));
  }
  const PageQuery page = std::get<PageQuery>(parsed);
  auto entries = std::make_shared<std::vector<AuditEntry>>();
  // One row more than the page is read. Its presence tells whether another page follows, without a
  // separate count.
  service_.RunStoreJob(
      [entries, page](Store& db) { *entries = db.ListAudit(page.cursor, page.limit + 1); },
      [entries, limit = page.limit, reply = std::move(reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        json list = json::array();
        // At most limit entries are listed. The extra row is only a marker.
        for (size_t i = 0; i < entries->size() && i < size_t(limit); ++i) {
          const AuditEntry& e = (*entries)[i];
          list.push_back({{"id", e.id},
                          {"at", FormatIsoTime(e.at)},
                          {"account", e.account},
                          {"action", e.action},
                          {"subject", e.subject},
                          {"detail", e.detail}});
        }
        json next = nullptr;
        // The cursor for the next page is the id of the last listed entry, sent as a string. For
        // example, with limit 50 and 51 rows read, next is the id at index 49. With 50 rows or
        // fewer, next stays null.
        if (entries->size() > size_t(limit)) next = std::to_string((*entries)[limit - 1].id);
        reply(JsonResponse(Status::ok, json{{"entries", std::move(list)}, {"next", next}}));
      });
}
}  // namespace vigilon::server
