/*
 * Decides whether a --db value names an SQLite file or a PostgreSQL connection string, and opens
 * the matching Store. PasswordSpans finds the parts of a connection string that hold a password.
 * ShownDb masks those parts for display, and SecretsOf collects their texts so that Cleaned can
 * replace them in libpq's messages. OpenStore checks a connection string with libpq's parser
 * before connecting, so a malformed one fails with a masked message instead of reaching PgStore.
 */
#include "store/OpenStore.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "base/SecretFile.h"
#include "store/PgStore.h"
#include "store/SqliteStore.h"

namespace vigilon::server {
namespace {

// The text every password is replaced with, both in ShownDb and in the libpq messages that Cleaned
// rewrites.
constexpr std::string_view kMask = "***";

bool IsUri(const std::string& db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

// The cast keeps a byte above 127 from reaching std::isspace as a negative value, which it does
// not accept.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Decodes each %XX pair of hex digits into the byte it names and keeps every other character as it
// is, so a "%" not followed by two hex digits passes through unchanged.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The spans [begin, end) of `db` that hold a password, read the way libpq reads the two forms,
// and tolerant of a string libpq would refuse: its error message is shown masked too.
std::vector<std::pair<size_t, size_t>> PasswordSpans(const std::string& db) {
  std::vector<std::pair<size_t, size_t>> spans;
  if (IsUri(db)) {
    const size_t start = db.find("://") + 3;
    // libpq looks for the user's "@" up to the first "/" only.
    const size_t hostEnd = db.find_first_of("@/", start);
    if (hostEnd != std::string::npos && db[hostEnd] == '@') {
      const size_t colon = db.find(':', start);
      if (colon < hostEnd) spans.emplace_back(colon + 1, hostEnd);
    }
    const size_t query = db.find('?', start);
    if (query == std::string::npos) return spans;
    size_t pos = query + 1;
    // Each &-separated parameter is one pass, and the last one ends at the string's end, after
    // which pos steps past it and the loop stops. The key is percent-decoded before the
    // comparison, so an encoded spelling of "password" is still found.
    while (pos <= db.size()) {
      size_t end = db.find('&', pos);
      if (end == std::string::npos) end = db.size();
      const size_t equals = db.find('=', pos);
      if (equals < end && PercentDecoded(std::string_view(db).substr(pos, equals - pos)) ==
                              "password") {
        spans.emplace_back(equals + 1, end);
      }
      pos = end + 1;
    }
    return spans;
  }
  // key = value pairs; a value is 'quoted' or runs to the next blank, with \ escaping either.
  size_t pos = 0;
  while (pos < db.size()) {
    while (pos < db.size() && IsSpace(db[pos])) ++pos;
    const size_t keyStart = pos;
    while (pos < db.size() && !IsSpace(db[pos]) && db[pos] != '=') ++pos;
    const std::string key = db.substr(keyStart, pos - keyStart);
    while (pos < db.size() && IsSpace(db[pos])) ++pos;
    // A key stops only at a blank, an '=' or the end, so an empty key here can only mean the end
    // of the string was reached.
    if (pos >= db.size() || db[pos] != '=') {
      if (key.empty()) break;
      continue;  // libpq refuses it; what follows is still read for a password
    }
    ++pos;
    while (pos < db.size() && IsSpace(db[pos])) ++pos;
    const size_t valueStart = pos;
    // A quoted value's span includes both quotes, which SecretsOf strips. A backslash skips the
    // character after it, and the clamp keeps an unclosed quote or a trailing backslash from
    // running past the end.
    if (pos < db.size() && db[pos] == '\'') {
      ++pos;
      while (pos < db.size() && db[pos] != '\'') pos += db[pos] == '\\' ? 2 : 1;
      pos = std::min(pos + 1, db.size());
    } else {
      while (pos < db.size() && !IsSpace(db[pos])) pos += db[pos] == '\\' ? 2 : 1;
      pos = std::min(pos, db.size());
    }
    if (key == "password") spans.emplace_back(valueStart, pos);
  }
  return spans;
}

// A message of libpq's on one line, with any secret it might echo masked.
std::string Cleaned(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // After each replacement the search resumes past the mask, so an inserted "***" is never
    // searched again.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), kMask);
      at += kMask.size();
    }
  }
  std::string line;
  bool blank = false;
  for (char c : text) {
    // Line breaks and tabs become at most one blank: "a\nb" becomes "a b". A break followed by a
    // space adds nothing, since the space itself separates, and breaks at the start add nothing.
    if (c == '\n' || c == '\r' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !line.empty()) line += (c == ' ' ? "" : " ");
    blank = false;
    line += c;
  }
  while (!line.empty() && IsSpace(line.back())) line.pop_back();
  return line;
}

// The explicit password is listed even when empty, and Cleaned skips empty entries. For a URI,
// each span is listed both raw and percent-decoded, since a message may echo either form.
std::vector<std::string> SecretsOf(const std::string& db, const std::string& password) {
  std::vector<std::string> secrets = {password};
  for (const auto& [begin, end] : PasswordSpans(db)) {
    std::string raw = db.substr(begin, end - begin);
    if (raw.size() >= 2 && raw.front() == '\'') raw = raw.substr(1, raw.size() - 2);
    secrets.push_back(raw);
    if (IsUri(db)) secrets.push_back(PercentDecoded(raw));
  }
  // The longest first, so that a secret holding another is masked whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

}  // namespace

DbEngine EngineOf(const std::string& db) {
  if (IsUri(db)) return DbEngine::Postgres;
  const size_t equals = db.find('=');
  // A '/' before the first '=' marks a path, so "/srv/a=b.db" is SQLite, while "host=db user=app"
  // goes on to the file test.
  if (equals == std::string::npos || db.find('/') < equals) return DbEngine::Sqlite;
  struct stat info {};
  // An existing file of that name stays SQLite, so only a key=value string that names no file is
  // taken for PostgreSQL.
  return ::stat(db.c_str(), &info) == 0 ? DbEngine::Sqlite : DbEngine::Postgres;
}

std::string ShownDb(const std::string& db, bool* hadPassword) {
  if (hadPassword != nullptr) *hadPassword = false;
  // A path is returned as given and never masked, and hadPassword stays false for it.
  if (EngineOf(db) == DbEngine::Sqlite) return db;
  const std::vector<std::pair<size_t, size_t>> spans = PasswordSpans(db);
  if (hadPassword != nullptr) *hadPassword = !spans.empty();
  std::string shown = db;
  // From the last, so that the earlier offsets still hold.
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    shown.replace(span->first, span->second - span->first, kMask);
  }
  return shown;
}

