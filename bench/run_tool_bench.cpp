// `true` through the run tool as an attempt runs it: in a sandbox of a
// seat's view of this machine, watched as an attempt watches it, beside the
// same command started bare (the run tool's shell and environment, no
// sandbox, no view) as the floor. Warmed up,
// then ten runs each; prints the median and range of each, of one refresh
// of the view, which every command pays twice, and of the sanitised copy of
// the system's git configuration each launch makes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "contain/contain.h"
#include "contain/credentials_internal.h"
#include "executor/executor_internal.h"
#include "median.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarm = 2;
constexpr int kRuns = 10;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void report(const char* what, const std::vector<double>& ms) {
  const auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
  std::printf("%-28s median %8.1f ms  range %8.1f - %8.1f ms  (%zu runs)\n", what, zk::bench::Median(ms), *lo, *hi,
              ms.size());
}

}  // namespace

int main() {
  using namespace zk;
  if (!contain::NamespacesOn()) {
    std::fprintf(stderr, "run_tool_bench: bubblewrap cannot confine commands here\n");
    return 1;
  }
  // Outside the temp folder, which every sandbox covers with its own.
  auto dir = base::MakeTempDir("/var/tmp", "zk-run-bench-");
  if (!dir) {
    std::fprintf(stderr, "run_tool_bench: %s\n", dir.error().Message().c_str());
    return 1;
  }
  const std::string ws = *dir + "/ws";
  std::filesystem::create_directories(ws);
  int code = 1;
  {
    const auto made = Clock::now();
    auto view = contain::MakeView(base::Context(), {});
    if (!view) {
      std::fprintf(stderr, "run_tool_bench: the view: %s\n", view.error().Message().c_str());
      base::RemoveTree(*dir);
      return 1;
    }
    std::printf("view made in %.0f ms, %zu entries read\n", msSince(made), view->Counts.Entries);
    auto shared = std::make_shared<const contain::View>(std::move(*view));
    auto guard = std::make_shared<executor::shownGuard>("bench", std::make_shared<contain::RunEnd>());
    if (base::Error e = guard->Watch(shared)) {
      std::fprintf(stderr, "run_tool_bench: the watch: %s\n", e.Message().c_str());
      base::RemoveTree(*dir);
      return 1;
    }
    if (auto given = contain::GiveToCommands(ws); !given) {
      std::fprintf(stderr, "run_tool_bench: %s\n", given.error().Message().c_str());
      base::RemoveTree(*dir);
      return 1;
    }
    contain::Sandbox sandbox;
    sandbox.View = shared;
    sandbox.Workspace = ws;
    sandbox.Home = *dir + "/home";
    const base::Context ctx = executor::withShownGuard(executor::withSandbox(base::Context(), sandbox), guard);
    const executor::Tool tool = executor::makeRun({});

    const std::string bare_home = *dir + "/bare-home";
    std::filesystem::create_directories(bare_home);
    std::vector<double> sandboxed, refresh, bare, copy;
    code = 0;
    // On its own: right after a sandbox ends, whatever runs pays for the
    // kernel taking its mounts down.
    for (int i = 0; i < kWarm + kRuns && code == 0; ++i) {
      const auto c0 = Clock::now();
      // Made and removed, as each launch does.
      if (!contain::systemConfigCopies(contain::kSystemGitConfig, *shared, {}, {})) code = 1;
      if (i >= kWarm) copy.push_back(msSince(c0));
    }
    for (int i = 0; i < kWarm + kRuns && code == 0; ++i) {
      const auto t0 = Clock::now();
      auto out = tool.Run(ctx, ws, R"({"command":"true"})");
      const double ms = msSince(t0);
      if (!out || out->find("[exit 0]") == std::string::npos) {
        std::fprintf(stderr, "run_tool_bench: true: %s\n", out ? out->c_str() : out.error().Message().c_str());
        code = 1;
      }
      const auto r0 = Clock::now();
      auto fresh = contain::RefreshView(base::Context(), shared);
      const double refresh_ms = msSince(r0);
      if (!fresh) {
        std::fprintf(stderr, "run_tool_bench: refresh: %s\n", fresh.error().Message().c_str());
        code = 1;
      }
      base::RunOptions o;
      o.Argv = {"bash", "-lc", "true"};
      o.InheritEnv = false;
      // An empty home, as the sandbox's private one: no profile of the
      // machine's user runs.
      o.Env = executor::minimalEnv();
      std::erase_if(o.Env, [](const std::string& e) { return e.starts_with("HOME="); });
      o.Env.push_back("HOME=" + bare_home);
      o.Dir = ws;
      const auto b0 = Clock::now();
      auto plain = base::RunProgram(o);
      const double bare_ms = msSince(b0);
      if (!plain || !plain->Ok()) code = 1;
      if (i < kWarm) continue;
      sandboxed.push_back(ms);
      refresh.push_back(refresh_ms);
      bare.push_back(bare_ms);
    }
    if (code == 0) {
      report("sandboxed true (run tool)", sandboxed);
      report("one refresh of the view", refresh);
      report("bare true (the floor)", bare);
      report("one system git config copy", copy);
    }
  }
  contain::RemovePrivateHome(ws);
  base::RemoveTree(*dir);
  return code;
}
