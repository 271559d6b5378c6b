/*
 * Runs the integration settings against a real store, writing through the public functions,
 * reading back through their getters, and using raw SQL where the stored form itself matters. The
 * main fixture sets a secrets key before each test, because a write that carries a secret is
 * refused without one. The upgrade test instead builds an old database file by hand and lets
 * Store::Open convert it, and the replay test moves a settable clock past the expiry of recorded
 * assertions. Within a test the steps build on each other's rows, so their order matters.
 */
#include "store/integrations/integrations.h"

#include <gtest/gtest.h>

#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::SAMLConfig;
using wire::TrackerConfig;

class IntegrationsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Set after the base's SetUp, on the store the tests use; without it each test that stores a
    // token or client secret would get the "no secrets key" error.
    store_->SetSecretKey(std::string(32, 'k'));
  }
  // Reads a column as the table holds it, past the getters that open secrets, so a test can see
  // the sealed form. A failed query is reported with its SQL and yields "", which keeps the caller
  // from dereferencing an empty result.
  std::string Stored(const std::string& sql) {
    auto row = db().QueryRow(sql);
    EXPECT_TRUE(row.has_value()) << sql;
    return row ? row->Text(0) : "";
  }
};

TEST_F(IntegrationsTest, NotifyTargetsAreUpsertedWithTheirTokenSealed) {
  // Each row blanks one of project, target and url in turn and fills the other two, so each
  // refusal is down to that one field.
  struct Refused {
    wire::NotifyTarget t;
  } refused[] = {
      {{"", "slack", "u", "", "", "", ""}}, {{"p", "", "u", "", "", "", ""}}, {{"p", "slack", "", "", "", "", ""}}};
  for (const auto& r : refused) {
    auto got = SetNotifyTarget(*store_, ctx_, r.t);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "project, target and url are required");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM notify_target"), 0);

  ASSERT_TRUE(SetNotifyTarget(*store_, ctx_, {"p", "webhook", "https://a", "tok-1", "#ops", "", ""}).has_value());
  ASSERT_TRUE(SetNotifyTarget(*store_, ctx_, {"p", "slack", "https://b", "tok-2", "", "", "warn"}).has_value());
  ASSERT_TRUE(SetNotifyTarget(*store_, ctx_, {"q", "slack", "https://c", "", "", "", "error"}).has_value());
  EXPECT_TRUE(Stored("SELECT token FROM notify_target WHERE target = 'webhook'").starts_with("enc:v1:"));

  auto list = ListNotifyTargets(*store_, ctx_, "p");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // Ordered by target, not by insertion: slack comes first although webhook was written before it.
  // The tokens come back opened.
  EXPECT_EQ((*list)[0].Target + " " + (*list)[0].Token + " " + (*list)[0].MinSeverity, "slack tok-2 warn");
  EXPECT_EQ((*list)[1].Target + " " + (*list)[1].Token + " " + (*list)[1].MinSeverity + " " + (*list)[1].Channel,
            "webhook tok-1 info #ops");
  // Two rows of p and one of q.
  EXPECT_EQ(AllNotifyTargets(*store_, ctx_)->size(), 3u);

  // The second write replaces every value: the empty token and channel clear.
  ASSERT_TRUE(SetNotifyTarget(*store_, ctx_, {"p", "webhook", "https://a2", "", "", "x@y", ""}).has_value());
  // Still two rows: the write replaced the webhook row under its (project, target) key and did not
  // add a third.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM notify_target WHERE project = 'p'"), 2);
  // The last entry is webhook, since it sorts after slack.
  wire::NotifyTarget replaced = ListNotifyTargets(*store_, ctx_, "p")->back();
  EXPECT_EQ(replaced.URL + "|" + replaced.Token + "|" + replaced.Channel + "|" + replaced.Recipients,
            "https://a2|||x@y");

  ASSERT_TRUE(DeleteNotifyTarget(*store_, ctx_, "p", "slack").has_value());
  ASSERT_TRUE(DeleteNotifyTarget(*store_, ctx_, "p", "nothing").has_value());
  EXPECT_EQ(ListNotifyTargets(*store_, ctx_, "p")->size(), 1u);
  // The empty target removes what is left of p only; q's slack row is the one counted below.
  ASSERT_TRUE(DeleteNotifyTarget(*store_, ctx_, "p", "").has_value());
  EXPECT_TRUE(ListNotifyTargets(*store_, ctx_, "p")->empty());
  EXPECT_EQ(AllNotifyTargets(*store_, ctx_)->size(), 1u);
}

