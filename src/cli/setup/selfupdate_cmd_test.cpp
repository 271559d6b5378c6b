// self-update's decisions with the running build played by the test, and
// its install onto a stand-in executable; diag and stats views.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/digest.h"
#include "base/file.h"
#include "cli/frame_internal.h"
#include "cli/setup/doctor_internal.h"
#include "httpc/fakeserver_test.h"
#include "mail/env_test.h"
#include "version/version.h"

namespace zk::cli {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Both values are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
std::string suManifest(const std::string& version, const std::string& sha) {
  return R"({"version":")" + version + R"(","sha256":")" + sha + R"("})";
}

// The bytes differ for each version, so comparing the target file with this text shows which build
// was installed.
std::string suScript(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

// err_text is the error the command returned; err is what it wrote to its error stream.
struct suRun {
  bool ok = false;
  std::string err_text, out, err;
};

class SelfUpdateCmd : public mail::testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // A setting in the developer's shell would steer the tests: ZELTO_UPDATE_PIN, for one, acts as
    // a stored pin.
    for (const char* name : {"ZELTO_COORDINATOR", "ZELTO_UPDATE_PIN", "QUARVEL_COORDINATOR"}) {
      const char* v = getenv(name);
      // The value is copied into a string before unsetenv, because the pointer from getenv may not
      // survive it.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    // Has to follow the loop above, which would otherwise clear the ZELTO_COORDINATOR set here and
    // leave updates refusing a defaulted URL.
    Fresh();
    target_ = home_ + "/bin/zelto";
    Write("bin/zelto", "old build", fs::perms(0755));
    // Keeps an install away from the test binary itself. The function captures this fixture, so
    // TearDown must remove it before the fixture goes away.
    setSelfUpdateTargetForTest([this]() -> base::Result<std::string> { return target_; });
    // 3550 lies between the two builds the tests publish, 3500 as the pin and 3600 on the channel,
    // so one running build can be both above the pin and behind the channel.
    Play(3550);
  }
  void TearDown() override {
    // Both sources are process-wide; emptying them returns the command to the real build and
    // executable.
    setRunningBuildForTest({});
    setSelfUpdateTargetForTest({});
    EnvTest::TearDown();
  }
  // A fresh coordinator and channel: a scripted answer cannot be taken back.
  void Fresh() {
    // The new server may have another URL, so ZELTO_COORDINATOR is set again, and answers scripted
    // on the old server are gone: each test part scripts /version and the channel anew.
    srv_ = std::make_unique<FakeServer>();
    setenv("ZELTO_COORDINATOR", srv_->URL().c_str(), 1);
  }
  void Play(int64_t build) {
    // 0 plays a build text that is not a number. The build is captured by value because the
    // function runs after Play has returned.
    setRunningBuildForTest([build]() -> base::Result<int64_t> {
      if (build == 0) return base::Fail(base::NewError("strconv.Atoi: parsing \"dev\": invalid syntax"));
      return build;
    });
  }
  // A pin of 0 means the coordinator sets no ceiling, and an empty update URL makes the command
  // fall back to the mirror.
  void Version(int64_t pin, const std::string& update_url = "") {
    srv_->On("GET", "/version",
             Answer::JSON(200, R"({"version":"0.1.0+1.c","updateUrl":")" + update_url + R"(","updatePin":)" +
                                   std::to_string(pin) + "}"));
  }
  // The channel at base publishes build with an executable printing it.
  void Publish(const std::string& base, int64_t build, const std::string& bytes_override = "") {
    const std::string version = "0.1.0+" + std::to_string(build) + ".abc";
    const std::string bytes = suScript(version);
    srv_->On("GET", base + "/manifest", Answer::JSON(200, suManifest(version, base::Sha256Hex(bytes))));
    // The manifest's hash is that of the script even when the bytes are overridden, so an override
    // serves a body that does not match.
    srv_->On("GET", base + "/binary", Answer::Text(200, bytes_override.empty() ? bytes : bytes_override));
  }
  // The client gets the server's URL directly, while the refusal of a defaulted coordinator looks
  // at the configuration. Clearing ZELTO_COORDINATOR therefore changes only that check, not where
  // requests go.
  suRun Run(const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    Client c(srv_->URL(), "t");
    auto r = CmdSelfUpdate(base::Context(), c, args, Streams{in, out, err});
    return {bool(r), r ? "" : r.error().Message(), out.str(), err.str()};
  }
  // Dereferences the result unchecked, so the target file has to exist.
  std::string Target() { return *base::ReadFile(target_); }

  std::unique_ptr<FakeServer> srv_;
  std::string target_;
};

// With /version unscripted the 404 path is taken: the mirror is the channel, no ceiling applies,
// and the label says why. The full text is compared so that the layout of all four lines is pinned
// down.
TEST_F(SelfUpdateCmd, CheckAgainstTheMirrorOfAnOldCoordinator) {
  Publish("/update/cli", 3600);  // /version answers 404
  auto r = Run({"-check"});
  ASSERT_TRUE(r.ok) << r.err_text;
  EXPECT_EQ(r.out, "running  build 3550 (" + version::Text() + ")\nchannel  build 3600 (0.1.0+3600.abc)\nendpoint " +
                       srv_->URL() +
                       "/update/cli (coordinator mirror — this coordinator predates the advertised update URL)\n"
                       "status   BEHIND — run `zelto self-update` to install it\n");
  // The channel stays at 3600 and only the running build changes: 3600 is equal, 3700 is ahead,
  // and 0 must be unknown and not behind.
  struct Case {
    int64_t build;
    std::string status;
  } cases[] = {
      {3600, "status   up to date\n"},
      {3700, "status   AHEAD of the channel — the channel is serving an older build\n"},
      {0, "status   UNKNOWN — this build's number is unknown"},
  };
  for (const auto& k : cases) {
    Play(k.build);
    // The double dash is used here to show that the flag accepts both spellings.
    r = Run({"--check"});
    EXPECT_THAT(r.out, HasSubstr(k.status)) << k.build;
  }
}

TEST_F(SelfUpdateCmd, TheCoordinatorsPinIsACeiling) {
  // The trailing slash is deliberate: the channel is published under /chan/cli, so it is found
  // only if the slash is trimmed before /cli is added.
  Version(3500, srv_->URL() + "/chan/");
  Publish("/chan/cli", 3600);
  // A pinned build is read from its own path under the channel, v/ followed by the number.
  Publish("/chan/cli/v/3500", 3500);
  auto r = Run({"-check"});
  ASSERT_TRUE(r.ok) << r.err_text;
  EXPECT_THAT(r.out, HasSubstr("pin      build 3500 (the coordinator's advertised pin, a ceiling: this CLI has no pin "
                               "of its own)\nendpoint " +
                               srv_->URL() + "/chan/cli (advertised update URL)\n"));
  EXPECT_THAT(r.out, HasSubstr("status   held — this build is above the coordinator's pin 3500, a ceiling that never "
                               "lowers a build; pass -pin 3500 to downgrade\n"));
  // The same state without -check succeeds too, and the target stays as it was: 3550 is above
  // 3500, and a ceiling does not lower it.
  r = Run({});
  ASSERT_TRUE(r.ok) << r.err_text;
  EXPECT_EQ(r.out,
            "held: build 3550 is above the coordinator's pin 3500, which is a ceiling for this CLI and never lowers "
            "it; nothing was installed. Pass -pin 3500 to downgrade to it.\n");
  EXPECT_EQ(Target(), "old build");

  // Its own pin replaces the ceiling: a pinned downgrade.
  r = Run({"-check", "-pin", "3500"});
  EXPECT_THAT(r.out, HasSubstr("pin      build 3500 (-pin)\n"));
  EXPECT_THAT(r.out,
              HasSubstr("status   PINNED DOWNGRADE — `zelto self-update` replaces build 3550 with build 3500\n"));
  r = Run({"-pin=3500"});
  ASSERT_TRUE(r.ok) << r.err_text;
  EXPECT_EQ(r.out, "updated to build 3500 (0.1.0+3500.abc); the previous build is kept at " + target_ + ".bak\n");
  EXPECT_EQ(Target(), suScript("0.1.0+3500.abc"));
  // The replaced bytes must be in the .bak file, since the message names it as the previous build.
  EXPECT_EQ(*base::ReadFile(target_ + ".bak"), "old build");

  // With the running build unknown and no -force, no pin applies.
  Play(0);
  r = Run({"-check"});
  EXPECT_THAT(r.out, HasSubstr("status   UNKNOWN — this build's number is unknown"));
}

TEST_F(SelfUpdateCmd, InstallsOnlyWhatMatchesItsManifest) {
  Version(0, srv_->URL() + "/chan");
  Publish("/chan/cli", 3600);
  auto r = Run({"-check"});
  EXPECT_THAT(r.out, HasSubstr("status   BEHIND — run `zelto self-update` to install it\n"));
  EXPECT_EQ(r.err, "");  // the mirror does not serve a channel: no cross-check line

  // A body that does not hash to the manifest's sha256: nothing changes.
  Fresh();
  // The hash is that of the text "other", while the binary served is the script, so the download
  // must fail its check.
  srv_->On("GET", "/bad/cli/manifest", Answer::JSON(200, suManifest("0.1.0+3600.abc", base::Sha256Hex("other"))));
  srv_->On("GET", "/bad/cli/binary", Answer::Text(200, suScript("0.1.0+3600.abc")));
  Version(0, srv_->URL() + "/bad");
  r = Run({});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.err_text, StartsWith("self-update: "));
  EXPECT_THAT(r.err_text, HasSubstr("checksum mismatch"));
  // A failed check must leave the old executable in place, and no staging file beside it.
  EXPECT_EQ(Target(), "old build");
  EXPECT_FALSE(fs::exists(target_ + ".new"));

