// Directory targets against a real slapd on loopback ports, loaded with a directory shaped like
// Active Directory (server/tests/directory): nesting and a cycle, OU subtrees that must page,
// filter escaping, the directory going down and coming back, bind refusals, and TLS with a CA
// the test makes with openssl.
#include "directory/Directory.h"

#include <gtest/gtest.h>
#include <ldap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSlapd.h"
#include "directory/LdapDirectory.h"
#include "directory/LdapSession.h"

namespace vigilon::server {
namespace {

using namespace vigilon::server::testing;
using Outcome = TargetResolution::Outcome;
using Names = std::set<std::string>;

// ---- the resolver ----

DirectoryTarget T(const std::string& text) {
  auto target = DirectoryTarget::Parse(text);
  if (!target) throw std::runtime_error("not a directory target: " + text);
  return *target;
}

// Resolves on the resolver's terms: the answer must come through the executor, on the thread
// that runs it. The bound only keeps a broken resolver from hanging the run.
DirectoryAnswer ResolveNow(DirectoryResolver& resolver, const std::vector<std::string>& texts) {
  boost::asio::io_context loop;
  auto guard = boost::asio::make_work_guard(loop);
  std::vector<DirectoryTarget> targets;
  for (const std::string& text : texts) targets.push_back(T(text));
  DirectoryAnswer answer;
  bool answered = false;
  resolver.Resolve(targets, loop.get_executor(), [&](DirectoryAnswer given) {
    answer = std::move(given);
    answered = true;
  });
  EXPECT_FALSE(answered) << "answered inside Resolve";
  while (!answered && loop.run_one_for(std::chrono::seconds(120)) > 0) {
  }
  EXPECT_TRUE(answered) << "no answer";
  return answer;
}

Names Sorted(const std::unordered_set<std::string>& names) {
  return {names.begin(), names.end()};
}

struct Clock {
  std::atomic<TimeMs> now{1'000};
  std::function<TimeMs()> Fn() {
    return [this] { return now.load(); };
  }
};

struct LogLines {
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> lines;
  std::function<void(bool, const std::string&)> Fn() {
    return [this](bool problem, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(problem, line);
    };
  }
};

class DirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new Slapd();
    slapd_->Start();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  DirectorySettings Settings(const std::string& url, bool allowPlaintext = true) {
    DirectorySettings settings;
    settings.url = url;
    settings.allowPlaintext = allowPlaintext;
    settings.bindDn = kBindDn;
    settings.passwordFile = dir_.Write("password", kPassword + "\n");
    settings.baseDn = kBase;
    settings.caFile = TestPki::Get().ca();
    // Refreshes only when a test asks; the timer is the production path.
    settings.refreshInterval = std::chrono::hours(24);
    settings.retryAfterFailure = std::chrono::hours(24);
    settings.pageSize = 2;
    settings.now = clock_.Fn();
    settings.log = log_.Fn();
    return settings;
  }

  std::unique_ptr<LdapDirectory> StartDirectory(DirectorySettings settings) {
    std::string error;
    auto directory = LdapDirectory::Start(std::move(settings), &error);
    EXPECT_NE(directory, nullptr) << error;
    return directory;
  }

  void ExpectNoPasswordLogged() {
    std::lock_guard lock(log_.mutex);
    for (const auto& [problem, line] : log_.lines) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
  }

