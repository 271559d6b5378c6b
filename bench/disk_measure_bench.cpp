// How long a command's processes are held still while its folder is
// measured: one measure of a 40,000-file tree (200 folders of 200 files)
// with four busy processes stopped by signal (a seat with no cgroup to
// freeze them in) around the walk and the read of their tables, beside the
// walk alone.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "contain/disk_usage.h"
#include "contain/disk_verdict.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 200, kFiles = 200;

// The tree, made once, removed at exit.
const std::string& tree() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "zk-measure-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = tmpl + "/d" + std::to_string(d);
      fs::create_directories(folder);
      for (int f = 0; f < kFiles; ++f) {
        if (!zk::base::WriteFileMode(folder + "/f" + std::to_string(f), "x", 0644)) std::abort();
      }
    }
    return tmpl;
  }();
  return dir;
}

// A shepherd's stand-in above four busy processes, killed with its group.
struct busyCommand {
  busyCommand() {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      for (int i = 0; i < 4; ++i) {
        if (::fork() == 0) {
          volatile unsigned long n = 0;
          for (;;) n = n + 1;
        }
      }
      for (;;) ::pause();
    }
  }
  ~busyCommand() {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

void BM_WalkAlone(benchmark::State& state) {
  const std::string& dir = tree();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zk::contain::MeasureDisk({dir}, zk::contain::kDiskMaxEntries, 64));
  }
}
BENCHMARK(BM_WalkAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeasureStoppedBySignal(benchmark::State& state) {
  const std::string& dir = tree();
  busyCommand busy;
  zk::contain::CommandTally tally;
  tally.Add(busy.pid);
  bool held = true;
  for (auto _ : state) {
    zk::contain::DiskUsage use;
    const auto got =
        tally.HeldUnnamed({dir}, [&] { use = zk::contain::MeasureDisk({dir}, zk::contain::kDiskMaxEntries, 64); });
    held = held && got.Stopped;
    benchmark::DoNotOptimize(use);
  }
  if (!held) state.SkipWithError("the processes were not held still");
}
BENCHMARK(BM_MeasureStoppedBySignal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoppedOnly(benchmark::State& state) {
  busyCommand busy;
  zk::contain::CommandTally tally;
  tally.Add(busy.pid);
  for (auto _ : state) benchmark::DoNotOptimize(tally.HeldUnnamed({tree()}));
}
BENCHMARK(BM_StoppedOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(tree(), ec);
}