  // A directory where the staging file goes.
  Fresh();
  Version(0, srv_->URL() + "/chan");
  Publish("/chan/cli", 3600);
  // A directory under the staging name blocks the new binary from being written there. The update
  // must fail before it touches the target.
  fs::create_directories(target_ + ".new");
  r = Run({});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.err_text, StartsWith("self-update: "));
  EXPECT_EQ(Target(), "old build");
  // The directory has to go, or the successful install below would fail for the same reason.
  fs::remove_all(target_ + ".new");

  Fresh();
  Version(0, srv_->URL() + "/chan");
  Publish("/chan/cli", 3600);
  // The same channel with nothing in the way does install, which shows that the failures above
  // came from the one thing changed in each.
  r = Run({});
  ASSERT_TRUE(r.ok) << r.err_text;
  EXPECT_EQ(r.out, "updated to build 3600 (0.1.0+3600.abc); the previous build is kept at " + target_ + ".bak\n");
  EXPECT_EQ(Target(), suScript("0.1.0+3600.abc"));
  EXPECT_FALSE(fs::exists(target_ + ".new"));
}

TEST_F(SelfUpdateCmd, RefusalsAndFlagErrors) {
  Version(0, srv_->URL() + "/chan");
  Publish("/chan/cli", 3600);
  // A leading zero is rejected, not read as 1, and the message is compared whole.
  auto r = Run({"-pin", "01"});
  EXPECT_EQ(r.err_text,
            "self-update: -pin 01 is not a build number: give a decimal build such as 1520, or 0 for no pin");
  // The flag parser takes -3 as the value of -pin, not as another flag, so the message is about
  // the build number.
  r = Run({"-pin", "-3"});
  EXPECT_THAT(r.err_text, StartsWith("self-update: -pin -3 is not a build number"));
  r = Run({"now"});
  EXPECT_EQ(r.err_text,
            "self-update takes no positional arguments, got \"now\"\n  usage: zelto self-update [-check] [-force] "
            "[-pin N]");
  r = Run({"-bogus"});
  EXPECT_FALSE(r.ok);
  // The parser's complaint goes to the error stream and not only into the returned error.
  EXPECT_THAT(r.err, HasSubstr("-bogus"));

  // A stored pin that does not parse: -check reports unpinned, an update refuses.
  setenv("ZELTO_UPDATE_PIN", "soon", 1);
  r = Run({"-check"});
  ASSERT_TRUE(r.ok) << r.err_text;
  EXPECT_THAT(r.err, StartsWith("warning: ZELTO_UPDATE_PIN soon is not a build number"));
  EXPECT_THAT(r.err, HasSubstr("; reporting as if this CLI had no pin of its own\n"));
  // With the stored pin unreadable, 3550 is simply compared with the channel's 3600.
  EXPECT_THAT(r.out, HasSubstr("status   BEHIND"));
  // The same unreadable pin that -check only warned about now stops the update.
  r = Run({});
  EXPECT_THAT(r.err_text, StartsWith("self-update: refusing to update — this CLI's update pin is unknown: "));
  unsetenv("ZELTO_UPDATE_PIN");

  // The default coordinator URL refuses even though something answers.
  unsetenv("ZELTO_COORDINATOR");
  r = Run({});
  EXPECT_THAT(r.err_text, StartsWith("self-update: refusing to update when the coordinator URL is at its default\n"));
  EXPECT_EQ(Target(), "old build");
}

