// Store operations as the database grows: each operation at 10k, 100k and
// 1M tasks (half of them queued in priorities 2 to 8, the rest done, about
// ten events per task), with how it grows from 10k. Seeding goes through
// one raw connection in one transaction, so even 1M tasks take seconds.
// Each operation is also set beside its floor where it has one: ClaimNext
// with the head claimable beside an index seek for the head row, the
// conditional UPDATE and the event INSERT on the SQLite C API; the two reads
// beside the same statement prepared once on the C API, read into the same
// records.
//
// Goals: every operation at 1M within 2x of itself at 10k; ClaimNext with
// the head claimable within 1.5x of its floor; a read within 1.3x of its
// floor.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "claim_floor.h"
#include "median.h"
#include "store/claim/claim.h"
#include "store/claim/claim_internal.h"
#include "store/events.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"
#include "wire/common.h"
#include "wire/task.h"

namespace {

using Clock = std::chrono::steady_clock;
using zk::base::Context;
using zk::store::Store;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "scale_bench: %s failed\n", what);
    std::exit(1);
  }
}

void mustRaw(sqlite3* db, int rc, int want, const char* what) {
  if (rc != want) {
    std::fprintf(stderr, "scale_bench: %s failed: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

std::string freshDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zkscalebench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Seeded times sit far enough in the past that no grace window or
// avoid-worker hold applies, and in order so "created" orders the queue.
constexpr int64_t kBaseTime = 1700000000;
constexpr int kWorkers = 100;
constexpr int kHeldPerWorker = 2;
constexpr int kEventsPerTask = 10;
constexpr int kRefusedAhead = 100;

// The bench's own rows, ahead of the bulk in claim order: the head of the
// whole queue (claimable), and in project "behind" kRefusedAhead tasks
// blocked by a dependency that is not done, then one claimable task.
constexpr const char* kWorker = "wbench";
constexpr const char* kHeadTask = "head000000000000";
constexpr const char* kBehindTask = "behind0000000000";
constexpr const char* kBehindProject = "behind";
constexpr const char* kHeldWorker = "w007";

std::string bulkID(int64_t i) {
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(i));
  return id;
}

std::string workerID(int64_t i) {
  char id[8];
  std::snprintf(id, sizeof id, "w%03d", static_cast<int>(i % kWorkers));
  return id;
}

struct Stmt {
  sqlite3* db;
  sqlite3_stmt* st = nullptr;
  Stmt(sqlite3* d, const char* sql) : db(d) {
    mustRaw(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK, sql);
  }
  ~Stmt() { sqlite3_finalize(st); }
  Stmt& Text(int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(st, i, v);
    return *this;
  }
  void Run(const char* what) {
    mustRaw(db, sqlite3_step(st), SQLITE_DONE, what);
    sqlite3_reset(st);
  }
};

// Fills the tables of a database the store has already created, through
// one raw connection and one transaction. The journal is off while the
// bulk goes in: the file is thrown away if seeding fails.
void seed(const std::string& path, int64_t tasks) {
  sqlite3* db = nullptr;
  mustRaw(db, sqlite3_open(path.c_str(), &db), SQLITE_OK, "open for seeding");
  mustRaw(db,
          sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-32768;", nullptr,
                       nullptr, nullptr),
          SQLITE_OK, "seeding pragmas");
  mustRaw(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK, "begin seeding");
  {
    Stmt worker(db,
                "INSERT INTO workers (id, name, capabilities, status, last_heartbeat, metadata, max_tier, pipelines) "
                "VALUES (?, ?, '[\"can-execute\"]', 'idle', ?, '{}', 100, '[]')");
    worker.Text(1, kWorker).Text(2, kWorker).Int(3, kBaseTime).Run("insert worker");
    for (int i = 0; i < kWorkers; ++i) {
      worker.Text(1, workerID(i)).Text(2, workerID(i)).Int(3, kBaseTime).Run("insert worker");
    }
    // A free local endpoint, so dispatch is neither paid nor off the network.
    Stmt endpoint(db,
                  "INSERT INTO endpoints (id, provider, address, model, cost_in_per_mtok, cost_out_per_mtok, "
                  "capability_tier, available, worker_id) VALUES ('e', 'ollama', 'http://127.0.0.1:11434', "
                  "'qwen3:8b', 0, 0, 50, 1, ?)");
    endpoint.Text(1, kWorker).Run("insert endpoint");

    Stmt task(db,
              "INSERT INTO tasks (id, brief, type, priority, required_caps, status, assigned_worker, deps, "
              "context_refs, result_ref, created, updated, project, complexity, tier_strict, schedule, avoid_worker) "
              "VALUES (?, 'seeded work', 'execute', ?, '[\"can-execute\"]', ?, ?, ?, '[\"repo=x\"]', '', ?, ?, ?, "
              "0, 0, '', '')");
    auto put = [&](const std::string& id, int64_t priority, const char* status, const std::string& worker,
                   const std::string& deps, int64_t created, const char* project) {
      task.Text(1, id).Int(2, priority).Text(3, status).Text(4, worker).Text(5, deps).Int(6, created).Int(7, created);
      task.Text(8, project).Run("insert task");
    };
    // The bench's rows come first in claim order: priority 1, oldest.
    put(kHeadTask, 1, "queued", "", "[]", kBaseTime - 1000, "default");
    const std::string blocked_by = "[\"" + bulkID(kWorkers * kHeldPerWorker) + "\"]";  // a queued bulk task
    for (int i = 0; i < kRefusedAhead; ++i) {
      char id[17];
      std::snprintf(id, sizeof id, "refused%09d", i);
      put(id, 1, "queued", "", blocked_by, kBaseTime - 900 + i, kBehindProject);
    }
    put(kBehindTask, 1, "queued", "", "[]", kBaseTime - 700, kBehindProject);

    // The bulk: a few claims held per worker, then queued and done tasks in
    // turn, the queued ones in priorities 2 to 8.
    for (int64_t i = 0; i < tasks; ++i) {
      const std::string id = bulkID(i);
      if (i < kWorkers * kHeldPerWorker) {
        put(id, 5, "claimed", workerID(i), "[]", kBaseTime + i, "default");
      } else if (i % 2 == 0) {
        put(id, 2 + (i / 2) % 7, "queued", "", "[]", kBaseTime + i, "default");
      } else {
        put(id, 5, "done", workerID(i), "[]", kBaseTime + i, "default");
      }
    }
    // Ten events per task, task by task (a CROSS JOIN keeps tasks outer).
    Stmt events(db,
                "WITH RECURSIVE k(n, kind) AS (SELECT 0, 'task.created' UNION ALL "
                "SELECT n + 1, CASE n + 1 WHEN 1 THEN 'task.assigned' WHEN 9 THEN 'task.done' "
                "ELSE 'task.progress' END FROM k WHERE n + 1 < ?) "
                "INSERT INTO events (kind, task_id, worker_id, data, ts) "
                "SELECT k.kind, t.id, COALESCE(t.assigned_worker, ''), '', t.created + k.n "
                "FROM tasks t CROSS JOIN k");
    events.Int(1, kEventsPerTask).Run("insert events");
  }
  mustRaw(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK, "commit seeding");
  mustRaw(db, sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK, "back to WAL");
  sqlite3_close(db);
}

// ---- the operations, each timed once per call ----

constexpr const char* kEventsOfTask =
    "SELECT id, COALESCE(kind, ''), COALESCE(task_id, ''), COALESCE(worker_id, ''), COALESCE(data, ''), "
    "COALESCE(ts, 0) FROM events WHERE task_id = ? ORDER BY id";

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One database at one size: the store, a raw connection beside it with the
// floors' statements prepared once, and the ids the reads rotate over.
class Scale {
 public:
  // The store applies its default held-claim cap, 3; the floor binds it.
  Scale(const std::string& path, int64_t tasks) : tasks_(tasks), floor_(path, 3) {
    auto s = Store::Open(path);
    must(s.has_value(), "open store");
    store_ = std::move(*s);
    mustRaw(raw_, sqlite3_open(path.c_str(), &raw_), SQLITE_OK, "open raw");
    mustRaw(raw_, sqlite3_exec(raw_, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr), SQLITE_OK, "raw pragma");
    get_ = prepare(getTaskSQL().c_str());
    events_ = prepare(kEventsOfTask);
  }
  ~Scale() {
    for (sqlite3_stmt* st : {get_, events_}) sqlite3_finalize(st);
    sqlite3_close(raw_);
  }

  double ClaimHead() { return claim("", kHeadTask); }
  double ClaimBehind() { return claim(kBehindProject, kBehindTask); }

  double ClaimFloor() {
    double us = floor_.Once(kWorker, kHeadTask, kBaseTime);
    requeue(kHeadTask);
    return us;
  }

  double GetTask() {
    const std::string id = nextID();
    auto start = Clock::now();
    auto t = zk::store::GetTask(*store_, ctx_, id);
    double us = since(start);
    must(t.has_value() && t->ID == id, "GetTask");
    return us;
  }

  // The same statement as GetTask on the raw connection, read into the
  // same record with the same list decoding.
  double GetTaskRaw() {
    const std::string id = nextID();
    auto start = Clock::now();
    sqlite3_bind_text(get_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    must(sqlite3_step(get_) == SQLITE_ROW, "raw get");
    zk::wire::Task t;
    auto text = [&](int c) {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(get_, c));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(get_, c)));
    };
    auto list = [&](int c) { return zk::wire::DecodeStrList(text(c)).value_or(zk::wire::StrList{}); };
    t.ID = text(0);
    t.Brief = text(1);
    t.Type = text(2);
    t.Priority = sqlite3_column_int64(get_, 3);
    t.RequiredCaps = list(4);
    t.Pipeline = text(5);
    t.Status = text(6);
    t.AssignedWorker = text(7);
    t.Deps = list(8);
    t.ContextRefs = list(9);
    t.ResultRef = text(10);
    t.Created = sqlite3_column_int64(get_, 11);
    t.Updated = sqlite3_column_int64(get_, 12);
    t.Project = text(13);
    t.Complexity = sqlite3_column_int64(get_, 14);
    t.TierStrict = sqlite3_column_int64(get_, 15) != 0;
    t.Schedule = text(16);
    t.SpawnedFrom = text(17);
    t.Tags = list(18);
    t.FailClass = text(19);
    t.AvoidWorker = text(20);
    t.Lessons = text(21);
    t.Branch = text(22);
    t.ReviewedSHA = text(23);
    sqlite3_reset(get_);
    double us = since(start);
    must(t.ID == id, "raw get");
    return us;
  }

  double HeldClaims() {
    auto start = Clock::now();
    auto n = zk::store::heldClaims(*store_, kHeldWorker);
    double us = since(start);
    must(n.has_value() && *n == kHeldPerWorker, "held claims");
    return us;
  }

  double AppendEvent() {
    const std::string id = nextID();
    auto start = Clock::now();
    auto r = zk::store::AppendEvent(*store_, ctx_, "task.progress", id, kWorker, "");
    double us = since(start);
    must(r.has_value(), "AppendEvent");
    return us;
  }

  // A task's events through the store's cursor and row reader, read into
  // event records.
  double TaskEvents() {
    const std::string id = nextID();
    auto start = Clock::now();
    std::vector<zk::wire::Event> out;
    auto c = zk::store::db(*store_).OpenCursor(kEventsOfTask, {id});
    must(c.has_value(), "open events cursor");
    for (;;) {
      auto more = c->Next();
      must(more.has_value(), "step events");
      if (!*more) break;
      zk::store::RowReader r(*c);
      // Braced initialisers run in order, as the columns are read.
      out.push_back({r.Int(), r.Text(), r.Text(), r.Text(), r.Text(), r.Int()});
      must(r.Done().has_value(), "read event");
    }
    double us = since(start);
    must(out.size() >= kEventsPerTask, "events of a task");
    return us;
  }

  double TaskEventsRaw() {
    const std::string id = nextID();
    auto start = Clock::now();
    std::vector<zk::wire::Event> out;
    sqlite3_bind_text(events_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    auto text = [&](int c) {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(events_, c));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(events_, c)));
    };
    while (sqlite3_step(events_) == SQLITE_ROW) {
      out.push_back(
          {sqlite3_column_int64(events_, 0), text(1), text(2), text(3), text(4), sqlite3_column_int64(events_, 5)});
    }
    sqlite3_reset(events_);
    double us = since(start);
    must(out.size() >= kEventsPerTask, "raw events of a task");
    return us;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    mustRaw(raw_, sqlite3_prepare_v2(raw_, sql, -1, &st, nullptr), SQLITE_OK, sql);
    return st;
  }

  static std::string getTaskSQL() {
    return "SELECT id, COALESCE(brief, ''), COALESCE(type, ''), COALESCE(priority, 0), required_caps, "
           "COALESCE(pipeline, ''), COALESCE(status, ''), COALESCE(assigned_worker, ''), deps, context_refs, "
           "COALESCE(result_ref, ''), COALESCE(created, 0), COALESCE(updated, 0), COALESCE(project, ''), "
           "COALESCE(complexity, 0), COALESCE(tier_strict, 0), COALESCE(schedule, ''), COALESCE(spawned_from, ''), "
           "tags, COALESCE(fail_class, ''), COALESCE(avoid_worker, ''), COALESCE(lessons, ''), COALESCE(branch, ''), "
           "COALESCE(reviewed_sha, '') FROM tasks WHERE id = ?";
  }

  double claim(const char* project, const char* want) {
    auto start = Clock::now();
    auto t = zk::store::ClaimNext(*store_, ctx_, kWorker, project);
    double us = since(start);
    must(t.has_value() && t->has_value() && (*t)->ID == want, "ClaimNext");
    requeue(want);
    return us;
  }

  void requeue(const char* id) {
    must(zk::store::db(*store_)
             .Exec("UPDATE tasks SET status = 'queued', assigned_worker = '' WHERE id = ?", {id})
             .has_value(),
         "requeue");
  }

  // Ids spread over the whole table, so reads do not sit on one page.
  std::string nextID() {
    next_ = (next_ + 7919) % tasks_;
    return bulkID(next_);
  }

  int64_t tasks_;
  int64_t next_ = 0;
  Context ctx_;
  std::unique_ptr<Store> store_;
  zk::bench::ClaimFloor floor_;
  sqlite3* raw_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* events_ = nullptr;
};

