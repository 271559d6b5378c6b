// One reactor tick over 1,000 active pipelines of four shipped templates
// beside 100,000 finished ones, on a WAL file, every stage live so that the
// ticks change nothing. Prints the median Tick, the floor measured in the
// same run (one SELECT of the active rows joined to their stage tasks, every
// row stepped) and both ratios. Goal: a tick under 5% of the 1 s period.
//
// The same database is built twice more with a queue of 100 further tasks:
// 50 plain tasks no worker has claimed and the 50 queued drafts of as many
// further active pipelines (their parents carry the same brief), once with
// short briefs and once with briefs of 1 MiB. A tick judges those tasks by
// their state, so the long briefs must not cost it more than 1.2x.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "coord/reactor.h"
#include "median.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kActive = 1000;
constexpr int kFinished = 100000;
constexpr int kRuns = 31;
// The queue of the two brief rows: plain tasks, and drafts of pipelines.
constexpr int kQueuedPlain = 50;
constexpr int kQueuedDrafts = 50;
constexpr size_t kLongBrief = size_t{1} << 20;
constexpr double kLongBriefGoal = 1.2;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "reactor_bench: %s failed\n", what);
    std::exit(1);
  }
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "reactor_bench: %s: %s\n", sql.c_str(), err ? err : "");
    std::exit(1);
  }
}

std::string id(const char* kind, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%012d", kind, i);
  return buf;
}

