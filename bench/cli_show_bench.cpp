// `task show` of a review task against this build's coordinator holding 1k
// and then 10k tasks, beside one GET /tasks decoded by the same client in
// the same run. The command reads the unfiltered list once (every stage's
// status comes from that one list) and the pipeline once, so it should cost
// little more than the list itself: the run prints the ratio at each size
// against the bar.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "cli/client.h"
#include "cli/routes_tasks.h"
#include "cli/task/work_internal.h"
#include "client/realcoord_test.h"

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on mean show time over mean list time. It is checked separately at each size, and
// one size above it makes the exit status 1.
constexpr double kWantRatio = 1.3;

// State that outlives a single benchmark call: the coordinator, the id of the review task to show,
// how many tasks have been posted or created so far, and the means that main compares at the end.
struct benchWorld {
  std::unique_ptr<zk::client::testing::RealCoordinator> coord;
  std::string review;
  int64_t tasks = 0;
  std::map<std::string, double> meanSeconds;  // by benchmark name
};

// Built on first use and shared, since the library hands a benchmark function nothing but its
// State.
benchWorld& world() {
  static benchWorld w;
  return w;
}

// Gives an empty string when the body does not parse or lacks the key, which the polling below
// reads as "not there yet".
std::string fieldOf(const std::string& body, const char* key) {
  auto v = zk::base::json::Parse(body);
  const auto* f = v ? v->Find(key) : nullptr;
  return f ? f->Text : "";
}

// The coordinator with one review pipeline, grown to n tasks.
void ensureTasks(int64_t n) {
  benchWorld& w = world();
  if (!w.coord) {
    w.coord = std::make_unique<zk::client::testing::RealCoordinator>("ZK_BENCH_KEEP");
    const auto& c = *w.coord;
    const std::string admin = c.AdminToken();
    const std::string parent = fieldOf(
        c.Raw("POST", "/tasks", admin, R"({"brief":"bench me","type":"execute","pipeline":"execute-review"})").Body,
        "id");
    // Polls the pipeline until the field is filled, up to 400 times with 50 ms between tries
    // (about 20 s of sleeping), then gives up with an empty string.
    auto await = [&](const char* key) {
      for (int i = 0; i < 400; ++i) {
        std::string got = fieldOf(c.Raw("GET", "/pipelines/by-task/" + parent, admin).Body, key);
        if (!got.empty()) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return std::string();
    };
    const std::string draft = await("draftTask");
    c.Raw("POST", "/workers/register", admin, R"({"name":"drafter","capabilities":["can-execute"]})");
    c.Raw("POST", "/tasks/" + draft + "/claim", admin, R"({"worker":"drafter"})");
    c.Raw("POST", "/tasks/" + draft + "/complete", admin,
          R"({"resultRef":"branch=fix/bench committed=true passed=true","lessons":"none"})");
    // Polled for only after the draft has been claimed and completed, as the review stage follows
    // the draft.
    w.review = await("reviewTask");
    // Parent, draft and review already count, so growing to 1000 posts 997 fillers and growing on
    // to 10000 posts 9000 more.
    w.tasks = 3;
  }
  const std::string admin = w.coord->AdminToken();
  for (; w.tasks < n; ++w.tasks) {
    w.coord->Raw("POST", "/tasks", admin,
                 R"({"brief":"filler task with a brief of ordinary length","type":"verify","priority":3})");
  }
}

// The library may call a benchmark several times while it settles on an iteration count; each call
// overwrites the entry, so the last run's mean stays.
void record(benchmark::State& state, const std::string& name, Clock::duration spent) {
  const double mean = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  world().meanSeconds[name] = mean;
}

void BM_TaskShowReview(benchmark::State& state) {
  // Filling happens before the loop and outside the timed span, so it adds nothing to the mean.
  ensureTasks(state.range(0));
  const benchWorld& w = world();
  std::istringstream in;
  Clock::duration spent{};
  for (auto _ : state) {
    // A new client for each iteration, as in the list benchmark, and built before the clock
    // starts, so the two spans compare alike.
    zk::cli::Client c(w.coord->URL(), w.coord->AdminToken());
    std::ostringstream out, err;
    const zk::cli::Streams io{in, out, err};
    const auto start = Clock::now();
    auto r = zk::cli::taskShow(zk::base::Context(), c, {w.review}, io);
    spent += Clock::now() - start;
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(out.str().size());
  }
  record(state, "show/" + std::to_string(state.range(0)), spent);
}

void BM_ListTasksOnce(benchmark::State& state) {
  ensureTasks(state.range(0));
  const benchWorld& w = world();
  Clock::duration spent{};
  for (auto _ : state) {
    zk::cli::Client c(w.coord->URL(), w.coord->AdminToken());
    const auto start = Clock::now();
    auto r = zk::cli::ListTasks(c, zk::base::Context(), "", "");
    spent += Clock::now() - start;
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r->size());
  }
  record(state, "list/" + std::to_string(state.range(0)), spent);
}

}  // namespace

int main(int argc, char** argv) {
  // Sizes must ascend: the store only grows, so running 10000 first would leave the 1000 case
  // measuring the larger list.
  for (int64_t n : {1000, 10000}) {
    benchmark::RegisterBenchmark("ListTasksOnce", BM_ListTasksOnce)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TaskShowReview", BM_TaskShowReview)->Arg(n)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool ok = true;
  for (int64_t n : {1000, 10000}) {
    const auto& m = world().meanSeconds;
    auto show = m.find("show/" + std::to_string(n));
    auto list = m.find("list/" + std::to_string(n));
    // A size without both means, for instance when a benchmark filter left one out, is not judged;
    // the last test also keeps the division from a zero mean.
    if (show == m.end() || list == m.end() || list->second <= 0) continue;
    const double ratio = show->second / list->second;
    std::printf("task show of a review at %lld tasks: %.2f ms, one GET /tasks: %.2f ms, ratio %.2fx (want <= %.1fx)\n",
                static_cast<long long>(n), show->second * 1e3, list->second * 1e3, ratio, kWantRatio);
    // For example, 12 ms against 10 ms is 1.2 and passes, while 14 ms gives 1.4 and fails the
    // whole run.
    ok = ok && ratio <= kWantRatio;
  }
  // Ends the coordinator while main is still running instead of leaving it to the destruction of
  // statics at exit.
  world().coord.reset();
  return ok ? 0 : 1;
}
