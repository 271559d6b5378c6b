// The role-wake verb on scripted converge results, a temporary home and a
// clock the test moves: what goes to standard output, what to standard
// error and when, and the exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/file.h"
#include "cli/seat/coordination_internal.h"
#include "mail/env_test.h"

namespace zk::cli {
namespace {

using ::testing::HasSubstr;
using wake::Outcome;

constexpr const char* kRoleWakeVersion = "0.1.0+42.abc";

// What one run left behind: err is the returned error's message, or "<nil>" on success, while out
// and errs are the two output streams.
struct wakeRun {
  std::string err, out, errs;
};

class RoleWake : public mail::testing::EnvTest {
 protected:
  // Runs the verb on the fixture's scripted state. The streams are new for each call, so one run's
  // output never mixes with the next, while the clock, the results and the note on disk carry over
  // between calls.
  wakeRun Run(const std::vector<std::string>& args) {
    roleWakeDeps deps;
    deps.Version = kRoleWakeVersion;
    // Reads now_ at call time, so a test can move the clock between two runs.
    deps.Now = [this] { return now_; };
    deps.Ops.Status = [this](const wake::ConvergeOptions& o) {
      seen_ = o;
      return status_;
    };
    deps.Ops.Converge = [this](const wake::ConvergeOptions& o) -> base::Result<std::vector<wake::Result>> {
      // Stored before the refusal is decided, so the options can be inspected for a refused run
      // too.
      seen_ = o;
      if (refuse_) return base::Fail(base::NewError("refusing to stamp"));
      return results_;
    };
    deps.Ops.Report = [](const std::vector<wake::Result>& rs) {
      std::string out;
      for (const auto& r : rs) out += "  report " + r.Name + "\n";
      return out;
    };
    // The verb asks this client only whether it is a help request, so nothing needs to listen at
    // the address.
    Client c("http://127.0.0.1:1", "tok");
    std::istringstream in;
    std::ostringstream out, errs;
    auto r = roleWakeWith(base::Context(), c, args, Streams{in, out, errs}, deps);
    return {r ? "<nil>" : r.error().Message(), out.str(), errs.str()};
  }
  // A note that cannot be read comes back as an empty string.
  std::string Note() { return base::ReadFile(home_ + "/.local/state/zelto/role-wake.converge.last").value_or(""); }

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1'700'000'000);
  std::vector<wake::StatusLine> status_;
  std::vector<wake::Result> results_;
  bool refuse_ = false;
  wake::ConvergeOptions seen_;
};

wake::Result wakeResult(std::string name, Outcome o, std::string detail = "") {
  return {std::move(name), "/p", o, std::move(detail)};
}

TEST_F(RoleWake, StatusIsTheDefault) {
  // Only the first entry has the state that warnModified counts, hence the 1 in the expected
  // warning; the absent one is listed without a warning.
  status_ = {{"role-wake.sh", home_ + "/.local/bin/role-wake.sh", true, "", "locally modified"},
             {"wake-role.sh", home_ + "/.local/bin/wake-role.sh", false, "", "absent"}};
  wakeRun r = Run({});
  EXPECT_EQ(r.err, "<nil>");
  EXPECT_EQ(r.errs, "");
  EXPECT_EQ(r.out, "role-wake payload on this seat (zelto build 0.1.0+42.abc):\n" + wake::StatusReport(status_) +
                       "⛔ 1 file(s) differ from every version this build has shipped and were LEFT ALONE.\n   They "
                       "stop receiving fixes until the difference is folded in or the file is deleted.\n");
  EXPECT_EQ(seen_.BinDir, home_ + "/.local/bin");
  EXPECT_EQ(seen_.Version, kRoleWakeVersion);
  EXPECT_FALSE(seen_.DryRun);

  r = Run({"show"});
  EXPECT_EQ(r.err, "unknown role-wake subcommand \"show\"\n  usage: zelto role-wake [status|converge] [-dry-run]");
  // The home directory is resolved before the subcommand is looked at, so status fails here
  // without calling its operation.
  unsetenv("HOME");
  r = Run({"status"});
  EXPECT_EQ(r.err, "role-wake: cannot resolve home dir: $HOME is not defined");
}

TEST_F(RoleWake, ConvergeIsQuietUntilSomethingChanges) {
  results_ = {wakeResult("role-wake.sh", Outcome::UpToDate), wakeResult("wake-role.sh", Outcome::Absent)};
  const std::string line =
      "role-wake converge (0.1.0+42.abc): 0 written, 1 up-to-date, 1 absent, 0 locally modified, 0 failed, 0 withheld";
  // The dry run leaves the note behind, which is why the real converge after it finds the same
  // outcome and stays silent on standard error.
  wakeRun r = Run({"converge", "--dry-run"});
  EXPECT_EQ(r.err, "<nil>");
  EXPECT_TRUE(seen_.DryRun);
  EXPECT_EQ(r.out, "  report role-wake.sh\n  report wake-role.sh\n" + line + "\n");
  EXPECT_EQ(r.errs, line + "\n");  // news: the first run
  EXPECT_THAT(Note(), HasSubstr(line + " | "));
  r = Run({"converge"});
  EXPECT_EQ(r.errs, "");  // an unchanged clean result stays silent
  EXPECT_EQ(r.out, "  report role-wake.sh\n  report wake-role.sh\n" + line + "\n");

  // A local edit and a withheld wiring: reported once, again after a day.
  results_ = {wakeResult("role-wake.sh", Outcome::LocallyModified, "on-disk sha256 ..."),
              wakeResult(std::string(wake::kSettingsResultName), Outcome::Withheld, "the hook is not installed")};
  const std::string sticky =
      "role-wake converge (0.1.0+42.abc): 0 written, 0 up-to-date, 0 absent, 1 locally modified, 0 failed, 1 withheld";
  const std::string warnings =
      "⛔ 1 file(s) differ from every version this build has shipped and were LEFT ALONE.\n   They stop receiving "
      "fixes until the difference is folded in or the file is deleted.\n"
      "⛔ 1 wiring change(s) were WITHHELD and nothing was written.\n   The hook file is not armed, so this seat's "
      "pipeline scope does NOT survive a restart.\n   settings.json:hooks.SessionStart: the hook is not installed\n";
  // The clock has not moved since the clean runs, so it is the changed outcome alone that makes
  // this news.
  r = Run({"converge"});
  EXPECT_EQ(r.err, "<nil>");
  EXPECT_EQ(r.errs, sticky + "\n");
  EXPECT_THAT(r.out, ::testing::EndsWith(sticky + "\n" + warnings));
  // 23 hours is short of the reminder, and one more hour makes exactly 24, which triggers it. The
  // silent run in between must not restart the wait, or the last run would be only an hour into
  // it.
  now_ += std::chrono::hours(23);
  EXPECT_EQ(Run({"converge"}).errs, "");
  now_ += std::chrono::hours(1);
  EXPECT_EQ(Run({"converge"}).errs, sticky + "\n");

  // A failed write: exit 1, no warnings after the summary.
  results_.push_back(wakeResult("wake-role.sh", Outcome::Failed, "permission denied"));
  r = Run({"converge"});
  EXPECT_EQ(r.err, "1 converge change(s) could not be written");
  EXPECT_THAT(r.out, ::testing::EndsWith("1 locally modified, 1 failed, 1 withheld\n"));
  EXPECT_THAT(r.errs, HasSubstr("1 failed"));

  // A refused converge: its own line, and nothing of the summary.
  refuse_ = true;
  // The refusal returns before the report is printed, so standard output stays empty although
  // results_ still holds three entries.
  r = Run({"converge"});
  EXPECT_EQ(r.err, "role-wake converge: refusing to stamp");
  EXPECT_EQ(r.errs, "⛔ role-wake converge FAILED (0.1.0+42.abc): refusing to stamp\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(RoleWake, AnUnwritableNoteRepeatsEveryRun) {
  std::filesystem::create_directories(home_ + "/.local");
  // A plain file stands where the note's parent directory has to be, so the note cannot be
  // created. Unlike permission bits, this also stops a process running as root.
  ASSERT_TRUE(base::WriteFileMode(home_ + "/.local/state", "not a directory", 0600));
  results_ = {wakeResult("role-wake.sh", Outcome::UpToDate)};
  // The second run has the same clean outcome as the first and would be silent if the note had
  // been kept.
  for (int i = 0; i < 2; ++i) {
    wakeRun r = Run({"converge"});
    EXPECT_EQ(r.err, "<nil>");
    // The leading newline shows that the summary line came first.
    EXPECT_THAT(r.errs, HasSubstr("\n⚠ role-wake: could not record the converge outcome ("));
    EXPECT_THAT(r.errs, HasSubstr(") — this line will repeat every tick until it can be written, which is the "
                                  "intended noise\n"));
  }
}

TEST_F(RoleWake, Help) {
  // A help request's client, without switching the process's refusal on.
  Client help("", "", httpc::SharedClient(std::chrono::milliseconds(0)), nullptr, true);
  std::istringstream in;
  std::ostringstream out, errs;
  // Empty dependencies are enough, since help returns before one of them is used.
  ASSERT_TRUE(roleWakeWith(base::Context(), help, {"converge", "-h"}, Streams{in, out, errs}, {}));
  EXPECT_EQ(out.str(),
            "Usage of role-wake converge:\n  -dry-run\n    \tplan the converge and write nothing: report what each "
            "payload file WOULD become\n");
  // Both calls write to the same stream, so it is emptied to show that status help adds nothing.
  out.str("");
  ASSERT_TRUE(roleWakeWith(base::Context(), help, {"status", "-h"}, Streams{in, out, errs}, {}));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace zk::cli
