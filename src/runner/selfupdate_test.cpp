// A seat's self-update against a scripted coordinator: the answers the real
// one cannot be made to send (an empty hash, 503, another build, a wrong
// hash), the install's refusals, and the loop's and check's edges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "base/digest.h"
#include "base/file.h"
#include "runner/fixture_test.h"
#include "runner/runner_internal.h"

namespace zk::runner {
namespace {

using client::testing::Answer;
using ::testing::HasSubstr;
using testing::partsAccess;
using testing::RunnerTest;

// A /bin/sh stand-in for a runner build: "--version" prints its version
// text; build 0 prints nothing.
std::string standInBuild(int64_t build, const std::string& tag) {
  // The tag goes into a shell comment, so it changes the file's bytes and hash without changing
  // what the script prints.
  std::string s = "#!/bin/sh\n# " + tag + "\n";
  if (build > 0) s += "if [ \"$1\" = --version ]; then echo 0.1.0+" + std::to_string(build) + ".test; fi\n";
  return s;
}

// Returns a marker instead of failing, so a missing or unreadable executable shows up as a
// mismatch in the comparison that called it.
std::string readText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<unreadable>";
}

class SelfUpdate : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    exe_ = dir_ + "/zelto-runner";
    ASSERT_TRUE(base::WriteFileMode(exe_, standInBuild(1500, "running"), 0755).has_value());
  }
  // Pin 0 means no pin: the seat then asks /runner/version, while pin 1520 makes it ask
  // /runner/v/1520/version. An empty coordinator keeps the address from BaseConfig. The interval
  // of a day keeps the loop switched on, yet lets no second check fall within a test.
  std::shared_ptr<Runner> Seat(int64_t pin, const std::string& coordinator = "") {
    seat::Config cfg = BaseConfig();
    if (!coordinator.empty()) cfg.Coordinator = coordinator;
    cfg.UpdatePin = pin;
    cfg.UpdateCheckIntervalSec = 86400;
    return Make(cfg);
  }
  static void Serves(client::testing::FakeCoordinator& c, const std::string& target, const std::string& version,
                     const std::string& sha) {
    // The values are pasted into the JSON unescaped, so neither may hold a quote or a backslash.
    // An empty sha is sent as an empty string, not left out.
    c.On("GET", target, Answer::JSON(200, R"({"version":")" + version + R"(","sha256":")" + sha + R"("})"));
  }
  // selfUpdateOnce's answer and the lines it logged.
  std::pair<bool, std::vector<std::string>> Once(Runner& r, int64_t local) {
    std::vector<std::string> lines;
    // The path and the local build are passed in directly here; check, used further down, gets
    // them through the hooks instead.
    const bool replaced = partsAccess::once(r.updates, base::Context::Background(), exe_, local,
                                            [&](const std::string& l) { lines.push_back(l); });
    return {replaced, lines};
  }
  std::string exe_;
};

