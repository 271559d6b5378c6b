// The receiving side of bundle delivery against this build's coordinator
// beside what git alone does with the same file, in one run: a draft's
// 200 MiB full bundle fetched by fetchDraftBundle (download hashed as it
// is written, verify, list-heads, a strict index-pack in a throw-away
// repository, the fetch into refs/import) against `git bundle verify` and
// `git fetch` of the already downloaded bundle into a like repository. The
// two take turns over a few rounds, each into a fresh clone; the run prints
// the median time of each, the median of the per-round ratios and the peak
// resident memory growth of this process during fetchDraftBundle.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "cli/client.h"
#include "cli/routes_tasks.h"
#include "cli/routes_workers.h"
#include "cli/task/bundle_internal.h"
#include "client/realcoord_test.h"
#include "median.h"
#include "transfer_floor.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Incompressible blobs, so that the pack is as large as the data.
constexpr int kFiles = 20;
constexpr int64_t kFileSize = int64_t{10} << 20;
constexpr int kRounds = 3;
constexpr double kWantRatio = 2.0;
constexpr int64_t kWantGrowthKiB = 32 << 10;

bool git(const std::string& dir, const std::vector<std::string>& args, std::string* out = nullptr) {
  zk::base::RunOptions o;
  o.Argv = {"git", "-C", dir};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.Env = {"GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=Bench", "GIT_AUTHOR_EMAIL=bench@example.com",
           "GIT_COMMITTER_NAME=Bench", "GIT_COMMITTER_EMAIL=bench@example.com"};
  auto r = zk::base::RunProgram(o);
  if (!r || !r->Ok()) {
    std::fprintf(stderr, "git %s: %s\n", zk::base::JoinStrings(args, " ").c_str(),
                 r ? r->Stderr.c_str() : r.error().Message().c_str());
    return false;
  }
  if (out != nullptr) *out = zk::base::TrimSpace(r->Stdout);
  return true;
}

void writeNoise(const std::string& path, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf(1 << 17);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t n = 0; n < kFileSize; n += static_cast<int64_t>(buf.size() * 8)) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 8));
  }
}

}  // namespace

int main() {
  zk::client::testing::RealCoordinator coord;
  zk::cli::Client c(coord.URL(), coord.AdminToken());
  const zk::base::Context ctx;
  const fs::path dir = fs::temp_directory_path() / ("zkclibundle-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct removeDir {
    fs::path p;
    ~removeDir() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{dir};
  const std::string drafting = (dir / "drafting").string();
  fs::create_directories(drafting);
  if (!git(drafting, {"init", "-q", "-b", "main"})) return 1;
  std::ofstream(drafting + "/README") << "base\n";
  if (!git(drafting, {"add", "README"}) || !git(drafting, {"commit", "-q", "-m", "base"})) return 1;
  if (!git(drafting, {"checkout", "-q", "-b", "bench/big"})) return 1;
  for (int i = 0; i < kFiles; ++i) writeNoise(drafting + "/noise" + std::to_string(i) + ".bin", i + 1);
  if (!git(drafting, {"add", "."}) || !git(drafting, {"commit", "-q", "-m", "200 MiB"})) return 1;

  // The pipeline and its draft, which reports the uploaded bundle.
  if (!zk::cli::RegisterWorkerScoped(c, ctx, "bench-seat", {"can-execute"}, {}, {})) return 1;
  zk::wire::Task t;
  t.Brief = "bundle bench";
  t.Type = "execute";
  t.Pipeline = "draft-review";
  auto parent = zk::cli::CreateTask(c, ctx, t);
  if (!parent) return 1;
  std::string draft;
  for (int i = 0; i < 300 && draft.empty(); ++i) {
    auto p = zk::cli::PipelineByTaskID(c, ctx, *parent);
    if (p) draft = p->DraftTask;
    if (draft.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto made = zk::cli::makeDraftBundle(ctx, c, draft, drafting, "bench/big");
  if (!made) {
    std::fprintf(stderr, "makeDraftBundle: %s\n", made.error().Message().c_str());
    return 1;
  }
  if (!zk::cli::ClaimTask(c, ctx, draft, "bench-seat") ||
      !zk::cli::CompleteTask(c, ctx, draft, zk::cli::withBundleKeys("branch=bench/big", made->FileID, made->Tip),
                             "none")) {
    return 1;
  }
  // The floor's copy of the bundle, as a receiving seat would have it.
  const std::string copy = (dir / "copy.bundle").string();
  {
    auto got = c.DownloadFileTo(ctx, made->FileID, copy, "");
    if (!got) return 1;
    std::printf("bundle: %.1f MiB\n", static_cast<double>(got->Bytes) / (1 << 20));
  }

  std::vector<double> ours, floor, ratio;
  int64_t growth = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string recv_ours = (dir / ("ours" + std::to_string(round))).string();
    const std::string recv_floor = (dir / ("floor" + std::to_string(round))).string();
    for (const std::string& r : {recv_ours, recv_floor}) {
      fs::create_directories(r);
      if (!git(r, {"init", "-q", "-b", "main"}) || !git(r, {"fetch", "-q", "--update-head-ok", drafting, "main:main"}))
        return 1;
    }
    auto plain = [&] {
      const auto t0 = Clock::now();
      const bool ok = git(recv_floor, {"bundle", "verify", "-q", copy}) &&
                      git(recv_floor, {"fetch", "-q", "--no-tags", copy, "+refs/heads/bench/big:refs/import/bench"});
      return ok ? std::chrono::duration<double>(Clock::now() - t0).count() : -1.0;
    };
    const bool floor_first = round % 2 == 0;
    double floor_s = floor_first ? plain() : 0;
    zk::bench::Measured m = zk::bench::MeasureTransfer([&] {
      auto r = zk::cli::fetchDraftBundle(ctx, c, *parent, recv_ours);
      if (!r) std::fprintf(stderr, "fetchDraftBundle: %s\n", r.error().Message().c_str());
      return r.has_value();
    });
    if (!floor_first) floor_s = plain();
    if (!m.ok || floor_s < 0) return 1;
    ours.push_back(m.seconds);
    floor.push_back(floor_s);
    ratio.push_back(m.seconds / floor_s);
    growth = std::max(growth, m.growth_kib);
    fs::remove_all(recv_ours);
    fs::remove_all(recv_floor);
  }
  std::printf(
      "fetchDraftBundle 200 MiB: %.2f s, git bundle verify + git fetch %.2f s, ratio %.2f (want <= %.2f); RSS growth "
      "%.1f MiB (want < %d)\n",
      zk::bench::Median(ours), zk::bench::Median(floor), zk::bench::Median(ratio), kWantRatio, growth / 1024.0,
      static_cast<int>(kWantGrowthKiB >> 10));
  return zk::bench::Median(ratio) <= kWantRatio && growth < kWantGrowthKiB ? 0 : 1;
}
