/*
 * Checks that a task made from an outside item and the link recording its origin are stored
 * together or not at all. The cases build a pipeline task with Work, hand it to CreateTaskForItem
 * or CreateTaskForForgeIssue, and compare the returned LinkedTask with the rows in the database.
 * Triggers make the link insert fail after the task insert, which is the case where a stray task
 * could remain.
 */
#include "store/integrations/intake.h"

#include <gtest/gtest.h>

#include "store/integrations/forge_links.h"
#include "store/integrations/integrations.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::Task;

class IntakeTest : public testing::StoreTest {
 protected:
  static Task Work(std::string project, std::string brief) {
    Task t;
    t.Brief = std::move(brief);
    t.Type = "pipeline";
    t.Pipeline = "execute-review";
    t.Project = std::move(project);
    return t;
  }
  int64_t Tasks() { return Count("SELECT COUNT(*) FROM tasks"); }
  // Events are counted apart from tasks, since a creation event left behind would report a task
  // that does not exist.
  int64_t Created() { return Count("SELECT COUNT(*) FROM events WHERE kind = 'task.created'"); }
};

// Item "7" gives two tasks here because a tracker link is unique by project and item id together,
// not by item id alone.
TEST_F(IntakeTest, AnItemIsImportedOncePerProject) {
  LinkedTask a = CreateTaskForItem(*store_, ctx_, Work("p", "[7] Fix login"), "7");
  ASSERT_TRUE(a.Written()) << a.CreateErr.Message() << a.LinkErr.Message();
  LinkedTask b = CreateTaskForItem(*store_, ctx_, Work("q", "[7] Fix login"), "7");
  ASSERT_TRUE(b.Written()) << b.CreateErr.Message() << b.LinkErr.Message();
  EXPECT_NE(a.ID, b.ID);

  EXPECT_EQ(Get(a.ID).Project, "p");
  EXPECT_EQ(Get(b.ID).Status, "queued");
  auto p = ListItemLinks(*store_, ctx_, "p");
  ASSERT_TRUE(p.has_value() && p->size() == 1);
  EXPECT_EQ(p->front().Task, a.ID);
  EXPECT_EQ(p->front().LastStatus, "");
  auto q = ListItemLinks(*store_, ctx_, "q");
  ASSERT_TRUE(q.has_value() && q->size() == 1);
  EXPECT_EQ(q->front().Task, b.ID);
}

// Whichever half fails, nothing is left behind for the next pass to repeat.
TEST_F(IntakeTest, NeitherRowIsWrittenWhenOneIsRefused) {
  // This fails on the task side, so the link is not tried and CreateErr alone is set.
  Task bad_caps = Work("p", "b");
  bad_caps.RequiredCaps = {"no-such-capability"};
  LinkedTask refused = CreateTaskForItem(*store_, ctx_, bad_caps, "7");
  EXPECT_TRUE(refused.CreateErr);
  EXPECT_FALSE(refused.LinkErr);

  // Both triggers act on the link tables only, so the task insert succeeds first and has to be
  // taken back.
  Exec("CREATE TRIGGER no_links BEFORE INSERT ON tracker_link BEGIN SELECT RAISE(ABORT, 'links are off'); END");
  Exec(
      "CREATE TRIGGER no_issue_links BEFORE INSERT ON forge_issue_link BEGIN "
      "SELECT RAISE(ABORT, 'issue links are off'); END");
  LinkedTask item = CreateTaskForItem(*store_, ctx_, Work("p", "b"), "7");
  EXPECT_FALSE(item.CreateErr);
  ASSERT_TRUE(item.LinkErr);
  EXPECT_EQ(item.LinkErr.Message(), "link item: links are off");
  // The id was chosen before the link was tried, so it is still reported although its task is
  // gone.
  EXPECT_EQ(item.ID.size(), 16u);
  LinkedTask issue = CreateTaskForForgeIssue(*store_, ctx_, Work("p", "b"), "https://git.example/o/r/issues/1");
  ASSERT_TRUE(issue.LinkErr);
  EXPECT_EQ(issue.LinkErr.Message(), "link forge issue: issue links are off");

  // The zeros cover all three calls above: the refused task and the two refused links.
  EXPECT_EQ(Tasks(), 0);
  EXPECT_EQ(Created(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tracker_link"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM forge_issue_link"), 0);
}

// The link keeps its episode rules: a relink after a confirmed label removal
// counts an attempt and points at the new task.
TEST_F(IntakeTest, AForgeIssueLinkCountsItsEpisodes) {
  const std::string url = "https://git.example/o/r/issues/1";
  LinkedTask first = CreateTaskForForgeIssue(*store_, ctx_, Work("app", "scope it"), url);
  ASSERT_TRUE(first.Written()) << first.CreateErr.Message() << first.LinkErr.Message();
  auto state = ForgeIssueLinkDelabelState(*store_, ctx_, url);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->State, wire::DelabelFailed);
  EXPECT_EQ(state->Attempts, 1);

  // Without this confirmation the second link would leave the row as it is, with attempts 1 and
  // the first task.
  ASSERT_TRUE(MarkDelabelOK(*store_, ctx_, url).has_value());
  LinkedTask second = CreateTaskForForgeIssue(*store_, ctx_, Work("app", "scope it"), url);
  ASSERT_TRUE(second.Written());
  state = ForgeIssueLinkDelabelState(*store_, ctx_, url);
  EXPECT_EQ(state->State, wire::DelabelFailed);
  EXPECT_EQ(state->Attempts, 2);
  // The single link row now names the second task. The relink replaces the link and not the work,
  // so the first task stays and the task count is 2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM forge_issue_link WHERE task = ?", {second.ID}), 1);
  EXPECT_EQ(Tasks(), 2);
}

}  // namespace
}  // namespace zk::store
