// The coordinator's HTTP serving under many connections, each figure beside
// its floor, in one run on loopback:
//   - GET /healthz over 64 keep-alive connections against the cpp-httplib
//     server the coordinator served on before (its 256-thread pool, kept
//     connections), answering the same body from a bare handler;
//   - an authenticated GET /tasks through the whole chain (rate limit,
//     token lookup with its check for a revocation committed by any
//     connection to the database, role check, routing) against a bare
//     handler giving the same answer on the same server core (the listing
//     from a store of its own, encoded alike, with no chain around it), over
//     4 connections as api_bench drives it; beside it the chain against a
//     constant answer, and both over 64 connections, where the store's one
//     connection bounds them;
//   - GET /healthz again while 10,000 idle connections and 1,000 clients
//     sending one header byte a second are held open (reopened as the server
//     drops them), their sources spread over 127.0.0.0/8: its p99, its
//     throughput against the run without them, and the coordinator's memory;
//   - GET /healthz over 512 keep-alive connections: its p99.
// The coordinator is the real program (authentication on, the rate limit out
// of reach) in a process of its own, so that its memory is its own and the
// connections of both ends fit the open-file limit. The clients are
// event-driven, a few threads each serving many connections, timing every
// request from its send to the end of its answer. A figure and its floor take
// turns over one-second rounds and the ratio is the median of the rounds'
// ratios, so that other load on the machine lands on both alike; beside the
// idle and slow clients the cpp-httplib floor keeps running in turn with the
// coordinator, and the throughput ratio compares the coordinator's share
// against that floor with its share before.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "httpd/server.h"
#include "median.h"
#include "store/store.h"
#include "store/tasks/tasks.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Client threads: one per 64 connections, at least four, so that the
// clients' own turn-around stays small against what they measure.
int clientThreads(int conns) { return std::max(4, conns / 64); }
constexpr auto kWarmup = 300ms;
constexpr auto kMeasure = 1s;  // one round of one case
constexpr int kRounds = 5;
// Beside the idle and slow clients the rounds together outlast the server's
// header deadline, so the slow ones are cut and reopened meanwhile.
constexpr int kLoadedRounds = 8;
constexpr int kIdle = 10000;
constexpr int kSlow = 1000;
// Sources per kind, each below the coordinator's per-address limit.
constexpr int kIdleSources = 20;
constexpr int kSlowSources = 10;
constexpr const char* kHealthz = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";

// ---- clients ----

int connectFrom(int port, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The length of the first whole answer in buf, or 0 when it has not all
// arrived. Answers here are framed by Content-Length.
std::size_t answerLength(const std::string& buf) {
  const std::size_t head = buf.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  std::size_t length = 0;
  const std::size_t at = buf.find("Content-Length: ");
  if (at != std::string::npos && at < head) length = std::stoul(buf.substr(at + 16));
  const std::size_t total = head + 4 + length;
  return buf.size() >= total ? total : 0;
}

bool answeredOK(const std::string& buf) { return buf.compare(0, 12, "HTTP/1.1 200") == 0; }

struct Figures {
  double rate = 0;                // answers per second
  std::vector<double> latencies;  // milliseconds, one per answer
  long errors = 0;
};

// Percentile p of every latency of the rounds.
double percentile(const std::vector<Figures>& rounds, double p) {
  std::vector<double> all;
  for (const Figures& f : rounds) all.insert(all.end(), f.latencies.begin(), f.latencies.end());
  if (all.empty()) return 0;
  std::sort(all.begin(), all.end());
  return all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))];
}

double medianRate(const std::vector<Figures>& rounds) {
  std::vector<double> rates;
  for (const Figures& f : rounds) rates.push_back(f.rate);
  return zk::bench::Median(rates);
}

// The median over rounds of a's rate against b's in the same round.
double medianRatio(const std::vector<Figures>& a, const std::vector<Figures>& b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    ratios.push_back(b[i].rate > 0 ? a[i].rate / b[i].rate : 0);
  return zk::bench::Median(ratios);
}

long errorsOf(const std::vector<Figures>& rounds) {
  long n = 0;
  for (const Figures& f : rounds) n += f.errors;
  return n;
}