// Each answer must end the check before any download. A pinned answer has to satisfy two
// conditions, and the cases break one at a time: build 1519 with a good hash fails pin 1520, and
// so does build 1520 with no hash. Two cases expect silence: a seat already at its pin whose
// question fails, and a served version of twelve hex digits, which carries no build number.
TEST_F(SelfUpdate, AnswersOnlyAScriptCanGive) {
  struct Case {
    std::string name;
    int64_t pin, local;
    std::function<void(client::testing::FakeCoordinator&)> script;
    // The start of the single line expected, or empty when nothing may be logged.
    std::string line;
  };
  // A well-formed hash, so a case that uses it is refused for some other reason.
  const std::string hash = base::Sha256Hex("x");
  // clang-format off
  const std::vector<Case> cases = {
      {"empty sha256", 0, 1500, [&](auto& c) { Serves(c, "/runner/version", "0.1.0+1600.c", ""); },
       "self-update: refusing update — coordinator advertised no sha256 for 0.1.0+1600.c"},
      {"pinned 503", 1520, 1500,
       [](auto& c) { c.Refuses("GET", "/runner/v/1520/version", 503, "2 fills are already running; try again later"); },
       "self-update: pin unverified (503) — /runner/v/1520/version did not answer; nothing installed, retrying on the "
       "next check"},
      {"pinned names another build", 1520, 1500, [&](auto& c) { Serves(c, "/runner/v/1520/version", "0.1.0+1519.c", hash); },
       "self-update: pin unverified (/runner/v/1520/version names build 1519 (\"0.1.0+1519.c\"), sha256 \"" + hash +
       "\", not build 1520); nothing installed, retrying on the next check"},
      {"pinned without a hash", 1520, 1500, [&](auto& c) { Serves(c, "/runner/v/1520/version", "0.1.0+1520.c", ""); },
       "self-update: pin unverified (/runner/v/1520/version names build 1520 (\"0.1.0+1520.c\"), sha256 \"\", not "
       "build 1520); nothing installed, retrying on the next check"},
      {"pinned answer not JSON", 1520, 1500,
       [](auto& c) { c.On("GET", "/runner/v/1520/version", Answer::JSON(200, "{oops")); },
       "self-update: pin unverified (decode runner pinned version response: "},
      {"served version unreachable", 0, 1500,
       [](auto& c) { c.Refuses("GET", "/runner/version", 404, "runner binary not configured"); },
       "self-update: fetch coordinator version: runner version: 404: runner binary not configured"},
      {"held, asking fails silently", 1500, 1500,
       [](auto& c) { c.Refuses("GET", "/runner/version", 500, "served binary missing: gone"); }, ""},
      {"served without a build number", 0, 1500, [&](auto& c) { Serves(c, "/runner/version", hash.substr(0, 12), hash); },
       ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new coordinator for each case, so neither scripted answers nor request counts carry over.
    client::testing::FakeCoordinator fake;
    c.script(fake);
    auto r = Seat(c.pin, fake.URL());
    auto [replaced, lines] = Once(*r, c.local);
    EXPECT_FALSE(replaced);
    if (c.line.empty()) {
      // The message is evaluated only when the expectation fails, and then there is a first line
      // to read.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Only the start is compared, because the decoding case ends in the JSON parser's own words.
      EXPECT_THAT(lines[0], ::testing::StartsWith(c.line));
    }
    EXPECT_EQ(fake.Count("GET", "/runner/binary"), 0);
    EXPECT_EQ(readText(exe_), standInBuild(1500, "running"));
  }
}

// Here the plan is sound and the download goes ahead, so the refusal has to come from the file
// itself. The hash is checked first, then the build the file reports when run. The wrong-hash body
// is a proper build 1600, leaving the hash as its only fault; the other two match their hash and
// fail on the reported build, 1599 or 0. The garbage literal is split after \x7f because the E
// that follows would be read as another hex digit.
TEST_F(SelfUpdate, ADownloadThatIsNotThePlannedBuildIsNeverInstalled) {
  struct Case {
    std::string name;
    std::string body;
    std::string sha;  // "" : the body's own
    std::string failure;
  };
  const std::string wrong = base::Sha256Hex("something else");
  // clang-format off
  const std::vector<Case> cases = {
      {"wrong hash", standInBuild(1600, "new"), wrong, "download/verify: download runner binary: sha256 mismatch (got "},
      {"reports another build", standInBuild(1599, "new"), "",
       "download/verify: the coordinator's build 1600 reports its own build as 1599; not installed"},
      {"cannot run here", "\x7f" "ELF garbage", "",
       "download/verify: the coordinator's build 1600 reports its own build as 0; not installed"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::testing::FakeCoordinator fake;
    // Without a hash of its own, a case advertises the body's real one, which takes it past the
    // hash check to the build check.
    Serves(fake, "/runner/version", "0.1.0+1600.c", c.sha.empty() ? base::Sha256Hex(c.body) : c.sha);
    fake.On("GET", "/runner/binary", Answer::Text(200, c.body));
    auto r = Seat(0, fake.URL());
    auto [replaced, lines] = Once(*r, 1500);
    EXPECT_FALSE(replaced);
    // One line announces the update and one reports its failure; the assertion guards the two
    // indexed reads below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "self-update: newer build 1600 > 1500 (0.1.0+1600.c); updating");
    EXPECT_THAT(lines[1], ::testing::StartsWith("self-update: install failed: " + c.failure));
    EXPECT_THAT(lines[1], ::testing::EndsWith("; keeping current binary"));
    // The download's temporary file must be gone after a failure too.
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
    EXPECT_EQ(readText(exe_), standInBuild(1500, "running"));
    // The download went with the worker token.
    auto sent = fake.To("GET", "/runner/binary");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Get("Authorization"), "Bearer worker-token");
  }
}

TEST_F(SelfUpdate, AReplacedExecutableEndsTheCheckWithTheExitLine) {
  const std::string body = standInBuild(1600, "new");
  Serves(coord_, "/runner/version", "0.1.0+1600.c", base::Sha256Hex(body));
  coord_.On("GET", "/runner/binary", Answer::Text(200, body));
  auto r = Seat(0);
  r->updates.setLocateExecutableForTest([&] { return base::Result<std::string>(exe_); });
  r->updates.setLocalBuildForTest([] { return int64_t{1500}; });
  std::atomic<int> exits{0};
  // Counts the exit instead of taking it, so the test can go on to inspect the replaced file.
  r->updates.setExitAfterReplaceForTest([&] { ++exits; });
  partsAccess::check(r->updates, base::Context::Background());
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(readText(exe_), body);
  EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
  // Matching both lines as one string also proves their order and that nothing was logged between
  // them.
  EXPECT_THAT(Log(), HasSubstr("self-update: newer build 1600 > 1500 (0.1.0+1600.c); updating\n"
                               "self-update: replaced binary; exiting for systemd restart\n"));

  // With no executable located, the check must stop at its log line; the exit count stays at the 1
  // left by the first check.
  r->updates.setLocateExecutableForTest(
      [] { return base::Result<std::string>(base::Fail(base::NewError("no /proc"))); });
  partsAccess::check(r->updates, base::Context::Background());
  EXPECT_THAT(Log(), HasSubstr("self-update: locate executable: no /proc\n"));
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(SelfUpdate, TheLoopAsksNothingWhenOffOrStoppedDuringItsFirstWait) {
  for (int64_t interval : {int64_t{0}, int64_t{-1}}) {
    seat::Config cfg = BaseConfig();
    cfg.UpdateCheckIntervalSec = interval;
    auto r = Make(cfg);
    // With no first wait, a loop that failed to see it is off would send its question at once and
    // be counted below.
    r->updates.setFirstWaitForTest(std::chrono::milliseconds(0));
    partsAccess::loop(r->updates, base::Context::Background());  // returns at once
  }
  auto r = Seat(0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the loop starts, so the first wait, left at its default here, has to end by
  // the context.
  cancel();
  partsAccess::loop(r->updates, ctx);
  EXPECT_EQ(coord_.Count("GET", "/runner/version"), 0);
}

TEST_F(SelfUpdate, TheLoopChecksAfterItsFirstWait) {
  // Build 1400 is older than the local 1500, so the check asks its question and installs nothing.
  Serves(coord_, "/runner/version", "0.1.0+1400.c", base::Sha256Hex("x"));
  auto r = Seat(0);
  r->updates.setFirstWaitForTest(std::chrono::milliseconds(1));
  r->updates.setLocateExecutableForTest([&] { return base::Result<std::string>(exe_); });
  r->updates.setLocalBuildForTest([] { return int64_t{1500}; });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, c = ctx] { partsAccess::loop(r->updates, c); });
  // An expectation rather than an assertion: returning early would destroy a thread not yet
  // joined, which terminates the program.
  EXPECT_TRUE(Eventually([&] { return coord_.Count("GET", "/runner/version") == 1; }));
  // Cancel has to precede the join, or the loop would sit out its interval of a day.
  cancel();
  loop.join();
  EXPECT_EQ(coord_.Count("GET", "/runner/version"), 1);
}

}  // namespace
}  // namespace zk::runner
