/*
 * Exercises transcript writing and pruning at two levels. The free functions of the internal
 * header are called directly on directories under the fixture's dir_, while a Runner built by Seat
 * is driven through its records member to check the configuration, the default directory and the
 * warnings. The helpers age files, read back permission bits and list directories, so the checks
 * compare what is left on disk after a call. Tests that narrow permissions or process limits put
 * them back before their first assertion on the result, since a failed ASSERT returns at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "runner/fixture_test.h"
#include "runner/transcript_internal.h"

namespace zk::runner::transcript_tests {
namespace {

namespace fs = std::filesystem;
using llm::testing::Calls;
using llm::testing::Said;
using llm::testing::ToolResult;
using ::testing::HasSubstr;
using testing::RunnerTest;

class TranscriptTest : public RunnerTest {
 protected:
  // Stands for the user's home; with no transcript settings the Runner is expected to write below
  // it, in the directory Default names.
  std::string Home() const { return dir_ + "/home"; }
  std::string Default() const { return Home() + "/.zelto/transcripts"; }

  // Writes a one-byte file, then sets its access and modification times back by age, since pruning
  // goes by the last change. The ASSERT returns from this helper alone, so the calling test runs
  // on after a failure here.
  void Touch(const std::string& path, std::chrono::hours age = std::chrono::hours(0)) const {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
    const auto when = std::chrono::system_clock::now() - age;
    const time_t t = std::chrono::system_clock::to_time_t(when);
    struct utimbuf times {
      t, t
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  // A path that cannot be read gives 0, which then fails the comparison with 0600 or 0700. The
  // mask drops the file type bits.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  // Sorted because directory iteration has no fixed order. A missing or unreadable directory gives
  // an empty list rather than an exception, so an empty result does not show that the directory
  // exists.
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Replaces the transcript settings of the base configuration with t; nullopt leaves them unset,
  // which is how the tests reach the default directory.
  std::shared_ptr<Runner> Seat(std::optional<seat::TranscriptsConfig> t) {
    seat::Config cfg = BaseConfig();
    cfg.Transcripts = std::move(t);
    return Make(cfg);
  }
};

TEST_F(TranscriptTest, NextAttemptCountsOnlyThisStagesFiles) {
  const std::string task = dir_ + "/t";
  // For execute just 1 and 3 count: a trailing .bak, a missing or non-numeric number and a
  // 23-digit number too large for int64_t are passed over. The answer is 3 + 1 = 4, so the gap at
  // 2 is not filled.
  for (const char* name : {"execute-attempt1.jsonl", "execute-attempt3.jsonl", "execute-attempt2.jsonl.bak",
                           "execute-attemptx.jsonl", "execute-attempt9a.jsonl", "execute-attempt.jsonl",
                           "review-attempt7.jsonl", "execute-attempt99999999999999999999999.jsonl"}) {
    Touch(task + "/" + name);
  }
  EXPECT_EQ(*nextAttempt(task, "execute"), 4);
  EXPECT_EQ(*nextAttempt(task, "review"), 8);
  // The stage is literal text, never a pattern.
  EXPECT_EQ(*nextAttempt(task, "exec.te"), 1);
  // A task directory that cannot be opened is an error, not a first attempt.
  auto missing = nextAttempt(dir_ + "/absent", "execute");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/absent: no such file or directory");
}

TEST_F(TranscriptTest, WritesOneLinePerMessageAsTheyAre) {
  const std::vector<llm::Message> conversation = {
      Said("user", "<b>bold</b> & \"more\"\u2028"),
      Calls("", {{"c1", "read_file", R"({"path":"a<b"})"}}),
      ToolResult("c1", "read_file", "text"),
  };
  // The slash and the colon each become a dash, so the task id stays a single path component.
  auto path = writeTranscript(dir_ + "/tr", "pipe/line:1", "execute", conversation);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, dir_ + "/tr/pipe-line-1/execute-attempt1.jsonl");
  EXPECT_EQ(
      *base::ReadFile(*path),
      "{\"Role\":\"user\",\"Content\":\"<b>bold</b> & \\\"more\\\"\\u2028\",\"ToolCalls\":null,"
      "\"ToolCallID\":\"\",\"Name\":\"\"}\n"
      "{\"Role\":\"assistant\",\"Content\":\"\",\"ToolCalls\":[{\"ID\":\"c1\",\"Name\":\"read_file\","
      "\"Arguments\":\"{\\\"path\\\":\\\"a<b\\\"}\"}],\"ToolCallID\":\"\",\"Name\":\"\"}\n"
      "{\"Role\":\"tool\",\"Content\":\"text\",\"ToolCalls\":null,\"ToolCallID\":\"c1\",\"Name\":\"read_file\"}\n");
  EXPECT_EQ(Mode(*path), 0600u);
  EXPECT_EQ(Mode(dir_ + "/tr"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/tr/pipe-line-1"), 0700u);

  // The next attempt, and a task id that is nothing once made safe.
  auto second = writeTranscript(dir_ + "/tr", "pipe/line:1", "execute", conversation);
  EXPECT_EQ(second.value_or(""), dir_ + "/tr/pipe-line-1/execute-attempt2.jsonl");
  // With the id used as it stands, the file would land beside tr instead of inside it.
  EXPECT_EQ(writeTranscript(dir_ + "/tr", "..", "execute", conversation).value_or(""),
            dir_ + "/tr/worker/execute-attempt1.jsonl");

  // A long conversation passes through the buffer whole.
  std::vector<llm::Message> big(50, Said("user", std::string(1000, 'a')));
  // Fifty messages of 1000 characters are over twelve times the 4096-byte buffer, so lines are
  // split across flushes.
  auto large = writeTranscript(dir_ + "/tr", "big", "execute", big);
  ASSERT_TRUE(large.has_value());
  const std::string text = *base::ReadFile(*large);
  EXPECT_EQ(testing::Occurrences(text, "\n"), 50);
  // Each line is 1000 bytes of content, the JSON around an empty content, and one newline; a byte
  // lost or doubled at a flush changes the sum.
  EXPECT_EQ(
      text.size(),
      50 * (1000 + std::string(R"({"Role":"user","Content":"","ToolCalls":null,"ToolCallID":"","Name":""})").size() +
            1));
}

TEST_F(TranscriptTest, WritersSharingADirectoryTakeTheNextNumber) {
  // Eight threads with five writes each must leave exactly the numbers 1 to 40, with no gap and no
  // file overwritten.
  constexpr int kWriters = 8, kEach = 5;
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Failures are counted in an atomic and checked after the join, so the threads share no
        // other changing state of the test.
        if (!writeTranscript(dir_ + "/tr", "t1", "execute", {Said("user", "hi")})) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::vector<std::string> want;
  for (int n = 1; n <= kWriters * kEach; ++n) want.push_back("execute-attempt" + std::to_string(n) + ".jsonl");
  // Sorted as text to match Names, which puts attempt10 before attempt2.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir_ + "/tr/t1"), want);
}

TEST_F(TranscriptTest, AFailedWriteLeavesNoFile) {
  // The file-size limit makes the write fail part-way; SIGXFSZ is ignored
  // so that it comes back as an error.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowering the soft limit alone lets an unprivileged process raise it again afterwards.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The 5000 characters exceed both the 4096-byte buffer and the 1000-byte limit.
  auto written = writeTranscript(dir_ + "/tr", "t1", "execute", {Said("user", std::string(5000, 'a'))});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message(), "write " + dir_ + "/tr/t1/execute-attempt1.jsonl: file too large");
  EXPECT_TRUE(Names(dir_ + "/tr/t1").empty());
}

TEST_F(TranscriptTest, AWiderDirectoryIsMadePrivateAgain) {
  // Both levels get an explicit 0755 whatever the umask, so the 0700 seen later must come from the
  // write.
  fs::create_directories(Default() + "/t1");
  ::chmod(Default().c_str(), 0755);
  ::chmod((Default() + "/t1").c_str(), 0755);
  auto r = Seat(std::nullopt);
  r->records.persistTranscript("t1", "execute", {Said("user", "hi")});
  EXPECT_EQ(Mode(Default()), 0700u);
  EXPECT_EQ(Mode(Default() + "/t1"), 0700u);
  EXPECT_EQ(Names(Default() + "/t1"), std::vector<std::string>{"execute-attempt1.jsonl"});
}

TEST_F(TranscriptTest, DisabledWritesAndPrunesNothing) {
  // Forty days is old enough to be pruned under the default settings, as the next test shows, so
  // its survival here proves that pruning is off. The absent t1 directory proves the same for
  // writing.
  Touch(Default() + "/old/execute-attempt1.jsonl", std::chrono::hours(24 * 40));
  seat::TranscriptsConfig off;
  off.Enabled = false;
  auto r = Seat(off);
  r->records.persistTranscript("t1", "execute", {Said("user", "hi")});
  r->records.pruneTranscriptsIfEnabled();
  EXPECT_EQ(Names(Default()), std::vector<std::string>{"old"});
}

TEST_F(TranscriptTest, AnEmptyConversationWritesNothingButPrunes) {
  Touch(Default() + "/old/execute-attempt1.jsonl", std::chrono::hours(24 * 40));
  auto r = Seat(std::nullopt);
  // No t1 directory appears, and the old file goes together with the directory it leaves empty.
  r->records.persistTranscript("t1", "execute", {});
  EXPECT_TRUE(Names(Default()).empty());
}

TEST_F(TranscriptTest, PruningByAge) {
  const std::string d = dir_ + "/tr";
  // With 30 days kept, files of 31 days go and the one of 29 stays. The directory gone loses its
  // last file and is removed, kept is held by notes.txt, and stray.jsonl survives because it lies
  // outside a task directory.
  Touch(d + "/gone/execute-attempt1.jsonl", std::chrono::hours(24 * 31));
  Touch(d + "/kept/execute-attempt1.jsonl", std::chrono::hours(24 * 31));
  Touch(d + "/kept/notes.txt", std::chrono::hours(24 * 31));
  Touch(d + "/fresh/execute-attempt1.jsonl", std::chrono::hours(24 * 29));
  Touch(d + "/stray.jsonl", std::chrono::hours(24 * 31));
  fs::create_directories(d + "/kept/old.jsonl");  // a directory, never a transcript
  const auto now = std::chrono::system_clock::now();

  // Zero or a negative retention switches pruning off, and does not mean that everything is too
  // old.
  for (int64_t off : {0, -1}) {
    EXPECT_TRUE(pruneTranscripts(d, off, now));
    EXPECT_EQ(Names(d), (std::vector<std::string>{"fresh", "gone", "kept", "stray.jsonl"})) << off;
  }
  EXPECT_TRUE(pruneTranscripts(d, 30, now));
  EXPECT_EQ(Names(d), (std::vector<std::string>{"fresh", "kept", "stray.jsonl"}));
  EXPECT_EQ(Names(d + "/kept"), (std::vector<std::string>{"notes.txt", "old.jsonl"}));
  EXPECT_EQ(Names(d + "/fresh"), std::vector<std::string>{"execute-attempt1.jsonl"});

  // A missing directory and an empty path both count as nothing to prune, not as failures.
  EXPECT_TRUE(pruneTranscripts(dir_ + "/absent", 30, now));
  EXPECT_TRUE(pruneTranscripts("", 30, now));
}

TEST_F(TranscriptTest, PruneFailuresAreJoinedAndLogged) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  const std::string d = Default();
  // The two directories fail in different ways: a, with mode 0, cannot be opened, while b, with
  // mode 0500, can be listed but refuses to have its file removed.
  Touch(d + "/a/execute-attempt1.jsonl", std::chrono::hours(24 * 40));
  Touch(d + "/b/execute-attempt1.jsonl", std::chrono::hours(24 * 40));
  ::chmod((d + "/a").c_str(), 0);
  ::chmod((d + "/b").c_str(), 0500);
  auto pruned = pruneTranscripts(d, 30, std::chrono::system_clock::now());
  ::chmod((d + "/a").c_str(), 0700);
  ::chmod((d + "/b").c_str(), 0700);
  ASSERT_FALSE(pruned.has_value());
  // The failure in a does not stop the work on b, and the messages are joined by a newline with
  // none at the end.
  EXPECT_EQ(pruned.error().Message(),
            "open " + d + "/a: permission denied\nremove " + d + "/b/execute-attempt1.jsonl: permission denied");
  ::chmod((d + "/a").c_str(), 0);
  auto r = Seat(std::nullopt);
  // Called through the Runner, the same failure ends up in the log as a warning.
  r->records.pruneTranscriptsIfEnabled();
  ::chmod((d + "/a").c_str(), 0700);
  EXPECT_THAT(Log(), HasSubstr("warning: prune transcripts under " + d + ": open " + d + "/a: permission denied"));
}

TEST_F(TranscriptTest, WithoutADirectoryEachWriteWarns) {
  // With neither a configured directory nor HOME, the directory is empty, which is why the warning
  // has nothing after "under". Pruning then stays silent instead of adding a second warning.
  unsetenv("HOME");
  auto r = Seat(std::nullopt);
  r->records.persistTranscript("t1", "execute", {Said("user", "hi")});
  EXPECT_THAT(Log(), HasSubstr("warning: task t1: write transcript under : no transcript directory (none configured "
                               "and no home directory)"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("prune transcripts")));
}

}  // namespace
}  // namespace zk::runner::transcript_tests
