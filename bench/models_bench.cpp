// A user's GET /v1/models through the coordinator (in this process,
// authentication on) beside one runner's 5,000 endpoints at this host's
// loopback, which the gateway refuses, and the admin's one it lists; beside
// it in the same run, the floor: the store's plain listing of the same rows.
// Goal: the model listing within 2x of its floor; both medians and the ratio
// are printed.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "api/server.h"
#include "base/context.h"
#include "median_keeper.h"
#include "served_http.h"
#include "store/access/tokens.h"
#include "store/fleet/endpoints.h"
#include "store/fleet/workers.h"
#include "store/store.h"

namespace {

constexpr int kEndpoints = 5000;
constexpr double kGoal = 2.0;

// Ends the process, so a setup step that fails can never lead to figures from a half-built
// fixture.
void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "models_bench: %s failed\n", what.c_str());
    std::exit(1);
  }
}

struct Fixture {
  std::string dir;
  // Shared with the server, which holds a second reference: the rows are listed from the very
  // store the gateway reads.
  std::shared_ptr<zk::store::Store> st;
  std::unique_ptr<zk::api::Server> server;
  std::unique_ptr<zk::bench::Served> chain;
  std::string token;
};

Fixture& fixture() {
  // Built once by whichever case asks first and shared by both. The static pointer is never
  // deleted; main resets the members in order instead.
  static Fixture* made = [] {
    auto* f = new Fixture;
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkmodelsbench-XXXXXX").string();
    must(mkdtemp(tmpl.data()) != nullptr, "temp dir");
    // mkdtemp writes the real name over the X's in place, so the path is copied only after the
    // call.
    f->dir = tmpl;
    const std::string path = f->dir + "/zelto.db";
    auto opened = zk::store::Store::Open(path);
    must(opened.has_value(), "open store");
    f->st = std::move(*opened);
    const zk::base::Context ctx;
    // The worker comes first because its ID goes into each of the filled rows; the admin's
    // endpoint below is added without one.
    auto seat = zk::store::RegisterWorker(*f->st, ctx, "gpu-seat", {});
    must(seat.has_value(), "register the runner's worker");
    auto user = zk::store::CreateToken(*f->st, ctx, "bench", "user", "");
    must(user.has_value(), "user token");
    f->token = user->Secret;
    zk::wire::Endpoint own;
    own.Provider = "ollama";
    own.Address = "http://127.0.0.2:11434";
    own.Model = "admins";
    must(zk::store::AddEndpoint(*f->st, ctx, own).has_value(), "the admin's endpoint");
    sqlite3* raw = nullptr;
    must(sqlite3_open(path.c_str(), &raw) == SQLITE_OK, "open fill connection");
    sqlite3_busy_timeout(raw, 5000);
    // The counter runs from 0 to 4,999, as i + 1 < 5000 stops it there. Row 255 gets the id
    // 00000000000000ff, port 20255 and model stolen-255, so ids, addresses and models are all
    // distinct. A single statement is also a single transaction, which spares a commit per row.
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(kEndpoints) +
        ") INSERT INTO endpoints (id, provider, address, model, capability_tier, context, machine, available, "
        "worker_id) SELECT printf('%016x', i), 'ollama', 'http://127.0.0.2:' || (20000 + i), 'stolen-' || i, 0, 0, "
        "'', 1, '" +
        seat->ID + "' FROM n";
    must(sqlite3_exec(raw, fill.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "insert endpoints");
    sqlite3_close(raw);

    zk::api::ServerOptions options;
    options.AuthEnabled = true;
    zk::api::ServerParts parts;
    parts.MainStore = f->st;
    f->server = std::make_unique<zk::api::Server>(std::move(options), std::move(parts));
    f->chain = std::make_unique<zk::bench::Served>();
    zk::api::Mount(f->chain->http, f->server->Handler());
    f->chain->Start();
    return f;
  }();
  return *made;
}

// The listing's first request judges every endpoint; the measured ones are
// served from the verdicts kept.
void BM_ModelListing(benchmark::State& state) {
  Fixture& f = fixture();
  httplib::Client client("127.0.0.1", f.chain->port);
  client.set_keep_alive(true);
  const httplib::Headers headers = {{"Authorization", "Bearer " + f.token}};
  auto first = client.Get("/v1/models", headers);
  // Checked before timing starts: the admin's model must be there and no runner's model may be.
  // Otherwise the case would time a listing of another size than the one it is meant to measure.
  if (!first || first->status != 200 || first->body.find("\"admins\"") == std::string::npos ||
      first->body.find("stolen-") != std::string::npos) {
    state.SkipWithError("the listing is not the admin's model alone");
    return;
  }
  for (auto _ : state) {
    auto r = client.Get("/v1/models", headers);
    if (!r || r->status != 200) state.SkipWithError("GET /v1/models");
    benchmark::DoNotOptimize(r);
  }
}

void BM_EndpointRows(benchmark::State& state) {
  Fixture& f = fixture();
  const zk::base::Context ctx;
  for (auto _ : state) {
    auto rows = zk::store::ListEndpoints(*f.st, ctx);
    // The runner's 5,000 rows and the admin's one make 5,001; any other count means the floor was
    // taken over the wrong rows.
    if (!rows || rows->size() != kEndpoints + 1) state.SkipWithError("list endpoints");
    benchmark::DoNotOptimize(rows);
  }
}

constexpr int kRepetitions = 5;
void shape(benchmark::internal::Benchmark* b) {
  // Both cases get the same unit, which lets main divide one median by the other. The repetitions
  // are what make the library produce the median aggregate that MedianKeeper collects.
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions)->DisplayAggregatesOnly(true);
}
BENCHMARK(BM_ModelListing)->Apply(shape);
BENCHMARK(BM_EndpointRows)->Apply(shape);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zk::bench::MedianKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  int status = keeper.failed ? 1 : 0;
  auto listing = keeper.ms.find("BM_ModelListing");
  auto rows = keeper.ms.find("BM_EndpointRows");
  // Either case may be missing, for instance when a filter left it out; then no ratio is printed
  // and the status stays as the runs left it.
  if (listing != keeper.ms.end() && rows != keeper.ms.end()) {
    const double ratio = listing->second / rows->second;
    std::printf(
        "models_bench: %d runner endpoints: GET /v1/models %.2f ms, their rows %.2f ms, listing / rows %.2fx "
        "(goal: within %.0fx)\n",
        kEndpoints, listing->second, rows->second, ratio, kGoal);
    // Listing at 9 ms over rows at 6 ms gives 1.50x and passes; 15 ms over 6 ms gives 2.50x and
    // the process exits with 1.
    if (ratio > kGoal) status = 1;
  }
  // If no case ran, this call builds the fixture just to take it down. The order matters: the
  // chain serves the server's handler, so it goes first, then the server with its reference to the
  // store, then the last reference, and only then the directory with the database.
  Fixture& f = fixture();
  f.chain.reset();
  f.server.reset();
  f.st.reset();
  std::error_code ec;
  std::filesystem::remove_all(f.dir, ec);
  return status;
}
