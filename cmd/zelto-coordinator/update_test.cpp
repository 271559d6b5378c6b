#include "update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "selfupdate/channel_test.h"
#include "version/version.h"

namespace zk::coordinator {
namespace {

using selfupdate::testing::FakeChannel;
using selfupdate::testing::ReadAll;
using selfupdate::testing::StandIn;
using selfupdate::testing::TempDir;
using selfupdate::testing::WriteExe;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Context kUpdateCtx;

TEST(UpdateOptions, AStoreBackedCoordinatorAtItsOwnBuild) {
  std::vector<std::string> logs;
  auto o = coordinatorUpdateOptions("http://u/update", std::chrono::hours(24), true, 5,
                                    [&](const std::string& l) { logs.push_back(l); });
  EXPECT_EQ(o.BaseURL, "http://u/update");
  EXPECT_EQ(o.Interval, std::chrono::hours(24));
  EXPECT_EQ(o.LocalVersion, version::Build());
  EXPECT_TRUE(o.Frozen);
  EXPECT_FALSE(o.Force);
  EXPECT_FALSE(o.NoExec);
  EXPECT_EQ(o.Pin, 5);
  EXPECT_TRUE(o.StoreBacked);
  EXPECT_EQ(o.DowngradeSameSchema, 0);
  EXPECT_FALSE(o.BeforeReplace);
  EXPECT_FALSE(o.OnCheck);
  // std::function objects cannot be compared, so a call shows that the given sink was kept.
  o.Logf("x");
  EXPECT_EQ(logs, std::vector<std::string>{"x"});
}

// A row with want_err set never has its want_last looked at. The two rows from build 9 to pin 5
// without a failing hook differ only in same_schema: 0 gets the refusal, 5 lets the downgrade
// through. The unknown build row is frozen too, so it also fixes which of the two messages wins.
TEST(UpdateNow, EachPlanEndsTheRunAsItShould) {
  struct run {
    std::string name;
    int64_t local, pin;
    bool frozen;
    int64_t same_schema;
    bool hook_fails;
    std::string want_err;   // prefix; "" for a normal end
    std::string want_last;  // the last line logged, prefix
    bool replaced;
  };
  // The channel offers build 7, and build 5 at its pin.
  // clang-format off
  const std::vector<run> cases = {
      {"newer",            5, 0, false, 0, false, "", "update: build 7 is installed; it runs from the next start", true},
      {"withheld",         5, 0, true,  0, false, "",
       "update: build 7 (0.1.0+7.abcdef12) is available but WITHHELD by --freeze-updates; still running build 5", false},
      {"up to date",       7, 0, false, 0, false, "", "update: already up to date", false},
      {"unknown build",    0, 0, true,  0, false, "", "update: NOT updated: the running build is unknown", false},
      {"held",             5, 5, false, 0, false, "", "update: held at pin 5; the channel's latest build is above", false},
      {"pin unpublished",  5, 6, false, 0, false, "self-update: pin not published — build 6 is not at ", "", false},
      {"downgrade refused", 9, 5, false, 0, false, "pinned downgrade REFUSED: build 9 to build 5", "", false},
      {"downgrade backed up", 9, 5, false, 5, false, "", "update: build 5 is installed", true},
      {"backup failed",    9, 5, false, 5, true, "no snapshot", "", false},
  };
  // clang-format on
  for (const run& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChannel ch;
    ch.Publish("/update", "0.1.0+7.abcdef12", StandIn(7, "latest"));
    // Only pin 5 has a page of its own, so the row with pin 6 finds nothing published.
    ch.Publish("/update/v/5", "0.1.0+5.abcdef12", StandIn(5, "pinned"));
    TempDir dir;
    const std::string exe = dir / "zelto-coordinator";
    // The label differs from both published ones, so a replacement shows even when the build
    // number is the same, as in the held row (local 5, pin 5).
    WriteExe(exe, StandIn(c.local, "running"));
    std::vector<std::string> logs;
    auto opts = coordinatorUpdateOptions(ch.URL() + "/update", std::chrono::hours(24), c.frozen, c.pin,
                                         [&](const std::string& l) { logs.push_back(l); });
    // Replaces the test program's own build number, so that each row picks the build it claims to
    // run.
    opts.LocalVersion = c.local;
    opts.DowngradeSameSchema = c.same_schema;
    int hooked = 0;
    opts.BeforeReplace = [&](const base::Context&, int64_t, int64_t) -> base::Result<> {
      // Counted before the failure is returned, so a failed backup still counts as a call.
      ++hooked;
      if (c.hook_fails) return base::Fail(base::NewError("no snapshot"));
      return {};
    };
    auto updated = runUpdateNow(kUpdateCtx, opts, opts.Logf, exe);
    const base::Error err = updated ? base::Error() : updated.error();
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      ASSERT_FALSE(logs.empty());
      EXPECT_THAT(logs.back(), StartsWith(c.want_last));
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), StartsWith(c.want_err));
      // Start-up puts this prefix before the error itself; one here would appear twice.
      EXPECT_FALSE(err.Message().starts_with("update: "));
    }
    EXPECT_EQ(ReadAll(exe) != StandIn(c.local, "running"), c.replaced);
    // The newer row replaces the file with same_schema 0 and expects no hook call: an upgrade from
    // 5 to 7 goes ahead without it.
    EXPECT_EQ(hooked > 0, c.same_schema > 0);
  }
}

TEST(UpdateNow, NoChannelChecksNothing) {
  std::vector<std::string> logs;
  // Logf is null here, so the line checked below can only arrive through runUpdateNow's own logf
  // argument.
  auto opts = coordinatorUpdateOptions("", std::chrono::hours(24), false, 0, nullptr);
  EXPECT_TRUE(runUpdateNow(
      kUpdateCtx, opts, [&](const std::string& l) { logs.push_back(l); }, "/nonexistent"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], StartsWith("update: self-update is DISABLED because --update-url is empty; nothing was "
                                  "checked. To opt in, pass --update-url <channel base URL>, e.g. "));
  EXPECT_THAT(logs[0], ::testing::EndsWith("/update"));
}

TEST(UpdateNow, AnUnreadableChannelIsTheRunsError) {
  FakeChannel ch;  // publishes nothing
  // Frozen, yet the failure must still come back: freezing withholds an install, not the error of
  // a failed check.
  auto opts = coordinatorUpdateOptions(ch.URL() + "/update", std::chrono::hours(24), true, 0, nullptr);
  auto updated = runUpdateNow(
      kUpdateCtx, opts, [](const std::string&) {}, "/nonexistent");
  ASSERT_FALSE(updated.has_value());
  const base::Error err = updated.error();
  EXPECT_THAT(err.Message(), HasSubstr("update channel not published by this server"));
}

}  // namespace
}  // namespace zk::coordinator