TEST_F(IntegrationsTest, WithoutAKeyNoSecretIsStored) {
  store_->SetSecretKey("");
  auto got = SetNotifyTarget(*store_, ctx_, {"p", "slack", "https://b", "tok", "", "", ""});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "seal secret: the store has no secrets key; nothing was stored");
  auto tracker = SetTrackerConfig(*store_, ctx_, {"p", "jira", "https://j", "", "tok", "", "", "", ""});
  ASSERT_FALSE(tracker.has_value());
  EXPECT_EQ(tracker.error().Message(), got.error().Message());
  // The sealing error stops the whole write; no row is left behind with its token dropped.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM notify_target") + Count("SELECT COUNT(*) FROM tracker_config"), 0);
  // With no token there is nothing to seal, so the missing key does not matter.
  EXPECT_TRUE(SetNotifyTarget(*store_, ctx_, {"p", "slack", "https://b", "", "", "", ""}).has_value());
}

TEST_F(IntegrationsTest, MarkNotifiedIsTrueOnce) {
  EXPECT_EQ(MarkNotified(*store_, ctx_, "task t1 failed"), true);
  EXPECT_EQ(MarkNotified(*store_, ctx_, "task t1 failed"), false);
  EXPECT_EQ(MarkNotified(*store_, ctx_, "task t2 failed"), true);
}

