// ClaimNext with the head of the queue claimable, beside its floor: the bare
// SELECT of the same candidate rows and columns on the same database, one
// conditional UPDATE and one event INSERT. The floor runs on the store's own
// connection; the same statements through the SQLite C API are printed for
// reference. Prints microseconds per claim at each queue depth and the
// ratios; the goal is ClaimNext within 1.5x of the floor.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/claim.h"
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
    must((*tx)->Exec("INSERT INTO tasks (id, brief, type, priority, required_caps, status, deps, context_refs, "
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

constexpr const char* kSelect =
    "SELECT id, COALESCE(type, ''), deps, required_caps, COALESCE(project, ''), COALESCE(complexity, 0), "
    "COALESCE(tier_strict, 0), COALESCE(created, 0), COALESCE(schedule, ''), context_refs, "
    "COALESCE(avoid_worker, '') FROM tasks WHERE status = 'queued' AND (pipeline IS NULL OR pipeline = '') "
    "ORDER BY priority ASC, created ASC";
constexpr const char* kUpdate =
    "UPDATE tasks SET status = 'claimed', assigned_worker = ?, branch = ?, updated = ? WHERE id = ? AND "
    "status = 'queued' AND (? <= 0 OR (SELECT COUNT(*) FROM tasks WHERE status = 'claimed' AND assigned_worker = ?) "
    "< ?)";
constexpr const char* kInsert = "INSERT INTO events (kind, task_id, worker_id, data, ts) VALUES (?, ?, ?, ?, ?)";

// The floor on the store's connection.
double floorOnce(Store& s) {
  auto& db = zk::store::db(s);
  auto start = Clock::now();
  {
    auto rows = db.Query(kSelect);
    must(rows.has_value() && !rows->empty(), "floor select");
  }
  auto up = db.Exec(kUpdate, {"w", "co/bench/00000000", 1700000000, "0000000000000000", 0, "w", 0});
  must(up.has_value() && up->rows_affected == 1, "floor update");
  must(db.Exec(kInsert, {"task.assigned", "0000000000000000", "w", "", 1700000000}).has_value(), "floor insert");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The same statements straight on SQLite, every column of every row read.
double rawOnce(sqlite3* db) {
  auto start = Clock::now();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
  size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < 11; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_INTEGER) {
        bytes += static_cast<size_t>(sqlite3_column_int64(st, c) & 1);
      } else {
        bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
        (void)sqlite3_column_text(st, c);
      }
    }
  }
  sqlite3_finalize(st);
  must(bytes > 0, "raw select");
  sqlite3_prepare_v2(db, kUpdate, -1, &st, nullptr);
  sqlite3_bind_text(st, 1, "w", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, "co/bench/00000000", -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 3, 1700000000);
  sqlite3_bind_text(st, 4, "0000000000000000", -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 5, 0);
  sqlite3_bind_text(st, 6, "w", -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 7, 0);
  must(sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) == 1, "raw update");
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
  sqlite3_bind_text(st, 1, "task.assigned", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, "0000000000000000", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 3, "w", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 4, "", -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 5, 1700000000);
  must(sqlite3_step(st) == SQLITE_DONE, "raw insert");
  sqlite3_finalize(st);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double claimOnce(Store& s) {
  Context ctx;
  auto start = Clock::now();
  auto t = zk::store::ClaimNext(s, ctx, "w", "");
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  must(t.has_value() && t->has_value() && (*t)->ID == "0000000000000000", "claim of the head");
  return us;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::printf("%-8s %12s %12s %12s %8s %8s  %s\n", "queued", "floor us", "ClaimNext us", "raw C us", "ratio",
              "vs raw", "goal: ratio <= 1.5");
  bool all_met = true;
  for (int depth : {1000, 10000, 100000}) {
    std::string dir = freshDir();
    std::string path = dir + "/zelto.db";
    auto s = Store::Open(path);
    must(s.has_value(), "open store");
    fill(**s, depth);
    sqlite3* raw = nullptr;
    must(sqlite3_open(path.c_str(), &raw) == SQLITE_OK, "open raw");
    sqlite3_exec(raw, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);

    const int rounds = depth >= 100000 ? 15 : depth >= 10000 ? 60 : 300;
    std::vector<double> floor_us, claim_us, raw_us;
    // Warm every path, then alternate them so drift hits all alike.
    for (int i = -1; i < rounds; ++i) {
      double f = floorOnce(**s);
      requeueHead(**s);
      double c = claimOnce(**s);
      requeueHead(**s);
      double r = rawOnce(raw);
      requeueHead(**s);
      if (i < 0) continue;
      floor_us.push_back(f);
      claim_us.push_back(c);
      raw_us.push_back(r);
    }
    double f = median(floor_us), c = median(claim_us), r = median(raw_us), ratio = c / f;
    bool met = ratio <= 1.5;
    all_met = all_met && met;
    std::printf("%-8d %12.1f %12.1f %12.1f %7.2fx %7.2fx  %s\n", depth, f, c, r, ratio, c / r, met ? "met" : "MISSED");
    sqlite3_close(raw);
    s->reset();
    std::filesystem::remove_all(dir);
  }
  return all_met ? 0 : 1;
}
