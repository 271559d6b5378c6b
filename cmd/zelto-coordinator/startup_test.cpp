/*
 * Checks the start-up rules against tables of inputs and the exact text expected, so a change of
 * wording in a message fails here too. Rules that look at the disk get a fresh temporary folder,
 * and the administrator token is tried against a real store in one. The tests share no state and
 * can run in any order. The functions that end the process on a refusal are reached through their
 * message-returning halves, or on their successful path.
 */
#include "startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "store/access/tokens.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace zk::coordinator {
namespace {

// Covers the two things that silence the advice, an existing database and an absolute path. The
// absolute case also shows that the working directory is ignored and that "//./" collapses; the
// last case has no working directory to join, so "../z.db" stays relative.
TEST(DescribeDatabase, Lines) {
  struct Case {
    std::string path;
    bool existed;
    std::string wd, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"var/zelto.db", false, "/home/op",
       "database: /home/op/var/zelto.db (created new) — started from /home/op; run from the same directory next time "
       "or pass --db"},
      {"var/zelto.db", true, "/home/op", "database: /home/op/var/zelto.db (opened existing)"},
      {"/srv/z//./zelto.db", false, "/home/op", "database: /srv/z/zelto.db (created new)"},
      {"../z.db", false, "", "database: ../z.db (created new) — run from the same directory next time or pass --db"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(describeDatabase(c.path, c.existed, c.wd), c.want) << c.path;
}

// Holds both sides of the port limit, 65535 passing and 65536 failing. Port 0 passes, as does an
// empty host, while a port that is empty or a service name such as http is refused.
TEST(ListenAddrRefusal, OnlyAHostAndPortPass) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":7000", ""},
      {"127.0.0.1:0", ""},
      {"[::1]:7000", ""},
      {"localhost:65535", ""},
      {"7000", "serve: address 7000: missing port in address"},
      {"host:", "serve: address host:: invalid port"},
      {"host:http", "serve: address host:http: invalid port"},
      {"host:65536", "serve: address host:65536: invalid port"},
      {"a:b:7000", "serve: address a:b:7000: too many colons in address"},
      {"[::1:7000", "serve: address [::1:7000: missing ']' in address"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(listenAddrRefusal(addr), want) << addr;
}

TEST(DatabaseFolderRefusal, NamesTheDatabaseAndItsFolder) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zkfolder-XXXXXX").string();
  // mkdtemp writes the generated name over the X's in place, so tmpl is the real folder from here
  // on.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  // A regular file where the folder should be: stat succeeds on it, so the case reaches the folder
  // test rather than the missing-folder branch.
  std::ofstream(dir + "/plain") << "x";
  // The bare zelto.db has to pass although it names no folder. For missing/deeper, the message
  // names the whole folder and not the first part that is absent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir + "/zelto.db", ""},
      {"zelto.db", ""},
      {dir + "/missing/zelto.db",
       "open store " + dir + "/missing/zelto.db: the folder " + dir + "/missing does not exist"},
      {dir + "/missing/deeper/zelto.db",
       "open store " + dir + "/missing/deeper/zelto.db: the folder " + dir + "/missing/deeper does not exist"},
      {dir + "/plain/zelto.db", "open store " + dir + "/plain/zelto.db: " + dir + "/plain is not a folder"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(databaseFolderRefusal(path), want) << path;
  std::filesystem::remove_all(dir);
}

// The first case gives flag "0" against an environment value of 77 and must yield 0, which shows
// that a zero flag is a choice and not an absence. Leading zeros, signs, spaces and numbers beyond
// 64 bits are refused. The last case takes its bad value from the environment, so the error names
// the variable and says "no assertion".
TEST(ResolveBuildSetting, FlagWinsAndOnlyCanonicalNumbersPass) {
  std::map<std::string, std::string> env = {{"PIN", "77"}, {"ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA", "01520"}};
  auto get = [&](const std::string& k) { return env.count(k) ? env[k] : std::string(); };
  struct Case {
    std::string flagName, envName, flag;
    int64_t want;
    std::string err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"--update-pin", "PIN", "0", 0, ""},
      {"--update-pin", "PIN", "", 77, ""},
      {"--update-pin", "NONE", "", 0, ""},
      {"--update-pin", "PIN", "1520", 1520, ""},
      {"--update-pin", "PIN", "01520", 0,
       "--update-pin \"01520\" is not a build number: give a decimal build such as 1520, or 0 for no pin"},
      {"--update-pin", "PIN", "+1520", 0,
       "--update-pin \"+1520\" is not a build number: give a decimal build such as 1520, or 0 for no pin"},
      {"--update-pin", "PIN", "-3", 0,
       "--update-pin \"-3\" is not a build number: give a decimal build such as 1520, or 0 for no pin"},
      {"--update-pin", "PIN", " 1", 0,
       "--update-pin \" 1\" is not a build number: give a decimal build such as 1520, or 0 for no pin"},
      {"--update-pin", "PIN", "99999999999999999999", 0,
       "--update-pin \"99999999999999999999\" is not a build number: give a decimal build such as 1520, or 0 for no "
       "pin"},
      {"--downgrade-same-schema", "ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA", "", 0,
       "ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA \"01520\" is not a build number: give a decimal build such as 1520, "
       "or 0 for no assertion"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = resolveBuildSetting(c.flagName, c.envName, c.flag, get);
    if (c.err.empty()) {
      // An assertion rather than an expectation, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.flag << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.flag;
    } else {
      ASSERT_FALSE(got.has_value()) << c.flag;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// The two cases with a missing flag stop before a path is resolved, so "r" need not exist. The
// last two use the same database: beside its own files the tenant root is accepted, and beside
// another zelto.db it is refused.
TEST(MultiTenantFlags, Refusals) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zkcoord-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string d = tmpl;
  std::filesystem::create_directories(d + "/z");
  std::filesystem::create_directories(d + "/other");
  // Empty files are enough, since the check asks only whether they exist.
  std::ofstream(d + "/z/zelto.db") << "";
  std::ofstream(d + "/z/secret.key") << "";
  std::ofstream(d + "/other/zelto.db") << "";
  struct Case {
    std::string tenant, root, domain, db, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"single", "", "", "x.db", ""},
      {"Multi", "", "", "x.db", ""},
      {"multi", "", "d", "x.db", "--tenant multi requires --tenant-root"},
      {"multi", "r", "", "x.db", "--tenant multi requires --domain"},
      {"multi", d + "/z/tenants", "d", d + "/z/zelto.db", ""},
      {"multi", d + "/other/tenants", "d", d + "/z/zelto.db",
       "--tenant-root " + d + "/other/tenants is unsafe: parent " + d + "/other contains zelto.db (see #956)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(multiTenantRefusal(c.tenant, c.root, c.domain, c.db), c.want) << c.tenant << " " << c.root;
  }
  std::filesystem::remove_all(d);
}

// Plays three starts against one store: the first prints a token, the second finds it live and
// prints nothing, and the third, after the token is revoked, prints a new one.
TEST(BootstrapAdmin, OnlyWhileNoLiveAdministratorTokenExists) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zkcoord-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  auto opened = zk::store::Store::Open(tmpl + "/zelto.db");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  zk::store::Store& st = **opened;
  zk::base::Context ctx;

  std::ostringstream first;
  bootstrapAdmin(st, "http://127.0.0.1:7000", first);
  const std::string shown = first.str();
  const std::string line = shown.substr(0, shown.find('\n'));
  ASSERT_EQ(line.rfind("BOOTSTRAP ADMIN TOKEN (shown once) id=", 0), 0u) << shown;
  // The secret ends its line; the next step follows on its own.
  const std::string secret = line.substr(line.find(" secret=") + 8);
  EXPECT_EQ(shown.substr(line.size() + 1),
            "  next step: zelto init --coordinator http://127.0.0.1:7000 --token -, and paste the token when it "
            "asks (init keeps it in the client's config.json; give it to no runner, and put it on no command line, "
            "which other local users and the shell's history see)\n");
  // Signing in with the printed secret proves that the text shown is the credential the store
  // accepts, with the administrator role.
  auto p = store::Authenticate(st, ctx, secret);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Name, "bootstrap-admin");
  EXPECT_EQ(p->Role, "admin");

  std::ostringstream second;  // the next start
  bootstrapAdmin(st, "http://127.0.0.1:7000", second);
  EXPECT_EQ(second.str(), "");
  EXPECT_EQ(*store::CountAdminTokens(st, ctx), 1);

  ASSERT_TRUE(store::RevokeToken(st, ctx, p->ID).has_value());
  std::ostringstream third;  // a revoked administrator token is not live
  bootstrapAdmin(st, "http://127.0.0.1:7000", third);
  EXPECT_NE(third.str(), "");
  // Two tokens have been created by now, but the revoked one is not counted.
  EXPECT_EQ(*store::CountAdminTokens(st, ctx), 1);
  // Destroys the store before its folder is removed; st refers to that object and must not be used
  // afterwards.
  opened->reset();
  std::filesystem::remove_all(tmpl);
}

// The empty host and both unspecified addresses, "::" included, come out as the IPv4 loopback.
// Other hosts are kept, with brackets added only for the IPv6 literal; a name passes through
// without being looked up.
TEST(LocalCoordinatorURL, ReachesTheListenerFromThisMachine) {
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"", 7000, "http://127.0.0.1:7000"},   {"0.0.0.0", 7000, "http://127.0.0.1:7000"},
      {"::", 8080, "http://127.0.0.1:8080"}, {"127.0.0.1", 41234, "http://127.0.0.1:41234"},
      {"::1", 7000, "http://[::1]:7000"},    {"coord.example", 7000, "http://coord.example:7000"},
  };
  for (const auto& [host, port, want] : cases) EXPECT_EQ(localCoordinatorURL(host, port), want) << host;
}

}  // namespace
}  // namespace zk::coordinator
