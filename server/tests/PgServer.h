// A real PostgreSQL 15 for the tests: `initdb` in a temporary folder, the server on a unix socket
// in that folder and on a free loopback port, stopped and removed at the end.
//
// PostgreSQL refuses to run as root, and CI runs as root: then the folder is given to `nobody`
// and every PostgreSQL program runs as that user (setpriv). The test itself connects as the
// cluster's superuser "postgres" over the socket (trust), or as the role a test makes with a
// password over TCP (scram-sha-256), which is how a site's server reaches its database.
//
// The binaries come from Debian's postgresql-15 (pg_config --bindir); VIGILON_PG_BIN overrides.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestProcesses.h"

extern char** environ;

namespace vigilon::server::pgtest {

namespace fs = std::filesystem;
using testenv::FreeLoopbackPort;

inline std::string BinDir() {
  if (const char* dir = getenv("VIGILON_PG_BIN"); dir && *dir) return dir;
  return "/usr/lib/postgresql/15/bin";
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Quotes a value for libpq's key=value form.
inline std::string ConnValue(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

class PgServer {
 public:
  // A new cluster, started. `options` are extra lines for postgresql.conf.
  explicit PgServer(const std::string& options = "") : port_(FreeLoopbackPort()) {
    MakeFolder();
    if (RunAsOwner({BinDir() + "/initdb", "-D", Data(), "-U", "postgres", "--auth-local=trust",
                    "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"}) !=
        0) {
      throw std::runtime_error("initdb failed: " + ReadText(Log()));
    }
    Configure(options);
    Start();
  }

  // A streaming standby of `primary`, started: a base backup taken over the primary's socket,
  // replicating as `name` (which the primary may list in synchronous_standby_names).
  PgServer(const PgServer& primary, const std::string& name) : port_(FreeLoopbackPort()) {
    MakeFolder();
    if (RunAsOwner({BinDir() + "/pg_basebackup", "-D", Data(), "-h", primary.SocketDir(), "-p",
                    std::to_string(primary.port()), "-U", "postgres", "-R", "--no-sync", "--checkpoint=fast", "-d",
                    "application_name=" + name}) != 0) {
      throw std::runtime_error("pg_basebackup failed: " + ReadText(Log()));
    }
    Configure("");
    Start();
  }

  ~PgServer() {
    Stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  uint16_t port() const { return port_; }
  std::string SocketDir() const { return dir_; }
  std::string Data() const { return dir_ + "/data"; }
  std::string Log() const { return dir_ + "/postgres.log"; }

  // Connection strings: as the superuser over the socket, or as `user` over TCP.
  std::string Superuser(const std::string& database = "postgres") const {
    return "host=" + ConnValue(dir_) + " port=" + std::to_string(port_) +
           " user=postgres dbname=" + ConnValue(database);
  }
  std::string OverTcp(const std::string& user, const std::string& database) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + ConnValue(user) +
           " dbname=" + ConnValue(database);
  }
  std::string Uri(const std::string& user, const std::string& database) const {
    return "postgresql://" + user + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
  }

  // Runs SQL as the superuser; returns psql's unaligned output, throws on an error.
  std::string Sql(const std::string& sql, const std::string& database = "postgres") const {
    const std::string out = dir_ + "/psql.out";
    const int rc = Run({BinDir() + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                        Superuser(database), "-c", sql},
                       out, false);
    const std::string text = ReadText(out);
    fs::remove(out);
    if (rc != 0) throw std::runtime_error("psql failed: " + text);
    return text;
  }

  // A role that logs in with a password, owning a new database of the same name.
  void CreateRoleAndDatabase(const std::string& name, const std::string& password) const {
    Sql("CREATE ROLE " + name + " LOGIN PASSWORD '" + password + "'");
    Sql("CREATE DATABASE " + name + " OWNER " + name);
  }

  void Start() {
    if (RunAsOwner({BinDir() + "/pg_ctl", "-D", Data(), "-l", Log(), "-w", "-t", "60", "-o",
                    "-p " + std::to_string(port_), "start"}) != 0) {
      throw std::runtime_error("pg_ctl start failed: " + ReadText(Log()));
    }
  }
  // A clean stop (fast: open sessions are ended); nothing when not running.
  void Stop() {
    if (fs::exists(Data() + "/postmaster.pid")) {
      RunAsOwner({BinDir() + "/pg_ctl", "-D", Data(), "-m", "fast", "-w", "stop"});
    }
  }
  // kill -9 of the postmaster, as a crash would: its children end as they notice. Waits until
  // the port no longer answers, so that a restart finds it free.
  void Kill() {
    const pid_t pid = PostmasterPid();
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    for (int i = 0; i < 600 && kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Backends outlive a killed postmaster for a moment; a new postmaster refuses to start
    // while they hold the shared memory.
    for (int i = 0; i < 600 && HasBackends(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void Promote() {
    if (RunAsOwner({BinDir() + "/pg_ctl", "-D", Data(), "-w", "promote"}) != 0) {
      throw std::runtime_error("pg_ctl promote failed: " + ReadText(Log()));
    }
  }
  pid_t PostmasterPid() const {
    std::ifstream in(Data() + "/postmaster.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

 private:
  static bool Root() { return geteuid() == 0; }

  void MakeFolder() {
    std::string pattern = (fs::temp_directory_path() / "vigilon-pg-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (Root() && chown(dir_.c_str(), 65534, 65534) != 0) {
      throw std::runtime_error("cannot give " + dir_ + " to nobody");
    }
  }

  void Configure(const std::string& options) {
    std::ofstream conf(Data() + "/postgresql.conf", std::ios::app);
    // fsync off: the tests kill processes, never the machine, and a killed postgres loses
    // nothing that reached the kernel.
    conf << "\nlisten_addresses = '127.0.0.1'\n"
         << "unix_socket_directories = " << ConnValue(dir_) << "\n"
         << "fsync = off\n"
         << "max_connections = 50\n"
         << "shared_buffers = 16MB\n"
         << "wal_level = replica\n"
         << "max_wal_senders = 4\n"
         << options << "\n";
    conf.close();
    // Replication over the socket for the standby's base backup and stream.
    std::ofstream hba(Data() + "/pg_hba.conf", std::ios::app);
    hba << "\nlocal replication postgres trust\n";
  }

  bool HasBackends() const {
    // Each backend holds the data folder as its working directory.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      const fs::path cwd = fs::read_symlink(entry.path() / "cwd", error);
      if (!error && cwd == fs::path(Data())) return true;
    }
    return false;
  }

  int RunAsOwner(std::vector<std::string> argv) const {
    if (Root()) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups", "--"});
    }
    return Run(argv, Log(), true);
  }

  // Runs a program to its end with its output in `logPath`; postgres's children started by
  // pg_ctl keep the log open, which is why it is opened for appending.
  int Run(const std::vector<std::string>& argv, const std::string& logPath, bool append) const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(),
                                     O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (Root() && append) chown(logPath.c_str(), 65534, 65534);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  uint16_t port_;
};

}  // namespace vigilon::server::pgtest