TEST_F(SelfUpdateCmd, UnreadableVersionAndDisagreement) {
  // 500 and not 404: the coordinator exists but its answer is unreadable, so -check labels the
  // mirror as a fallback and an update refuses, though the mirror has build 3600 ready.
  srv_->On("GET", "/version", Answer::Text(500, "boom"));
  Publish("/update/cli", 3600);
  auto r = Run({"-check"});
  ASSERT_TRUE(r.ok) << r.err_text;
  EXPECT_THAT(r.out, HasSubstr("(coordinator mirror — /version UNREADABLE ("));
  r = Run({});
  EXPECT_THAT(r.err_text,
              StartsWith("self-update: refusing to update — the coordinator's advertised update URL\n  could "
                         "not be read ("));

  // A second server is needed because the first already has its scripted answer for /version. Here
  // the advertised channel and the mirror are two paths of one server, serving 3600 and 3400.
  FakeServer other;
  other.On("GET", "/version", Answer::JSON(200, R"({"updateUrl":")" + other.URL() + R"(/chan"})"));
  // The hashes are dummies: -check reads manifests only and never downloads a binary, so nothing
  // is hashed.
  other.On("GET", "/chan/cli/manifest", Answer::JSON(200, suManifest("0.1.0+3600.abc", "aa")));
  other.On("GET", "/update/cli/manifest", Answer::JSON(200, suManifest("0.1.0+3400.abc", "bb")));
  std::istringstream in;
  std::ostringstream out, err;
  Client c(other.URL(), "t");
  ASSERT_TRUE(CmdSelfUpdate(base::Context(), c, {"-check"}, Streams{in, out, err}));
  EXPECT_EQ(err.str(), "warning: CHANNEL DISAGREEMENT — " + other.URL() + "/chan/cli serves 0.1.0+3600.abc but " +
                           other.URL() +
                           "/update/cli serves 0.1.0+3400.abc\n         using the advertised channel; the "
                           "coordinator's mirror is stale (forge #1091)\n");
  // The report follows the advertised channel's 3600, not the mirror's 3400; the disagreement only
  // adds the warning.
  EXPECT_THAT(out.str(), HasSubstr("channel  build 3600"));
}

