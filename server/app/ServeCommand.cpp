// serve: the server core and the HTTP API on one event loop until SIGINT or SIGTERM.
#include <stdlib.h>
#include <time.h>

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/Commands.h"
#include "app/ServerCore.h"
#include "directory/LdapDirectory.h"
#include "auth/AccountBook.h"
#include "http/ApiHandler.h"
#include "http/Schedule.h"
#include "http/EventHub.h"
#include "http/HealthListener.h"
#include "http/ApiToken.h"
#include "http/HttpServer.h"
#include "store/OpenStore.h"
#include "wire/Log.h"

namespace vigilon::server {
namespace {

using namespace std::chrono_literals;

// Long enough for a database failover to finish before any node tells its balancer to send its
// workstations elsewhere; short beside the minutes a workstation would wait on a node that
// cannot record what its user reads.
constexpr std::chrono::milliseconds kDatabaseLossBeforeUnhealthy = 10s;

// The directory named by the options, bound once with its service account; nullptr without a
// URL. False when the options or the directory refuse it (the reason logged): serve stops then,
// rather than run with group and OU targets that cannot work.
bool StartDirectory(const ServeOptions& options, std::unique_ptr<LdapDirectory>* directory,
                    std::chrono::milliseconds* refresh) {
  if (options.ldapUrl.empty()) {
    const bool someGiven = !options.ldapBindDn.empty() || !options.ldapPasswordFile.empty() ||
                           !options.ldapBaseDn.empty() || !options.ldapCaFile.empty() ||
                           options.ldapAllowPlaintext;
    if (someGiven) LogError("directory: the --ldap-* settings need --ldap-url");
    return !someGiven;
  }
  const std::optional<std::optional<int64_t>> seconds = ParseDuration(options.ldapRefresh);
  if (!seconds || !*seconds) {
    LogError("directory: not a refresh interval: \"" + options.ldapRefresh + "\" (like 15m)");
    return false;
  }
  DirectorySettings settings;
  settings.url = options.ldapUrl;
  settings.allowPlaintext = options.ldapAllowPlaintext;
  settings.bindDn = options.ldapBindDn;
  settings.passwordFile = options.ldapPasswordFile;
  settings.baseDn = options.ldapBaseDn;
  settings.caFile = options.ldapCaFile;
  settings.refreshInterval = std::chrono::seconds(**seconds);
  settings.log = [](bool problem, const std::string& line) {
    Log(problem ? LogLevel::Warning : LogLevel::Info, "directory: " + line);
  };
  std::string error;
  *directory = LdapDirectory::Start(settings, &error);
  if (!*directory) {
    LogError("directory: " + error);
    return false;
  }
  *refresh = settings.refreshInterval;
  if (options.ldapAllowPlaintext && options.ldapUrl.rfind("ldap://", 0) == 0) {
    LogWarning(
        "directory: --ldap-allow-plaintext: the bind password and every answer cross "
        "the network in clear");
  }
  const DirectoryStatus status = (*directory)->Status();
  LogInfo("directory: " + settings.url + " as " + settings.bindDn + " under " + settings.baseDn +
          (status.reachable ? "" : "; not reachable yet: " + status.lastError) +
          "; refreshed every " + options.ldapRefresh);
  return true;
}

// The token file of the first start: while no account exists it is the way in for scripts, as
// an administrator; once accounts exist it counts only if an account took it over (user add).
bool SetUpServerToken(const std::string& path, AccountBook& accounts) {
  std::string error;
  if (!accounts.HasAccounts()) {
    std::optional<ServerToken> token = LoadOrCreateTokenFile(path, &error);
    if (!token) {
      LogError(error);
      return false;
    }
    // The path only: the token itself never reaches a log.
    LogInfo((token->created ? "api: new API token written to " : "api: API token read from ") +
            path + "; it acts as an administrator until the first account exists (vigilon-server "
            "user add NAME --role administrator)");
    if (token->looseMode) {
      LogWarning("api: " + path + " can be read or written by other users; chmod 600 it");
    }
    accounts.SetBootstrapToken(token->hash);
    return true;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return true;
  std::optional<std::string> token = ReadTokenFile(path, &error);
  std::optional<Principal> owner;
  if (token) owner = accounts.ByToken(HashToken(*token));
  if (owner) {
    accounts.SetCommandLineToken(HashToken(*token));
    LogInfo("api: the token in " + path + " is " + owner->account + "'s API token");
  } else {
    LogWarning("api: the token in " + path +
               " is retired: accounts exist and none holds it; remove the file, and use an "
               "account's API token (the console's API tokens page)");
  }
  return true;
}

// Under systemd the unit's LoadCredential= hands the secrets over in $CREDENTIALS_DIRECTORY, a
// folder only the service can read, while the files they come from stay root's alone. One is
// taken when the settings name no file of their own: an explicit setting always wins.
std::string CredentialFile(const std::string& name) {
  const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
  if (folder == nullptr || *folder == '\0') return {};
  const std::string path = std::string(folder) + "/" + name;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return path;
}

ServeOptions WithCredentials(ServeOptions options) {
  if (!options.tlsCert.empty() && options.tlsKey.empty()) {
    options.tlsKey = CredentialFile("tls-key");
    if (!options.tlsKey.empty()) LogInfo("http: the TLS key from " + options.tlsKey);
  }
  if (EngineOf(options.db) == DbEngine::Postgres && options.dbPasswordFile.empty()) {
    options.dbPasswordFile = CredentialFile("db-password");
    if (!options.dbPasswordFile.empty()) {
      LogInfo("store: the database password from " + options.dbPasswordFile);
    }
  }
  if (!options.ldapUrl.empty() && options.ldapPasswordFile.empty()) {
    options.ldapPasswordFile = CredentialFile("ldap-password");
    if (!options.ldapPasswordFile.empty()) {
      LogInfo("directory: the password from " + options.ldapPasswordFile);
    }
  }
  return options;
}

// The host names browsers may ask the console for, lowercase: those of --public-url, else the
// machine's own (its name, short and qualified), which is how a console on loopback or on the
// local network is reached. False, the reason logged, for a URL that names no host.
bool ConsoleHostNames(const ServeOptions& options, std::vector<std::string>* names) {
  for (const std::string& url : options.publicUrls) {
    std::string error;
    std::optional<std::string> host = PublicUrlHost(url, &error);
    if (!host) {
      LogError(error);
      return false;
    }
    names->push_back(*host);
  }
  if (names->empty()) {
    const std::string own = HostName();
    if (!own.empty()) {
      std::vector<std::string> found = {own};
      addrinfo hints{};
      hints.ai_flags = AI_CANONNAME;
      addrinfo* info = nullptr;
      if (getaddrinfo(own.c_str(), nullptr, &hints, &info) == 0) {
        if (info->ai_canonname) found.push_back(info->ai_canonname);
        freeaddrinfo(info);
      }
      for (std::string name : found) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const std::string& one : {name, name.substr(0, name.find('.'))}) {
          if (std::find(names->begin(), names->end(), one) == names->end()) names->push_back(one);
        }
      }
    }
  }
  std::string list;
  for (const std::string& name : *names) list += ", " + name;
  LogInfo("http: the console answers to IP addresses, localhost" + list +
          (options.publicUrls.empty() ? " (this machine's names; --public-url sets others)" : ""));
  return true;
}

// The plain listener for this machine's command line beside a TLS one. Only a port asked for
// must be had: by default, a port already in use (the TLS listener's own, say) costs the
// command line its default URL, not the server its start.
bool StartLocalServer(std::optional<HttpServer>& server, const ServeOptions& options,
                      std::string* error) {
  if (!server || server->Start(error)) return true;
  if (options.httpLocalPortGiven) return false;
  LogWarning(*error + "; the command line on this machine needs --server then (or set "
             "--http-local-port to a free port)");
  server.reset();
  return true;
}

}  // namespace

