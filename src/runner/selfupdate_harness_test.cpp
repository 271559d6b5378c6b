// A seat's self-update decisions against this build's coordinator: the
// served runner is a /bin/sh stand-in, the pinned builds are held beside it,
// and the coordinator's update channel only ever answers 500.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "base/file.h"
#include "client/realcoord_test.h"
#include "httpc/fakeserver_test.h"
#include "runner/fixture_test.h"
#include "runner/runner_internal.h"

namespace zk::runner::selfupdate_harness_tests {
namespace {

using client::testing::RealCoordinator;
using ::testing::HasSubstr;
using testing::partsAccess;
using testing::RunnerTest;

// A runner build as a /bin/sh stand-in: "--version" prints "0.1.0+N.test",
// build 0 prints nothing; the tag tells the copies apart.
std::string shRunnerBuild(int64_t build, const std::string& tag) {
  // The tag line makes two scripts of the same build differ in bytes, so a seat already at 1520
  // can be told from one that had the served 1520 installed over it.
  std::string s = "#!/bin/sh\n# " + tag + "\n";
  if (build > 0) s += "if [ \"$1\" = --version ]; then echo 0.1.0+" + std::to_string(build) + ".test; fi\n";
  return s;
}

// A file that cannot be read yields a marker no build script equals, so a missing executable fails
// the comparison instead of passing as empty text.
std::string fileText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<unreadable>";
}

// The served build, and the held one the pinned rows install.
constexpr int64_t kServedBuild = 1520;
// Below both the served build and the 1500 most rows run at, so pinning to it exercises the
// downgrade branch.
constexpr int64_t kHeldBuild = 1480;

// Lays out a seat directory and a coordinator's served directory under dir_, then runs single
// update decisions between them.
class SelfUpdateHarness : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    exe_ = dir_ + "/seat/zelto-runner";
    served_ = dir_ + "/served/zelto-runner";
    std::filesystem::create_directories(dir_ + "/seat");
    // Also creates the parent directory of served_, which the write below needs.
    std::filesystem::create_directories(served_ + ".v/" + std::to_string(kHeldBuild));
    ASSERT_TRUE(base::WriteFileMode(served_, shRunnerBuild(kServedBuild, "served"), 0755).has_value());
    ASSERT_TRUE(base::WriteFileMode(held(), shRunnerBuild(kHeldBuild, "held"), 0755).has_value());
  }
  // The held build sits in a tree named after the served file: `<served>.v/1480/binary`.
  std::string held() const { return served_ + ".v/" + std::to_string(kHeldBuild) + "/binary"; }

  // One selfUpdateOnce of a seat at local build `local` with `pin`, against
  // coord: whether it replaced the executable, and the lines it logged.
  std::pair<bool, std::vector<std::string>> Once(const RealCoordinator& coord, const std::string& token, int64_t pin,
                                                 int64_t local) {
    // Written anew on each call, so a row never starts from the executable an earlier row
    // installed.
    EXPECT_TRUE(base::WriteFileMode(exe_, shRunnerBuild(local, "running"), 0755).has_value());
    seat::Config cfg = BaseConfig();
    cfg.Coordinator = coord.URL();
    cfg.Token = token;
    cfg.UpdatePin = pin;
    cfg.UpdateCheckIntervalSec = 86400;
    auto r = Make(cfg);
    std::vector<std::string> lines;
    if (r == nullptr) return {false, lines};
    // Calls once directly rather than check: check would end the process after a replacement, and
    // would take the local build from the updater instead of the row.
    const bool replaced = partsAccess::once(r->updates, base::Context::Background(), exe_, local,
                                            [&](const std::string& l) { lines.push_back(l); });
    return {replaced, lines};
  }

  std::string exe_, served_;
};