// --- diag and stats ---

class DiagStats : public mail::testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    const char* tz = getenv("TZ");
    saved_.emplace_back("TZ", tz ? std::optional<std::string>(tz) : std::nullopt);
    // The expected tables contain clock times, so the zone is fixed to UTC. tzset makes the C
    // library take up the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    EnvTest::TearDown();
    // Comes after the base's TearDown, so that the C library reads TZ as that leaves it.
    tzset();
  }
  // Takes the command as a function pointer, so CmdDiag and CmdStats share one runner.
  suRun Run(base::Result<> (*cmd)(const base::Context&, Client&, const std::vector<std::string>&, const Streams&),
            const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    Client c(srv_.URL(), "t");
    auto r = cmd(base::Context(), c, args, Streams{in, out, err});
    return {bool(r), r ? "" : r.error().Message(), out.str(), err.str()};
  }
  FakeServer srv_;
};

TEST_F(DiagStats, ListCutsAndEmptyTable) {
  // The entries sit on the edges of the cuts. A task id of 8 characters stays whole, while one of
  // 9 becomes 5 plus three dots. A detail of 61 becomes 57 plus three dots, 60 in all. The second
  // entry lacks worker and stage, which must leave blank cells.
  srv_.On("GET", "/diag?limit=50",
          Answer::JSON(200, R"([{"ts":1746100800,"level":"warn","event":"claim","taskId":"12345678","worker":"w",
                                 "stage":"draft","detail":")" +
                                std::string(61, 'd') + R"("},
                                {"ts":1746100801,"level":"info","event":"e","taskId":"123456789","detail":"short"}])"));
  auto r = Run(CmdDiag, {});
  ASSERT_TRUE(r.ok) << r.err_text;
  EXPECT_EQ(r.out,
            "TIME            LEVEL  EVENT  TASK      WORKER  STAGE  DETAIL\n"
            "05-01 12:00:00  warn   claim  12345678  w       draft  " +
                std::string(57, 'd') +
                "...\n"
                "05-01 12:00:01  info   e      12345...                 short\n");
  // The path is matched with its query, so the order of level before limit is part of what is
  // tested.
  srv_.On("GET", "/diag?level=error&limit=50", Answer::JSON(200, "[]"));
  r = Run(CmdDiag, {"--level", "error"});
  // With no rows, each column is only as wide as its heading.
  EXPECT_EQ(r.out, "TIME  LEVEL  EVENT  TASK  WORKER  STAGE  DETAIL\n(no diagnostics)\n");
  r = Run(CmdDiag, {"purge"});
  EXPECT_EQ(r.err_text, "unknown diag subcommand \"purge\" (want list|export)");
}

