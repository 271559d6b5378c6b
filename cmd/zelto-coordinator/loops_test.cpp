/*
 * Tests the loop table, the failure watch's start, the refresh timing, the line-splitting stream
 * and the stage report against a real store in a temporary directory. The small tests call one
 * function each and compare its log lines or loop names. The last one runs the server, the reactor
 * and all the loops together against a server that never answers, then stops them in mid-call. It
 * judges the stop by elapsed time, the thread count and the status the waiting client received.
 */
#include "loops.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/ratelimit.h"
#include "api/server.h"
#include "base/file.h"
#include "base/group.h"
#include "base/log.h"
#include "lifecycle.h"
#include "silent_server_test.h"
#include "store/pipelines/pipelines.h"
#include "store/tasks/tasks.h"
#include "testlog_test.h"

namespace zk::coordinator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Linux lists one numeric entry per thread of the process in this directory; the dot entries are
// skipped. The result is 0 if the directory cannot be opened.
int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

using testing::CapturedLog;

// A bound only a broken loop reaches: far beyond a loaded machine's pauses.
constexpr auto kPatience = 30s;
// A loop that waited out its call instead of the stop would close the call
// no sooner than this after the server took it: the shortest own time-out
// of the calls the loops make (a forge call's, a chat post's). A stop that
// ends every call before then cut them short, however loaded the machine.
constexpr auto kCallOwnTimeout = 15s;

// Each test gets its own directory and a newly opened store, so rows and the failwatch.json file
// do not carry over from one test to another.
class Loops : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zkloops-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, so tmpl holds the real path only after
    // this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto opened = store::Store::Open(dir_ + "/zelto.db");
    ASSERT_TRUE(opened) << opened.error().Message();
    st_ = std::move(*opened);
  }
  void TearDown() override {
    (void)st_->Close();
    // Comes after Close, so the database is no longer open when its directory goes.
    fs::remove_all(dir_);
  }
  // Takes the settings by value and moves them on, since the unique_ptr inside makes them
  // move-only. The loops are built but not run.
  std::vector<std::string> Names(loopSettings s) {
    std::vector<std::string> out;
    for (const loopSpec& l : backgroundLoops(std::move(s))) out.push_back(l.name);
    return out;
  }
  // The brief poll interval stays 0 and failwatch stays null, so the two conditional loops are off
  // unless a test turns them on.
  loopSettings Settings() {
    loopSettings s;
    s.st = st_.get();
    s.server = &server_;
    return s;
  }
  // The wiring claims success without attaching a sender, which is enough to get past the check
  // and have a watch built and primed.
  std::unique_ptr<sentinelWatch> Watch() {
    return newFailWatchIfSentinel(*st_, dir_ + "/zelto.db",
                                  [](watch::FailWatch&, coord::WatchStore&) { return base::Result<bool>(true); });
  }
  std::string dir_;
  std::unique_ptr<store::Store> st_;
  api::Server server_{api::ServerOptions{}};
};

TEST_F(Loops, EachLoopOnlyUnderItsConditionInTableOrder) {
  EXPECT_THAT(Names(Settings()), ElementsAre("tracker sync", "notify sync", "feedback triage", "self-update",
                                             "served-executable refresh"));
  // Turning on both conditions takes the table from five rows to seven, with the new ones in the
  // middle rather than at the end.
  loopSettings all = Settings();
  all.feedback_sandbox = "sandbox";
  all.brief_poll_interval = 1s;
  all.failwatch = Watch();
  ASSERT_NE(all.failwatch, nullptr);
  EXPECT_THAT(Names(std::move(all)), ElementsAre("tracker sync", "notify sync", "feedback triage", "brief poll",
                                                 "failure watch", "self-update", "served-executable refresh"));
  // A negative interval must count as off, just as zero does, so the size is again five.
  loopSettings negative = Settings();
  negative.brief_poll_interval = -1s;
  EXPECT_EQ(Names(std::move(negative)).size(), 5u);
}

