// ClaimNext with the head of the queue claimable, beside its floor: the head
// row by the same index seek, the same conditional UPDATE and the event
// INSERT through the SQLite C API, prepared once, in the same run. Prints
// microseconds per claim at each queue depth, the ratio to the floor (goal:
// within 1.5x) and how the claim grows from the smallest queue (goal: flat,
// within 2x).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "claim_floor.h"
#include "median.h"
#include "store/claim/claim.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using zk::base::Context;
using zk::store::Store;

std::string freshDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zkclaimbench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "claim_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Fills a fresh database: one free local worker and depth queued tasks, the
// head at priority 1 and the rest behind it.
void fill(Store& s, int depth) {
  auto& db = zk::store::db(s);
  must(db.Exec("INSERT INTO workers (id, name, capabilities, status, last_heartbeat, metadata, max_tier, pipelines) "
               "VALUES ('w', 'bench', '[\"can-execute\"]', 'idle', 1700000000, '{}', 100, '[]')")
           .has_value(),
       "insert worker");
  must(db.Exec("INSERT INTO endpoints (id, provider, address, model, cost_in_per_mtok, cost_out_per_mtok, "
               "capability_tier, available, worker_id) VALUES ('e', 'ollama', 'http://127.0.0.1:11434', 'qwen3:8b', "
               "0, 0, 50, 1, 'w')")
           .has_value(),
       "insert endpoint");
  must(db.Exec("INSERT INTO settings (key, value) VALUES ('max_held_claims', '0')").has_value(), "cap setting");
  auto tx = db.Begin();
  must(tx.has_value(), "begin");
  for (int i = 0; i < depth; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    must((*tx)
             ->Exec("INSERT INTO tasks (id, brief, type, priority, required_caps, status, deps, context_refs, "
                    "created, updated, project, complexity, tier_strict, schedule, avoid_worker) VALUES "
                    "(?, 'work', 'execute', ?, '[\"can-execute\"]', 'queued', '[]', '[\"repo=x\"]', ?, ?, "
                    "'default', 0, 0, '', '')",
                    {std::string(id), i == 0 ? 1 : 5, 1700000000 + i, 1700000000 + i})
             .has_value(),
         "insert task");
  }
  must((*tx)->Commit().has_value(), "commit");
}

void requeueHead(Store& s) {
  must(zk::store::db(s)
           .Exec("UPDATE tasks SET status = 'queued', assigned_worker = '' WHERE id = '0000000000000000'")
           .has_value(),
       "requeue");
}

double claimOnce(Store& s) {
  Context ctx;
  auto start = Clock::now();
  auto t = zk::store::ClaimNext(s, ctx, "w", "");
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  must(t.has_value() && t->has_value() && (*t)->ID == "0000000000000000", "claim of the head");
  return us;
}

}  // namespace

int main() {
  std::printf("%-8s %12s %12s %8s %8s  %s\n", "queued", "floor us", "ClaimNext us", "ratio", "vs 1k",
              "goal: ratio <= 1.5, vs 1k <= 2");
  bool all_met = true;
  double first = 0;
  for (int depth : {1000, 10000, 100000}) {
    std::string dir = freshDir();
    std::string path = dir + "/zelto.db";
    auto s = Store::Open(path);
    must(s.has_value(), "open store");
    fill(**s, depth);
    zk::bench::ClaimFloor floor(path, 0);  // the cap is off in this database

    const int rounds = 60;
    std::vector<double> floor_us, claim_us;
    // Warm both paths, then alternate them so drift hits both alike.
    for (int i = -1; i < rounds; ++i) {
      double f = floor.Once("w", "0000000000000000", 1700000000);
      requeueHead(**s);
      double c = claimOnce(**s);
      requeueHead(**s);
      if (i < 0) continue;
      floor_us.push_back(f);
      claim_us.push_back(c);
    }
    double f = zk::bench::Median(floor_us), c = zk::bench::Median(claim_us), ratio = c / f;
    if (first == 0) first = c;
    bool met = ratio <= 1.5 && c / first <= 2.0;
    all_met = all_met && met;
    std::printf("%-8d %12.1f %12.1f %7.2fx %7.2fx  %s\n", depth, f, c, ratio, c / first, met ? "met" : "MISSED");
    s->reset();
    std::filesystem::remove_all(dir);
  }
  return all_met ? 0 : 1;
}
