// Requests per second through the coordinator's request chain against a bare
// handler answering the very same request on the same server core, both
// served on loopback in this process with the coordinator's own server
// configuration (its worker pool included) and driven by keep-alive clients
// on their own threads. The cases take turns over many half-second rounds;
// each round's bare figure is that round's floor, so a burst of other load on
// the machine lands on a case and its floor alike. Each chain case reports its median
// rate and the median and range of its per-round ratios to its floor.
//
// A third chain, like the second but with its own store, serves the same
// authenticated GET while 100 idle event streams stay open on it for the
// whole run: each polls the store twice a second (between polls it holds no
// thread).
// Its rate is compared round by round with the chain that has none.
//
// A second part moves one large file up and down through the chain's file
// routes beside a bare handler that streams it to disk while hashing (and
// back from disk), and reports the rates, their ratio and how far the
// process's peak memory rose during each transfer: the content must stream,
// never be held whole.
//
// Where the authenticated case's extra time goes: the token's row is read
// from the store again only after a commit, but every request asks the
// database whether one happened (PRAGMA data_version), a read transaction
// of its own beside the listing's. Most of a read's cost is not the
// statement but the read transaction SQLite opens and closes around it on
// the one connection (taking and dropping the WAL read lock is two fcntl
// calls), and the other requests' wait (spinning) for the connection
// meanwhile. Hashing the token once, routing, roles, the shadow record and
// the answer share the rest.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/ratelimit.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/context.h"
#include "median.h"
#include "served_http.h"
#include "store/access/tokens.h"
#include "store/store.h"
#include "wire/files.h"

namespace {

constexpr int kClients = 4;
constexpr int kRounds = 20;
constexpr int kIdleStreams = 100;
constexpr auto kDuration = std::chrono::milliseconds(500);

using zk::bench::Served;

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

void report(const char* name, const std::vector<double>& rates, const std::vector<double>& floor) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < rates.size(); ++i) ratios.push_back(rates[i] / floor[i]);
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("  %s %10.0f req/s  ratio %.2f (rounds %.2f-%.2f)\n", name, zk::bench::Median(rates),
              zk::bench::Median(ratios), *lo, *hi);
}

// ---- idle event streams ----

// Opens GET /events streams that stay open, idle, until destroyed; each is
// counted only once the server has said ": connected".
class IdleStreams {
 public:
  IdleStreams(int port, const std::string& token, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      fds_.push_back(fd);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
      if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) continue;
      std::string got;
      char buf[1024];
      ssize_t r;
      while (got.find(": connected\n\n") == std::string::npos && (r = read(fd, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<std::size_t>(r));
      }
      if (got.rfind("HTTP/1.1 200", 0) == 0 && got.find(": connected\n\n") != std::string::npos) ++open_;
    }
  }
  ~IdleStreams() {
    for (int fd : fds_) close(fd);
  }
  IdleStreams(const IdleStreams&) = delete;
  IdleStreams& operator=(const IdleStreams&) = delete;
  int Open() const { return open_; }

 private:
  std::vector<int> fds_;
  int open_ = 0;
};

// ---- file transfer ----

constexpr std::size_t kFileBytes = std::size_t{256} << 20;

// The process's peak resident size in KiB, and a reset of that peak.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Transfer {
  double mb_per_s = 0;
  long peak_growth_kib = 0;
  std::string body;  // the answer to an upload
  bool ok = false;
};

// Streams kFileBytes up; nothing is held beyond one buffer.
Transfer upload(int port, const std::string& path, const std::string& token) {
  static const std::string chunk(1 << 20, 'z');
  resetPeak();
  const long before = peakKiB();
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::minutes(5));
  c.set_write_timeout(std::chrono::minutes(5));
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  auto start = std::chrono::steady_clock::now();
  auto res = c.Post(
      path, h, kFileBytes,
      [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(chunk.data(), std::min(length, std::min(chunk.size(), kFileBytes - offset)));
      },
      "application/octet-stream");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Transfer t;
  t.ok = res && res->status == 200;
  if (res) t.body = res->body;
  t.mb_per_s = static_cast<double>(kFileBytes) / (1 << 20) / secs;
  t.peak_growth_kib = peakKiB() - before;
  return t;
}