// The message carries only the path and ReadFile's reason; the password is copied out of the
// Secret's view.
bool ReadDbPasswordFile(const std::string& path, std::string* password, std::string* error) {
  Secret secret;
  if (std::string why; !secret.ReadFile(path, &why)) {
    *error = "cannot read the database password file " + path + ": " + why;
    return false;
  }
  password->assign(secret.View());
  return true;
}

std::unique_ptr<Store> OpenStore(const std::string& db, const std::string& password,
                                 std::string* error, DbStatusCallback onStatus) {
  if (EngineOf(db) == DbEngine::Sqlite) {
    // A password given together with an SQLite path is refused instead of ignored.
    if (!password.empty()) {
      *error = "a database password is for a PostgreSQL connection string, and " + db +
               " is an SQLite file";
      return nullptr;
    }
    return SqliteStore::Open(db, error);
  }
  const std::vector<std::string> secrets = SecretsOf(db, password);
  char* parseError = nullptr;
  // The parse only validates: its options are freed at once, and PgStore::Open gets the original
  // string. libpq's parse error can quote the string, so it is masked with the secrets gathered
  // above.
  PQconninfoOption* options = PQconninfoParse(db.c_str(), &parseError);
  if (options == nullptr) {
    *error = "not a PostgreSQL connection string: " + ShownDb(db) + ": " +
             Cleaned(parseError != nullptr ? parseError : "out of memory", secrets);
    PQfreemem(parseError);
    return nullptr;
  }
  PQconninfoFree(options);
  std::string pgError;
  std::unique_ptr<PgStore> store = PgStore::Open(db, password, &pgError);
  if (!store) {
    *error = Cleaned(pgError, secrets);
    return nullptr;
  }
  // The callback is attached only after a successful open, and only when one is given.
  if (onStatus) store->SetStatusCallback(std::move(onStatus));
  return store;
}

}  // namespace vigilon::server
