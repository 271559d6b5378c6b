#include "startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "store/sqlite.h"
#include "store/store.h"

namespace zk::coordinator {
namespace {

TEST(DescribeDatabase, Lines) {
  struct Case {
    std::string path;
    bool existed;
    std::string wd, want;
  };
  const std::vector<Case> cases = {
      {"var/zelto.db", false, "/home/op",
       "database: /home/op/var/zelto.db (created new) — started from /home/op; run from the same directory next time "
       "or pass --db"},
      {"var/zelto.db", true, "/home/op", "database: /home/op/var/zelto.db (opened existing)"},
      {"/srv/z//./zelto.db", false, "/home/op", "database: /srv/z/zelto.db (created new)"},
      {"../z.db", false, "", "database: ../z.db (created new) — run from the same directory next time or pass --db"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeDatabase(c.path, c.existed, c.wd), c.want) << c.path;
}

TEST(ResolveBuildSetting, FlagWinsAndOnlyCanonicalNumbersPass) {
  std::map<std::string, std::string> env = {{"PIN", "77"}, {"ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA", "01520"}};
  auto get = [&](const std::string& k) { return env.count(k) ? env[k] : std::string(); };
  struct Case {
    std::string flagName, envName, flag;
    int64_t want;
    std::string err;
  };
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
  for (const auto& c : cases) {
    auto got = resolveBuildSetting(c.flagName, c.envName, c.flag, get);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.flag << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.flag;
    } else {
      ASSERT_FALSE(got.has_value()) << c.flag;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(MultiTenantFlags, Refusals) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zkcoord-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string d = tmpl;
  std::filesystem::create_directories(d + "/z");
  std::filesystem::create_directories(d + "/other");
  std::ofstream(d + "/z/zelto.db") << "";
  std::ofstream(d + "/z/secret.key") << "";
  std::ofstream(d + "/other/zelto.db") << "";
  struct Case {
    std::string tenant, root, domain, db, want;
  };
  const std::vector<Case> cases = {
      {"single", "", "", "x.db", ""},
      {"Multi", "", "", "x.db", ""},
      {"multi", "", "d", "x.db", "--tenant multi requires --tenant-root"},
      {"multi", "r", "", "x.db", "--tenant multi requires --domain"},
      {"multi", d + "/z/tenants", "d", d + "/z/zelto.db", ""},
      {"multi", d + "/other/tenants", "d", d + "/z/zelto.db",
       "--tenant-root " + d + "/other/tenants is unsafe: parent " + d + "/other contains zelto.db (see #956)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multiTenantRefusal(c.tenant, c.root, c.domain, c.db), c.want) << c.tenant << " " << c.root;
  }
  std::filesystem::remove_all(d);
}

TEST(BackfillLegacyDeliveries, DeliversLegacyNamesToTheirSeatsOnce) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zkcoord-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  auto opened = zk::store::Store::Open(tmpl + "/zelto.db");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  zk::store::Store& st = **opened;
  struct Msg {
    std::string id, recipient;
    std::optional<int64_t> ts;
  };
  for (const Msg& m : std::vector<Msg>{{"m1", "lead", 10},
                                       {"m2", "monitor", 20},
                                       {"m3", "seat1", 30},
                                       {"m4", "worker-3", 40},
                                       {"m5", "lead", std::nullopt},
                                       {"m6", "seat2:lead", 60},
                                       {"m7", "Lead", 70}}) {
    auto r = st.db().Exec("INSERT INTO messages (id, sender, recipient, body, ts) VALUES (?, 's', ?, 'b', ?)",
                          {m.id, m.recipient, m.ts});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // Already delivered: left as it is, not counted.
  ASSERT_TRUE(st.db().Exec("DELETE FROM message_delivery").has_value());
  ASSERT_TRUE(st.db()
                  .Exec("INSERT INTO message_delivery (message_id, recipient, ts, read_at) VALUES ('m1', "
                        "'seat2:lead', 10, 99)")
                  .has_value());

  auto added = BackfillLegacyDeliveries(st);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(*added, 4);
  auto rows = st.db().Query("SELECT message_id, recipient, ts, read_at FROM message_delivery ORDER BY message_id");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> got;
  for (const auto& row : *rows) {
    got.push_back(row.Text(0) + " " + row.Text(1) + " " + std::to_string(row.Int(2)) + " " +
                  std::to_string(row.Int(3)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"m1 seat2:lead 10 99", "m2 seat5:monitor 20 0", "m3 seat1:manager 30 0",
                                           "m4 seat4:reviewer 40 0", "m5 seat2:lead 0 0"}));

  added = BackfillLegacyDeliveries(st);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, 0);
  opened->reset();
  std::filesystem::remove_all(tmpl);
}

TEST(BootstrapAdmin, OnlyWhileNoLiveAdministratorTokenExists) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zkcoord-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  auto opened = zk::store::Store::Open(tmpl + "/zelto.db");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  zk::store::Store& st = **opened;
  zk::store::Ctx ctx;

  std::ostringstream first;
  bootstrapAdmin(st, first);
  const std::string line = first.str();
  ASSERT_EQ(line.rfind("BOOTSTRAP ADMIN TOKEN (shown once) id=", 0), 0u) << line;
  const std::string secret = line.substr(line.find(" secret=") + 8, line.size() - line.find(" secret=") - 9);
  auto p = st.Authenticate(ctx, secret);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Name, "bootstrap-admin");
  EXPECT_EQ(p->Role, "admin");

  std::ostringstream second;  // the next start
  bootstrapAdmin(st, second);
  EXPECT_EQ(second.str(), "");
  EXPECT_EQ(*st.CountAdminTokens(ctx), 1);

  ASSERT_TRUE(st.RevokeToken(ctx, p->ID).has_value());
  std::ostringstream third;  // a revoked administrator token is not live
  bootstrapAdmin(st, third);
  EXPECT_NE(third.str(), "");
  EXPECT_EQ(*st.CountAdminTokens(ctx), 1);
  opened->reset();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zk::coordinator