// The rows: finished pipelines with their done parent and draft; active
// ones whose drafts are queued or claimed by a worker that just beat; and,
// when brief_bytes is above 0, the queue of further tasks with briefs of
// that size.
void fill(sqlite3* db, size_t brief_bytes) {
  const long now = static_cast<long>(std::time(nullptr));
  exec(db, "BEGIN");
  exec(db,
       "INSERT INTO workers (id, name, capabilities, status, last_heartbeat) VALUES ('w', 'w', "
       "'[\"can-execute\"]', 'working', " +
           std::to_string(now + 3600) + ")");
  sqlite3_stmt* task = nullptr;
  sqlite3_stmt* pipe = nullptr;
  must(sqlite3_prepare_v2(db,
                          "INSERT INTO tasks (id, brief, type, priority, status, pipeline, required_caps, deps, "
                          "context_refs, tags, created, updated, project, assigned_worker, spawned_from, result_ref) "
                          "VALUES (?1, ?8, 'execute', 2, ?2, ?3, '[\"can-execute\"]', '[]', '[]', '[]', ?4, ?4, "
                          "'default', ?5, ?6, ?7)",
                          -1, &task, nullptr) == SQLITE_OK,
       "prepare task");
  must(sqlite3_prepare_v2(db,
                          "INSERT INTO pipelines (parent_task, template, draft_task, status, updated, subtasks) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, '[]')",
                          -1, &pipe, nullptr) == SQLITE_OK,
       "prepare pipeline");
  auto addTask = [&](const std::string& tid, const char* status, const char* tmpl, const char* worker,
                     const std::string& spawned, const char* ref, const std::string& brief = "work") {
    sqlite3_reset(task);
    sqlite3_bind_text(task, 8, brief.data(), static_cast<int>(brief.size()), SQLITE_STATIC);
    sqlite3_bind_text(task, 1, tid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(task, 2, status, -1, SQLITE_STATIC);
    sqlite3_bind_text(task, 3, tmpl, -1, SQLITE_STATIC);
    sqlite3_bind_int64(task, 4, now - 100);
    sqlite3_bind_text(task, 5, worker, -1, SQLITE_STATIC);
    sqlite3_bind_text(task, 6, spawned.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(task, 7, ref, -1, SQLITE_STATIC);
    must(sqlite3_step(task) == SQLITE_DONE, "insert task");
  };
  auto addPipe = [&](const std::string& parent, const char* tmpl, const std::string& draft, const char* status) {
    sqlite3_reset(pipe);
    sqlite3_bind_text(pipe, 1, parent.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(pipe, 2, tmpl, -1, SQLITE_STATIC);
    sqlite3_bind_text(pipe, 3, draft.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(pipe, 4, status, -1, SQLITE_STATIC);
    sqlite3_bind_int64(pipe, 5, now - 100);
    must(sqlite3_step(pipe) == SQLITE_DONE, "insert pipeline");
  };
  const char* templates[] = {"solo", "execute-review", "draft-review", "plan-execute"};
  for (int i = 0; i < kFinished; ++i) {
    const char* tmpl = templates[i % 4];
    addTask(id("fp", i), "done", tmpl, "", "", "branch=b committed=true passed=true");
    addTask(id("fd", i), "done", "", "", id("fp", i), "branch=b committed=true passed=true");
    addPipe(id("fp", i), tmpl, id("fd", i), "done");
  }
  for (int i = 0; i < kActive; ++i) {
    const char* tmpl = templates[i % 4];
    addTask(id("ap", i), "blocked", tmpl, "", "", "");
    const bool claimed = i % 2 == 0;
    addTask(id("ad", i), claimed ? "claimed" : "queued", "", claimed ? "w" : "", id("ap", i), "");
    addPipe(id("ap", i), tmpl, id("ad", i), "active");
  }
  if (brief_bytes > 0) {
    // Text a reader cannot mistake for anything, of the row's size.
    std::string brief(brief_bytes, 'b');
    for (int i = 0; i < kQueuedPlain; ++i) addTask(id("qt", i), "queued", "", "", "", "", brief);
    for (int i = 0; i < kQueuedDrafts; ++i) {
      const char* tmpl = templates[i % 4];
      addTask(id("qp", i), "blocked", tmpl, "", "", "", brief);
      addTask(id("qd", i), "queued", "", "", id("qp", i), "", brief);
      addPipe(id("qp", i), tmpl, id("qd", i), "active");
    }
  }
  sqlite3_finalize(task);
  sqlite3_finalize(pipe);
  exec(db, "COMMIT");
}

struct measured {
  double tick = 0;
  double floor = 0;
};

// One database built by fill(brief_bytes) with its store, reactor and
// floor statement; run() times one tick and one floor read.
class fixture {
 public:
  explicit fixture(size_t brief_bytes)
      : brief_bytes_(brief_bytes), active_(kActive + (brief_bytes > 0 ? kQueuedDrafts : 0)) {
    dir_ = (std::filesystem::temp_directory_path() / "zkreactorbench-XXXXXX").string();
    must(mkdtemp(dir_.data()) != nullptr, "temp dir");
    const std::string path = dir_ + "/zelto.db";
    auto opened = zk::store::Store::Open(path);
    must(opened.has_value(), "open store");
    st_ = std::move(*opened);
    must(sqlite3_open(path.c_str(), &raw_) == SQLITE_OK, "open floor connection");
    sqlite3_busy_timeout(raw_, 5000);
    fill(raw_, brief_bytes);
    reactor_ = zk::coord::NewReactor(*st_, {.LocalCaps = {"can-execute"},
                                            .ExecuteCaps = {"can-execute"},
                                            .ReviewChain = {{"can-review"}},
                                            .MaxAttempts = 2,
                                            .MaxContinuations = 2,
                                            .DecomposeOnFail = true});
    reactor_->SetPipelineSource(std::make_shared<zk::coord::StorePipelineSource>(*st_));
    must(sqlite3_prepare_v2(raw_,
                            "SELECT p.parent_task, p.template, p.draft_task, p.review_task, p.subtasks, t.status "
                            "FROM pipelines p JOIN tasks t ON t.id = p.draft_task WHERE p.status = 'active' "
                            "ORDER BY p.rowid",
                            -1, &floor_, nullptr) == SQLITE_OK,
         "prepare floor");
  }

  ~fixture() {
    sqlite3_finalize(floor_);
    sqlite3_close(raw_);
    reactor_.reset();
    st_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void run() {
    auto t0 = Clock::now();
    auto ticked = reactor_->Tick(ctx_);
    auto t1 = Clock::now();
    must(ticked.has_value(), "tick");
    ticks_.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    t0 = Clock::now();
    sqlite3_reset(floor_);
    int rows = 0;
    while (sqlite3_step(floor_) == SQLITE_ROW) ++rows;
    t1 = Clock::now();
    floors_.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    must(rows == active_, "floor rows");
  }

  // The medians, once nothing has moved: every stage was live, and no plain
  // task names a pipeline.
  measured result() {
    sqlite3_stmt* moved = nullptr;
    must(sqlite3_prepare_v2(raw_,
                            "SELECT (SELECT COUNT(*) FROM pipelines WHERE status = 'active'), "
                            "(SELECT COUNT(*) FROM tasks WHERE status = 'queued' AND id LIKE 'qt%')",
                            -1, &moved, nullptr) == SQLITE_OK,
         "prepare check");
    must(sqlite3_step(moved) == SQLITE_ROW && sqlite3_column_int(moved, 0) == active_, "pipelines still active");
    must(sqlite3_column_int(moved, 1) == (brief_bytes_ > 0 ? kQueuedPlain : 0), "plain tasks still queued");
    sqlite3_finalize(moved);
    return measured{zk::bench::Median(ticks_), zk::bench::Median(floors_)};
  }

 private:
  size_t brief_bytes_;
  int active_;
  std::string dir_;
  std::unique_ptr<zk::store::Store> st_;
  sqlite3* raw_ = nullptr;
  std::unique_ptr<zk::coord::Reactor> reactor_;
  sqlite3_stmt* floor_ = nullptr;
  zk::base::Context ctx_;
  std::vector<double> ticks_, floors_;
};

}  // namespace

int main() {
  fixture base_db(0), short_db(4), long_db(kLongBrief);
  // The sweep writes a line per active pipeline per tick; its cost is part
  // of the tick, its text is not wanted here.
  std::ofstream sink("/dev/null");
  zk::base::SetLogOutput(&sink);
  // Interleaved, so that whatever else the machine does weighs on the
  // three alike.
  for (int run = 0; run < kRuns; ++run) {
    base_db.run();
    short_db.run();
    long_db.run();
  }
  zk::base::SetLogOutput(nullptr);
  const measured base = base_db.result();
  const measured short_briefs = short_db.result();
  const measured long_briefs = long_db.result();

  std::printf("reactor_bench: %d active pipelines beside %d finished, WAL file, %d runs\n", kActive, kFinished, kRuns);
  std::printf("  median tick  %8.2f ms\n", base.tick);
  std::printf("  floor        %8.2f ms  (one SELECT of the active rows joined to their stage tasks)\n", base.floor);
  std::printf("  tick / floor %8.1fx\n", base.tick / base.floor);
  std::printf("  tick / 1 s   %8.2f%%  (goal: under 5%%)\n", base.tick / 10.0);
  std::printf("with a queue of %d further tasks (%d plain, %d drafts of further active pipelines):\n",
              kQueuedPlain + kQueuedDrafts, kQueuedPlain, kQueuedDrafts);
  std::printf("  short briefs (4 B)     median tick %8.2f ms  floor %6.2f ms\n", short_briefs.tick, short_briefs.floor);
  std::printf("  long briefs (1 MiB)    median tick %8.2f ms  floor %6.2f ms\n", long_briefs.tick, long_briefs.floor);
  const double ratio = long_briefs.tick / short_briefs.tick;
  std::printf("  long / short  %6.2fx  (goal: within %.1fx)\n", ratio, kLongBriefGoal);
  return base.tick < 50.0 && ratio <= kLongBriefGoal ? 0 : 1;
}