// Each row fixes a pin and a local build against one coordinator serving 1520 and holding 1480,
// and expects the exact log lines and the file left behind.
TEST_F(SelfUpdateHarness, TheDecisionTableAgainstTheCoordinator) {
  httpc::testing::FakeServer channel;
  channel.Screen([](const httpc::testing::Recorded&) { return httpc::testing::Answer::Text(500, "channel down"); });
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR", {"-runner-bin", served_, "-update-url", channel.URL()});
  const std::string token = coord.MintToken("seat", "runner");
  // Built with the same arguments as in SetUp, so an installed file must match byte for byte.
  const std::string served = shRunnerBuild(kServedBuild, "served");
  const std::string pinned = shRunnerBuild(kHeldBuild, "held");

  // With no pin, 1500 < 1520 updates, while 1520 and 1600 do not, and a local build of 0 fails the
  // local > 0 test. With a pin, 0 counts as unknown and the pinned build is installed over it.
  struct Case {
    std::string name;
    int64_t pin, local;
    std::vector<std::string> lines;
    std::string installed;  // "" : the running file stays
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no pin, newer served", 0, 1500,
       {"self-update: newer build 1520 > 1500 (0.1.0+1520.test); updating"}, served},
      {"no pin, equal", 0, 1520, {}, ""},
      {"no pin, served older", 0, 1600, {}, ""},
      {"no pin, local build unknown", 0, 0, {}, ""},
      {"held at pin below the served build", 1500, 1500,
       {"self-update: held at pin 1500 — the coordinator serves build 1520 (0.1.0+1520.test), above the pin"}, ""},
      {"held at the served build", 1520, 1520, {}, ""},
      {"pinned downgrade", kHeldBuild, 1500,
       {"self-update: ⚠ PINNED DOWNGRADE — replacing running build 1500 with build 1480 because the update pin is "
        "1480; sha256 integrity check still enforced"}, pinned},
      {"pinned over an unknown version", kHeldBuild, 0,
       {"self-update: install pinned build 1480 over a binary of unknown version"}, pinned},
      {"pinned up to the served build", kServedBuild, 1500,
       {"self-update: pinned build 1520 > 1500 (0.1.0+1520.test); updating"}, served},
      // Not held: the coordinator asks its channel, which fails.
      {"pin the channel cannot fill", 1490, 1500,
       {"self-update: pin unverified (502) — /runner/v/1490/version did not answer; nothing installed, retrying on "
        "the next check"}, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [replaced, lines] = Once(coord, token, c.pin, c.local);
    // Compares the whole list, so an extra line fails as well as a missing one; the rows that stay
    // silent expect an empty list.
    EXPECT_EQ(lines, c.lines) << coord.Log();
    EXPECT_EQ(replaced, !c.installed.empty());
    EXPECT_EQ(fileText(exe_), c.installed.empty() ? shRunnerBuild(c.local, "running") : c.installed);
    // The download goes to exe_ + ".new" and is renamed over exe_ on success, so no row may leave
    // it behind.
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
  }
  // Shows that the coordinator did turn to its channel during the table, which the 502 row depends
  // on.
  EXPECT_GT(channel.Requests().size(), 0u);
}

// Covers the fallback in planPinned after a 404: the served build is taken only if local > 0 and
// local < served <= pin.
TEST_F(SelfUpdateHarness, AnUnpublishedPinInstallsOnlyAServedBuildBelowIt) {
  // Without a channel, a build that is not held is not published.
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR", {"-runner-bin", served_});
  const std::string token = coord.MintToken("seat", "runner");
  const std::string t1530 =
      "self-update: pin not published — the coordinator has no build 1530 at /runner/v/1530/version (404); nothing "
      "above the pin is installed";
  const std::string t1510 =
      "self-update: pin not published — the coordinator has no build 1510 at /runner/v/1510/version (404); nothing "
      "above the pin is installed";
  // Pin 1530 with local 1500 installs, as 1500 < 1520 <= 1530. Pin 1510 does not, as 1520 > 1510.
  // Local 1520 is not below the served build, local 1600 is already above pin 1510, and local 0 is
  // unknown, so those three keep their file too.
  struct Case {
    std::string name;
    int64_t pin, local;
    std::string line;
    bool installs;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"served below the pin", 1530, 1500,
       t1530 + "; installing the served build 1520 (0.1.0+1520.test), which is below the pin", true},
      {"served above the pin", 1510, 1500, t1510, false},
      {"running the served build", 1530, 1520, t1530, false},
      {"running above the pin", 1510, 1600, t1510, false},
      {"local build unknown", 1530, 0, t1530, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [replaced, lines] = Once(coord, token, c.pin, c.local);
    // One line in every row: the fallback appends its outcome to the 404 text instead of logging a
    // second line.
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << coord.Log();
    EXPECT_EQ(replaced, c.installs);
    // What gets installed here is the served build, not the pinned number: the plan carries Pin 0
    // and Build 1520.
    EXPECT_EQ(fileText(exe_), c.installs ? shRunnerBuild(kServedBuild, "served") : shRunnerBuild(c.local, "running"));
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
  }
}

// A token minted for another role is refused with 403, which planUnpinned turns into a note and a
// plan that applies nothing.
TEST_F(SelfUpdateHarness, ACheckNeedsTheRunnerRole) {
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR", {"-runner-bin", served_});
  const std::string token = coord.MintToken("reader", "user");
  // No pin and 1500 < 1520 would update with a runner token, as in the first table, so the role
  // alone makes the difference.
  auto [replaced, lines] = Once(coord, token, 0, 1500);
  EXPECT_FALSE(replaced);
  // Must stop the test on failure, since lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("self-update: fetch coordinator version: runner version: 403"));
  EXPECT_EQ(fileText(exe_), shRunnerBuild(1500, "running"));
}

}  // namespace
}  // namespace zk::runner::selfupdate_harness_tests