// conns keep-alive connections sending request after request for the
// measured time, after a warm-up.
Figures drive(int port, const std::string& request, int conns) {
  struct conn {
    int fd = -1;
    Clock::time_point sent;
    std::string buf;
  };
  std::atomic<bool> measuring{false}, stop{false};
  const int threads_n = clientThreads(conns);
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads_n));
  std::atomic<long> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; ++t) {
    threads.emplace_back([&, t] {
      const int mine = conns / threads_n + (t < conns % threads_n ? 1 : 0);
      int ep = epoll_create1(0);
      std::vector<conn> cs(static_cast<std::size_t>(mine));
      auto open = [&](conn& c, std::size_t i) {
        if (c.fd >= 0) close(c.fd);
        c.fd = connectFrom(port, "");
        c.buf.clear();
        if (c.fd < 0) return false;
        fcntl(c.fd, F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        c.sent = Clock::now();
        return send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
      };
      for (std::size_t i = 0; i < cs.size(); ++i) {
        if (!open(cs[i], i)) ++errors;
      }
      std::vector<epoll_event> events(256);
      char chunk[16384];
      while (!stop.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
        for (int e = 0; e < n; ++e) {
          conn& c = cs[events[static_cast<std::size_t>(e)].data.u64];
          const ssize_t got = recv(c.fd, chunk, sizeof chunk, 0);
          if (got <= 0) {
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // A server may end a kept connection after an answer (cpp-httplib
            // does after 1,000 requests); only a cut answer is a fault.
            if (got < 0 || !c.buf.empty()) ++errors;
            if (!open(c, static_cast<std::size_t>(&c - cs.data()))) ++errors;
            continue;
          }
          c.buf.append(chunk, static_cast<std::size_t>(got));
          while (std::size_t len = answerLength(c.buf)) {
            const auto now = Clock::now();
            if (!answeredOK(c.buf)) ++errors;
            if (measuring.load(std::memory_order_relaxed)) {
              latencies[static_cast<std::size_t>(t)].push_back(
                  std::chrono::duration<double, std::milli>(now - c.sent).count());
            }
            c.buf.erase(0, len);
            c.sent = now;
            if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
              ++errors;
              open(c, static_cast<std::size_t>(&c - cs.data()));
              break;
            }
          }
        }
      }
      for (conn& c : cs) {
        if (c.fd >= 0) close(c.fd);
      }
      close(ep);
    });
  }
  std::this_thread::sleep_for(kWarmup);
  measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(kMeasure);
  measuring = false;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  Figures f;
  f.errors = errors.load();
  for (auto& l : latencies) f.latencies.insert(f.latencies.end(), l.begin(), l.end());
  f.rate = static_cast<double>(f.latencies.size()) / secs;
  return f;
}

// Rounds of the cases in turn, every other round backwards, so that a burst
// of other load on the machine lands on a case and its floor alike.
std::vector<std::vector<Figures>> rounds(int n, const std::vector<std::function<Figures()>>& cases) {
  std::vector<std::vector<Figures>> out(cases.size());
  for (int r = 0; r < n; ++r) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::size_t c = r % 2 == 0 ? i : cases.size() - 1 - i;
      out[c].push_back(cases[c]());
    }
  }
  return out;
}

// Connections that asked once and now wait, as a fleet's seats do between
// requests.
class IdleHolders {
 public:
  IdleHolders(int port, int n) {
    fds_.assign(static_cast<std::size_t>(n), -1);
    std::vector<std::thread> openers;
    constexpr int kOpeners = 8;
    for (int t = 0; t < kOpeners; ++t) {
      openers.emplace_back([&, t] {
        for (int i = t; i < n; i += kOpeners) {
          const std::string source = "127.0.0." + std::to_string(2 + i % kIdleSources);
          int fd = connectFrom(port, source);
          if (fd < 0) continue;
          timeval tv{5, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          std::string buf;
          char chunk[1024];
          bool ok = send(fd, kHealthz, std::strlen(kHealthz), MSG_NOSIGNAL) > 0;
          while (ok && answerLength(buf) == 0) {
            const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) ok = false;
            if (got > 0) buf.append(chunk, static_cast<std::size_t>(got));
          }
          if (ok) {
            fds_[static_cast<std::size_t>(i)] = fd;
            ++open_;
          } else {
            close(fd);
          }
        }
      });
    }
    for (auto& t : openers) t.join();
  }
  ~IdleHolders() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  int Open() const { return open_.load(); }