TEST_F(Loops, TheFailureWatchRunsOnlyWithASenderAttached) {
  // A recorded operational failure, which the first start marks seen.
  wire::Task t;
  t.ID = "t1";
  t.Brief = "b";
  t.Type = "execute";
  ASSERT_TRUE(store::CreateTask(*st_, {}, t));
  ASSERT_TRUE(store::FailTask(*st_, {}, "t1", "provider: context deadline exceeded"));

  struct wiring {
    std::string name;
    base::Result<bool> attached;
    bool runs;
    std::vector<std::string> lines;
  };
  // The attached case must stay last: the failwatch.json it leaves behind is what the second start
  // below reads.
  const std::vector<wiring> cases = {
      {"not the sentinel", false, false, {}},
      {"wiring failed",
       base::Fail(base::NewError("mail.env: bad mode")),
       false,
       {"failwatch not started: mail.env: bad mode"}},
      {"attached",
       true,
       true,
       {"failwatch: 1 failure(s) already recorded when the escalation sender was installed are marked seen and will "
        "not be sent; failures recorded from now on are escalated"}},
  };
  for (const wiring& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops any seen-set from an earlier case, so that the one recorded failure counts as new
    // again.
    fs::remove(dir_ + "/failwatch.json");
    CapturedLog log;
    auto w = newFailWatchIfSentinel(*st_, dir_ + "/zelto.db",
                                    [&](watch::FailWatch&, coord::WatchStore&) { return c.attached; });
    EXPECT_EQ(w != nullptr, c.runs);
    EXPECT_EQ(log.Lines(), c.lines);
    // The seen-set appears only once a sender is attached; a start refused earlier must leave no
    // file behind.
    EXPECT_EQ(fs::exists(dir_ + "/failwatch.json"), c.runs);
  }
  // A second start finds the seen-set and says nothing.
  {
    CapturedLog log;
    // The file is kept this time, so t1 is already marked, the count of newly marked failures is 0
    // and the log line is skipped.
    EXPECT_NE(Watch(), nullptr);
    EXPECT_TRUE(log.Lines().empty());
  }
  // An unreadable seen-set must refuse the watch. Starting with an empty set instead could send
  // old failures again.
  std::ofstream(dir_ + "/failwatch.json", std::ios::trunc) << "{not json";
  CapturedLog log;
  EXPECT_EQ(Watch(), nullptr);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("failwatch not started: "));
}

TEST_F(Loops, TheRefreshWaitsItsFirstDelayThenTicks) {
  std::atomic<int> refreshes = 0;
  auto count = [&](const base::Context&) { ++refreshes; };
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    const auto start = std::chrono::steady_clock::now();
    // Both delays are an hour, so a prompt return shows that the missing URL was tested before any
    // wait.
    runRefreshLoop(ctx, "", 1h, 1h, count);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
    EXPECT_EQ(refreshes, 0) << "no channel: ends at once";
    cancel();
  }
  {
    CapturedLog log;
    // This context is never cancelled, so the loop can end only through its zero interval, after
    // exactly one refresh.
    runRefreshLoop(base::Context(), "http://u/update", 10ms, 0s, count);
    EXPECT_EQ(refreshes, 1);
    EXPECT_THAT(log.Text(), HasSubstr("--update-interval 0s is not positive"));
  }
  refreshes = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The loop below blocks the test's own thread, so the cancel has to come from another one. It
  // waits for three refreshes, not for a fixed time, which keeps a slow machine from failing the
  // test.
  std::jthread stopper([&, cancel = cancel] {
    while (refreshes < 3) std::this_thread::sleep_for(1ms);
    cancel();
  });
  runRefreshLoop(ctx, "http://u/update", 20ms, 10ms, count);
  stopper.join();
  // At least three, since one more tick may begin before the cancel is noticed.
  EXPECT_GE(refreshes, 3);
  // A cancelled wait ends the loop before its first refresh.
  refreshes = 0;
  const auto start = std::chrono::steady_clock::now();
  // The context is still the one cancelled above, so the hour's wait gives up at once and the
  // count stays 0.
  runRefreshLoop(ctx, "http://u/update", 1h, 1h, count);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  EXPECT_EQ(refreshes, 0);
}

