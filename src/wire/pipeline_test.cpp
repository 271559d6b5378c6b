/*
 * Checks that a pipeline's attempt cap counts the attempt in progress, that an unset cap stays out
 * of the JSON, and that a stall recovery reports its first failed check.
 */
#include "wire/pipeline.h"

#include <gtest/gtest.h>

#include "wire/stall.h"

namespace zk::wire {
namespace {

TEST(PipelineTest, RejectIsTerminalAndAttemptsUsed) {
  struct Case {
    int64_t attempts, max;
    bool terminal;
  };
  // clang-format off
  const Case cases[] = {
      {0, 0, false}, {7, 0, false}, {7, -1, false},  // no cap
      {0, 2, false}, {1, 2, true},  {2, 2, true},   // the running attempt counts
      {0, 1, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    Pipeline p;
    p.Attempts = c.attempts;
    // With one attempt recorded and a cap of 2, the running attempt is the second, so a rejection
    // ends the task; caps of 0 and -1 mean no cap.
    EXPECT_EQ(p.RejectIsTerminal(c.max), c.terminal) << c.attempts << "/" << c.max;
    EXPECT_EQ(p.AttemptsUsed(), c.attempts + 1);
  }
}

TEST(PipelineTest, JSONOmitsOnlyAnUnsetAttemptCap) {
  Pipeline p;
  p.ParentTask = "p1";
  auto text = json::Marshal(p);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->find("maxAttempts"), std::string::npos);
  EXPECT_NE(text->find("\"subtasks\":[]"), std::string::npos) << *text;
  p.MaxAttempts = 3;
  text = json::Marshal(p);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"maxAttempts\":3"), std::string::npos) << *text;
}

TEST(StallRecoveryTest, FailedCheckIsTheFirstInListOrder) {
  StallRecovery r;
  EXPECT_FALSE(r.FailedCheck());
  // Two checks fail, so a search from the back would return "c" and be caught.
  r.Checks = {{"a", true, ""}, {"b", false, "first"}, {"c", false, "second"}};
  auto failed = r.FailedCheck();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Name, "b");
  EXPECT_EQ(failed->Detail, "first");
}

}  // namespace
}  // namespace zk::wire
