/*
 * Pins the exact texts of the converge reports and the behaviour of the files behind them. The
 * tests without a fixture check strings built from fixed input: outcome lines and keys, the
 * version read from a stamp, the status table and the default paths. Those on the fixture work on
 * real files in a temporary directory, first for the atomic write, then for the note that decides
 * whether an outcome is worth reporting again. The note test is one long sequence: most steps rely
 * on the note left by the step before, so their order matters. The options test changes the
 * process environment and clears it again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "wake/wake_internal.h"

namespace zk::wake {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::system_clock;

class WakeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer; dir_ is taken from
    // that buffer only once the call has succeeded.
    std::string tmpl = (fs::temp_directory_path() / "zkwake-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overloads do not throw on a failed removal. Owner permissions come back
    // first, so a directory whose mode a test narrowed can still be emptied.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<none>"); }
  std::string dir_;
};

Result res(std::string name, Outcome o) { return Result{std::move(name), "/p", o, ""}; }

TEST(Outcome, TextsAndLine) {
  EXPECT_EQ(OutcomeText(Outcome::Absent), "ABSENT");
  EXPECT_EQ(OutcomeText(Outcome::UpToDate), "up-to-date");
  EXPECT_EQ(OutcomeText(Outcome::Written), "written");
  EXPECT_EQ(OutcomeText(Outcome::LocallyModified), "LOCALLY MODIFIED");
  EXPECT_EQ(OutcomeText(Outcome::Failed), "ERROR");
  EXPECT_EQ(OutcomeText(Outcome::Withheld), "WITHHELD");
  // A value outside the ones listed above must read like Failed, not crash or come out empty.
  EXPECT_EQ(OutcomeText(static_cast<Outcome>(9)), "ERROR");

  // One result per outcome, in an order that differs from both the counts and the key. This shows
  // that neither follows the input: wake-role.sh comes first here but second in the key. Written,
  // up-to-date and absent results are counted but not named in the key.
  const std::vector<Result> results = {res("wake-role.sh", Outcome::LocallyModified),
                                       res("role-wake.sh", Outcome::Written),
                                       res(std::string(kSettingsResultName), Outcome::Withheld),
                                       res("role-wake-tick.sh", Outcome::Failed),
                                       res("systemd/role-wake.timer", Outcome::UpToDate),
                                       res("systemd/role-wake.service", Outcome::Absent)};
  const std::string line =
      "role-wake converge (0.1.0+7.abc): 1 written, 1 up-to-date, 1 absent, 1 locally modified, 1 failed, 1 withheld";
  EXPECT_EQ(OutcomeLine("0.1.0+7.abc", results), line);
  EXPECT_EQ(
      OutcomeKey("0.1.0+7.abc", results),
      line + " | ERROR:role-wake-tick.sh,LOCALLY MODIFIED:wake-role.sh,WITHHELD:settings.json:hooks.SessionStart");
  EXPECT_TRUE(Sticky(results));
  // A failure is named in the key but does not make the results sticky by itself.
  const std::vector<Result> clean = {res("a", Outcome::UpToDate), res("b", Outcome::Failed)};
  EXPECT_THAT(OutcomeKey("v", clean), ::testing::EndsWith(" | ERROR:b"));
  EXPECT_FALSE(Sticky(clean));
  EXPECT_THAT(OutcomeKey("v", {res("a", Outcome::UpToDate)}), ::testing::EndsWith("0 withheld | "));
}

TEST(Status, StampedVersionAndReport) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"#!/bin/bash\n# zelto-role-wake: version 0.1.0+3.abc — written\n", "0.1.0+3.abc"},
      {"# zelto-role-wake: version v2\nrest", "v2"},
      {"# zelto-role-wake: version v2", ""},  // neither a blank nor a line feed follows
      {"#!/bin/bash\necho hi\n", ""},
      {"x # zelto-role-wake: version  y\n", ""},  // an empty version
  };
  for (const auto& c : cases) EXPECT_EQ(stampedVersion(c.data), c.want) << c.data;

  // An empty version prints as "-", which keeps the columns aligned.
  EXPECT_EQ(StatusReport({{"role-wake.sh", "/h/.local/bin/role-wake.sh", true, "0.1.0+3.abc", "shipped"},
                          {"wake-role.sh", "/h/.local/bin/wake-role.sh", false, "", "absent"}}),
            "  role-wake.sh               0.1.0+3.abc        shipped                  /h/.local/bin/role-wake.sh\n"
            "  wake-role.sh               -                  absent                   /h/.local/bin/wake-role.sh\n");
}

TEST(Options, DefaultsFromHomeAndEnvironment) {
  struct Case {
    const char* session;
    const char* pipelines;
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, nullptr, {}},
      {" a , ,b,", "c", {"a", "b"}},
      {"  ", " c ,d", {"c", "d"}},
      {nullptr, "", {}},
  };
  for (const auto& c : cases) {
    for (auto [name, v] : {std::pair{"ZELTO_SESSION_PIPELINES", c.session}, {"ZELTO_PIPELINES", c.pipelines}}) {
      // Both variables are set or unset in every round, so no value leaks in from the previous
      // case or from the shell that started the test.
      if (v == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, v, 1);
      }
    }
    EXPECT_EQ(scopeFromEnv(), c.want);
  }
  unsetenv("ZELTO_SESSION_PIPELINES");
  unsetenv("ZELTO_PIPELINES");
  ConvergeOptions o = DefaultOptions("/home/s", "0.1.0+1.c");
  EXPECT_EQ(o.BinDir, "/home/s/.local/bin");
  EXPECT_EQ(o.UnitDir, "/home/s/.config/systemd/user");
  EXPECT_EQ(o.HookDir, "/home/s/.claude/hooks");
  EXPECT_EQ(o.Settings, "/home/s/.claude/settings.json");
  EXPECT_EQ(o.ReceiptPath, "/home/s/.local/state/zelto/role-wake.receipt.json");
  EXPECT_EQ(o.Version, "0.1.0+1.c");
  EXPECT_FALSE(o.DryRun);
  EXPECT_FALSE(o.Now);
  EXPECT_FALSE(o.Env);
  // The note lives beside the receipt, so without a receipt path there is no note path either.
  EXPECT_EQ(OutcomePath(o), "/home/s/.local/state/zelto/role-wake.converge.last");
  o.ReceiptPath = "";
  EXPECT_EQ(OutcomePath(o), "");
}

TEST_F(WakeDir, WriteAtomicReplacesWholeAndLeavesNothingOnFailure) {
  const std::string target = dir_ + "/f";
  // The unnamed stream is destroyed at the semicolon, so "old" is on disk before the replacement
  // starts.
  std::ofstream(target) << "old";
  ASSERT_TRUE(writeAtomic(target, "new", 0640));
  EXPECT_EQ(Read(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The rename over a directory fails: the target stays, no temporary file.
  fs::create_directories(dir_ + "/d/x");
  auto r = writeAtomic(dir_ + "/d", "data", 0600);
  ASSERT_FALSE(r);
  // The message shows that the failure came at the rename, when the temporary file already
  // existed; only then does the loop below prove the clean-up.
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("rename " + dir_ + "/.role-wake-"));
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".role-wake-")) << e.path();
  }
  // A missing parent directory is an error; writeAtomic does not create it.
  EXPECT_FALSE(writeAtomic(dir_ + "/missing/f", "data", 0600));
}

TEST_F(WakeDir, NoteOutcomeReportsChangesAndRemindsOfStickyProblems) {
  const std::string note = dir_ + "/state/zelto/role-wake.converge.last";
  // 1700000000 is 2023-11-14T22:13:20 UTC; the extra 120 ms appear as ".12" in the note, without
  // trailing zeros.
  const system_clock::time_point t0 = system_clock::from_time_t(1700000000) + std::chrono::nanoseconds(120000000);
  const std::string clean =
      "role-wake converge (v1): 0 written, 6 up-to-date, 0 absent, 0 locally modified, 0 "
      "failed, 1 withheld | WITHHELD:settings.json:hooks.SessionStart";

  // The first run is news and writes the note (directory 0700, file 0600).
  NoteResult r = NoteOutcome(note, clean, true, t0, kStickyReminder);
  EXPECT_TRUE(r.News);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(Read(note), "{\"summary\":\"" + clean + "\",\"reportedAt\":\"2023-11-14T22:13:20.12Z\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/state/zelto").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Sticky: quiet within the interval, news again once it has passed.
  EXPECT_FALSE(NoteOutcome(note, clean, true, t0 + hours(23), kStickyReminder).News);
  // Exactly 24 hours already counts as due, and this call moves reportedAt to t0 + 24 h. The next
  // call is therefore one hour after the last report, not 25.
  EXPECT_TRUE(NoteOutcome(note, clean, true, t0 + hours(24), kStickyReminder).News);
  EXPECT_FALSE(NoteOutcome(note, clean, true, t0 + hours(25), kStickyReminder).News);  // re-stamped at 24 h
  // Not sticky, or no interval: an unchanged key is never news.
  EXPECT_FALSE(NoteOutcome(note, clean, false, t0 + hours(100), kStickyReminder).News);
  EXPECT_FALSE(NoteOutcome(note, clean, true, t0 + hours(100), std::chrono::nanoseconds(0)).News);
  // Blanks around either side do not make news.
  EXPECT_FALSE(NoteOutcome(note, " " + clean + "\n", false, t0, kStickyReminder).News);

  // A new build's key is news even when the counts are the same.
  std::string next = clean;
  next.replace(next.find("(v1)"), 4, "(v2)");
  // News stores the new key, so the same call straight afterwards is quiet.
  EXPECT_TRUE(NoteOutcome(note, next, false, t0, kStickyReminder).News);
  EXPECT_FALSE(NoteOutcome(note, next, false, t0, kStickyReminder).News);

  // A note without a time is not due a reminder.
  std::ofstream(note) << "{\"summary\":\"" << clean << "\"}";
  EXPECT_FALSE(NoteOutcome(note, clean, true, t0 + hours(1000), kStickyReminder).News);

  // Invalid JSON, or a time that does not parse, counts as an empty note.
  for (const char* bad : {"{not json", "{\"summary\":\"x\",\"reportedAt\":\"yesterday\"}"}) {
    std::ofstream(note) << bad;
    // The second note already holds the summary "x". It is news only because a bad time discards
    // the whole note, not just the time.
    EXPECT_TRUE(NoteOutcome(note, "x", false, t0, kStickyReminder).News) << bad;
    EXPECT_THAT(Read(note), ::testing::StartsWith("{\"summary\":\"x\",\"reportedAt\":\"2023-11-14T22:13:20.12Z\"}"));
  }

  // No receipt, no note: every run is news and nothing is written.
  r = NoteOutcome("", clean, false, t0, kStickyReminder);
  EXPECT_TRUE(r.News);
  EXPECT_FALSE(r.Err);

  // A note that cannot be written: news with the error.
  std::ofstream(dir_ + "/file") << "x";
  // The parent is a regular file, so the directory cannot be made. The outcome must still be
  // reported although it could not be remembered.
  r = NoteOutcome(dir_ + "/file/role-wake.converge.last", clean, false, t0, kStickyReminder);
  EXPECT_TRUE(r.News);
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err.Message(), ::testing::HasSubstr("not a directory"));
}

}  // namespace
}  // namespace zk::wake