 private:
  std::vector<int> fds_;
  std::atomic<int> open_{0};
};

// Clients sending a header that never ends, one byte a second, each
// reopened when the server drops it.
class SlowHeaders {
 public:
  SlowHeaders(int port, int n) : port_(port), fds_(static_cast<std::size_t>(n), -1) {
    for (std::size_t i = 0; i < fds_.size(); ++i) reopen(i);
    thread_ = std::thread([this] {
      const std::string header = "GET /healthz HTTP/1.1\r\nX-Slow: ";
      std::size_t tick = 0;
      while (!stop_.load()) {
        for (std::size_t i = 0; i < fds_.size(); ++i) {
          pollfd p{fds_[i], POLLIN | POLLRDHUP, 0};
          const char byte = tick < header.size() ? header[tick] : 'a';
          if (fds_[i] < 0 || poll(&p, 1, 0) > 0 || send(fds_[i], &byte, 1, MSG_NOSIGNAL) != 1) {
            reopen(i);
            ++reopened_;
          }
        }
        ++tick;
        for (int i = 0; i < 10 && !stop_.load(); ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~SlowHeaders() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  int Open() const {
    return static_cast<int>(std::count_if(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; }));
  }
  long Reopened() const { return reopened_.load(); }

 private:
  void reopen(std::size_t i) {
    if (fds_[i] >= 0) close(fds_[i]);
    fds_[i] = connectFrom(port_, "127.0.0." + std::to_string(40 + i % kSlowSources));
  }
  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

// ---- servers ----

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The real coordinator in its own process; its bootstrap admin token.
class Coordinator {
 public:
  explicit Coordinator(const std::string& dir) : port_(freePort()) {
    const std::string out = dir + "/coordinator.out", log = dir + "/coordinator.log";
    std::vector<std::string> args = {
        ZK_COORDINATOR_BIN, "-db",       dir + "/zelto.db", "-addr", "127.0.0.1:" + std::to_string(port_), "-auth",
        "-rate-limit",      "1000000000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      std::ifstream in(out);
      std::string line;
      while (std::getline(in, line)) {
        const std::string key = " secret=";
        if (line.rfind("BOOTSTRAP ADMIN TOKEN", 0) == 0 && line.find(key) != std::string::npos) {
          token_ = line.substr(line.find(key) + key.size());
        }
      }
      if (!token_.empty()) {
        const int fd = connectFrom(port_, "");
        if (fd >= 0) {
          close(fd);
          break;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  ~Coordinator() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool Ready() const { return pid_ > 0 && !token_.empty(); }
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // VmRSS or VmHWM of the process, in KiB.
  long Memory(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string token_;
};

// The server the coordinator served on before: cpp-httplib with its pool of
// 256 threads, kept connections and no Nagle delay.
struct OldServer {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  OldServer() {
    http.new_task_queue = [] { return new httplib::ThreadPool(256); };
    http.set_tcp_nodelay(true);
    http.set_keep_alive_max_count(1000);
    auto listening = std::make_shared<int>(-1);
    http.set_socket_options([listening](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      *listening = sock;
    });
    http.Get(".*",
             [](const httplib::Request&, httplib::Response& w) { w.set_content("{\"ok\":true}", "application/json"); });
    port = http.bind_to_any_port("127.0.0.1");
    if (*listening >= 0) listen(*listening, SOMAXCONN);
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~OldServer() {
    http.stop();
    thread.join();
  }
};

// A bare handler on the coordinator's server core answering GET /tasks as
// the chain does, without the chain: the floor of what the chain adds.
struct BareListing {
  std::unique_ptr<zk::store::Store> store;
  zk::httpd::Server http;
  int port = 0;
  explicit BareListing(const std::string& db) {
    auto st = zk::store::Store::Open(db);
    if (!st) {
      std::fprintf(stderr, "conn_bench: open %s: %s\n", db.c_str(), st.error().Message().c_str());
      return;
    }
    store = std::move(*st);
    http.Handle([this](zk::httpd::Request&, zk::httpd::Response& w) {
      auto tasks = zk::store::ListTasks(*store, zk::base::Context{}, zk::wire::TaskFilter{});
      auto body =
          tasks ? zk::base::json::EncodeLine(*tasks) : zk::base::Result<std::string>(zk::base::Fail(tasks.error()));
      if (!body) {
        w.Status = 500;
        return;
      }
      w.SetContent(std::move(*body), "application/json");
    });
    port = http.Listen("127.0.0.1", 0);
    http.Start();
  }
  ~BareListing() {
    if (store) http.Stop();
  }
  bool Ready() const { return store != nullptr && port > 0; }
};

// The body of one answer to request, or "" when none comes whole.
std::string answerBody(int port, const std::string& request) {
  const int fd = connectFrom(port, "");
  if (fd < 0) return "";
  std::string buf;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[16384];
    while (answerLength(buf) == 0) {
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  const std::size_t len = answerLength(buf);
  if (len == 0 || !answeredOK(buf)) return "";
  return buf.substr(buf.find("\r\n\r\n") + 4, len - buf.find("\r\n\r\n") - 4);
}

// A bare handler on the coordinator's server core answering a constant.
struct BareCore {
  zk::httpd::Server http;
  int port = 0;
  BareCore() {
    http.Handle([](zk::httpd::Request&, zk::httpd::Response& w) { w.SetContent("{\"ok\":true}", "application/json"); });
    port = http.Listen("127.0.0.1", 0);
    http.Start();
  }
  ~BareCore() { http.Stop(); }
};

// ---- report ----

void row(const char* name, const std::string& figure, const std::string& floor, const std::string& ratio,
         const char* goal, bool met) {
  std::printf("  %-54s %-16s %-16s %-7s %-10s %s\n", name, figure.c_str(), floor.c_str(), ratio.c_str(), goal,
              met ? "met" : "NOT met");
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

}  // namespace

int main() {
  // Both ends of every connection: the clients' ends live here.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(kIdle + kSlow + 2048)) {
    std::fprintf(stderr, "conn_bench: open-file limit %llu is too low\n", static_cast<unsigned long long>(rl.rlim_cur));
    return 1;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "zk-conn-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;

  int status = 0;
  {
    Coordinator coordinator(dir);
    if (!coordinator.Ready()) {
      std::fprintf(stderr, "conn_bench: the coordinator did not start; see %s\n", dir.c_str());
      return 1;
    }
    const int port = coordinator.Port();
    const std::string tasks =
        "GET /tasks HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + coordinator.Token() + "\r\n\r\n";
    OldServer old;
    BareCore bare;
    BareListing listing(dir + "/bare.db");
    if (!listing.Ready()) return 1;
    const std::string chain_body = answerBody(port, tasks), bare_body = answerBody(listing.port, tasks);
    if (chain_body.empty() || chain_body != bare_body) {
      std::fprintf(stderr, "conn_bench: GET /tasks answers differ: chain %s, bare listing %s\n", chain_body.c_str(),
                   bare_body.c_str());
      return 1;
    }
    auto healthz = [](int p, int conns) { return [p, conns] { return drive(p, kHealthz, conns); }; };
    auto listed = [&tasks](int p, int conns) { return [p, conns, &tasks] { return drive(p, tasks, conns); }; };

    const auto health64 = rounds(kRounds, {healthz(port, 64), healthz(old.port, 64), healthz(bare.port, 64)});
    const auto tasks4 = rounds(kRounds, {listed(port, 4), listed(listing.port, 4), listed(bare.port, 4)});
    const auto tasks64 = rounds(1, {listed(port, 64), listed(listing.port, 64)});
    const auto at512 = rounds(3, {healthz(port, 512)});

    std::vector<std::vector<Figures>> loaded;
    int idle_open = 0, slow_open = 0;
    long slow_reopened = 0, rss = 0;
    {
      IdleHolders idle(port, kIdle);
      SlowHeaders slow(port, kSlow);
      idle_open = idle.Open();
      loaded = rounds(kLoadedRounds, {healthz(port, 64), healthz(old.port, 64)});
      slow_open = slow.Open();
      slow_reopened = slow.Reopened();
      rss = coordinator.Memory("VmRSS");
    }
    const long hwm = coordinator.Memory("VmHWM");

    const double r64 = medianRatio(health64[0], health64[1]);
    const double r4 = medianRatio(tasks4[0], tasks4[1]);
    // The cpp-httplib floor beside each round stands for the machine's load
    // at that moment: the loaded throughput is compared through it.
    const double loaded_ratio = medianRatio(loaded[0], loaded[1]) / r64;
    const double p99_loaded = percentile(loaded[0], 0.99), p99_512 = percentile(at512[0], 0.99);
    std::printf(
        "conn_bench (%d rounds of %lld ms per case after a %lld ms warm-up, %d beside the idle and slow "
        "clients; a client thread per 64 connections, at least 4)\n",
        kRounds, static_cast<long long>(std::chrono::milliseconds(kMeasure).count()),
        static_cast<long long>(kWarmup.count()), kLoadedRounds);
    std::printf("  %-54s %-16s %-16s %-7s %-10s %s\n", "row", "figure", "floor", "ratio", "goal", "");
    row("GET /healthz, 64 keep-alive: coordinator / cpp-httplib", fmt("%.0f req/s", medianRate(health64[0])),
        fmt("%.0f req/s", medianRate(health64[1])), fmt("%.2f", r64), ">= 1.00", r64 >= 1.0);
    std::printf("  %-54s %-16s %-16s %.2f\n", "  a bare handler on the same core / cpp-httplib",
                fmt("%.0f req/s", medianRate(health64[2])).c_str(), fmt("%.0f req/s", medianRate(health64[1])).c_str(),
                medianRatio(health64[2], health64[1]));
    row("authenticated GET /tasks, 4 conns: chain / bare listing", fmt("%.0f req/s", medianRate(tasks4[0])),
        fmt("%.0f req/s", medianRate(tasks4[1])), fmt("%.2f", r4), ">= 0.80", r4 >= 0.8);
    std::printf("  %-54s %-16s %-16s %.2f\n", "  the chain / a constant answer on the same core",
                fmt("%.0f req/s", medianRate(tasks4[0])).c_str(), fmt("%.0f req/s", medianRate(tasks4[2])).c_str(),
                medianRatio(tasks4[0], tasks4[2]));
    std::printf("  %-54s %-16s %-16s %.2f\n", "  chain / bare listing over 64 connections (store-bound)",
                fmt("%.0f req/s", medianRate(tasks64[0])).c_str(), fmt("%.0f req/s", medianRate(tasks64[1])).c_str(),
                medianRatio(tasks64[0], tasks64[1]));
    row("GET /healthz p99 beside 10k idle + 1k slow headers", fmt("%.2f ms", p99_loaded), "", "", "<= 50 ms",
        p99_loaded <= 50);
    row("  its throughput / without them", fmt("%.0f req/s", medianRate(loaded[0])),
        fmt("%.0f req/s", medianRate(health64[0])), fmt("%.2f", loaded_ratio), ">= 0.80", loaded_ratio >= 0.8);
    row("  coordinator VmRSS meanwhile (peak)", fmt("%.1f MiB", rss / 1024.0), fmt("(%.1f MiB)", hwm / 1024.0), "",
        "< 100 MiB", rss < 100 * 1024 && hwm < 100 * 1024);
    row("GET /healthz p99, 512 keep-alive", fmt("%.2f ms", p99_512), "", "", "<= 20 ms", p99_512 <= 20);
    std::printf(
        "  p50/p90/p99 ms: cpp-httplib 64 %.2f/%.2f/%.2f; coordinator 64 %.2f/%.2f/%.2f; beside idle "
        "%.2f/%.2f/%.2f; 512 %.2f/%.2f/%.2f\n",
        percentile(health64[1], 0.5), percentile(health64[1], 0.9), percentile(health64[1], 0.99),
        percentile(health64[0], 0.5), percentile(health64[0], 0.9), percentile(health64[0], 0.99),
        percentile(loaded[0], 0.5), percentile(loaded[0], 0.9), p99_loaded, percentile(at512[0], 0.5),
        percentile(at512[0], 0.9), p99_512);
    std::printf("  held: %d of %d idle, %d of %d slow headers (%ld reopened after the server cut them)\n", idle_open,
                kIdle, slow_open, kSlow, slow_reopened);
    const long errors = errorsOf(health64[0]) + errorsOf(health64[1]) + errorsOf(health64[2]) + errorsOf(tasks4[0]) +
                        errorsOf(tasks4[1]) + errorsOf(tasks4[2]) + errorsOf(tasks64[0]) + errorsOf(tasks64[1]) +
                        errorsOf(at512[0]) + errorsOf(loaded[0]) + errorsOf(loaded[1]);
    if (errors > 0) {
      std::printf("  %ld unexpected answers or dropped connections\n", errors);
      status = 1;
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