int RunServe(const ServeOptions& given) {
  const ServeOptions options = WithCredentials(given);
  std::optional<HostPort> listen = ParseHostPort(options.listen);
  std::optional<HostPort> http = ParseHostPort(options.http);
  if (!listen || !http) {
    LogError("not an ADDRESS:PORT: " + (listen ? options.http : options.listen));
    return 1;
  }
  std::optional<HostPort> healthAt;
  if (!options.healthListen.empty()) {
    healthAt = ParseHostPort(options.healthListen);
    if (!healthAt) {
      LogError("not an ADDRESS:PORT: " + options.healthListen);
      return 1;
    }
  }
  if (!options.timeZone.empty()) {
    std::string error;
    if (!IsKnownTimeZone(options.timeZone, kZoneInfoDir, &error)) {
      LogError(error);
      return 1;
    }
    // Set once, before any thread starts: the alert dates are written in this zone.
    setenv("TZ", options.timeZone.c_str(), 1);
    tzset();
  }

  std::string codePageError;
  std::shared_ptr<const CodePage> codePage = CodePage::Open(options.codePage, &codePageError);
  if (!codePage) {
    LogError("--code-page: " + codePageError);
    return 1;
  }
  LogInfo("workstations' code page " + std::to_string(codePage->Number()));

  const bool tls = !options.tlsCert.empty() || !options.tlsKey.empty();
  if (tls && (options.tlsCert.empty() || options.tlsKey.empty())) {
    LogError("http: TLS needs both --tls-cert and --tls-key");
    return 1;
  }
  if (!tls && !IsLoopbackAddress(http->address) && !options.httpAllowInsecure) {
    LogError("http: " + options.http +
             " is reachable from other machines: serve it over TLS (--tls-cert and --tls-key), "
             "or pass --http-allow-insecure to let passwords and session cookies cross the "
             "network in clear");
    return 1;
  }
  if (!tls && options.httpAllowInsecure && !IsLoopbackAddress(http->address)) {
    LogWarning("http: --http-allow-insecure: passwords, session cookies and API tokens cross "
               "the network in clear");
  }
  std::vector<std::string> hostNames;
  if (!ConsoleHostNames(options, &hostNames)) return 1;
  if (!options.trustedProxy.empty()) {
    boost::system::error_code ec;
    const boost::asio::ip::address proxy = boost::asio::ip::make_address(options.trustedProxy, ec);
    if (ec) {
      LogError("--trusted-proxy: not a numeric address: \"" + options.trustedProxy + "\"");
      return 1;
    }
    if (!tls && !options.httpAllowInsecure && !IsLoopbackAddress(proxy.to_string())) {
      LogWarning("http: the trusted proxy " + options.trustedProxy +
                 " is another machine, and plain HTTP takes this machine's connections only");
    }
  }
  // The state folder is made at the first start, before the database that lives in it.
  std::string error;
  if (!MakeTokenFolder(options.tokenFile, &error)) {
    LogError(error);
    return 1;
  }

  ServeSettings settings;
  settings.listenAddress = listen->address;
  settings.listenPort = listen->port;
  settings.httpAddress = http->address;
  settings.httpPort = http->port;
  settings.dbPath = options.db;
  if (!DbPassword(options.db, options.dbPasswordFile, options.dbOnCommandLine,
                  &settings.dbPassword, &error)) {
    LogError(error);
    return 1;
  }
  if (EngineOf(options.db) == DbEngine::Postgres) {
    // One node alone is a cluster of one: it claims all the same, so that a second one can
    // join at any time.
    settings.node = options.node.empty() ? HostName() : options.node;
    if (settings.node.empty()) {
      LogError("--node: the host name cannot be read; name this node with --node");
      return 1;
    }
    settings.catchUp = std::chrono::milliseconds(options.catchUpMs);
  } else if (!options.node.empty()) {
    // Refused rather than ignored: an SQLite file is no database that servers could share.
    LogError("--node is for servers sharing a PostgreSQL database; " + options.db +
             " is an SQLite file, which one server alone uses");
    return 1;
  }
  settings.tokenFile = options.tokenFile;
  settings.reshow = std::chrono::seconds(options.reshowSeconds);
  settings.grace = std::chrono::seconds(options.graceSeconds);
  const std::optional<int64_t> forgetAfter = ParseRetention(options.forgetAfter);
  if (!forgetAfter) {
    LogError("not a duration for --forget-after: \"" + options.forgetAfter + "\" (like 90d)");
    return 1;
  }
  settings.forgetAfter = std::chrono::seconds(*forgetAfter);
  settings.timeZone = options.timeZone;
  settings.maxConnectionsWithoutHelloPerAddress =
      static_cast<size_t>(options.maxWithoutHelloPerAddress);
  for (const std::string& text : options.balancers) {
    boost::system::error_code ec;
    const boost::asio::ip::address balancer = boost::asio::ip::make_address(text, ec);
    if (ec) {
      LogError("--balancer: not a numeric address: \"" + text + "\"");
      return 1;
    }
    settings.balancers.push_back(balancer);
  }
  settings.codePage = codePage;

  std::unique_ptr<LdapDirectory> directory;
  std::chrono::milliseconds refresh{0};
  if (!StartDirectory(options, &directory, &refresh)) return 1;
  // A refreshed snapshot reaches the engine within a minute, or sooner with a faster refresh.
  if (directory) settings.directoryCheck = std::min<std::chrono::milliseconds>(refresh, 1min);

  ServerCore core(settings, std::move(directory));
  if (!core.Start(&error)) {
    LogError(error);
    return 1;
  }
  AccountBook accounts(settings.console);
  {
    ConsoleRecords records = core.TakeConsoleRecords();
    accounts.Load(std::move(records.accounts), std::move(records.tokens),
                  std::move(records.groups));
    // After the accounts: a session whose account is gone stays out.
    accounts.LoadSessions(records.sessions,
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  }
  if (!SetUpServerToken(options.tokenFile, accounts)) {
    core.Stop();
    return 1;
  }

  boost::asio::io_context& io = core.IoContext();
  // Password hashing takes a fraction of a second of CPU and 64 MiB: one at a time, off the loop.
  boost::asio::thread_pool slow(1);
  ApiSettings apiSettings;
  apiSettings.secure = tls;
  apiSettings.codePage = codePage;
  apiSettings.trustedProxy = options.trustedProxy;
  apiSettings.hostNames = hostNames;
  apiSettings.runSlow = [&slow, &io](std::function<void()> work, std::function<void()> done) {
    boost::asio::post(slow, [&io, work = std::move(work), done = std::move(done)]() mutable {
      work();
      boost::asio::post(io, std::move(done));
    });
  };
  AlertService& service = core.Service();
  EventHub events(io, [&service] {
    int64_t online = 0;
    const std::vector<WorkstationView> views = service.Workstations();
    for (const WorkstationView& view : views) online += view.online ? 1 : 0;
    return std::make_pair(online, static_cast<int64_t>(views.size()));
  });
  service.OnChanges([&events](const ServiceChanges& changes) { events.Changed(changes); });
  // Planned sends go out from this loop; a plan made on the console is looked at at once.
  ScheduleSettings scheduleSettings;
  scheduleSettings.savedGroup = [&accounts](const std::string& name) {
    const SavedGroup* group = accounts.FindGroup(name);
    return group ? std::optional<std::vector<std::string>>(group->members) : std::nullopt;
  };
  Scheduler scheduler(service, io.get_executor(), scheduleSettings);
  apiSettings.plansChanged = [&scheduler] { scheduler.Wake(); };
  ApiHandler api(service, accounts, apiSettings, &events);
  // Other servers' changes of the accounts, tokens, groups and sessions.
  service.OnAuthChanges([&api](const AuthReload& reload) { api.ApplyAuthChanges(reload); });
  HttpSettings httpSettings;
  httpSettings.address = http->address;
  httpSettings.port = http->port;
  httpSettings.tlsCertFile = options.tlsCert;
  httpSettings.tlsKeyFile = options.tlsKey;
  httpSettings.loopbackOnly = !tls && !options.httpAllowInsecure;
  httpSettings.maxConnections = static_cast<size_t>(options.httpMaxConnections);
  httpSettings.loopbackReserve = httpSettings.maxConnections / 16;
  httpSettings.maxConnectionsPerAddress = static_cast<size_t>(options.httpMaxConnectionsPerAddress);
  httpSettings.headerTimeout =
      std::chrono::seconds(ParseDuration(options.httpHeaderTimeout).value().value_or(5));
  HttpServer httpServer(io, httpSettings, api);
  std::optional<HttpServer> localServer;
  if (tls && options.httpLocalPort != 0) {
    // The command line on this machine speaks plain HTTP: it needs no certificate that names a
    // loopback address nor a CA file, its token never leaves the machine, and the slots kept for
    // loopback are always its own.
    HttpSettings local = httpSettings;
    local.address = "127.0.0.1";
    local.port = static_cast<uint16_t>(options.httpLocalPort);
    local.tlsCertFile.clear();
    local.tlsKeyFile.clear();
    local.loopbackOnly = true;
    localServer.emplace(io, local, api);
  }
  std::optional<HealthListener> health;
  if (healthAt) {
    HealthSettings healthSettings;
    healthSettings.address = healthAt->address;
    healthSettings.port = healthAt->port;
    health.emplace(io, healthSettings, [&core] {
      return DecideHealth(core.DatabaseDownSince(), std::chrono::steady_clock::now(),
                          kDatabaseLossBeforeUnhealthy);
    });
  }
  // Caught before the HTTP listener says it listens (the last line of a start, which scripts
  // wait for), so that a stop asked for at once is a clean one.
  boost::asio::signal_set signals(core.IoContext(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    LogInfo(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    httpServer.Stop();
    if (localServer) localServer->Stop();
    if (health) health->Stop();
    events.Stop();
    scheduler.Stop();
    core.Stop();
  });
  const auto startHealth = [&](std::string* why) {
    if (!health) return true;
    if (!health->Start(why)) return false;
    LogInfo("health: GET /health answered on " + healthAt->address + ":" +
            std::to_string(health->Port()));
    return true;
  };
  if (!startHealth(&error) || !httpServer.Start(&error) ||
      !StartLocalServer(localServer, options, &error)) {
    LogError(error);
    signals.cancel();
    service.OnChanges(nullptr);
    service.OnAuthChanges(nullptr);
    core.Stop();
    return 1;
  }
  scheduler.Start();
  core.Run();
  scheduler.Stop();
  signals.cancel();
  httpServer.Stop();
  if (localServer) localServer->Stop();
  events.Stop();
  service.OnChanges(nullptr);
  service.OnAuthChanges(nullptr);
  slow.join();
  return 0;
}

}  // namespace vigilon::server
