/*
 * Checks the watch against an in-memory store: which failures become pending, and how the loop
 * behaves when a send hangs, when it is cancelled and when listing fails. FailWatchRunTest gives
 * each test a directory for its seen-set file and captures the log, where a failed tick shows up.
 * The loop tests run on short real intervals, so they rest on time bounds and log order, not on an
 * exact number of ticks.
 */
#include "watch/failwatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "watch/failwatch_internal.h"

namespace zk::watch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

wire::Task failed(std::string id, std::string result, std::string project = "p") {
  wire::Task t;
  t.ID = std::move(id);
  t.Status = "failed";
  t.ResultRef = std::move(result);
  t.Project = std::move(project);
  return t;
}

// The store in memory; its own sender waits until the context ends when
// asked to hang.
class MemoryStore final : public FailWatchStore {
 public:
  std::vector<wire::Task> tasks;
  // While set, FailedTasks returns this instead of the tasks.
  Error list_failure;
  bool hang = false;
  // Messages that were accepted; a hanging send adds none.
  std::vector<wire::Message> sent;

  Result<std::vector<wire::Task>> FailedTasks(const base::Context&) override {
    if (list_failure) return base::Fail(list_failure);
    return tasks;
  }
  Result<std::string> SendMessage(const base::Context& ctx, const wire::Message& msg) override {
    if (hang) {
      // SleepFor yields false once the context has ended, so a cancel leaves this loop without
      // waiting out the hour.
      while (base::SleepFor(ctx, 1h)) {
      }
      return base::Fail(ctx.Err());
    }
    sent.push_back(msg);
    return std::string("m1");
  }
};

TEST(FailWatchTest, OnlyOperationalFailuresArePending) {
  MemoryStore st;
  st.tasks = {failed("t1", "provider: context deadline exceeded"), failed("t2", "hit max iterations"),
              failed("t3", "something odd"), failed("t4", "fetch origin/main failed"),
              // A work phrase wins over an operational one.
              failed("t5", "review rejected after max attempts (status 500)")};
  auto got = pendingEscalations(base::Context(), st);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Items.size(), 2u);
  EXPECT_EQ(got->Items[0].Key, "t1:provider timeout");
  EXPECT_EQ(got->Items[0].Summary, "task t1 failed operationally: provider timeout");
  EXPECT_EQ(got->Items[1].Key, "t4:git fetch failed");
  EXPECT_EQ(got->ByKey.at("t4:git fetch failed").TaskID, "t4");
  EXPECT_EQ(got->ByKey.at("t4:git fetch failed").Cause, "git fetch failed");
  EXPECT_EQ(got->Failed.size(), 5u);

  st.list_failure = base::NewError("database is locked");
  got = pendingEscalations(base::Context(), st);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "list failed tasks: database is locked");
}

class FailWatchRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zkwatch-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why tmpl is a mutable string, copied to dir_
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    base::SetLogOutput(&log_);
  }
  void TearDown() override {
    // Detaches log_ while it still exists; the fixture's members are destroyed after TearDown.
    base::SetLogOutput(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  std::ostringstream log_;
};

TEST_F(FailWatchRunTest, ReturnsPromptlyOnCancelEvenWithASendHanging) {
  for (bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "send hanging" : "send answering");
    MemoryStore st;
    st.hang = hang;
    st.tasks = {failed("t1", "context deadline exceeded")};
    // One file per round, failwatch-0.json and failwatch-1.json. With a shared one the second
    // round would load t1's key as seen and not reach the hanging send.
    auto fw = NewFailWatch(st, dir_ + "/failwatch-" + std::to_string(hang) + ".json");
    ASSERT_TRUE(fw.has_value()) << fw.error().Message();
    auto [ctx, cancel] = base::WithCancel(base::Context());
    Error err;
    std::chrono::steady_clock::time_point returned;
    // The thread gets its own copy of ctx. err and returned are shared by reference and read only
    // after join, so they need no lock.
    std::thread runner([&, ctx = ctx] {
      if (auto ran = fw->Run(ctx, 20ms); !ran) err = ran.error();
      returned = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(70ms);  // past the first tick
    const auto cancelled = std::chrono::steady_clock::now();
    cancel();
    runner.join();
    // The hanging send would hold the loop for an hour; a second is far
    // beyond a loaded machine's scheduling and far short of the hang.
    EXPECT_LT(returned - cancelled, 1s);
    EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.Message();
    // Sent once, then seen.
    if (!hang) {
      // The 70 ms wait spans three 20 ms intervals, so later ticks list t1 again and must not
      // resend it.
      EXPECT_EQ(st.sent.size(), 1u);
    }
  }
}

TEST_F(FailWatchRunTest, AFailedTickIsLoggedAndTheLoopGoesOn) {
  MemoryStore st;
  st.list_failure = base::NewError("database is locked");
  auto fw = NewFailWatch(st, dir_ + "/failwatch.json");
  ASSERT_TRUE(fw.has_value());
  // 75 ms leaves room for several 20 ms ticks and lets the deadline, not a cancel, end the loop.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 75ms);
  auto ran = fw->Run(ctx, 20ms);
  ASSERT_FALSE(ran.has_value());
  const Error err = ran.error();
  cancel();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.Message();
  const std::string log = log_.str();
  EXPECT_NE(log.find("failwatch tick: list failed tasks: database is locked"), std::string::npos) << log;
  // Searches from inside the first message, past the start of its prefix, so only a later log line
  // can match.
  EXPECT_NE(log.find("failwatch tick: list failed tasks: database is locked", log.find("database is locked") + 1),
            std::string::npos)
      << "a second tick after the failed one: " << log;
}

}  // namespace
}  // namespace zk::watch