TEST_F(Loops, EachWrittenLineIsOneLogEntry) {
  CapturedLog log;
  {
    logLines out;
    out << "pipeline config: one\n";
    // Three separate insertions become one entry, and the doubled newline at the end adds no empty
    // one.
    out << "pipeline config: " << 2 << " parts\n\n";
    // The stream is destroyed with this text still pending; the expected list below shows it is
    // dropped.
    out << "unterminated";
  }
  EXPECT_THAT(log.Lines(), ElementsAre("pipeline config: one", "pipeline config: 2 parts"));
}

TEST_F(Loops, TheStageReportNamesWhatNoWorkerCanStaff) {
  auto set = store::PipelineSet(*st_, {});
  ASSERT_TRUE(set);
  {
    CapturedLog log;
    // With no workers registered, every stage would be unstaffed, so one note replaces the
    // warnings and the count is 0.
    EXPECT_EQ(warnPipelineSatisfiability({}, *st_, *set, {"can-execute"}, {{"can-review"}}), 0);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_THAT(log.Lines()[0],
                ::testing::MatchesRegex("pipeline config: [0-9]+ pipeline\\(s\\) loaded; no workers registered yet, so "
                                        "stage satisfiability was not checked"));
  }
  // A second connection writes the worker row directly. It offers can-execute but not can-review,
  // so review stages are left without anyone to staff them, and its heartbeat is the current time.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/zelto.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "INSERT INTO workers (id, name, capabilities, status, last_heartbeat) VALUES "
                         "('w1', 'w1', '[\"can-execute\"]', 'idle', strftime('%s','now'))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  CapturedLog log;
  const int64_t n = warnPipelineSatisfiability({}, *st_, *set, {"can-execute"}, {{"can-review"}});
  EXPECT_GT(n, 0);
  auto lines = log.Lines();
  // One warning per reported stage plus a closing summary: with n at 2 there are three lines,
  // warnings at 0 and 1 and the summary last.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(n + 1));
  for (int64_t i = 0; i < n; ++i) EXPECT_THAT(lines[i], ::testing::StartsWith("pipeline config: WARNING: "));
  EXPECT_THAT(lines.back(), HasSubstr("stage(s) no registered worker can staff; 1 worker(s) registered."));
}