TEST_F(DiagStats, ExportNamesItsFileByDate) {
  // An export asks for 5000 entries where the list asks for 50.
  srv_.On("GET", "/diag?limit=5000",
          Answer::JSON(200, R"([{"ts":1746100800,"level":"warn","event":"claim","taskId":"T1","taskType":"execute",
                                 "project":"p","worker":"w","model":"m","stage":"draft","durMs":12,"tokensIn":3,
                                 "tokensOut":4,"errClass":"net","detail":"d"}])"));
  const std::string dir = home_ + "/out";
  fs::create_directories(dir);
  auto r = Run(CmdDiag, {"export", "--out", dir});
  ASSERT_TRUE(r.ok) << r.err_text;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // The file name depends on the day, so only its shape is checked: 11 characters of prefix and 4
  // of suffix leave 10 for the date.
  EXPECT_TRUE(name.starts_with("zelto-diag-") && name.ends_with(".log") && name.size() == 25) << name;
  EXPECT_EQ(r.out, "wrote 1 diagnostics to " + files[0].string() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = *base::ReadFile(files[0]);
  // The export time follows this heading and changes with each run, so the text is checked in two
  // pieces around it.
  EXPECT_THAT(text, StartsWith("ZeltoKorva diagnostic log — exported "));
  EXPECT_THAT(text, HasSubstr(" UTC\nMetadata only: no task content, prompts, diffs, or file data — safe to share for "
                              "support.\n1 entries (newest first).\n\n2025-05-01 12:00:00 [warn ] claim            "
                              "task=T1 type=execute proj=p worker=w model=m stage=draft dur=12ms tok=3/4 net d\n"));
  // A second export the same day carries the time too.
  r = Run(CmdDiag, {"export", "--out", dir});
  ASSERT_TRUE(r.ok) << r.err_text;
  size_t n = 0;
  // Adds 1 for each name with an underscore. The first export has none, so a count of 1 shows that
  // the second got a new name and did not overwrite the first.
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().find('_') != std::string::npos;
  EXPECT_EQ(n, 1u);
}

// The directories are created from the least preferred to the most, so each step shows the new one
// taking over: home, then Documents, then Desktop. Without HOME the current directory is used.
TEST_F(DiagStats, ExportDirectoryFallsBack) {
  EXPECT_EQ(exportDir(), home_);
  fs::create_directories(home_ + "/Documents");
  EXPECT_EQ(exportDir(), home_ + "/Documents");
  fs::create_directories(home_ + "/Desktop");
  EXPECT_EQ(exportDir(), home_ + "/Desktop");
  unsetenv("HOME");
  EXPECT_EQ(exportDir(), ".");
}

TEST_F(DiagStats, StatsSortsAndRates) {
  // Each pair is approved and rejected, and the rate is approved over their sum. The halves go to
  // the even number: 1 of 8 is 12.5 and gives 12%, 3 of 8 is 37.5 and gives 38%. With no verdicts
  // there is a dash, not a division by zero.
  const std::pair<std::pair<int64_t, int64_t>, std::string> rates[] = {
      {{3, 1}, "75%"}, {{2, 1}, "67%"}, {{0, 0}, "-"}, {{1, 7}, "12%"}, {{3, 5}, "38%"}, {{1, 1}, "50%"}};
  for (const auto& [ar, want] : rates) EXPECT_EQ(passRate(ar.first, ar.second), want) << ar.first << "/" << ar.second;
  // Filters that were not given are still sent, as empty values, and the scripted path must match
  // that.
  srv_.On("GET", "/stats?since=0&project=&worker=",
          Answer::JSON(200, R"([{"worker":"b","attempted":4,"approved":3,"rejected":1},
                                {"worker":"B","attempted":1},{"worker":"a","done":2,"approved":2,"rejected":1}])"));
  auto r = Run(CmdStats, {});
  ASSERT_TRUE(r.ok) << r.err_text;
  // Rows are sorted by the bytes of the worker name, so capital B comes before a. Counts absent
  // from the JSON print as 0, and B has a dash because it has no verdicts although it ran once.
  EXPECT_EQ(r.out,
            "WORKER  EXEC  DONE  FAILED  APPROVED  REJECTED  OTHER  PASS%\n"
            "B       1     0     0       0         0         0      -\n"
            "a       0     2     0       2         1         0      67%\n"
            "b       4     0     0       3         1         0      75%\n");
  // Days are not an accepted unit; the message offers 168h, which is the same length as 7 days.
  r = Run(CmdStats, {"--since", "7d"});
  EXPECT_THAT(r.err_text, StartsWith("stats: --since \"7d\": "));
  EXPECT_THAT(r.err_text, ::testing::EndsWith(" (want a duration such as 24h or 168h)"));
}

}  // namespace
}  // namespace zk::cli
