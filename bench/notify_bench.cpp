// One notify sync tick over 1k and 100k failed tasks that were all announced
// before, with one webhook target at a loopback receiver, beside the listing
// of those failed tasks in the same run. Goal: the 100k tick within 2x of its
// listing; both medians and the ratio are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "coord/notify_store.h"
#include "median_keeper.h"
#include "notify/sync.h"
#include "served_http.h"
#include "store/integrations/integrations.h"
#include "store/store.h"
#include "store/tasks/tasks.h"

namespace {

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "notify_bench: %s failed\n", what.c_str());
    std::exit(1);
  }
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  // err stays null unless SQLite sets a message, hence the check before printing. The message is
  // not freed because the process exits.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "notify_bench: %s: %s\n", sql.c_str(), err ? err : "");
    std::exit(1);
  }
}

// The one receiver every tick would post to; nothing reaches it while every
// failure is already announced.
zk::bench::Served& receiver() {
  // Never deleted, so the receiver keeps its port for as long as any fixture's target points at
  // it.
  static zk::bench::Served* served = [] {
    auto* s = new zk::bench::Served;
    s->Post("/hook", [](zk::httpd::Request&, zk::httpd::Response& res) { res.Status = 204; });
    s->Start();
    return s;
  }();
  return *served;
}

// A store of n failed tasks (one in ten out of attempts), each key marked.
struct Fixture {
  std::string dir;
  std::unique_ptr<zk::store::Store> st;
};

std::map<int, Fixture>& fixtures() {
  // Shared by fixture, which fills it, and main, which clears up. A std::map keeps references to
  // its entries valid when others are added, so the 1,000-task fixture stays usable while the
  // 100,000-task one is made.
  static std::map<int, Fixture> made;
  return made;
}

Fixture& fixture(int n) {
  // The library calls a case function many times, for repetitions and to settle the iteration
  // count, and both cases ask for the same sizes; keeping fixtures by n means each store is filled
  // once.
  auto& made = fixtures();
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  Fixture& f = made[n];
  std::string tmpl = (std::filesystem::temp_directory_path() / "zknotifybench-XXXXXX").string();
  must(mkdtemp(tmpl.data()) != nullptr, "temp dir");
  f.dir = tmpl;
  const std::string path = f.dir + "/zelto.db";
  auto opened = zk::store::Store::Open(path);
  must(opened.has_value(), "open store");
  f.st = std::move(*opened);
  f.st->SetSecretKey(std::string(32, 'k'));
  zk::wire::NotifyTarget target;
  // The same project as the task rows below, so the target and the failures belong together.
  target.Project = "default";
  target.Target = "webhook";
  target.URL = "http://127.0.0.1:" + std::to_string(receiver().port) + "/hook";
  target.Token = "bench-token";
  must(zk::store::SetNotifyTarget(*f.st, zk::base::Context(), target).has_value(), "set target");

  sqlite3* raw = nullptr;
  must(sqlite3_open(path.c_str(), &raw) == SQLITE_OK, "open fill connection");
  sqlite3_busy_timeout(raw, 5000);
  // One transaction for the whole fill. For n = 100,000 that is 100,000 tasks, 100,000 fail keys
  // and 10,000 exhaust keys, which would otherwise be 210,000 separate commits.
  exec(raw, "BEGIN");
  sqlite3_stmt* task = nullptr;
  sqlite3_stmt* key = nullptr;
  // ?2 appears twice, so one bound time fills both created and updated.
  must(sqlite3_prepare_v2(raw,
                          "INSERT INTO tasks (id, brief, type, priority, status, required_caps, deps, context_refs, "
                          "tags, created, updated, project, result_ref) VALUES (?1, 'fix the flaky test in the "
                          "parser', 'execute', 2, 'failed', '[]', '[]', '[]', '[]', ?2, ?2, 'default', ?3)",
                          -1, &task, nullptr) == SQLITE_OK,
       "prepare task");
  must(sqlite3_prepare_v2(raw, "INSERT INTO notify_sent (key) VALUES (?1)", -1, &key, nullptr) == SQLITE_OK,
       "prepare key");
  auto mark = [&](const std::string& k) {
    // A statement that has been stepped must be reset before it takes new values. The key is often
    // a temporary string, so SQLite is told to copy it.
    sqlite3_reset(key);
    sqlite3_bind_text(key, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    must(sqlite3_step(key) == SQLITE_DONE, "insert key");
  };
  const long now = static_cast<long>(std::time(nullptr));
  for (int i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%016x", i);
    const bool exhausted = i % 10 == 0;
    sqlite3_reset(task);
    sqlite3_bind_text(task, 1, id, -1, SQLITE_TRANSIENT);
    // Gives each task its own second, oldest first: with n = 1,000 the first is 1,000 seconds ago
    // and the last one second ago.
    sqlite3_bind_int64(task, 2, now - n + i);
    sqlite3_bind_text(task, 3,
                      exhausted ? "execute stage failed after max attempts"
                                : "branch=zk/t committed=false\n\ngo test ./...: exit status 1",
                      -1, SQLITE_STATIC);
    must(sqlite3_step(task) == SQLITE_DONE, "insert task");
    // The keys must match what the tick looks up: one for the failure, and a second for a task out
    // of attempts. A task left unmarked would count as news, and the tick would be timed with a
    // post in it.
    mark(std::string("fail:") + id);
    if (exhausted) mark(std::string("exhaust:") + id);
  }
  // Both statements are finalized before the close, because sqlite3_close refuses a connection
  // that still has open statements.
  sqlite3_finalize(task);
  sqlite3_finalize(key);
  exec(raw, "COMMIT");
  sqlite3_close(raw);
  return f;
}

// A 100k tick takes longer than a measuring round, so one burst of other load
// on the machine would be the whole figure: the median of several is kept.
constexpr int kRepetitions = 5;
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)
      ->Arg(100000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(kRepetitions)
      ->DisplayAggregatesOnly(true);
}

