// serve: the server core and the HTTP API on one event loop until SIGINT or SIGTERM.
#include <stdlib.h>
#include <time.h>

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "app/Commands.h"
#include "app/ServerCore.h"
#include "directory/LdapDirectory.h"
#include "http/ApiHandler.h"
#include "http/ApiToken.h"
#include "http/HttpServer.h"
#include "wire/Log.h"

namespace vigilon::server {
namespace {

using namespace std::chrono_literals;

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

}  // namespace

int RunServe(const ServeOptions& options) {
  std::optional<HostPort> listen = ParseHostPort(options.listen);
  std::optional<HostPort> http = ParseHostPort(options.http);
  if (!listen || !http) {
    LogError("not an ADDRESS:PORT: " + (listen ? options.http : options.listen));
    return 1;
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

  std::string error;
  std::optional<ServerToken> token = LoadOrCreateTokenFile(options.tokenFile, &error);
  if (!token) {
    LogError(error);
    return 1;
  }
  // The path only: the token itself never reaches a log.
  LogInfo(token->created ? "api: new API token written to " + options.tokenFile
                         : "api: API token read from " + options.tokenFile);
  if (token->looseMode) {
    LogWarning("api: " + options.tokenFile +
               " can be read or written by other users; chmod 600 it");
  }

  ServeSettings settings;
  settings.listenAddress = listen->address;
  settings.listenPort = listen->port;
  settings.httpAddress = http->address;
  settings.httpPort = http->port;
  settings.dbPath = options.db;
  settings.tokenFile = options.tokenFile;
  settings.reshow = std::chrono::seconds(options.reshowSeconds);
  settings.grace = std::chrono::seconds(options.graceSeconds);
  settings.timeZone = options.timeZone;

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
  ApiHandler api(core.Service(), token->hash);
  HttpSettings httpSettings;
  httpSettings.address = http->address;
  httpSettings.port = http->port;
  HttpServer httpServer(core.IoContext(), httpSettings, api);
  if (!httpServer.Start(&error)) {
    LogError(error);
    core.Stop();
    return 1;
  }

  boost::asio::signal_set signals(core.IoContext(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    LogInfo(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    httpServer.Stop();
    core.Stop();
  });
  core.Run();
  signals.cancel();
  httpServer.Stop();
  return 0;
}

}  // namespace vigilon::server
