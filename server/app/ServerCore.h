// The running server: the workstation listener, the delivery engine and the store thread tied
// together on one event loop, and the AlertService that the HTTP API calls.
//
// The command line builds a ServeSettings, calls Start(), puts its HTTP listener on IoContext()
// (the same loop, so API calls reach the service on the thread that owns the engine), then
// Run(). Stop() may be called from any thread, a signal handler's strand included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "app/NewcomerLimit.h"
#include "auth/AccountBook.h"
#include "http/AlertService.h"
#include "text/CodePage.h"

namespace vigilon::server {

class DirectoryResolver;

// The console's records as the store held them at start.
struct ConsoleRecords {
  std::vector<AccountRecord> accounts;
  std::vector<ApiTokenRecord> tokens;
  std::vector<SavedGroup> groups;
  std::vector<ConsoleSessionRecord> sessions;  // within their limits at start
};

struct ServeSettings {
  // Workstations connect here; port 0 picks a free one (tests), see WorkstationPort().
  std::string listenAddress = "0.0.0.0";
  uint16_t listenPort = 5088;
  // Carried for the HTTP listener, which the command line runs on IoContext().
  std::string httpAddress = "127.0.0.1";
  uint16_t httpPort = 8088;
  // An SQLite path or a PostgreSQL connection string (store/OpenStore.h), and the password for
  // the latter (empty: libpq's password file).
  std::string dbPath = "/var/lib/vigilon-server/vigilon.db";
  std::string dbPassword;
  std::string tokenFile = "/var/lib/vigilon-server/api-token";

  std::chrono::milliseconds reshow{300'000};  // 0: never
  std::chrono::milliseconds grace{2'000};
  // A workstation offline this long is forgotten: off the list, no longer a recipient of "*"
  // (0: kept for ever).
  std::chrono::milliseconds forgetAfter{std::chrono::hours(90 * 24)};
  NewcomerSettings newcomers;
  // An IANA zone name for the alert dates ("Europe/Paris"); empty keeps the system's.
  std::string timeZone;
  // The workstations' ANSI code page: alert texts are written in it, hellos read from it.
  std::shared_ptr<const CodePage> codePage = CodePage::Windows1252();

  // Link liveness and peer bounds. The defaults are what the client expects; tests shorten them.
  std::chrono::milliseconds serverPingAfterSilence{150'000};
  std::chrono::milliseconds quietBeforeServerPing{75'000};  // never probe a peer heard this recently
  std::chrono::milliseconds serverPingAnswerTimeout{30'000};
  std::chrono::milliseconds frameStall{30'000};    // a frame started must end within this
  std::chrono::milliseconds helloTimeout{30'000};  // a connection must say hello within this
  size_t maxConnectionsWithoutHello = 512;
  size_t maxConnectionsWithoutHelloPerAddress = 256;  // an IPv4 address or an IPv6 /64
  // TCP balancers whose connections name the workstation's address in a PROXY header.
  std::vector<boost::asio::ip::address> balancers;
  size_t maxWriteQueueBytes = 8 * 1024 * 1024;  // per connection; overflow closes it

  bool raiseFileLimit = true;  // soft RLIMIT_NOFILE up to the hard limit

  // This server's name among the servers sharing its PostgreSQL database; empty: alone (SQLite).
  // Named, it holds workstations by claims, even with no other server yet.
  std::string node;
  // How often it reads the changes the others made, whatever it heard (tests shorten it).
  std::chrono::milliseconds catchUp{5'000};

  // With a directory: how often the loop takes up its refreshed snapshot, lets it drop the
  // targets of ended alerts, and asks again for open alerts' targets it does not hold.
  std::chrono::milliseconds directoryCheck{60'000};

  // The console's session limits: the sessions past them are dropped from the store at start.
  AuthSettings console;
};

// This machine's host name; empty when it cannot be read.
std::string HostName();

class ServerCore {
 public:
  // `directory` resolves group and OU targets; without one they are refused. The core answers
  // its questions on the loop, and it must not outlive the core.
  explicit ServerCore(ServeSettings settings,
                      std::shared_ptr<DirectoryResolver> directory = nullptr);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Opens the store, restores the delivery state and binds the workstation port. On failure
  // returns false with a one-line reason in *error; nothing is left running.
  bool Start(std::string* error);
  // Runs the event loop on the calling thread until Stop().
  void Run();
  // Closes the listener and every connection, drains the store queue and ends Run().
  void Stop();

  boost::asio::io_context& IoContext();
  AlertService& Service();
  // The port actually bound for workstations (after Start()).
  uint16_t WorkstationPort() const;
  const ServeSettings& Settings() const;
  // What Start() loaded of the console's accounts, tokens, groups and sessions (once; empty
  // after).
  ConsoleRecords TakeConsoleRecords();
  // Since when the database has been unreachable; none while it answers. Any thread.
  std::optional<std::chrono::steady_clock::time_point> DatabaseDownSince() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vigilon::server