TEST_F(IntegrationsTest, NotifiedKeysByPrefix) {
  // The keys sit at the edges of a prefix range. ';' is the byte right after ':', so "fail;x" is
  // the nearest key past those starting with "fail:" and must stay out of that result. The prefix
  // of two 0xff bytes has no last byte that could be raised to form an upper bound, yet it must
  // still find its key.
  for (const char* key : {"fail:b", "fail:a", "fail;x", "failx", "exhaust:a", "fail", "\xff\xffz"}) {
    ASSERT_TRUE(MarkNotified(*store_, ctx_, key).has_value());
  }
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
    // clang-format off
  } cases[] = {
      {"fail:", {"fail:a", "fail:b"}},
      {"exhaust:", {"exhaust:a"}},
      {"fail", {"fail", "fail:a", "fail:b", "fail;x", "failx"}},
      {"land:", {}},
      {"\xff\xff", {"\xff\xffz"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = NotifiedKeys(*store_, ctx_, c.prefix);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.prefix;
  }
}

TEST_F(IntegrationsTest, TrackerConfigsNeedTheirTokenEveryTime) {
  TrackerConfig c{"p", "jira", "https://j", "me@x", "tok", "project = X", "zk", "Doing", "Done"};
  ASSERT_TRUE(SetTrackerConfig(*store_, ctx_, c).has_value());
  EXPECT_TRUE(Stored("SELECT token FROM tracker_config").starts_with("enc:v1:"));
  for (auto blank :
       {&TrackerConfig::Project, &TrackerConfig::Provider, &TrackerConfig::BaseURL, &TrackerConfig::Token}) {
    // A fresh copy each time, so only one field is blank. The blank token is refused even though
    // project p already has one stored: unlike the sign-on secrets, it is not carried over.
    TrackerConfig bad = c;
    bad.*blank = "";
    auto got = SetTrackerConfig(*store_, ctx_, bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "project, provider, baseUrl and token are required");
  }
  c.Query = "project = Y";
  c.Token = "tok-2";
  ASSERT_TRUE(SetTrackerConfig(*store_, ctx_, c).has_value());
  auto got = GetTrackerConfig(*store_, ctx_, "p");
  ASSERT_TRUE(got.has_value() && got->has_value());
  // Comparing the JSON checks each field at once, including the replaced query and the opened
  // second token.
  EXPECT_EQ(*base::json::Marshal(**got),
            R"({"project":"p","provider":"jira","baseUrl":"https://j","email":"me@x","token":"tok-2",)"
            R"("query":"project = Y","label":"zk","statusStart":"Doing","statusDone":"Done"})");
  EXPECT_FALSE(GetTrackerConfig(*store_, ctx_, "nope")->has_value());
  EXPECT_EQ(AllTrackerConfigs(*store_, ctx_)->size(), 1u);
  ASSERT_TRUE(DeleteTrackerConfig(*store_, ctx_, "p").has_value());
  ASSERT_TRUE(DeleteTrackerConfig(*store_, ctx_, "p").has_value());
  EXPECT_TRUE(AllTrackerConfigs(*store_, ctx_)->empty());
}

TEST_F(IntegrationsTest, ItemLinksAreKeyedByProjectAndItem) {
  ASSERT_TRUE(LinkItem(*store_, ctx_, "p", "ENG-7", "t1").has_value());
  ASSERT_TRUE(LinkItem(*store_, ctx_, "p", "ENG-7", "t2").has_value());  // the first link wins
  ASSERT_TRUE(LinkItem(*store_, ctx_, "q", "ENG-7", "t3").has_value());  // the same item in another project
  ASSERT_TRUE(SetItemLinkStatus(*store_, ctx_, "q", "ENG-7", "claimed").has_value());
  // No such link exists; the single-row lists below show that the call did not create one.
  ASSERT_TRUE(SetItemLinkStatus(*store_, ctx_, "q", "ENG-404", "claimed").has_value());
  struct Case {
    std::string project, item;
    bool exists;
  } cases[] = {{"p", "ENG-7", true}, {"q", "ENG-7", true}, {"r", "ENG-7", false}, {"p", "ENG-8", false}};
  for (const auto& c : cases) EXPECT_EQ(ItemLinkExists(*store_, ctx_, c.project, c.item), c.exists) << c.project;
  auto p = ListItemLinks(*store_, ctx_, "p");
  auto q = ListItemLinks(*store_, ctx_, "q");
  ASSERT_TRUE(p.has_value() && q.has_value());
  ASSERT_EQ(p->size(), 1u);
  ASSERT_EQ(q->size(), 1u);
  // p's link keeps an empty status although q's link for the same item was set to claimed.
  EXPECT_EQ(p->front().Project + " " + p->front().Task + " [" + p->front().LastStatus + "]", "p t1 []");
  EXPECT_EQ(q->front().Project + " " + q->front().Task + " [" + q->front().LastStatus + "]", "q t3 [claimed]");

  // Pins the lookup to the index SQLite builds for the table's key, searched on both columns. A
  // key in another column order, or a table scan, would change the detail text in the plan's
  // fourth column.
  auto plan = db().Query("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM tracker_link WHERE project = ? AND item_id = ?",
                         {"p", "ENG-7"});
  ASSERT_TRUE(plan.has_value());
  EXPECT_NE(plan->front().Text(3).find("sqlite_autoindex_tracker_link_1 (project=? AND item_id=?)"), std::string::npos)
      << plan->front().Text(3);
}

TEST_F(IntegrationsTest, SingleSignOnKeepsItsStoredSecrets) {
  EXPECT_FALSE(GetSSOConfig(*store_, ctx_)->has_value());
  EXPECT_FALSE(GetSAMLConfig(*store_, ctx_)->has_value());

  ASSERT_TRUE(SetSSOConfig(*store_, ctx_, {"https://idp", "cid", "s3cret", "https://cb", "", "p", true}).has_value());
  EXPECT_TRUE(Stored("SELECT client_secret FROM sso_config").starts_with("enc:v1:"));
  // The empty secret keeps "s3cret", while the issuer and the role are replaced as given.
  ASSERT_TRUE(SetSSOConfig(*store_, ctx_, {"https://idp2", "cid", "", "https://cb", "admin", "", false}).has_value());
  auto sso = GetSSOConfig(*store_, ctx_);
  ASSERT_TRUE(sso.has_value() && sso->has_value());
  EXPECT_EQ((*sso)->Issuer + " " + (*sso)->ClientSecret + " " + (*sso)->DefaultRole, "https://idp2 s3cret admin");
  ASSERT_TRUE(SetSSOConfig(*store_, ctx_, {"https://idp2", "cid", "n3w", "", "", "", false}).has_value());
  EXPECT_EQ(GetSSOConfig(*store_, ctx_)->value().ClientSecret, "n3w");
  // Only the secret is kept on a blank: the earlier "admin" is not, and an empty role reads as
  // "user".
  EXPECT_EQ(GetSSOConfig(*store_, ctx_)->value().DefaultRole, "user");
  // A flag counts as set when it is non-zero, not only when it is 1.
  Exec("UPDATE sso_config SET enabled = 2");
  EXPECT_TRUE(GetSSOConfig(*store_, ctx_)->value().Enabled);

  SAMLConfig first{"sp", "https://acs", "https://md", "", "CERT", "KEY", "", "p", true, true};
  ASSERT_TRUE(SetSAMLConfig(*store_, ctx_, first).has_value());
  EXPECT_TRUE(Stored("SELECT sp_key FROM saml_config").starts_with("enc:v1:"));
  // The cases run in order on one row, each starting from what the last one left. The metadata URL
  // and XML are replaced as a pair, so the second case's XML clears the URL, and the third, giving
  // neither, keeps that XML while replacing certificate and key.
  struct Case {
    SAMLConfig set;
    std::string want;  // url|xml|cert|key|role
    // clang-format off
  } cases[] = {
      {{"sp", "https://acs", "", "", "", "", "", "", false, false}, "https://md||CERT|KEY|user"},  // all kept
      {{"sp", "", "", "<xml/>", "", "", "", "", false, false}, "|<xml/>|CERT|KEY|user"},  // XML alone: URL too
      {{"sp", "", "", "", "CERT2", "KEY2", "admin", "", false, false}, "|<xml/>|CERT2|KEY2|admin"},
  };
  // clang-format on
  for (const auto& c : cases) {
    ASSERT_TRUE(SetSAMLConfig(*store_, ctx_, c.set).has_value());
    SAMLConfig got = GetSAMLConfig(*store_, ctx_)->value();
    EXPECT_EQ(
        got.IDPMetadataURL + "|" + got.IDPMetadataXML + "|" + got.SPCert + "|" + got.SPKey + "|" + got.DefaultRole,
        c.want);
    // The flags have no "keep" form: the first write enabled the row, and false in each case turns
    // it off.
    EXPECT_FALSE(got.Enabled);
  }
  Exec("UPDATE saml_config SET allow_idp_initiated = -1, enabled = 7");
  SAMLConfig flags = GetSAMLConfig(*store_, ctx_)->value();
  EXPECT_TRUE(flags.AllowIDPInitiated && flags.Enabled);
}

TEST_F(IntegrationsTest, AFailedReadOfTheStoredSignOnStopsTheWrite) {
  // A row whose secret column cannot be read: the write must not go ahead
  // and replace the stored secret with an empty one.
  Exec("DROP TABLE sso_config");
  // No row has to be inserted: SQLite reports an unknown column when it prepares the statement, so
  // the call fails on the empty table too.
  Exec("CREATE TABLE sso_config (id TEXT PRIMARY KEY, issuer TEXT)");
  auto got = SetSSOConfig(*store_, ctx_, {"https://idp", "cid", "", "", "", "", true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "set sso config: no such column: client_id");
  Exec("DROP TABLE saml_config");
  Exec("CREATE TABLE saml_config (id TEXT PRIMARY KEY, sp_entity_id TEXT)");
  auto saml = SetSAMLConfig(*store_, ctx_, {"sp", "", "", "", "", "", "", "", false, false});
  ASSERT_FALSE(saml.has_value());
  EXPECT_EQ(saml.error().Message(), "set saml config: no such column: acs_url");
}

using TrackerLinkUpgradeTest = testing::TempDirTest;

// Covers opening a database whose links are keyed by item alone, with more links in a jira_link
// table. Both sets must end up in tracker_link keyed by (project, item_id). The NULL project of
// ENG-8 becomes "", KEY-1 is carried over, and jira_link's ENG-7 in p gives way to the
// tracker_link row already there, so task t1 stays and tx is dropped.
TEST_F(TrackerLinkUpgradeTest, ItemKeyedLinksAreRekeyedWithTheirRows) {
  std::string path = Path("old.db");
  {
    // Scoped so that this handle is closed before the store opens the same file.
    Db old(path);
    ASSERT_TRUE(
        old.ExecScript("CREATE TABLE tracker_link (item_id TEXT PRIMARY KEY, project TEXT DEFAULT '', "
                       "task TEXT DEFAULT '', last_status TEXT DEFAULT '');"
                       "INSERT INTO tracker_link VALUES ('ENG-7', 'p', 't1', 'claimed'), ('ENG-8', NULL, 't2', '');"
                       "CREATE TABLE jira_link (issue_key TEXT PRIMARY KEY, project TEXT DEFAULT '', "
                       "task TEXT DEFAULT '', last_status TEXT DEFAULT '');"
                       "INSERT INTO jira_link VALUES ('KEY-1', 'j', 't9', 'Done'), ('ENG-7', 'p', 'tx', '');")
            .has_value());
  }
  // The second open finds the table already rekeyed and must leave the same key and rows.
  for (int open = 0; open < 2; ++open) {
    auto s = Store::Open(path);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    Db& d = db(**s);
    // In table_info, pk is a column's 1-based place in the primary key and 0 outside it, so this
    // lists the key columns in key order.
    auto key = d.Query("SELECT name FROM pragma_table_info('tracker_link') WHERE pk > 0 ORDER BY pk");
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ(key->size(), 2u);
    EXPECT_EQ((*key)[0].Text(0) + "," + (*key)[1].Text(0), "project,item_id");
    auto rows = d.Query("SELECT project, item_id, task, last_status FROM tracker_link ORDER BY item_id");
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> got;
    for (const Row& r : *rows) got.push_back(r.Text(0) + "/" + r.Text(1) + "/" + r.Text(2) + "/" + r.Text(3));
    EXPECT_EQ(got, (std::vector<std::string>{"p/ENG-7/t1/claimed", "/ENG-8/t2/", "j/KEY-1/t9/Done"}));
  }
  auto s = Store::Open(path);
  ASSERT_TRUE(s.has_value());
  // The old key allowed one row per item, so a second project's link for ENG-7 shows the new key
  // at work.
  ASSERT_TRUE(LinkItem(**s, base::Context(), "q", "ENG-7", "t5").has_value());
  EXPECT_EQ(ItemLinkExists(**s, base::Context(), "q", "ENG-7"), true);
}

class SAMLReplayTest : public testing::ClockedStoreTest {
 protected:
  // The clock starts at Unix second 1000, so the expiries 1050 and 1100 below are still ahead.
  SAMLReplayTest() : ClockedStoreTest(1000) {}
};

TEST_F(SAMLReplayTest, AnAssertionIsConsumedOnceAndForgottenAfterItsExpiry) {
  auto first = ConsumeSAMLAssertion(*store_, ctx_, "_a1", 1100);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*ConsumeSAMLAssertion(*store_, ctx_, "_a1", 1100));
  EXPECT_TRUE(*ConsumeSAMLAssertion(*store_, ctx_, "_a2", 1050));
  // At its expiry a record still stands; after it, the next record prunes it.
  clock_.SetUnix(1100);
  // The prune deletes only expires < now, and 1100 < 1100 is false, so the record remains and the
  // repeat is refused.
  EXPECT_FALSE(*ConsumeSAMLAssertion(*store_, ctx_, "_a1", 1100));
  clock_.SetUnix(1101);
  EXPECT_TRUE(*ConsumeSAMLAssertion(*store_, ctx_, "_a3", 1200));
  // At 1101 both _a1 (1100) and _a2 (1050) are past their expiry, which leaves only _a3.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM saml_consumed"), 1);
}

}  // namespace
}  // namespace zk::store
