// Event and audit appends against a raw single-row SQLite insert in one
// transaction, all on a WAL file database. Compare the items/s columns:
// the appends should stay within 1.5x of the raw insert (a keyed audit
// append writes two rows, its own and the chain's tip).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "store/audit.h"
#include "store/events.h"
#include "store/store.h"
#include "store/tokens.h"
#include "wire/audit.h"

namespace {

std::string freshDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zkbench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void BM_RawInsert(benchmark::State& state) {
  std::string dir = freshDir();
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/raw.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT, task_id TEXT, "
               "worker_id TEXT, data TEXT, ts INTEGER)",
               nullptr, nullptr, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events (kind, task_id, worker_id, data, ts) VALUES (?, ?, ?, ?, ?)", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, "task.claimed", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "0123456789abcdef", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "worker-1", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, 1700000000);
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawInsert)->UseRealTime();

// Runs body on a store over a fresh database, counting one item per
// iteration, then removes the database.
template <class Body>
void onFreshStore(benchmark::State& state, Body body) {
  std::string dir = freshDir();
  auto s = zk::store::Store::Open(dir + "/zelto.db");
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  body(**s);
  state.SetItemsProcessed(state.iterations());
  s->reset();
  std::filesystem::remove_all(dir);
}

void BM_AppendEvent(benchmark::State& state) {
  onFreshStore(state, [&](zk::store::Store& s) {
    zk::base::Context ctx;
    for (auto _ : state) {
      if (!zk::store::AppendEvent(s, ctx, "task.claimed", "0123456789abcdef", "worker-1", ""))
        state.SkipWithError("append");
    }
  });
}
BENCHMARK(BM_AppendEvent)->UseRealTime();

void BM_AppendAudit(benchmark::State& state) {
  onFreshStore(state, [&](zk::store::Store& s) {
    zk::base::Context ctx;
    zk::wire::AuditEntry e;
    e.Actor = "admin";
    e.Action = "POST";
    e.Target = "/tasks";
    e.Status = 200;
    for (auto _ : state) {
      if (!zk::store::AppendAudit(s, ctx, e)) state.SkipWithError("append");
    }
  });
}
BENCHMARK(BM_AppendAudit)->UseRealTime();

// The coordinator's append: the row hashed with the store's key and the
// chain's tip recorded in the same transaction.
void BM_AppendKeyedAudit(benchmark::State& state) {
  onFreshStore(state, [&](zk::store::Store& s) {
    s.SetSecretKey(std::string(32, 'k'));
    zk::base::Context ctx;
    zk::wire::AuditEntry e;
    e.Actor = "admin";
    e.Action = "POST";
    e.Target = "/tasks";
    e.Status = 200;
    for (auto _ : state) {
      if (!zk::store::AppendAudit(s, ctx, e)) state.SkipWithError("append");
    }
  });
}
BENCHMARK(BM_AppendKeyedAudit)->UseRealTime();

// Bearer-token authentication: the one store read every authenticated
// request makes.
void BM_Authenticate(benchmark::State& state) {
  onFreshStore(state, [&](zk::store::Store& s) {
    zk::base::Context ctx;
    auto tok = zk::store::CreateToken(s, ctx, "bench", "user", "");
    if (!tok) {
      state.SkipWithError(tok.error().Message().c_str());
      return;
    }
    for (auto _ : state) {
      if (!zk::store::Authenticate(s, ctx, tok->Secret)) state.SkipWithError("authenticate");
    }
  });
}
BENCHMARK(BM_Authenticate)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