  static Slapd* slapd_;
  TempFolder dir_{"directory"};
  Clock clock_;
  LogLines log_;
};
Slapd* DirectoryTest::slapd_ = nullptr;

// ---- targets, without a directory ----

TEST(DirectoryTargetTest, ParsesTheFormsAndKeysSpellingsAlike) {
  struct Case {
    std::string text;
    bool valid;
    DirectoryTarget::Kind kind;
    bool byDn;
  };
  const std::vector<Case> cases = {
      {"group:Comptabilite", true, DirectoryTarget::Kind::Group, false},
      {"group:R&D (Lyon)", true, DirectoryTarget::Kind::Group, false},
      {"group:a*)(cn=*", true, DirectoryTarget::Kind::Group, false},  // '=' but not a DN
      {"group:CN=Tous,OU=Groups,DC=vigilon,DC=test", true, DirectoryTarget::Kind::Group, true},
      {"ou:OU=Lyon,DC=vigilon,DC=test", true, DirectoryTarget::Kind::Ou, true},
      {"ou:Lyon", false, {}, {}},
      {"ou:", false, {}, {}},
      {"group:", false, {}, {}},
      {"machine:PC-01", false, {}, {}},
      {"Group:Tous", false, {}, {}},
      {"*", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto target = DirectoryTarget::Parse(c.text);
    ASSERT_EQ(target.has_value(), c.valid);
    if (!target) continue;
    EXPECT_EQ(target->kind, c.kind);
    EXPECT_EQ(target->byDn, c.byDn);
    EXPECT_EQ(target->ToString(), c.text);
  }
  EXPECT_TRUE(DirectoryTarget::HasDirectoryPrefix("ou:Lyon"));
  EXPECT_FALSE(DirectoryTarget::HasDirectoryPrefix("login:amartin"));

  // One target, several spellings: case and the spaces a DN may carry.
  EXPECT_EQ(T("group:COMPTABILITÉ").Key(), T("group:comptabilité").Key());
  EXPECT_EQ(T("ou:ou=lyon, dc=VIGILON,dc=test").Key(), T("ou:OU=Lyon,DC=vigilon,DC=test").Key());
  EXPECT_EQ(T("group:cn=Tous, ou=Groups,dc=vigilon,dc=test").Key(),
            T("group:CN=TOUS,OU=GROUPS,DC=VIGILON,DC=TEST").Key());
  // A group by name and an OU by the same text are different targets.
  EXPECT_NE(T("group:Tous").Key(), T("group:cn=Tous,ou=Groups,dc=vigilon,dc=test").Key());
  EXPECT_NE(T("ou:OU=Lyon,DC=vigilon,DC=test").Key(), T("group:OU=Lyon,DC=vigilon,DC=test").Key());
}

TEST(DirectoryTargetTest, ReadsActiveDirectoryMemberSlices) {
  struct Case {
    std::string description;
    bool isMember;
    std::optional<long> next;
    bool malformed;
  };
  const std::vector<Case> cases = {
      {"member", true, std::nullopt, false},
      {"Member", true, std::nullopt, false},
      {"member;range=0-1499", true, 1500, false},
      {"member;range=1500-2999", true, 3000, false},
      {"member;range=3000-*", true, std::nullopt, false},
      {"member;range=10-5", true, std::nullopt, true},
      {"member;range=x-5", true, std::nullopt, true},
      {"member;range=5", true, std::nullopt, true},
      {"member;range=0-", true, std::nullopt, true},
      {"memberof", false, std::nullopt, false},
      {"objectclass", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const MemberSlice slice = ParseMemberSlice(c.description);
    EXPECT_EQ(slice.isMember, c.isMember);
    EXPECT_EQ(slice.nextStart, c.next);
    EXPECT_EQ(slice.malformed, c.malformed);
  }
}

// The fake that other modules' tests use keeps the same promises as the real resolver.
TEST(InMemoryDirectoryTest, AnswersLikeTheRealResolver) {
  Clock clock;
  InMemoryDirectory directory(clock.Fn());
  EXPECT_EQ(directory.Snapshot(), nullptr);
  directory.Define(T("group:Compta"), {"AMartin"}, {"PC-COMPTA-01$"});

  DirectoryAnswer answer = ResolveNow(directory, {"group:compta", "group:Inconnu"});
  ASSERT_EQ(answer.targets.size(), 2u);
  EXPECT_EQ(answer.targets[0].outcome, Outcome::Found);
  EXPECT_EQ(Sorted(answer.targets[0].entry->logins), Names{"amartin"});
  EXPECT_EQ(Sorted(answer.targets[0].entry->machines), Names{"pc-compta-01"});
  EXPECT_EQ(answer.targets[1].outcome, Outcome::Unknown);
  ASSERT_NE(directory.Snapshot(), nullptr);
  EXPECT_TRUE(directory.Snapshot()->Matches("group:COMPTA", {"pc-compta-01", "x"}));

  directory.SetReachable(false, "down");
  clock.now = 5'000;
  answer = ResolveNow(directory, {"group:Compta", "group:Autre"});
  EXPECT_EQ(answer.targets[0].outcome, Outcome::Found);
  EXPECT_EQ(answer.targets[0].entry->resolvedAt, 1'000);
  EXPECT_EQ(answer.targets[1].outcome, Outcome::Unavailable);
  EXPECT_EQ(answer.status.lastSuccess, 1'000);
  EXPECT_FALSE(answer.status.reachable);

  directory.SetReachable(true);
  directory.Define(T("group:Compta"), {"AMartin", "bpetit"}, {});
  directory.Refresh();
  EXPECT_TRUE(directory.Snapshot()->Matches("group:Compta", {"x", "BPETIT"}));
  directory.Retain({});
  EXPECT_FALSE(directory.Snapshot()->Matches("group:Compta", {"x", "BPETIT"}));
}

// ---- against slapd ----

TEST_F(DirectoryTest, ResolvesEachTargetFormThroughNestingCyclesAndSubtrees) {
  auto directory = StartDirectory(Settings(slapd_->LdapUrl()));
  ASSERT_NE(directory, nullptr);

  struct Case {
    std::string target;
    Outcome outcome;
    Names logins;
    Names machines;
    std::string reason = {};  // part of it, for Unknown
  };
  const Names compta = {"amartin", "bpetit"};
  const std::vector<Case> cases = {
      // Comptabilite and Comptables-Lyon hold each other: both walks end with the same members.
      {"group:Comptabilite", Outcome::Found, compta, {"pc-compta-01"}},
      {"group:comptabilité", Outcome::Found, compta, {"pc-compta-01"}},  // by cn, other case
      {"group:Comptables-Lyon", Outcome::Found, compta, {"pc-compta-01"}},
      // Tous: the cycle, Direction, a contact and a deleted member.
      {"group:TOUS",
       Outcome::Found,
       {"amartin", "bpetit", "dmoreau", "eleroy"},
       {"pc-compta-01", "pc-dir-01"}},
      {"group:GRP-Direction", Outcome::Found, {"dmoreau"}, {"pc-dir-01"}},
      {"group:Direction", Outcome::Found, {"dmoreau"}, {"pc-dir-01"}},
      {"group:CN=Tous,OU=Groups,DC=vigilon,DC=test",
       Outcome::Found,
       {"amartin", "bpetit", "dmoreau", "eleroy"},
       {"pc-compta-01", "pc-dir-01"}},
      {"group:cn=Support, ou=Paris,dc=vigilon,dc=test", Outcome::Found, {"eleroy"}, {}},
      {"group:Support-Lyon", Outcome::Found, {"bpetit"}, {}},
      {"group:R&D (Lyon)", Outcome::Found, {"élodie"}, {}},  // parentheses in the filter
      {"group:Vide", Outcome::Found, {}, {}},
      // Active Directory's "Domain Users": amartin and bpetit by their primaryGroupID, dmoreau as
      // a member; eleroy's primaryGroupID is the same number in another domain.
      {"group:Utilisateurs du domaine", Outcome::Found, {"amartin", "bpetit", "dmoreau"}, {}},
      // More accounts than a page (2) and than the account may get unpaged (3).
      {"ou:OU=Lyon,DC=vigilon,DC=test",
       Outcome::Found,
       {"amartin", "bpetit", "élodie"},
       {"pc-compta-01", "pc-atelier-01"}},
      {"ou:ou=Compta,ou=Lyon,dc=vigilon,dc=test", Outcome::Found, {"amartin"}, {"pc-compta-01"}},
      {"ou:OU=Paris,DC=vigilon,DC=test", Outcome::Found, {"dmoreau", "eleroy"}, {"pc-dir-01"}},
      {"group:Inconnu", Outcome::Unknown, {}, {}, "no group named \"Inconnu\""},
      {"group:Support", Outcome::Unknown, {}, {}, "2 groups are named \"Support\""},
      {"group:CN=Alice Martin,OU=Compta,OU=Lyon,DC=vigilon,DC=test",
       Outcome::Unknown,
       {},
       {},
       "is not a group"},
      {"group:CN=Personne,OU=Groups,DC=vigilon,DC=test", Outcome::Unknown, {}, {}, "no entry"},
      {"ou:OU=Marseille,DC=vigilon,DC=test", Outcome::Unknown, {}, {}, "no entry"},
      // Names that would widen an unescaped filter to every group, or break it.
      {"group:*", Outcome::Unknown, {}, {}, "no group named"},
      {"group:Compta*", Outcome::Unknown, {}, {}, "no group named"},
      {"group:a*)(cn=*", Outcome::Unknown, {}, {}, "no group named"},
      {"group:Tous)(|(cn=*", Outcome::Unknown, {}, {}, "no group named"},
      {"group:*)", Outcome::Unknown, {}, {}, "no group named"},
      {"group:\\2a", Outcome::Unknown, {}, {}, "no group named"},
      {std::string("group:Tous\0*", 11), Outcome::Unknown, {}, {}, "no group named"},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(c.target);
  const DirectoryAnswer answer = ResolveNow(*directory, texts);
  ASSERT_EQ(answer.targets.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const TargetResolution& got = answer.targets[i];
    SCOPED_TRACE(c.target);
    EXPECT_EQ(got.target.ToString(), c.target);
    ASSERT_EQ(got.outcome, c.outcome) << got.reason;
    if (c.outcome == Outcome::Found) {
      EXPECT_EQ(Sorted(got.entry->logins), c.logins);
      EXPECT_EQ(Sorted(got.entry->machines), c.machines);
      EXPECT_EQ(got.entry->resolvedAt, 1'000);
    } else {
      EXPECT_NE(got.reason.find(c.reason), std::string::npos) << got.reason;
    }
  }
  EXPECT_TRUE(answer.status.reachable);

  // The engine's side: a workstation matches by its login or by its machine, without regard to
  // case, and through another spelling of the target.
  const auto snapshot = directory->Snapshot();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_TRUE(snapshot->Matches("group:Comptabilite", {"PC-COMPTA-01", "intérimaire"}));
  EXPECT_TRUE(snapshot->Matches("group:Comptabilite", {"PC-ACCUEIL", "BPetit"}));
  EXPECT_FALSE(snapshot->Matches("group:Comptabilite", {"PC-DIR-01", "dmoreau"}));
  EXPECT_TRUE(snapshot->Matches("ou:ou=lyon, dc=vigilon, dc=test", {"PC-X", "ÉLODIE"}));
  EXPECT_FALSE(snapshot->Matches("group:Inconnu", {"PC-COMPTA-01", "amartin"}));
  EXPECT_FALSE(snapshot->Matches("login:amartin", {"PC-COMPTA-01", "amartin"}));

  // Found targets are kept for the refreshes; a target from the snapshot answers without the
  // directory's thread, yet still through the executor.
  EXPECT_EQ(directory->Status().trackedTargets, 15u);
  clock_.now = 2'000;
  const DirectoryAnswer cached = ResolveNow(*directory, {"group:Direction"});
  ASSERT_EQ(cached.targets.size(), 1u);
  EXPECT_EQ(cached.targets[0].outcome, Outcome::Found);
  EXPECT_EQ(cached.targets[0].entry->resolvedAt, 1'000);
  ExpectNoPasswordLogged();
}

TEST_F(DirectoryTest, KeepsTheLastGoodCacheWhileTheDirectoryIsDownAndRefreshesWhenItIsBack) {
  Slapd own;
  own.Start();
  auto directory = StartDirectory(Settings(own.LdapUrl()));
  ASSERT_NE(directory, nullptr);
  const std::string lyonGroup = "group:Comptables-Lyon";
  ASSERT_EQ(ResolveNow(*directory, {lyonGroup}).targets[0].outcome, Outcome::Found);

  own.Kill();
  clock_.now = 61'000;
  DirectoryStatus status = directory->RefreshNow().get();
  EXPECT_FALSE(status.reachable);
  EXPECT_EQ(status.lastSuccess, 1'000);
  EXPECT_EQ(status.lastAttempt, 61'000);
  EXPECT_NE(status.lastError.find("cannot reach the directory"), std::string::npos)
      << status.lastError;

  // The cache answers, with its age; a target it does not hold cannot be answered.
  DirectoryAnswer answer = ResolveNow(*directory, {lyonGroup, "group:Tous"});
  ASSERT_EQ(answer.targets.size(), 2u);
  ASSERT_EQ(answer.targets[0].outcome, Outcome::Found);
  EXPECT_EQ(Sorted(answer.targets[0].entry->logins), (Names{"amartin", "bpetit"}));
  EXPECT_EQ(clock_.now - answer.targets[0].entry->resolvedAt, 60'000);
  EXPECT_EQ(answer.targets[1].outcome, Outcome::Unavailable);
  EXPECT_FALSE(answer.targets[1].reason.empty());
  EXPECT_FALSE(answer.status.reachable);
  EXPECT_EQ(answer.status.lastSuccess, 1'000);
  EXPECT_TRUE(directory->Snapshot()->Matches(lyonGroup, {"PC-COMPTA-01", "x"}));

  // Back on the same port, with a member added meanwhile: the next refresh shows it.
  own.Start();
  own.AddMember("cn=Comptables-Lyon,ou=Groups," + kBase, "cn=Emma Leroy,ou=Paris," + kBase);
  clock_.now = 120'000;
  status = directory->RefreshNow().get();
  EXPECT_TRUE(status.reachable) << status.lastError;
  EXPECT_EQ(status.lastSuccess, 120'000);
  const auto entry = directory->Snapshot()->Find(T(lyonGroup));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Sorted(entry->logins), (Names{"amartin", "bpetit", "eleroy"}));
  EXPECT_EQ(entry->resolvedAt, 120'000);

  // Each failed attempt said so with the cache's age; the last line says it is back.
  ExpectNoPasswordLogged();
  std::lock_guard lock(log_.mutex);
  ASSERT_EQ(log_.lines.size(), 3u);
  EXPECT_TRUE(log_.lines[0].first);
  EXPECT_NE(log_.lines[0].second.find("60 s ago"), std::string::npos) << log_.lines[0].second;
  EXPECT_TRUE(log_.lines[1].first);
  EXPECT_FALSE(log_.lines[2].first);
}

TEST_F(DirectoryTest, StartsWithoutACacheWhenTheDirectoryIsDownAndFillsItOnceItAnswers) {
  Slapd own;  // loaded, not yet running
  auto directory = StartDirectory(Settings(own.LdapUrl()));
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(directory->Snapshot(), nullptr);
  EXPECT_FALSE(directory->Status().reachable);
  DirectoryAnswer answer = ResolveNow(*directory, {"group:Tous"});
  EXPECT_EQ(answer.targets[0].outcome, Outcome::Unavailable);
  EXPECT_FALSE(answer.status.lastSuccess.has_value());

  own.Start();
  answer = ResolveNow(*directory, {"group:Tous"});
  EXPECT_EQ(answer.targets[0].outcome, Outcome::Found) << answer.targets[0].reason;
  EXPECT_TRUE(answer.status.reachable);
  ASSERT_NE(directory->Snapshot(), nullptr);
  ExpectNoPasswordLogged();
}

TEST_F(DirectoryTest, RefusesToStartOnSettingsTheDirectoryRejects) {
  struct Case {
    std::string name;
    std::function<void(DirectorySettings&)> change;
    std::string error;  // part of it
  };
  const std::string wrongPassword = "not-the-password";
  const std::vector<Case> cases = {
      {"wrong password",
       [&](DirectorySettings& s) { s.passwordFile = dir_.Write("wrong", wrongPassword); },
       "refused the bind as \"" + kBindDn + "\": Invalid credentials"},
      {"unknown account", [&](DirectorySettings& s) { s.bindDn = "cn=nobody,ou=Service," + kBase; },
       "Invalid credentials"},
      {"missing password file", [&](DirectorySettings& s) { s.passwordFile = dir_.File("none"); },
       "cannot read the directory password file"},
      {"empty password", [&](DirectorySettings& s) { s.passwordFile = dir_.Write("empty", "\n"); },
       "the password is empty"},
      {"password file others can read",
       [&](DirectorySettings& s) {
         s.passwordFile = dir_.Write("shared", kPassword + "\n");
         fs::permissions(s.passwordFile, fs::perms::others_read, fs::perm_options::add);
       },
       "other users can read or write it"},
      {"password file others can write",
       [&](DirectorySettings& s) {
         s.passwordFile = dir_.Write("writable", kPassword + "\n");
         fs::permissions(s.passwordFile, fs::perms::others_write, fs::perm_options::add);
       },
       "other users can read or write it"},
      {"unknown base", [&](DirectorySettings& s) { s.baseDn = "dc=nowhere,dc=test"; },
       "no entry with the base DN"},
      {"base not a DN", [&](DirectorySettings& s) { s.baseDn = "vigilon.test"; }, "not a DN"},
      {"not LDAP", [&](DirectorySettings& s) { s.url = "http://127.0.0.1:389"; },
       "must start with ldaps:// or ldap://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorySettings settings = Settings(slapd_->LdapUrl());
    c.change(settings);
    std::string error;
    EXPECT_EQ(LdapDirectory::Start(settings, &error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find(wrongPassword), std::string::npos) << error;
    EXPECT_EQ(error.find(kPassword), std::string::npos) << error;
  }
}

// A certificate the checks refuse is a setting to fix, told apart from a directory that cannot
// be reached: at start it stops the server with OpenSSL's reason, as a wrong password does.
TEST_F(DirectoryTest, VerifiesTheServerCertificateOverLdapsAndStartTls) {
  struct Case {
    std::string name;
    std::string url;
    std::string caFile;
    std::string refusal;  // empty: accepted
  };
  const TestPki& pki = TestPki::Get();
  const std::vector<Case> cases = {
      {"ldaps", slapd_->LdapsUrl(), pki.ca(), ""},
      {"StartTLS", slapd_->LdapUrl(), pki.ca(), ""},
      {"ldaps, another CA", slapd_->LdapsUrl(), pki.otherCa(), "unable to get local issuer"},
      // No quiet fall-back to plaintext when StartTLS cannot verify.
      {"StartTLS, another CA", slapd_->LdapUrl(), pki.otherCa(), "unable to get local issuer"},
      {"ldaps, a host the certificate does not name", slapd_->LdapsUrl("127.0.0.2"), pki.ca(),
       "IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorySettings settings = Settings(c.url, /*allowPlaintext=*/false);
    settings.caFile = c.caFile;
    std::string error;
    auto directory = LdapDirectory::Start(settings, &error);
    if (!c.refusal.empty()) {
      EXPECT_EQ(directory, nullptr);
      EXPECT_NE(error.find("shows a certificate that is refused: " + c.refusal),
                std::string::npos)
          << error;
      EXPECT_EQ(error.find("cannot reach"), std::string::npos) << error;
      continue;
    }
    ASSERT_NE(directory, nullptr) << error;
    EXPECT_TRUE(directory->Status().reachable) << directory->Status().lastError;
    const DirectoryAnswer answer = ResolveNow(*directory, {"group:Tous"});
    EXPECT_EQ(answer.targets[0].outcome, Outcome::Found) << answer.targets[0].reason;
  }
}

// A directory that comes up after the start with a certificate for another host: the log and
// the answer say the certificate, not an outage; one that is down says that.
TEST_F(DirectoryTest, TellsARefusedCertificateFromADirectoryThatIsDown) {
  Slapd slapd;  // not running yet
  DirectorySettings settings = Settings(slapd.LdapsUrl("127.0.0.2"), /*allowPlaintext=*/false);
  auto directory = StartDirectory(settings);
  ASSERT_NE(directory, nullptr);
  const DirectoryAnswer down = ResolveNow(*directory, {"group:Tous"});
  EXPECT_EQ(down.targets[0].outcome, Outcome::Unavailable);
  EXPECT_NE(down.targets[0].reason.find("cannot reach the directory"), std::string::npos)
      << down.targets[0].reason;
  EXPECT_EQ(down.targets[0].reason.find("certificate"), std::string::npos)
      << down.targets[0].reason;

  slapd.Start();
  const DirectoryAnswer refused = ResolveNow(*directory, {"group:Tous"});
  EXPECT_EQ(refused.targets[0].outcome, Outcome::Unavailable);
  EXPECT_NE(refused.targets[0].reason.find("shows a certificate that is refused: IP address "
                                           "mismatch"),
            std::string::npos)
      << refused.targets[0].reason;
  std::lock_guard lock(log_.mutex);
  ASSERT_FALSE(log_.lines.empty());
  EXPECT_TRUE(log_.lines.back().first);
  EXPECT_NE(log_.lines.back().second.find("shows a certificate that is refused"),
            std::string::npos)
      << log_.lines.back().second;
}

// A search the directory stops at its size limit (here 4 entries over all pages, and OU Lyon
// holds 5 accounts): the directory answered, so it is no outage, and the answer and the log
// name the limit.
TEST_F(DirectoryTest, ASizeLimitIsTheDirectorysLimitNotAnOutage) {
  Slapd limited("4");
  limited.Start();
  auto directory = StartDirectory(Settings(limited.LdapUrl()));
  ASSERT_NE(directory, nullptr);
  const DirectoryAnswer answer = ResolveNow(*directory, {"ou:OU=Lyon,DC=vigilon,DC=test"});
  EXPECT_EQ(answer.targets[0].outcome, Outcome::Unavailable);
  EXPECT_NE(answer.targets[0].reason.find("at a limit it sets (Size limit exceeded): not an "
                                          "outage"),
            std::string::npos)
      << answer.targets[0].reason;
  EXPECT_TRUE(answer.status.reachable) << answer.status.lastError;
  EXPECT_TRUE(directory->Status().reachable);
  {
    std::lock_guard lock(log_.mutex);
    ASSERT_FALSE(log_.lines.empty());
    EXPECT_NE(log_.lines.back().second.find("Size limit exceeded): not an outage"),
              std::string::npos)
        << log_.lines.back().second;
    EXPECT_EQ(log_.lines.back().second.find("cannot reach"), std::string::npos);
  }

  // OU Paris (3 accounts) resolves, then grows past the limit: the refresh keeps its last
  // members, and the directory is still one that answers.
  const std::string paris = "ou:OU=Paris,DC=vigilon,DC=test";
  ASSERT_EQ(ResolveNow(*directory, {paris}).targets[0].outcome, Outcome::Found);
  for (const std::string name : {"fnoel", "gblanc"}) {
    limited.Add("cn=" + name + ",ou=Paris," + kBase,
                {{"objectClass", {"user"}}, {"cn", {name}}, {"sAMAccountName", {name}}});
  }
  const DirectoryStatus after = directory->RefreshNow().get();
  EXPECT_TRUE(after.reachable) << after.lastError;
  const auto kept = directory->Snapshot()->Find(T(paris));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Sorted(kept->logins), (Names{"dmoreau", "eleroy"}));
  std::lock_guard lock(log_.mutex);
  EXPECT_NE(log_.lines.back().second.find("not an outage"), std::string::npos);
  EXPECT_NE(log_.lines.back().second.find("its last members stay in use"), std::string::npos)
      << log_.lines.back().second;
}

// What one search or one group may hold is bounded, so that a directory that pages or hands out
// members without end cannot hold the thread: past the bound the target is unavailable, saying
// so, and the directory, which answered, is still reachable.
TEST_F(DirectoryTest, BoundsThePagesOfASearchAndTheMembersOfAGroup) {
  struct Case {
    std::string name;
    std::function<void(DirectorySettings&)> bound;
    std::string target;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // OU Lyon's 5 accounts come in 3 pages of 2.
      {"pages", [](DirectorySettings& s) { s.maxPages = 2; }, "ou:OU=Lyon,DC=vigilon,DC=test",
       "the directory had more to say after 2 pages of 2 entries"},
      // Tous holds 4 entries directly, and more through its nested groups.
      {"members", [](DirectorySettings& s) { s.maxMembers = 3; }, "group:Tous",
       "\"cn=Tous,ou=Groups,dc=vigilon,dc=test\" holds more than 3 members and groups"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectorySettings settings = Settings(slapd_->LdapUrl());
    c.bound(settings);
    auto directory = StartDirectory(settings);
    ASSERT_NE(directory, nullptr);
    const DirectoryAnswer answer = ResolveNow(*directory, {c.target});
    EXPECT_EQ(answer.targets[0].outcome, Outcome::Unavailable);
    EXPECT_NE(answer.targets[0].reason.find(c.reason), std::string::npos)
        << answer.targets[0].reason;
    EXPECT_TRUE(directory->Status().reachable);
  }
}

// A group's members are read many to a search: a group of 60 users costs a few searches (its
// name, itself, the root DSE, its members), not one read per member.
TEST_F(DirectoryTest, ReadsAGroupsMembersInBatches) {
  Slapd slapd("unlimited", "unlimited");
  slapd.LogOperations();
  slapd.Start();
  const std::string ou = "ou=Masse," + kBase;
  slapd.Add(ou, {{"objectClass", {"organizationalUnit"}}, {"ou", {"Masse"}}});
  std::vector<std::string> members;
  Names logins;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "user" + std::to_string(i);
    members.push_back("cn=" + name + "," + ou);
    logins.insert(name);
    slapd.Add(members.back(),
              {{"objectClass", {"user"}}, {"cn", {name}}, {"sAMAccountName", {name}}});
  }
  // One that was deleted, and one outside the base DN: read on their own, as before.
  members.push_back("cn=Parti," + ou);
  members.push_back("cn=Ailleurs,dc=example,dc=test");
  slapd.Add("cn=Masse," + ou, {{"objectClass", {"group"}}, {"cn", {"Masse"}}, {"member", members}});
  DirectorySettings settings = Settings(slapd.LdapUrl());
  settings.pageSize = 500;
  auto directory = StartDirectory(settings);
  ASSERT_NE(directory, nullptr);
  const size_t before = slapd.Searches();
  const DirectoryAnswer answer = ResolveNow(*directory, {"group:Masse"});
  ASSERT_EQ(answer.targets[0].outcome, Outcome::Found) << answer.targets[0].reason;
  EXPECT_EQ(Sorted(answer.targets[0].entry->logins), logins);
  EXPECT_LE(slapd.Searches() - before, 6u) << "searches for a group of 62 members";
}

TEST_F(DirectoryTest, RetainDropsTargetsNoAlertNeeds) {
  auto directory = StartDirectory(Settings(slapd_->LdapUrl()));
  ASSERT_NE(directory, nullptr);
  ResolveNow(*directory, {"group:Tous", "group:Vide", "ou:OU=Paris,DC=vigilon,DC=test"});
  EXPECT_EQ(directory->Status().trackedTargets, 3u);

  directory->Retain({T("group:tous"), T("group:Inconnu")});
  EXPECT_EQ(directory->Status().trackedTargets, 1u);
  EXPECT_NE(directory->Snapshot()->Find(T("group:Tous")), nullptr);
  EXPECT_EQ(directory->Snapshot()->Find(T("group:Vide")), nullptr);

  const DirectoryStatus status = directory->RefreshNow().get();
  EXPECT_TRUE(status.reachable);
  EXPECT_EQ(status.trackedTargets, 1u);
  EXPECT_EQ(directory->Snapshot()->AllEntries().size(), 1u);
}

// A peer that completes the TCP handshake (the kernel does, from the backlog) and then says
// nothing: connecting, TLS, StartTLS and the bind must all give up at their timeouts rather than
// hold the directory's thread for ever.
TEST_F(DirectoryTest, GivesUpOnADirectoryThatNeverAnswers) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  for (const auto& [url, plaintext] : std::vector<std::pair<std::string, bool>>{
           {"ldap://127.0.0.1:" + port, true},    // the bind gets no answer
           {"ldap://127.0.0.1:" + port, false},   // StartTLS gets no answer
           {"ldaps://127.0.0.1:" + port, false},  // the TLS handshake gets no answer
       }) {
    SCOPED_TRACE(url + (plaintext ? " plaintext" : ""));
    DirectorySettings settings = Settings(url, plaintext);
    settings.networkTimeout = std::chrono::milliseconds(200);
    settings.searchTimeout = std::chrono::milliseconds(200);
    auto directory = StartDirectory(settings);
    ASSERT_NE(directory, nullptr);
    EXPECT_FALSE(directory->Status().reachable);
    EXPECT_EQ(ResolveNow(*directory, {"group:Tous"}).targets[0].outcome, Outcome::Unavailable);
  }
  close(listener);
}

// The timer itself, the one path the other tests leave to RefreshNow: nothing is asserted about
// when it fires, only that it does, bounded so that a timer that never fires fails.
TEST_F(DirectoryTest, RefreshesOnItsOwnAtTheInterval) {
  DirectorySettings settings = Settings(slapd_->LdapUrl());
  settings.refreshInterval = std::chrono::milliseconds(20);
  auto directory = StartDirectory(settings);
  ASSERT_NE(directory, nullptr);
  ResolveNow(*directory, {"group:Vide"});
  clock_.now = 9'000;
  for (int poll = 0; poll < 6000 && directory->Status().lastSuccess != 9'000; ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(directory->Status().lastSuccess, 9'000);
  const auto entry = directory->Snapshot()->Find(T("group:Vide"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->resolvedAt, 9'000);
}

}  // namespace
}  // namespace vigilon::server
