// Requests per second through the coordinator's request chain against a bare
// cpp-httplib handler answering the very same request, both served on
// loopback in this process with the coordinator's own server configuration
// (its worker pool included) and driven by keep-alive clients on their own
// threads. The cases take turns over many half-second rounds; each round's
// bare figure is that round's floor, so a burst of other load on the machine
// lands on a case and its floor alike. Each chain case reports its median
// rate and the median and range of its per-round ratios to its floor.
//
// Where the authenticated case's extra time goes (perf, on loopback): about
// seven tenths is the token's read from the store. Most of that is not the
// statement but the read transaction SQLite opens and closes around it on
// the one connection: taking and dropping the WAL read lock is two fcntl
// calls, about a fifth of the chain's time, and the other requests wait
// (spinning) for the connection meanwhile, about a tenth. Hashing the token
// once, about a twentieth; routing, roles, the shadow record and the error
// answer share the rest.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/ratelimit.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/context.h"
#include "store/store.h"
#include "store/tokens.h"

namespace {

constexpr int kClients = 4;
constexpr int kRounds = 20;
constexpr auto kDuration = std::chrono::milliseconds(500);

struct Served {
  httplib::Server http;
  std::thread thread;
  int port = 0;

  // Both servers are configured as the coordinator configures its own.
  Served() { zk::api::ConfigureHTTP(http); }

  void Start() {
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Served() {
    http.stop();
    if (thread.joinable()) thread.join();
  }
};

// Requests answered with the wanted status per second.
double load(int port, const std::string& path, const std::string& token, int want) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      httplib::Headers h;
      if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
      while (!stop.load(std::memory_order_relaxed)) {
        auto res = c.Get(path, h);
        if (res && res->status == want) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          wrong.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kDuration);
  stop = true;
  for (auto& t : clients) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (wrong > 0) std::fprintf(stderr, "  %s: %ld unexpected answers\n", path.c_str(), wrong.load());
  return static_cast<double>(done) / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* name, const std::vector<double>& rates, const std::vector<double>& floor) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < rates.size(); ++i) ratios.push_back(rates[i] / floor[i]);
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("  %s %10.0f req/s  ratio %.2f (rounds %.2f-%.2f)\n", name, median(rates), median(ratios), *lo, *hi);
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "zk-api-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;

  // A ratio counts only what the chain adds to the same request.
  struct Case {
    const char* name;
    bool chained;
    std::string path;
    bool with_token;
    int want;
    int floor;  // index of the floor case; -1 for a floor
    std::vector<double> rates;
  };
  std::vector<Case> cases = {
      {"bare cpp-httplib GET /healthz     ", false, "/healthz", false, 200, -1, {}},
      {"full chain GET /healthz           ", true, "/healthz", false, 200, 0, {}},
      {"bare cpp-httplib authenticated GET", false, "/tasks", true, 200, -1, {}},
      // authenticated, role-checked and routed to a handler
      {"full chain authenticated GET      ", true, "/tasks", true, 501, 2, {}},
  };
  {
    Served plain;
    plain.http.Get(".*", [](const httplib::Request&, httplib::Response& w) {
      w.set_content("{\"ok\":true}", "application/json");
    });
    plain.Start();

    auto st = zk::store::Store::Open(dir + "/zelto.db");
    if (!st) return 1;
    zk::api::Server server;
    server.SetMainStore(std::move(*st));
    server.SetShadow(std::make_shared<zk::api::BoundedShadowRecorder>());
    server.SetAuth(true);
    // A limit no run reaches, so the limiter's own cost is measured.
    server.SetLimiter(std::make_unique<zk::api::RateLimiter>(int64_t{1} << 40, zk::base::SystemClock(), false));
    auto tok = zk::store::CreateToken(*server.MainStore(), zk::base::Context{}, "bench", "user", "");
    if (!tok) return 1;
    Served chained;
    zk::api::Mount(chained.http, server.Handler());
    chained.Start();

    for (int round = 0; round < kRounds; ++round) {
      // Every other round runs the cases backwards, so neither a floor nor
      // its chain case always goes first while the machine's load drifts.
      for (std::size_t i = 0; i < cases.size(); ++i) {
        Case& c = cases[round % 2 == 0 ? i : cases.size() - 1 - i];
        c.rates.push_back(load(c.chained ? chained.port : plain.port, c.path, c.with_token ? tok->Secret : "", c.want));
      }
    }
  }
  std::filesystem::remove_all(dir);

  std::printf("api_bench (%d keep-alive clients, %zu workers, %d rounds of %lldms)\n", kClients, zk::api::kHTTPWorkers,
              kRounds, static_cast<long long>(kDuration.count()));
  for (const auto& c : cases) {
    if (c.floor < 0) {
      std::printf("  %s %10.0f req/s\n", c.name, median(c.rates));
    } else {
      report(c.name, c.rates, cases[static_cast<std::size_t>(c.floor)].rates);
    }
  }
  return 0;
}
