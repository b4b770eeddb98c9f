// The directory resolver over LDAP (Active Directory or any LDAP server with its schema): its
// own thread holds the connection, resolves new targets, refreshes the known ones in the
// background and publishes immutable snapshots. Nothing here ever runs on the caller's loop.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "directory/Directory.h"

namespace vigilon::server {

struct DirectorySettings {
  // ldaps://host[:port], or ldap://host[:port] which is secured with StartTLS. A plain ldap://
  // link, which sends the password and every answer in clear, only with allowPlaintext.
  std::string url;
  bool allowPlaintext = false;
  // The service account: its DN (Active Directory also takes "account@domain").
  std::string bindDn;
  // A file holding the bind password (one line). Read once by Start; the password is kept only
  // in memory that is wiped at the end, and never logged or shown.
  std::string passwordFile;
  std::string baseDn;  // where "group:NAME" is looked up
  // Trusted roots for the server's certificate; empty: the system's. Certificates are always
  // verified, host name included.
  std::string caFile;

  std::chrono::milliseconds refreshInterval = std::chrono::minutes(15);
  std::chrono::milliseconds retryAfterFailure = std::chrono::minutes(1);  // while it fails
  std::chrono::milliseconds networkTimeout = std::chrono::seconds(10);    // to connect
  std::chrono::milliseconds searchTimeout = std::chrono::seconds(30);     // per request
  int pageSize = 500;  // entries per page of a subtree search
  // Bounds on what one search or one group may hold, so that a directory that pages or hands
  // out member ranges without end cannot hold the directory's thread or its memory.
  int maxPages = 10'000;
  size_t maxMembers = 1'000'000;  // accounts and groups met in one group's walk

  // The clock for the times the answers carry; empty: the system's.
  std::function<TimeMs()> now;
  // A line about the directory's health (problem: true when it cannot be reached or refuses).
  // Called on the directory's thread. Empty: silent.
  std::function<void(bool problem, const std::string& line)> log;
};

class LdapDirectory final : public DirectoryResolver {
 public:
  // Checks the settings, reads the password file, binds once and checks that the base DN
  // exists. A bad setting, an unreadable or empty password file or one others can read, a
  // refused bind (wrong password, unknown account), a refused certificate (another CA, another
  // host name) or a missing base DN: nullptr with a one-line reason in *error, and the server
  // refuses to start. A directory that cannot be reached is no error here: the resolver
  // starts without a snapshot, answers Unavailable, and keeps trying.
  static std::unique_ptr<LdapDirectory> Start(DirectorySettings settings, std::string* error);
  ~LdapDirectory() override;  // answers what is pending as Unavailable and joins the thread

  std::shared_ptr<const DirectorySnapshot> Snapshot() const override;
  DirectoryStatus Status() const override;
  void Resolve(std::vector<DirectoryTarget> targets, boost::asio::any_io_executor executor,
               AnswerHandler done) override;
  void Retain(const std::vector<DirectoryTarget>& inUse) override;

  // Refreshes every tracked target at once on the directory's thread (the next timed refresh
  // counts from then); the future holds the status after it.
  std::future<DirectoryStatus> RefreshNow();

 private:
  struct Impl;
  explicit LdapDirectory(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vigilon::server
