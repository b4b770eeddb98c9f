// serve: the server core and the HTTP API on one event loop until SIGINT or SIGTERM.
#include <stdlib.h>
#include <time.h>

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "app/Commands.h"
#include "app/ServerCore.h"
#include "http/ApiHandler.h"
#include "http/ApiToken.h"
#include "http/HttpServer.h"
#include "wire/Log.h"

namespace vigilon::server {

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

  ServerCore core(settings);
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
