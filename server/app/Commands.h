// The commands of vigilon-server: serve, and the client commands that scripts and monitoring
// hooks use against a running server (send, status, workstations, forget). Each returns the exit
// code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace vigilon::server {

struct ServeOptions {
  std::string listen = kDefaultListen;
  std::string http = kDefaultHttp;
  std::string db = kDefaultDbPath;  // an SQLite path or a PostgreSQL connection string
  std::string dbPasswordFile;       // empty: libpq's password file, for PostgreSQL
  bool dbOnCommandLine = false;     // not from the config file: then it must hold no password
  std::string tokenFile = kDefaultTokenFile;
  int64_t reshowSeconds = 300;
  int64_t graceSeconds = 2;
  std::string forgetAfter = "90d";  // a retention: a DURATION, or 0 or never
  std::string timeZone;  // empty: the system's
  int64_t maxWithoutHelloPerAddress = 256;
  // Where a balancer checks the node's health (plain HTTP, GET /health); empty: nowhere.
  std::string healthListen;
  // Numeric addresses of the TCP balancers in front of the workstation port, which begin each
  // connection with a PROXY protocol v2 header.
  std::vector<std::string> balancers;
  int codePage = 1252;   // the workstations' ANSI code page
  // This server's name among those sharing a PostgreSQL database; empty: the host name.
  std::string node;
  int64_t catchUpMs = 5'000;  // hidden: how often the other nodes' changes are read

  // The directory that group and OU targets are resolved in; without a URL there is none.
  std::string ldapUrl;
  std::string ldapBindDn;
  std::string ldapPasswordFile;
  std::string ldapBaseDn;
  std::string ldapCaFile;  // empty: the system's trusted roots
  std::string ldapRefresh = "15m";  // a DURATION
  bool ldapAllowPlaintext = false;

  std::string tlsCert;
  std::string tlsKey;
  bool httpAllowInsecure = false;  // plain HTTP beyond the loopback
  std::vector<std::string> publicUrls;  // empty: the machine's own names
  std::string trustedProxy;             // a numeric address; empty: none
  // HTTP connections in all (a sixteenth of them kept for this machine's own clients), from one
  // address, and the time a TLS handshake or a request's header may take.
  int64_t httpMaxConnections = 512;
  int64_t httpMaxConnectionsPerAddress = 32;
  std::string httpHeaderTimeout = "5s";  // a DURATION
  // Under TLS, plain HTTP on 127.0.0.1 at this port too, for the command line on this machine;
  // 0: none. Given: its failure stops the start; by default it only costs a warning.
  int64_t httpLocalPort = 8088;
  bool httpLocalPortGiven = false;
};

struct UserOptions {
  std::string name;
  std::string role;
  std::string displayName;  // empty: the name
  std::string db = kDefaultDbPath;
  std::string dbPasswordFile;
  std::string tokenFile = kDefaultTokenFile;
  bool passwordStdin = false;
};

// migrate: a site's SQLite database into an empty PostgreSQL one.
struct MigrateOptions {
  std::string from;  // the SQLite file
  std::string to;    // the PostgreSQL connection string
  std::string dbPasswordFile;
};

struct ClientOptions {
  std::string server = kDefaultServerUrl;
  std::string tokenFile = kDefaultTokenFile;
  bool tokenFileGiven = false;  // else VIGILON_TOKEN, when set, wins over the default file
};

struct SendOptions {
  std::vector<std::string> to;
  std::string subject;
  std::optional<std::string> body;
  std::optional<std::string> bodyFile;
  bool urgent = false;
  std::optional<std::string> expires;  // a DURATION; absent: the server's default
  std::optional<std::string> author;
  // A time to send it at instead of now, and its weekly or monthly repetition.
  std::optional<std::string> at;
  std::optional<std::string> repeat;
};

int RunServe(const ServeOptions& options);
int RunUserAdd(const UserOptions& options);
int RunMigrate(const MigrateOptions& options);
int RunSend(const ClientOptions& client, const SendOptions& options);
int RunStatus(const ClientOptions& client, std::optional<int64_t> id, bool json, int limit);
int RunWorkstations(const ClientOptions& client, bool json);
int RunNodes(const ClientOptions& client, bool json);
int RunForget(const ClientOptions& client, const std::string& machine, const std::string& login);

}  // namespace vigilon::server
