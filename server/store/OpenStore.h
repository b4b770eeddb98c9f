// The database a --db value names: a file path (SQLite) or a PostgreSQL connection string, told
// apart without asking anyone, shown in logs and errors without its password, and opened.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "store/Store.h"

namespace vigilon::server {

enum class DbEngine { Sqlite, Postgres };

// PostgreSQL for a URI ("postgresql://..." or "postgres://...") and for libpq's key=value form:
// a '=' with no '/' before the first one, when no file of that name exists. Anything else, and
// an existing file whatever its name, is an SQLite path, so that no database that works today
// is taken for a connection string.
DbEngine EngineOf(const std::string& db);

// The value as logs and errors show it: a connection string with its password (a URI's
// "user:PASSWORD@" or "password=", a key=value "password=") replaced by "***"; a path as it is.
// `hadPassword`, when given, says whether there was one to mask.
std::string ShownDb(const std::string& db, bool* hadPassword = nullptr);

// The first line of a password file, refused when it is not a regular file of at most 4096
// bytes, when other users may read or write it, or when the line is empty. The message names
// the path, never the contents.
bool ReadDbPasswordFile(const std::string& path, std::string* password, std::string* error);

// A PostgreSQL store's connection lost (`up` false, with libpq's reason) or back; called on the
// store thread, once per outage and once per recovery.
using DbStatusCallback = std::function<void(bool up, const std::string& why)>;

// Opens the database `db` names and brings its schema up to date. `password` goes to PostgreSQL
// (empty: libpq's own, PGPASSFILE or ~/.pgpass); an SQLite path takes none. On failure returns
// null with a one-line reason that names the database without its password.
std::unique_ptr<Store> OpenStore(const std::string& db, const std::string& password,
                                 std::string* error, DbStatusCallback onStatus = nullptr);

}  // namespace vigilon::server