struct Op {
  const char* name;
  double (Scale::*run)();
  int per_round;  // writes wait on the disk; reads are cheap and run more often
  bool floor;     // a floor: shown for reference, no goal of its own
};

// clang-format off
const Op kOps[] = {
    {"ClaimNext, head claimable", &Scale::ClaimHead, 1, false},
    {"  its floor: seek, update, insert", &Scale::ClaimFloor, 1, true},
    {"ClaimNext, 100 refused ahead", &Scale::ClaimBehind, 1, false},
    {"GetTask", &Scale::GetTask, 50, false},
    {"  same statement, raw C API", &Scale::GetTaskRaw, 50, true},
    {"held-claims count", &Scale::HeldClaims, 50, false},
    {"AppendEvent", &Scale::AppendEvent, 1, false},
    {"a task's events", &Scale::TaskEvents, 50, false},
    {"  same statement, raw C API", &Scale::TaskEventsRaw, 50, true},
};
// clang-format on
constexpr size_t kOpCount = sizeof kOps / sizeof kOps[0];
constexpr int kRounds = 40;
// Rounds run and thrown away first: one warm call was not enough for the
// first size measured, whose ratio to its floor read cold.
constexpr int kWarmRounds = 3;

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with the store's log lines
  const int64_t sizes[] = {10000, 100000, 1000000};
  constexpr int kSizes = 3;
  std::vector<std::string> dirs;
  std::vector<std::unique_ptr<Scale>> scales;
  for (int64_t size : sizes) {
    dirs.push_back(freshDir());
    const std::string path = dirs.back() + "/zelto.db";
    {
      auto s = Store::Open(path);  // the schema and every index, before the rows
      must(s.has_value(), "create store");
    }
    auto start = Clock::now();
    seed(path, size);
    std::printf("seeded %lld tasks and %lld events in %.1f s\n", static_cast<long long>(size),
                static_cast<long long>(size * kEventsPerTask), since(start) / 1e6);
    scales.push_back(std::make_unique<Scale>(path, size));
  }

  // Every size is measured in every round, and the operations in turn, so
  // a change in the machine's load over the run hits all of them alike. The
  // first rounds only warm the caches and paths, and each round starts at
  // another size, so that no column is always the one measured first.
  std::vector<double> runs[kOpCount][kSizes];
  for (int round = -kWarmRounds; round < kRounds; ++round) {
    for (size_t o = 0; o < kOpCount; ++o) {
      for (int i = 0; i < kSizes; ++i) {
        const int z = (i + round + kWarmRounds) % kSizes;
        for (int k = 0; k < kOps[o].per_round; ++k) {
          const double us = ((*scales[z]).*kOps[o].run)();
          if (round >= 0) runs[o][z].push_back(us);
        }
      }
    }
  }
  scales.clear();
  for (const std::string& dir : dirs) std::filesystem::remove_all(dir);
  double us[kOpCount][kSizes] = {};
  for (size_t o = 0; o < kOpCount; ++o) {
    for (int z = 0; z < kSizes; ++z) us[o][z] = zk::bench::Median(runs[o][z]);
  }

  bool met = true;
  std::printf("\n%-32s %11s %11s %11s %9s  %s\n", "median us per call", "10k", "100k", "1M", "1M/10k",
              "goal: 1M/10k <= 2");
  for (size_t o = 0; o < kOpCount; ++o) {
    const double growth = us[o][2] / us[o][0];
    const bool ok = kOps[o].floor || growth <= 2.0;
    met = met && ok;
    std::printf("%-32s %11.1f %11.1f %11.1f %8.2fx  %s\n", kOps[o].name, us[o][0], us[o][1], us[o][2], growth,
                kOps[o].floor ? ""
                : ok          ? "met"
                              : "MISSED");
  }
  std::printf("\n%-32s %11s %11s %11s  %s\n", "ratio to its floor", "10k", "100k", "1M", "goal");
  struct Pair {
    const char* name;
    size_t op, floor;
    double goal;
  } pairs[] = {{"ClaimNext, head claimable", 0, 1, 1.5}, {"GetTask", 3, 4, 1.3}, {"a task's events", 7, 8, 1.3}};
  for (const Pair& p : pairs) {
    std::printf("%-32s", p.name);
    bool ok = true;
    for (int z = 0; z < 3; ++z) {
      const double r = us[p.op][z] / us[p.floor][z];
      ok = ok && r <= p.goal;
      std::printf(" %10.2fx", r);
    }
    met = met && ok;
    std::printf("  <= %.1fx %s\n", p.goal, ok ? "met" : "MISSED");
  }
  return met ? 0 : 1;
}