Transfer download(int port, const std::string& path, const std::string& token) {
  resetPeak();
  const long before = peakKiB();
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::minutes(5));
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  std::size_t got = 0;
  auto start = std::chrono::steady_clock::now();
  auto res = c.Get(path, h, [&](const char*, std::size_t n) {
    got += n;
    return true;
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Transfer t;
  t.ok = res && res->status == 200 && got == kFileBytes;
  t.mb_per_s = static_cast<double>(got) / (1 << 20) / secs;
  t.peak_growth_kib = peakKiB() - before;
  return t;
}

// The bare handlers: to a file while hashing, and back from that file.
void bareFileRoutes(Served& http, const std::string& dir) {
  http.Post("/upload", [dir](zk::httpd::Request& r, zk::httpd::Response& w) {
    std::FILE* f = std::fopen((dir + "/bare.bin").c_str(), "wb");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    r.ReadBody([&](const char* data, std::size_t n) {
      EVP_DigestUpdate(md, data, n);
      return std::fwrite(data, 1, n, f) == n;
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    std::fclose(f);
    w.SetContent("{}", "application/json");
  });
  http.Get("/download", [dir](zk::httpd::Request&, zk::httpd::Response& w) {
    auto f = std::shared_ptr<std::FILE>(std::fopen((dir + "/bare.bin").c_str(), "rb"), std::fclose);
    auto buf = std::make_shared<std::string>(64 * 1024, '\0');
    w.SetSource(kFileBytes, "application/octet-stream",
                [f, buf](std::uint64_t, std::size_t length, zk::httpd::Sink& sink) {
                  std::size_t n = std::fread(buf->data(), 1, std::min(length, buf->size()), f.get());
                  return n > 0 && sink.Write(std::string_view(buf->data(), n));
                });
  });
}

void reportTransfer(const char* name, const Transfer& bare, const Transfer& chain) {
  std::printf("  %s bare %7.0f MB/s (peak +%ld KiB)  chain %7.0f MB/s (peak +%ld KiB)  ratio %.2f%s\n", name,
              bare.mb_per_s, bare.peak_growth_kib, chain.mb_per_s, chain.peak_growth_kib,
              chain.mb_per_s / bare.mb_per_s, bare.ok && chain.ok ? "" : "  (a transfer failed)");
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "zk-api-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;

  // A ratio counts only what the chain adds to the same request.
  enum Target { kBare, kChain, kChainWithStreams };
  struct Case {
    const char* name;
    Target target;
    std::string path;
    bool with_token;
    int want;
    int floor;  // index of the floor case; -1 for a floor
    std::vector<double> rates;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"bare handler GET /healthz         ", kBare, "/healthz", false, 200, -1, {}},
      {"full chain GET /healthz           ", kChain, "/healthz", false, 200, 0, {}},
      {"bare handler authenticated GET    ", kBare, "/tasks", true, 200, -1, {}},
      // authenticated, role-checked and routed to a handler
      {"full chain authenticated GET      ", kChain, "/tasks", true, 200, 2, {}},
      // the same, its floor being the chain above without streams
      {"  ... beside 100 idle streams     ", kChainWithStreams, "/tasks", true, 200, 3, {}},
  };
  // clang-format on
  int streams_open = 0;
  {
    Served plain;
    bareFileRoutes(plain, dir);
    plain.Get(".*",
              [](zk::httpd::Request&, zk::httpd::Response& w) { w.SetContent("{\"ok\":true}", "application/json"); });
    plain.Start();

    // Two chains configured alike, each with its own store and token.
    struct configured {
      std::unique_ptr<zk::api::Server> server;
      zk::wire::IssuedToken token;
    };
    auto configure = [](const std::string& db) -> std::optional<configured> {
      auto st = zk::store::Store::Open(db);
      if (!st) return std::nullopt;
      auto tok = zk::store::CreateToken(**st, zk::base::Context{}, "bench", "user", "");
      if (!tok) return std::nullopt;
      zk::api::ServerOptions options;
      options.AuthEnabled = true;
      zk::api::ServerParts parts;
      parts.MainStore = std::move(*st);
      parts.Shadow = std::make_shared<zk::api::BoundedShadowRecorder>();
      // A limit no run reaches, so the limiter's own cost is measured.
      parts.Limiter = std::make_unique<zk::api::RateLimiter>(int64_t{1} << 40, zk::base::SystemClock(), false);
      return configured{std::make_unique<zk::api::Server>(std::move(options), std::move(parts)), *tok};
    };
    auto chain_server = configure(dir + "/zelto.db");
    auto streamed_server = configure(dir + "/streamed.db");
    if (!chain_server || !streamed_server) return 1;
    zk::api::Server& server = *chain_server->server;
    const zk::wire::IssuedToken* tok = &chain_server->token;
    const zk::wire::IssuedToken* streamed_tok = &streamed_server->token;
    Served chained, streamed;
    zk::api::Mount(chained.http, server.Handler());
    zk::api::Mount(streamed.http, streamed_server->server->Handler());
    chained.Start();
    streamed.Start();
    IdleStreams idle(streamed.port, streamed_tok->Secret, kIdleStreams);
    streams_open = idle.Open();

    for (int round = 0; round < kRounds; ++round) {
      // Every other round runs the cases backwards, so neither a floor nor
      // its chain case always goes first while the machine's load drifts.
      for (std::size_t i = 0; i < cases.size(); ++i) {
        Case& c = cases[round % 2 == 0 ? i : cases.size() - 1 - i];
        const int port = c.target == kBare ? plain.port : c.target == kChain ? chained.port : streamed.port;
        const std::string& secret = c.target == kChainWithStreams ? streamed_tok->Secret : tok->Secret;
        c.rates.push_back(load(port, c.path, c.with_token ? secret : "", c.want));
      }
    }

    // Files: the store's blob directory against the bare handler's file.
    if (!server.MainStore()->SetBlobDir(dir + "/blobs")) return 1;
    Transfer bare_up = upload(plain.port, "/upload", "");
    Transfer chain_up = upload(chained.port, "/files?name=big.bin&task=t1", tok->Secret);
    const std::string key = "\"id\":\"";
    const std::size_t at = chain_up.body.find(key);
    const std::string id = at == std::string::npos ? "" : chain_up.body.substr(at + key.size(), 16);
    Transfer bare_down = download(plain.port, "/download", "");
    Transfer chain_down = download(chained.port, "/files/" + id, tok->Secret);
    std::printf("files (%zu MiB)\n", kFileBytes >> 20);
    reportTransfer("upload  ", bare_up, chain_up);
    reportTransfer("download", bare_down, chain_down);
  }
  std::filesystem::remove_all(dir);

  std::printf("api_bench (%d keep-alive clients, %zu workers, %d rounds of %lldms)\n", kClients, zk::api::kHTTPWorkers,
              kRounds, static_cast<long long>(kDuration.count()));
  for (const auto& c : cases) {
    if (c.floor < 0) {
      std::printf("  %s %10.0f req/s\n", c.name, zk::bench::Median(c.rates));
    } else {
      report(c.name, c.rates, cases[static_cast<std::size_t>(c.floor)].rates);
    }
  }
  const double without = zk::bench::Median(cases[3].rates), with = zk::bench::Median(cases[4].rates);
  std::printf(
      "authenticated GET /tasks: %.0f req/s with %d idle event streams open, %.0f req/s with none; ratio %.2f "
      "(goal >= 0.70)\n",
      with, streams_open, without, with / without);
  if (streams_open != kIdleStreams)
    std::fprintf(stderr, "  only %d of %d streams opened\n", streams_open, kIdleStreams);
  return 0;
}