// Serving beside every loop, in this process, each loop that calls out
// mid-call on a server that never answers, and a request waiting on a
// pinned-build fill: a stop ends it all before any call's own time-out
// could have, and leaves no thread behind.
TEST_F(Loops, AStopEndsServingAndEveryLoopMidCallLeavingNoThread) {
  testing::SilentServer silent;
  const std::string update_url = silent.URL() + "/update";
  const std::string work_bin = dir_ + "/zelto-work";
  ASSERT_TRUE(base::WriteFileMode(
                  work_bin, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 0.1.0+50.abcdef12; exit 0; fi\n", 0755)
                  .has_value());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/zelto.db").c_str(), &raw), SQLITE_OK);
  // These rows point the tracker, forge and webhook addresses at the silent server, so calls made
  // from them stay open until something ends them.
  const std::string rows =
      "INSERT INTO tracker_config (project, provider, base_url, email, token, query) VALUES ('default', 'jira', '" +
      silent.URL() +
      "', 'a@example.com', 'token', 'project = X');"
      "INSERT INTO forge_config (project, provider, server_url, repo, token) VALUES ('default', 'forgejo', '" +
      silent.URL() +
      "', 'o/r', 'token');"
      "INSERT INTO notify_target (project, target, url) VALUES ('default', 'webhook', '" +
      silent.URL() +
      "/hook');"
      "INSERT INTO tasks (id, brief, type, priority, status, result_ref, created, updated, project) VALUES "
      "('gone', 'a brief', 'execute', 2, 'failed', 'it broke', 1, 1, 'default');";
  ASSERT_EQ(sqlite3_exec(raw, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);

  // The process's one deadline timer, which lives to its end, runs before
  // the count.
  (void)base::WithTimeout(base::Context(), 1h).Cancel;
  const int before = threadCount();
  CapturedLog log;
  int fill_status = 0;
  // Run at once as a function so that the group, servers, reactor and client thread are all gone
  // before the threads are counted again. It returns the time from the start of the oldest open
  // call to the end of the stop.
  const auto call_open_for = [&] {
    base::Group work;
    api::ServerOptions options;
    options.RateLimit = 1200;
    options.UpdateURL = update_url;
    options.WorkBin = work_bin;
    api::ServerParts parts;
    // The fixture owns the store, so the shared_ptr gets a deleter that does nothing; a normal one
    // would delete it a second time.
    parts.MainStore = std::shared_ptr<store::Store>(st_.get(), [](store::Store*) {});
    parts.Work = &work;
    auto server = std::make_unique<api::Server>(std::move(options), std::move(parts));
    httpd::Server http;
    api::Mount(http, server->Handler());
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    const int port = http.Listen("127.0.0.1", 0);
    EXPECT_GT(port, 0);

    auto reactor = NewCoordinatorReactor(*st_);
    work.Go([l = server->Limiter()](const base::Context& c) { l->RunSweeps(c); });
    work.Go([&reactor](const base::Context& c) { (void)reactor->Run(c, 1s); });
    loopSettings s = Settings();
    s.server = server.get();
    s.feedback_sandbox = "sandbox";
    s.brief_poll_interval = 50ms;
    s.failwatch = Watch();
    s.update_opts.BaseURL = update_url;
    s.update_opts.Interval = 50ms;
    s.update_url = update_url;
    s.update_interval = 50ms;
    s.first_refresh = 10ms;
    // Short intervals bring each of these loops to its outgoing call, or through several ticks,
    // within the test's patience.
    s.tracker_sync_interval = s.notify_sync_interval = s.triage_interval = s.failure_watch_interval = 50ms;
    for (loopSpec& l : backgroundLoops(std::move(s))) work.Go(std::move(l.run));
    work.Go([&](const base::Context& ctx) {
      // Serve blocks and does not watch the context itself, so the callback calls http.Stop when
      // the stop is requested and lets this thread return.
      const std::stop_callback stop(ctx.stop_token(), [&] { http.Stop(); });
      http.Serve();
    });
    // The request blocks as long as the fill hangs, so it needs its own thread. Its 30 s read
    // time-out is longer than kCallOwnTimeout, so the client does not give up first. If no
    // response comes, fill_status stays 0.
    std::jthread waiting([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30s);
      if (auto res = client.Get("/update/work/v/60/manifest")) fill_status = res->status;
    });
    const auto until = std::chrono::steady_clock::now() + kPatience;
    // All six must have reached the silent server before the stop, or the test would not prove
    // that each kind of call can be cut short.
    const std::vector<std::string> calls = {"POST /rest/api/3/search",        "POST /hook",
                                            "GET /api/v1/repos/o/r/issues",   "GET /update/manifest",
                                            "GET /update/work/v/60/manifest", "GET /update/work/manifest"};
    auto all_called = [&] {
      for (const std::string& c : calls)
        if (!silent.Asked(c)) return false;
      return true;
    };
    while (!all_called() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(all_called()) << ::testing::PrintToString(silent.Requests()) << "\n" << log.Text();
    std::this_thread::sleep_for(100ms);  // the loops that stay in the store through a tick or two

    // Read before the stop, which closes the calls and would leave no open one to measure from.
    const auto oldest = silent.OldestOpen();
    // The group is declared first and so destroyed last, while its threads use the reactor, the
    // server and http. They must therefore be stopped here, before any of those goes away.
    work.Stop();
    // Measured from the call's arrival, not from the stop: a call opened 2 s before a stop that
    // takes 1 s gives 3 s, well under the 15 s limit.
    const auto took = std::chrono::steady_clock::now() - oldest;
    // Once joined, the client has stored its status and its thread no longer counts.
    waiting.join();
    server.reset();
    return took;
  }();
  EXPECT_LT(call_open_for, kCallOwnTimeout) << "from the oldest call open at the stop to the stop's end";
  EXPECT_EQ(threadCount(), before);
  // The waiting client must get a real gateway time-out answer when the stop cuts its fill short;
  // a dropped connection would leave 0.
  EXPECT_EQ(fill_status, 504);
}

}  // namespace
}  // namespace zk::coordinator
