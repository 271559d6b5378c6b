/*
 * Follows the link row of a forge issue through its labelling episodes, on the store that the
 * shared fixture provides. Links are made and label removals confirmed through the public
 * functions; the state is read back through them too, while the project and task columns, which
 * that state does not carry, are read by direct SQL. Further cases cover a row with NULL columns,
 * equal issue numbers in two repositories, and a relink that fails between its two updates.
 */
#include <gtest/gtest.h>

#include "store/integrations/forge_links.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::DelabelFailed;

class ForgeLinksTest : public testing::StoreTest {
 protected:
  // A failed read marks the test as failed and then yields a default link, so the remaining checks
  // still run. The message is built only on failure, so error() is not called on a good result.
  ForgeIssueLink State(const std::string& url) {
    auto s = ForgeIssueLinkDelabelState(*store_, ctx_, url);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s.value_or(ForgeIssueLink{});
  }
  // The url must already be linked, because the row is dereferenced directly.
  std::pair<std::string, std::string> ProjectTask(const std::string& url) {
    auto row = db().QueryRow("SELECT project, task FROM forge_issue_link WHERE issue_url = ?", {url});
    return {row->Text(0), row->Text(1)};
  }
};

constexpr const char* kURL = "https://git.example/acme/app/issues/7";

// Takes one url through no row, a first link (attempts 1), a second link before the removal is
// confirmed (still 1), the confirmation, and a third link (attempts 2).
TEST_F(ForgeLinksTest, EpisodesOfOneIssue) {
  auto none = State(kURL);
  EXPECT_FALSE(none.Linked);
  EXPECT_EQ(none.State, wire::DelabelUnknown);
  EXPECT_EQ(none.Attempts, 0);
  ASSERT_TRUE(MarkDelabelOK(*store_, ctx_, kURL).has_value());  // no row: nothing happens
  EXPECT_FALSE(*ForgeIssueLinked(*store_, ctx_, kURL));

  ASSERT_TRUE(LinkForgeIssue(*store_, ctx_, kURL, "app", "t1").has_value());
  auto first = State(kURL);
  EXPECT_TRUE(first.Linked);
  EXPECT_EQ(first.State, DelabelFailed);
  EXPECT_EQ(first.Attempts, 1);

  // Label removal not confirmed: linking again changes nothing.
  ASSERT_TRUE(LinkForgeIssue(*store_, ctx_, kURL, "other", "t9").has_value());
  EXPECT_EQ(ProjectTask(kURL), (std::pair<std::string, std::string>{"app", "t1"}));
  EXPECT_EQ(State(kURL).Attempts, 1);

  ASSERT_TRUE(MarkDelabelOK(*store_, ctx_, kURL).has_value());
  EXPECT_EQ(State(kURL).State, wire::DelabelOK);
  auto reduced = ForgeIssueLinkState(*store_, ctx_, kURL);
  ASSERT_TRUE(reduced.has_value());
  EXPECT_TRUE(reduced->Linked);
  EXPECT_TRUE(reduced->DelabelOK);
  EXPECT_EQ(reduced->Attempts, 1);

  // Labelled again after a successful removal: a new episode.
  ASSERT_TRUE(LinkForgeIssue(*store_, ctx_, kURL, "app2", "t2").has_value());
  auto second = State(kURL);
  EXPECT_EQ(second.State, DelabelFailed);
  EXPECT_EQ(second.Attempts, 2);
  EXPECT_EQ(ProjectTask(kURL), (std::pair<std::string, std::string>{"app2", "t2"}));
  auto relabelled = ForgeIssueLinkState(*store_, ctx_, kURL);
  ASSERT_TRUE(relabelled.has_value());
  EXPECT_TRUE(relabelled->Linked);
  EXPECT_FALSE(relabelled->DelabelOK);
  EXPECT_EQ(relabelled->Attempts, 2);
}

// The row is inserted by hand because the link functions write only 0 or 1 to delabel_ok, not
// NULL.
TEST_F(ForgeLinksTest, UnrecordedStateRelinksLikeOK) {
  Exec(
      "INSERT INTO forge_issue_link (issue_url, project, task, delabel_ok, attempts) VALUES (?, 'p', 'old', NULL, "
      "NULL)",
      {kURL});
  auto s = State(kURL);
  EXPECT_TRUE(s.Linked);
  EXPECT_EQ(s.State, wire::DelabelUnknown);
  EXPECT_EQ(s.Attempts, 0);
  ASSERT_TRUE(LinkForgeIssue(*store_, ctx_, kURL, "p", "new").has_value());
  s = State(kURL);
  EXPECT_EQ(s.State, DelabelFailed);
  // The NULL attempts were read as 0, so the relink stores 0 + 1, the same count as a first link.
  EXPECT_EQ(s.Attempts, 1);
  EXPECT_EQ(ProjectTask(kURL).second, "new");
}

// The row's key is the whole url, so issue 1 of one repository does not collide with issue 1 of
// another.
TEST_F(ForgeLinksTest, SameNumberInTwoRepositoriesGivesTwoRows) {
  ASSERT_TRUE(LinkForgeIssue(*store_, ctx_, "https://git.example/a/x/issues/1", "x", "t1").has_value());
  ASSERT_TRUE(LinkForgeIssue(*store_, ctx_, "https://git.example/a/y/issues/1", "y", "t2").has_value());
  EXPECT_EQ(db().QueryRow("SELECT COUNT(*) FROM forge_issue_link")->Int(0), 2);
}

TEST_F(ForgeLinksTest, RelinkFailingMidwayLeavesTheRowUntouched) {
  ASSERT_TRUE(LinkForgeIssue(*store_, ctx_, kURL, "app", "t1").has_value());
  ASSERT_TRUE(MarkDelabelOK(*store_, ctx_, kURL).has_value());
  // Make the attempts update fail after the relink statement has run.
  Exec(
      "CREATE TRIGGER no_attempts BEFORE UPDATE OF attempts ON forge_issue_link "
      "BEGIN SELECT RAISE(ABORT, 'attempts frozen'); END");
  // The relink's first update does not name attempts, so it passes the trigger; the second one
  // sets attempts and is aborted.
  auto r = LinkForgeIssue(*store_, ctx_, kURL, "app2", "t2");
  ASSERT_FALSE(r.has_value());
  // The text names the increment, which shows that the relink statement before it had gone
  // through.
  EXPECT_EQ(r.error().Message(), "link forge issue increment attempts: attempts frozen");
  auto s = State(kURL);
  // Inside the transaction the first update had already set delabel_ok to 0 and changed project
  // and task. Finding OK, 1 and the old pair shows that it was undone.
  EXPECT_EQ(s.State, wire::DelabelOK);
  EXPECT_EQ(s.Attempts, 1);
  EXPECT_EQ(ProjectTask(kURL), (std::pair<std::string, std::string>{"app", "t1"}));
}

}  // namespace
}  // namespace zk::store
