/*
 * Feeds fixed queues and holders through classification and rendering, and checks the age text by
 * itself. Ages are plain numbers in the input, so no clock or server is needed. Expected lists are
 * compared in order, which makes the sorting by role part of each check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/seat/presence.h"
#include "cli/seat/presence_internal.h"

namespace zk::cli {
namespace {

TEST(Presence, Classify) {
  const std::map<std::string, QueueSnapshot> queues = {
      {"reviewer", {2, 10000}},    // work, nobody live
      {"coder", {0, 0}},           // nothing waits
      {"lander", {1, 299}},        // staffed, under the threshold
      {"planner", {1, 300}},       // staffed, at the threshold
      {"idle-unstaffed", {0, 0}},  // nothing waits, nobody live
  };
  // Two roles appear in one map only, b-only-staffed here and idle-unstaffed above, so the result
  // must hold the union of both.
  const std::map<std::string, bool> staffed = {
      {"coder", true}, {"lander", true}, {"planner", true}, {"reviewer", false}, {"b-only-staffed", true}};
  auto got = ClassifyAll(queues, staffed, 300);
  std::vector<std::string> summary;
  for (const auto& e : got) summary.push_back(e.Role + "=" + String(e.Status) + "/" + std::to_string(e.OldestAgeSec));
  EXPECT_THAT(summary, ::testing::ElementsAre("b-only-staffed=ok/0", "coder=ok/0", "idle-unstaffed=ok/0",
                                              "lander=ok/299", "planner=stalled/300", "reviewer=unstaffed/10000"));
  // Ages round down: 299 / 60 gives 4m and 10000 / 3600 gives 2h. An age of 0 prints no oldest
  // part.
  EXPECT_THAT(RenderReport(got), ::testing::ElementsAre("b-only-staffed [ok]", "coder [ok]", "idle-unstaffed [ok]",
                                                        "lander [ok] oldest=4m", "planner [!!! STALLED !!!] oldest=5m",
                                                        "reviewer [!!! UNSTAFFED !!!] oldest=2h"));
}

TEST(Presence, OrderStatusTextAndOddStatuses) {
  auto got = ClassifyAll({{"b", {1, 5}}, {"a", {1, 5}}}, {{"a", true}, {"b", true}}, 60);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Role, "a");
  // The enum has a fixed int base, so 9 is a valid value to cast and reaches the fallback text.
  EXPECT_EQ(String(static_cast<Status>(9)), "unknown");
  EXPECT_THAT(RenderReport({{"x", static_cast<Status>(9), 0}, {"y", Status::OK, 1}}),
              ::testing::ElementsAre("x [??? UNKNOWN ???]", "y [ok] oldest=1s"));
}

TEST(Presence, ShortAge) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"}, {86399, "23h"}, {86400, "1d"}, {200000, "2d"},
  };
  // Both sides of each unit's limit are tried.
  for (const auto& [s, want] : cases) EXPECT_EQ(shortAge(s), want) << s;
}

}  // namespace
}  // namespace zk::cli
