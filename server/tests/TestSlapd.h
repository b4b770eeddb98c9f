// A real slapd for the tests, on loopback ports, loaded with a directory shaped like Active
// Directory (server/tests/directory: users, computers, nested groups with a cycle, two OUs,
// sAMAccountName through a small schema), with TLS through a CA the tests make with openssl.
// Test programs that include it define VIGILON_DIRECTORY_TEST_DATA (that folder) and link the
// OpenLDAP client library, which AddMember uses as the directory's administrator would.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace vigilon::server::testing {

namespace fs = std::filesystem;
using testenv::FreeLoopbackPort;
using testenv::TempFolder;

inline const std::string kDataDir = VIGILON_DIRECTORY_TEST_DATA;
inline const std::string kBase = "dc=vigilon,dc=test";
inline const std::string kBindDn = "cn=svc-vigilon,ou=Service,dc=vigilon,dc=test";
inline const std::string kPassword = "reader-secret";
inline const std::string kRootDn = "cn=admin,dc=vigilon,dc=test";
inline const std::string kRootPassword = "admin-secret";

// ---- processes, files and ports ----

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Starts a program with its output appended to a log file.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

inline int Run(const std::vector<std::string>& argv, const std::string& logPath) {
  const pid_t pid = Spawn(argv, logPath);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// A test CA with a certificate for 127.0.0.1 and localhost, and a second CA that signed nothing
// the server shows. Made once per run.
class TestPki {
 public:
  static const TestPki& Get() {
    static const TestPki pki;
    return pki;
  }
  std::string ca() const { return dir_.File("ca.crt"); }
  std::string otherCa() const { return dir_.File("other-ca.crt"); }
  std::string serverCert() const { return dir_.File("server.crt"); }
  std::string serverKey() const { return dir_.File("server.key"); }

 private:
  TestPki() {
    const std::string config = dir_.Write("openssl.cnf",
                                          "[req]\n"
                                          "distinguished_name = dn\n"
                                          "prompt = no\n"
                                          "[dn]\n"
                                          "CN = unused\n"
                                          "[ca]\n"
                                          "basicConstraints = critical, CA:TRUE\n"
                                          "keyUsage = critical, keyCertSign, cRLSign\n"
                                          "subjectKeyIdentifier = hash\n"
                                          "[server]\n"
                                          "basicConstraints = critical, CA:FALSE\n"
                                          "keyUsage = critical, digitalSignature\n"
                                          "extendedKeyUsage = serverAuth\n"
                                          "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
                                          "authorityKeyIdentifier = keyid\n"
                                          "subjectKeyIdentifier = hash\n");
    const std::string log = dir_.File("openssl.log");
    const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    const auto makeCa = [&](const std::string& name, const std::string& subject) {
      std::vector<std::string> argv = {"/usr/bin/openssl", "req", "-x509", "-new"};
      argv.insert(argv.end(), newKey.begin(), newKey.end());
      argv.insert(argv.end(),
                  {"-config", config, "-extensions", "ca", "-days", "2", "-subj", subject,
                   "-keyout", dir_.File(name + ".key"), "-out", dir_.File(name + ".crt")});
      return Run(argv, log);
    };
    std::vector<std::string> request = {"/usr/bin/openssl", "req", "-new"};
    request.insert(request.end(), newKey.begin(), newKey.end());
    request.insert(request.end(), {"-config", config, "-subj", "/CN=127.0.0.1", "-keyout",
                                   serverKey(), "-out", dir_.File("server.csr")});
    if (makeCa("ca", "/CN=Vigilon Test CA") != 0 || makeCa("other-ca", "/CN=Another CA") != 0 ||
        Run(request, log) != 0 ||
        Run({"/usr/bin/openssl", "x509", "-req", "-in", dir_.File("server.csr"), "-CA", ca(),
             "-CAkey", dir_.File("ca.key"), "-set_serial", "2", "-days", "2", "-extfile", config,
             "-extensions", "server", "-out", serverCert()},
            log) != 0) {
      throw std::runtime_error("openssl failed: " + ReadFile(log));
    }
  }

  TempFolder dir_{"directory"};
};

// slapd in a temporary folder: its own configuration, the test schema, the Active
// Directory-shaped data, TLS with the test CA, and nothing from the system's slapd. The service
// account may read but, as with Active Directory's page size, gets at most 3 entries from a
// search that does not page (`sizeLimit`), and `pagedTotal` from one that does.
class Slapd {
 public:
  explicit Slapd(const std::string& pagedTotal = "unlimited", const std::string& sizeLimit = "3")
      : ldapPort_(FreeLoopbackPort()), ldapsPort_(FreeLoopbackPort()) {
    const TestPki& pki = TestPki::Get();
    fs::create_directory(dir_.File("db"));
    std::ostringstream conf;
    conf << "include /etc/ldap/schema/core.schema\n"
         << "include " << kDataDir << "/ad-lite.schema\n"
         << "pidfile " << dir_.File("slapd.pid") << "\n"
         << "argsfile " << dir_.File("slapd.args") << "\n"
         << "modulepath /usr/lib/ldap\n"
         << "moduleload back_mdb\n"
         << "TLSCACertificateFile " << pki.ca() << "\n"
         << "TLSCertificateFile " << pki.serverCert() << "\n"
         << "TLSCertificateKeyFile " << pki.serverKey() << "\n"
         << "database mdb\n"
         << "suffix \"" << kBase << "\"\n"
         << "rootdn \"" << kRootDn << "\"\n"
         << "rootpw " << kRootPassword << "\n"
         << "directory " << dir_.File("db") << "\n"
         << "maxsize 16777216\n"
         << "limits dn.exact=\"" << kBindDn << "\" size.soft=" << sizeLimit
         << " size.hard=" << sizeLimit << " size.prtotal="
         << pagedTotal << "\n"
         << "access to attrs=userPassword by anonymous auth by * none\n"
         << "access to * by users read by * none\n";
    config_ = dir_.Write("slapd.conf", conf.str());
    if (Run({"/usr/sbin/slapadd", "-f", config_, "-l", kDataDir + "/ad-lite.ldif"}, Log()) != 0) {
      throw std::runtime_error("slapadd failed: " + ReadFile(Log()));
    }
  }
  ~Slapd() { Kill(); }

  // Listens on 127.0.0.1 (ldap:// and ldaps://), and with ldaps:// on 127.0.0.2 too, an address
  // the certificate does not name.
  void Start() {
    // A port picked free may be taken by another program before slapd binds it: the first start
    // moves to fresh ports then. A restart keeps its ports, as a directory server does.
    for (int attempt = 0; !everStarted_ && attempt < 3; ++attempt) {
      if (Launch()) return;
      ldapPort_ = FreeLoopbackPort();
      ldapsPort_ = FreeLoopbackPort();
    }
    ASSERT_TRUE(Launch()) << "slapd did not start: " << ReadFile(Log());
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string LdapUrl() const { return "ldap://127.0.0.1:" + std::to_string(ldapPort_); }
  std::string LdapsUrl(const std::string& host = "127.0.0.1") const {
    return "ldaps://" + host + ":" + std::to_string(ldapsPort_);
  }
  std::string Log() const { return dir_.File("slapd.log"); }

  // From the next start on, slapd logs each operation (one "SRCH base=" line per search
  // request, a page being one request).
  void LogOperations() { debugLevel_ = "256"; }
  size_t Searches() const {
    const std::string log = ReadFile(Log());
    size_t count = 0;
    for (size_t at = log.find(" SRCH base="); at != std::string::npos;
         at = log.find(" SRCH base=", at + 1)) {
      ++count;
    }
    return count;
  }

  // An entry added by the directory's administrator.
  void Add(const std::string& dn,
           const std::vector<std::pair<std::string, std::vector<std::string>>>& attributes) {
    LDAP* ld = BindAsAdministrator();
    ASSERT_NE(ld, nullptr);
    std::vector<std::vector<char*>> values;
    std::vector<LDAPMod> mods(attributes.size());
    std::vector<LDAPMod*> modPointers;
    for (size_t i = 0; i < attributes.size(); ++i) {
      values.emplace_back();
      for (const std::string& value : attributes[i].second) {
        values.back().push_back(const_cast<char*>(value.c_str()));
      }
      values.back().push_back(nullptr);
    }
    for (size_t i = 0; i < attributes.size(); ++i) {
      mods[i].mod_op = LDAP_MOD_ADD;
      mods[i].mod_type = const_cast<char*>(attributes[i].first.c_str());
      mods[i].mod_values = values[i].data();
      modPointers.push_back(&mods[i]);
    }
    modPointers.push_back(nullptr);
    EXPECT_EQ(ldap_add_ext_s(ld, dn.c_str(), modPointers.data(), nullptr, nullptr), LDAP_SUCCESS)
        << dn;
    ldap_unbind_ext_s(ld, nullptr, nullptr);
  }

  // A change made by the directory's administrator.
  void AddMember(const std::string& groupDn, const std::string& memberDn) {
    LDAP* ld = BindAsAdministrator();
    ASSERT_NE(ld, nullptr);
    char* values[] = {const_cast<char*>(memberDn.c_str()), nullptr};
    LDAPMod mod{};
    mod.mod_op = LDAP_MOD_ADD;
    mod.mod_type = const_cast<char*>("member");
    mod.mod_values = values;
    LDAPMod* mods[] = {&mod, nullptr};
    EXPECT_EQ(ldap_modify_ext_s(ld, groupDn.c_str(), mods, nullptr, nullptr), LDAP_SUCCESS);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
  }

 private:
  LDAP* BindAsAdministrator() const {
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, LdapUrl().c_str()) != LDAP_SUCCESS) return nullptr;
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    berval password{kRootPassword.size(), const_cast<char*>(kRootPassword.data())};
    if (ldap_sasl_bind_s(ld, kRootDn.c_str(), LDAP_SASL_SIMPLE, &password, nullptr, nullptr,
                         nullptr) != LDAP_SUCCESS) {
      ldap_unbind_ext_s(ld, nullptr, nullptr);
      return nullptr;
    }
    return ld;
  }

  // True once slapd accepts connections; false when it exited first.
  bool Launch() {
    const std::string ports = "ldap://127.0.0.1:" + std::to_string(ldapPort_) +
                              "/ ldaps://127.0.0.1:" + std::to_string(ldapsPort_) +
                              "/ ldaps://127.0.0.2:" + std::to_string(ldapsPort_) + "/";
    pid_ = Spawn({"/usr/sbin/slapd", "-f", config_, "-h", ports, "-d", debugLevel_}, Log());
    if (pid_ <= 0) return false;
    // Readiness, not timing: poll until it accepts, or stop if it died.
    for (int attempt = 0; attempt < 3000; ++attempt) {
      if (Accepts(ldapPort_)) {
        everStarted_ = true;
        return true;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    return false;
  }

  TempFolder dir_{"directory"};
  uint16_t ldapPort_;
  uint16_t ldapsPort_;
  std::string config_;
  pid_t pid_ = -1;
  bool everStarted_ = false;
  std::string debugLevel_ = "0";
};

}  // namespace vigilon::server::testing
