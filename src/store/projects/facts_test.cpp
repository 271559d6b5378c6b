/*
 * Tests facts, the diagnostics log and the forge records against a store whose clock the tests
 * set, so stored times can be compared exactly. The tests write through the public functions and
 * mostly read back the same way; where the stored form matters, such as a sealed token, they query
 * the tables directly. Sealing a token needs a secrets key, so tests that store forge records call
 * WithKey first, and one leaves it out to see the write refused. The forge tests also cover which
 * projects may derive a record from the default forge.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "forge/forge.h"
#include "store/projects/facts.h"
#include "store/projects/projects.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::DefaultForge;
using wire::DiagEntry;

class FactsTest : public testing::ClockedStoreTest {
 protected:
  // The clock starts at 1000, the time expected wherever a test neither moves it nor passes a time
  // of its own.
  FactsTest() : ClockedStoreTest(1'000) {}
  // Must run before a forge record is stored, since sealing its token fails without a key.
  void WithKey() { store_->SetSecretKey(std::string(32, 'k')); }
  // Reads the column as it lies in the table, past the decryption in GetForgeConfig, so a test can
  // see what was really stored.
  std::string StoredToken(const std::string& project) {
    return db().QueryRow("SELECT token FROM forge_config WHERE project = ?", {project})->Text(0);
  }
};

TEST_F(FactsTest, ProjectScopedFacts) {
  // The same key goes into two projects. The value read back below must be "make", which shows
  // that the write to "other" did not replace it.
  ASSERT_TRUE(SetFact(*store_, ctx_, "", "build", "make").has_value());
  ASSERT_TRUE(SetFact(*store_, ctx_, "other", "build", "ninja").has_value());
  auto v = GetFact(*store_, ctx_, "", "build");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "make");

  clock_.SetUnix(2'000);
  // Naming "default" outright must hit the row written with an empty project. The single row with
  // the new value and the time 2000 proves both that and the update in place.
  ASSERT_TRUE(SetFact(*store_, ctx_, "default", "build", "cmake").has_value());
  auto def = ListFacts(*store_, ctx_, "default");
  ASSERT_TRUE(def.has_value()) << def.error().Message();
  ASSERT_EQ(def->size(), 1u);
  EXPECT_EQ((*def)[0].Value, "cmake");
  EXPECT_EQ((*def)[0].Updated, 2'000);

  ASSERT_TRUE(SetFact(*store_, ctx_, "other", "arch", "arm64").has_value());
  auto all = ListFacts(*store_, ctx_, "");
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // The three rows are "build" in "default" and both "build" and "arch" in "other". "arch" comes
  // first because the list is sorted by key across projects.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Key, "arch");

  auto missing = GetFact(*store_, ctx_, "", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows()));
  // The message names "default" although the call passed an empty project, because GetFact
  // substitutes the name before it can fail.
  EXPECT_EQ(missing.error().Message(), R"(get fact "default"/"nope": sql: no rows in result set)");
}

TEST(ScrubDetailTest, OneLineAndBounded) {
  struct Case {
    std::string in, want;
    // clang-format off
  } cases[] = {
      {"  exit status 1\n\tstderr:  boom \r\n", "exit status 1 stderr: boom"},
      {"a\u00a0\u2003b", "a b"},  // Unicode white space
      {"", ""},
      {std::string(240, 'x'), std::string(240, 'x')},
      {std::string(241, 'x'), std::string(240, 'x') + "…"},
      // Runs collapse before the bound is applied.
      {std::string(100, 'a') + std::string(300, ' ') + std::string(100, 'b'),
       std::string(100, 'a') + " " + std::string(100, 'b')},
      // The cut may fall inside a character.
      {std::string(239, 'x') + "é", std::string(239, 'x') + "\xc3" + "…"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ScrubDetail(c.in), c.want) << c.in;
}

TEST_F(FactsTest, DiagnosticsAppendAndFilter) {
  DiagEntry a;
  a.Event = "claim";
  a.TaskID = "t1";
  a.Detail = "line one\nline two";
  a.ID = 99;  // ignored
  ASSERT_TRUE(AppendDiag(*store_, ctx_, a).has_value());
  DiagEntry b;
  // This entry is older than the first one by time but is inserted after it, so it gets id 2. That
  // separates sorting by id from sorting by time.
  b.TS = 500;
  b.Level = "error";
  b.TaskID = "t2";
  b.DurMs = 1234;
  b.ErrClass = "timeout";
  ASSERT_TRUE(AppendDiag(*store_, ctx_, b).has_value());
  DiagEntry c;
  c.Level = "error";
  c.TaskID = "t1";
  ASSERT_TRUE(AppendDiag(*store_, ctx_, c).has_value());

  auto all = ListDiag(*store_, ctx_, wire::DiagFilter{});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  // The ids run 3, 2, 1, so the last element is the first entry. Its id of 1 also shows that the
  // 99 set above was not stored.
  EXPECT_EQ((*all)[2].ID, 1);  // newest first
  EXPECT_EQ((*all)[2].Level, "info");
  EXPECT_EQ((*all)[2].TS, 1'000);
  EXPECT_EQ((*all)[2].Detail, "line one line two");
  EXPECT_EQ((*all)[1].DurMs, 1234);
  EXPECT_EQ((*all)[1].ErrClass, "timeout");

  // The filter values are level, task, since and limit. Since 600 drops entry 2, whose time is
  // 500, and keeps 1 and 3, both stamped 1000 by the clock. Level "error" together with "t1"
  // leaves only 3, which shows that the conditions are combined, and a limit of 1 keeps the
  // newest.
  struct Case {
    wire::DiagFilter f;
    std::vector<int64_t> want;
    // clang-format off
  } cases[] = {
      {{"error", "", 0, 0}, {3, 2}},
      {{"", "t1", 0, 0}, {3, 1}},
      {{"error", "t1", 0, 0}, {3}},
      {{"", "", 600, 0}, {3, 1}},
      {{"", "", 0, 1}, {3}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = ListDiag(*store_, ctx_, c.f);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::vector<int64_t> ids;
    for (const auto& d : *got) ids.push_back(d.ID);
    EXPECT_EQ(ids, c.want) << c.f.Level << "/" << c.f.TaskID << "/" << c.f.Since << "/" << c.f.Limit;
  }
}

TEST_F(FactsTest, ForgeConfigValidatesProviderAndSealsToken) {
  WithKey();
  struct Case {
    std::string provider;
    std::string want_err;
    // clang-format off
  } cases[] = {
      {"gitea", ""},
      {"  GitHub ", ""},
      {"", ""},
      {"bitbucket", R"(unsupported forge provider "bitbucket" (supported: forgejo, github, gitlab))"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Every case writes project "p", so each accepted one replaces the record of the case before
    // it.
    forge::Config cfg{"p", c.provider, "https://git.example", "o/r", "secret-token", false, false};
    auto r = SetForgeConfig(*store_, ctx_, cfg);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.provider << ": " << r.error().Message();
    auto got = GetForgeConfig(*store_, ctx_, "p");
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    // "  GitHub " passes the provider lookup and comes back with its spaces and capitals. Only the
    // empty provider is replaced, by "forgejo".
    EXPECT_EQ((*got)->Provider, c.provider.empty() ? "forgejo" : c.provider);  // stored as passed
    EXPECT_EQ((*got)->Token, "secret-token");
    EXPECT_FALSE((*got)->Derived);
    // The record read back holds the plain token, so the raw column must be checked to show that
    // it was sealed.
    EXPECT_NE(StoredToken("p"), "secret-token");
    EXPECT_TRUE(StoredToken("p").starts_with("enc:v1:"));
  }

  // The provider is supported and the token is set, so only the empty repo can cause this refusal.
  auto missing = SetForgeConfig(*store_, ctx_, forge::Config{"p", "github", "", "", "t", false, false});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "repo and token are required");
}

TEST_F(FactsTest, ForgeConfigIsNeverStoredInPlain) {
  // No secrets key: sealing fails and nothing is written.
  auto r = SetForgeConfig(*store_, ctx_, forge::Config{"p", "github", "", "o/r", "secret-token", false, false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(db().QueryRow("SELECT COUNT(*) FROM forge_config")->Int(0), 0);
  // The default forge takes another path, as JSON in the settings table, so it needs its own check
  // that nothing is written.
  auto d = SetDefaultForge(*store_, ctx_, DefaultForge{"", "https://git", "org", "t"});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(db().QueryRow("SELECT COUNT(*) FROM settings WHERE key = 'default_forge'")->Int(0), 0);
}

TEST_F(FactsTest, GenericMergeTitleSurvivesAReset) {
  WithKey();
  // No record exists yet, and setting the flag must fail instead of creating one.
  auto none = SetGenericMergeTitle(*store_, ctx_, "p", true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "no forge integration for project \"p\": configure it first with `zelto forge set`");

  ASSERT_TRUE(SetForgeConfig(*store_, ctx_, forge::Config{"p", "github", "", "o/r", "t1", false, false}).has_value());
  ASSERT_TRUE(SetGenericMergeTitle(*store_, ctx_, "p", true).has_value());
  // This second write passes false for the flag and changes the other values. The flag must still
  // read true below, because the update on conflict leaves that column out.
  ASSERT_TRUE(
      SetForgeConfig(*store_, ctx_, forge::Config{"p", "gitlab", "https://gl", "g/r", "t2", false, false}).has_value());
  auto got = GetForgeConfig(*store_, ctx_, "p");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->GenericMergeTitle);
  EXPECT_EQ((*got)->Provider, "gitlab");
  EXPECT_EQ((*got)->Token, "t2");

  auto all = AllForgeConfigs(*store_, ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Token, "t2");

  ASSERT_TRUE(DeleteForgeConfig(*store_, ctx_, "p").has_value());
  // The second deletion finds no row and must succeed all the same.
  ASSERT_TRUE(DeleteForgeConfig(*store_, ctx_, "p").has_value());
  // No default forge is set in this test, so nothing can be derived and the answer is nullopt
  // without an error.
  auto gone = GetForgeConfig(*store_, ctx_, "p");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(FactsTest, ProjectWithoutRecordDerivesFromTheDefaultForge) {
  WithKey();
  // Only the owner is missing. The lookup that follows shows that the refused record left no
  // setting behind.
  auto bad = SetDefaultForge(*store_, ctx_, DefaultForge{"github", "https://gh", "", "t"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "serverUrl, owner and token are required");
  auto none = GetDefaultForge(*store_, ctx_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(SetDefaultForge(*store_, ctx_, DefaultForge{"", "https://git.example", "acme", "dtok"}).has_value());
  // The provider was passed empty, so finding "forgejo" in the stored text shows that the default
  // is filled in before the record is turned into JSON. The token inside must already be sealed.
  auto stored = db().QueryRow("SELECT value FROM settings WHERE key = 'default_forge'")->Text(0);
  EXPECT_TRUE(
      stored.starts_with(R"({"provider":"forgejo","serverUrl":"https://git.example","owner":"acme","token":"enc:v1:)"))
      << stored;

  // "widgets" has no row in projects, which does not count as made by a user, so a record can be
  // derived for it.
  auto got = GetForgeConfig(*store_, ctx_, "widgets");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE((*got)->Derived);
  EXPECT_EQ((*got)->Project, "widgets");
  EXPECT_EQ((*got)->Provider, "forgejo");
  EXPECT_EQ((*got)->ServerURL, "https://git.example");
  EXPECT_EQ((*got)->Repo, "acme/widgets");
  EXPECT_EQ((*got)->Token, "dtok");
  EXPECT_FALSE((*got)->GenericMergeTitle);

  auto all = AllForgeConfigs(*store_, ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_TRUE(all->empty());  // derived records are never listed
}

// A repository derived from the default forge serves a project an admin
// made, one kept from before makers were recorded, and a name without a
// project; never one a user made, until an admin makes it too. A record of
// its own serves a user's project as well.
TEST_F(FactsTest, AProjectAUserMadeDerivesNothing) {
  WithKey();
  ASSERT_TRUE(SetDefaultForge(*store_, ctx_, DefaultForge{"", "https://git.example", "acme", "dtok"}).has_value());
  ASSERT_TRUE(CreateProject(*store_, ctx_, "ops", ProjectMaker::Admin).has_value());
  ASSERT_TRUE(CreateProject(*store_, ctx_, "mine", ProjectMaker::User).has_value());
  // SetProtocol creates the project as a side effect, so the maker passed to it must count just as
  // it does for CreateProject.
  ASSERT_TRUE(SetProtocol(*store_, ctx_, "notes", "x", ProjectMaker::User).has_value());
  ASSERT_TRUE(CreateProject(*store_, ctx_, "kept").has_value());
  // An empty maker stands for a row from before makers were recorded.
  ASSERT_TRUE(db().Exec("UPDATE projects SET made_by = '' WHERE name = 'kept'").has_value());
  // A user making an admin's project again changes nothing.
  ASSERT_TRUE(CreateProject(*store_, ctx_, "ops", ProjectMaker::User).has_value());
  struct Case {
    std::string project;
    bool derived;
  };
  for (const Case& c : std::vector<Case>{
           {"ops", true}, {"kept", true}, {"no-row", true}, {"default", true}, {"mine", false}, {"notes", false}}) {
    auto got = GetForgeConfig(*store_, ctx_, c.project);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->has_value(), c.derived) << c.project;
  }
  // An admin creating the same name takes the project over from the user, and from then on the
  // default forge serves it.
  ASSERT_TRUE(CreateProject(*store_, ctx_, "mine", ProjectMaker::Admin).has_value());
  auto adopted = GetForgeConfig(*store_, ctx_, "mine");
  ASSERT_TRUE(adopted.has_value() && adopted->has_value());
  EXPECT_EQ((*adopted)->Repo, "acme/mine");
  // The project still belongs to a user, so the repo "team/notes" can only come from its own
  // record and not from the default forge, which would give "acme/notes".
  const forge::Config own{"notes", "", "https://git.example", "team/notes", "t", false, false};
  ASSERT_TRUE(SetForgeConfig(*store_, ctx_, own).has_value());
  auto recorded = GetForgeConfig(*store_, ctx_, "notes");
  ASSERT_TRUE(recorded.has_value() && recorded->has_value());
  EXPECT_EQ((*recorded)->Repo, "team/notes");
}

}  // namespace
}  // namespace zk::store