void BM_Tick(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  // The adapter and the sync are built outside the timed loop, so only the tick itself is
  // measured.
  zk::coord::NotifyStore adapter(*f.st);
  zk::notify::NotifySync sync(adapter, zk::base::SystemClock());
  zk::base::Context ctx;
  for (auto _ : state) {
    auto ticked = sync.Tick(ctx);
    if (!ticked) state.SkipWithError(ticked.error().Message().c_str());
  }
  // Counts tasks instead of ticks, so the rates at the two sizes can be compared per task.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Tick)->Apply(sizes);

void BM_ListFailed(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  zk::base::Context ctx;
  zk::wire::TaskFilter filter;
  filter.Status = "failed";
  for (auto _ : state) {
    auto tasks = zk::store::ListTasks(*f.st, ctx, filter);
    // Every row in the fixture is failed, so the listing must return all n; a shorter one would
    // make the floor look faster than it is.
    if (!tasks || tasks->size() != static_cast<size_t>(state.range(0))) state.SkipWithError("list tasks");
    benchmark::DoNotOptimize(tasks);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListFailed)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zk::bench::MedianKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  int status = keeper.failed ? 1 : 0;
  for (int n : {1000, 100000}) {
    // MedianKeeper joins the function name and its argument with a slash, so the key for the large
    // size is "BM_Tick/100000".
    const std::string suffix = "/" + std::to_string(n);
    auto tick = keeper.ms.find("BM_Tick" + suffix);
    auto list = keeper.ms.find("BM_ListFailed" + suffix);
    if (tick == keeper.ms.end() || list == keeper.ms.end()) continue;  // filtered out
    const double ratio = tick->second / list->second;
    std::printf("notify_bench: %6d announced failures: tick %8.2f ms, listing %8.2f ms, tick / listing %.2fx%s\n", n,
                tick->second, list->second, ratio, n == 100000 ? "  (goal: within 2x)" : "");
    // Only the large size decides the exit status: 500 ms over 200 ms is 2.50x and fails, while
    // the same ratio at 1,000 is merely printed.
    if (n == 100000 && ratio > 2.0) status = 1;
  }
  // Holds only the sizes that were really built, so a filtered run clears up just those. Each
  // store is closed before its directory is removed.
  for (auto& [n, f] : fixtures()) {
    f.st.reset();
    std::error_code ec;
    std::filesystem::remove_all(f.dir, ec);
  }
  benchmark::Shutdown();
  return status;
}
