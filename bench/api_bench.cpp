// Requests per second through the coordinator's request chain against a bare
// cpp-httplib handler, both served on loopback in this process and driven by
// keep-alive clients on their own threads. The cases take turns over several
// short rounds and each reports its median, so a burst of other load on the
// machine lands on every case alike instead of on whichever ran at the time.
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
constexpr int kRounds = 3;
constexpr auto kDuration = std::chrono::seconds(2);

struct Served {
  httplib::Server http;
  std::thread thread;
  int port = 0;

  void Start() {
    http.set_tcp_nodelay(true);
    http.set_keep_alive_max_count(1000);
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

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "zk-api-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;

  std::vector<double> bare, health, authed;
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
      bare.push_back(load(plain.port, "/healthz", "", 200));
      health.push_back(load(chained.port, "/healthz", "", 200));
      authed.push_back(load(chained.port, "/tasks", tok->Secret, 501));  // authenticated, role-checked, routed
    }
  }
  std::filesystem::remove_all(dir);

  const double b = median(bare), h = median(health), a = median(authed);
  std::printf("api_bench (%d keep-alive clients, median of %d rounds of %llds)\n", kClients, kRounds,
              static_cast<long long>(kDuration.count()));
  std::printf("  bare cpp-httplib GET /healthz      %10.0f req/s\n", b);
  std::printf("  full chain GET /healthz            %10.0f req/s  ratio %.2f\n", h, h / b);
  std::printf("  full chain authenticated GET       %10.0f req/s  ratio %.2f\n", a, a / b);
  return 0;
}
