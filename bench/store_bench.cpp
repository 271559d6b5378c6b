// Event and audit appends against a raw single-row SQLite insert in one
// transaction, all on a WAL file database. Compare the items/s columns:
// the appends should stay within 1.5x of the raw insert (a keyed audit
// append writes two rows, its own and the chain's tip; a sealed one also
// the tip beside the key).
//
// The message listing without a recipient (GET /messages) at 10k and 1M
// messages, each iteration timed beside its floor: the same statement
// prepared once on the C API and read into the same records. Goals: the
// x_floor column within 2 at both sizes, and ns_per_msg at 1M within 2x of
// that at 10k.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "store/access/tokens.h"
#include "store/audit/audit.h"
#include "store/events.h"
#include "store/fleet/messages.h"
#include "store/fleet/messages_internal.h"
#include "store/secrets.h"
#include "store/store.h"
#include "wire/audit.h"
#include "wire/messages.h"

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
  if constexpr (std::is_invocable_v<Body, zk::store::Store&, const std::string&>) {
    body(**s, dir);
  } else {
    body(**s);
  }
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

// One request's row appended for as long as the benchmark runs; keyed: the
// row hashed with the store's key and the chain's tip recorded in the same
// transaction; sealed: the coordinator's append, the chain sealed under a
// key file and the new tip also written beside the key.
enum class auditForm { plain, keyed, sealed };
void appendAudits(benchmark::State& state, auditForm form) {
  onFreshStore(state, [&](zk::store::Store& s, const std::string& dir) {
    zk::base::Context ctx;
    const std::string key_path = dir + "/secret.key";
    if (form == auditForm::keyed) s.SetSecretKey(std::string(32, 'k'));
    if (form == auditForm::sealed &&
        (!zk::store::LoadStoreKey(s, key_path) || !zk::store::SealAuditChain(s, ctx, key_path))) {
      state.SkipWithError("seal");
      return;
    }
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

void BM_AppendAudit(benchmark::State& state) { appendAudits(state, auditForm::plain); }
BENCHMARK(BM_AppendAudit)->UseRealTime();

void BM_AppendKeyedAudit(benchmark::State& state) { appendAudits(state, auditForm::keyed); }
BENCHMARK(BM_AppendKeyedAudit)->UseRealTime();

void BM_AppendSealedAudit(benchmark::State& state) { appendAudits(state, auditForm::sealed); }
BENCHMARK(BM_AppendSealedAudit)->UseRealTime();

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

// ---- the message listing ----

// A store of n messages, a few per second from one sender to many
// recipients, seeded once per size on one raw connection in one
// transaction; removed when the program ends.
class MessageStores {
 public:
  ~MessageStores() {
    for (const auto& [n, dir] : dirs_) std::filesystem::remove_all(dir);
  }
  const std::string& PathFor(int64_t n) {
    auto it = paths_.find(n);
    if (it != paths_.end()) return it->second;
    const std::string dir = freshDir();
    dirs_[n] = dir;
    const std::string path = dir + "/zelto.db";
    {
      auto s = zk::store::Store::Open(path);  // the schema and its indexes
      if (!s) std::abort();
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA busy_timeout=5000; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (id, project, sender, recipient, body, kind, ts) "
                       "VALUES (printf('%016x', ?1), 'default', 'lead', 'worker-' || (?1 % 50), "
                       "'please look at the failing check on the parser branch #' || ?1, 'msg', ?2)",
                       -1, &st, nullptr);
    for (int64_t i = 0; i < n; ++i) {
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_int64(st, 2, 1700000000 + i / 4);
      if (sqlite3_step(st) != SQLITE_DONE) {
        std::fprintf(stderr, "seed messages: %s\n", sqlite3_errmsg(db));
        std::exit(1);
      }
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return paths_[n] = path;
  }

 private:
  std::map<int64_t, std::string> paths_, dirs_;
};

MessageStores& messageStores() {
  static MessageStores stores;
  return stores;
}

std::string columnText(sqlite3_stmt* st, int c) {
  const unsigned char* t = sqlite3_column_text(st, c);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, c))) : "";
}

// The floor: every message newest first through the statement the store
// runs, prepared once, into the records the store returns.
std::vector<zk::wire::Message> floorListing(sqlite3_stmt* st) {
  std::vector<zk::wire::Message> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    zk::wire::Message m;
    m.ID = columnText(st, 0);
    m.Project = columnText(st, 1);
    m.Sender = columnText(st, 2);
    m.Recipient = columnText(st, 3);
    m.Body = columnText(st, 4);
    m.Kind = columnText(st, 5);
    m.Acked = sqlite3_column_int64(st, 6) != 0;
    m.TS = sqlite3_column_int64(st, 7);
    m.DeliveredAt = sqlite3_column_int64(st, 8);
    m.ReadAt = sqlite3_column_int64(st, 9);
    out.push_back(std::move(m));
  }
  sqlite3_reset(st);
  return out;
}

void BM_MessageListing(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string& path = messageStores().PathFor(n);
  auto s = zk::store::Store::Open(path);
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  sqlite3_stmt* floor_st = nullptr;
  if (sqlite3_prepare_v2(raw, zk::store::kAllMessagesSQL, -1, &floor_st, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(raw));
    sqlite3_close(raw);
    return;
  }
  zk::base::Context ctx;
  using Clock = std::chrono::steady_clock;
  double listing_s = 0, floor_s = 0;
  int64_t round = 0;
  for (auto _ : state) {
    // Each goes first in turn, so neither always finds the pages warm.
    double took_listing = 0, took_floor = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool listing_now = (turn == 0) == (round % 2 == 0);
      const auto start = Clock::now();
      size_t got = 0;
      if (listing_now) {
        auto listed = zk::store::Inbox(**s, ctx, "", "", false);
        if (!listed || !*listed) {
          state.SkipWithError("listing");
          break;
        }
        got = (*listed)->size();
        took_listing = std::chrono::duration<double>(Clock::now() - start).count();
      } else {
        got = floorListing(floor_st).size();
        took_floor = std::chrono::duration<double>(Clock::now() - start).count();
      }
      if (got != static_cast<size_t>(n)) state.SkipWithError("a listing missed messages");
    }
    ++round;
    listing_s += took_listing;
    floor_s += took_floor;
    state.SetIterationTime(took_listing);
  }
  sqlite3_finalize(floor_st);
  sqlite3_close(raw);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["floor_ms"] = floor_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["x_floor"] = floor_s > 0 ? listing_s / floor_s : 0;
  state.counters["ns_per_msg"] = listing_s * 1e9 / static_cast<double>(state.iterations() * n);
}
BENCHMARK(BM_MessageListing)->Arg(10000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
