#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "httpd/core_internal.h"
#include "httpd/server.h"

namespace zk::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::size_t ioThreadCount(const Limits& l) {
  if (l.IOThreads > 0) return l.IOThreads;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// A failed accept that retrying at once would repeat (out of descriptors or
// memory) waits this long, so the loop does not spin while it lasts.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
// How often a stop looks whether the last connection has ended within its
// grace: short, since the stop returns no sooner.
constexpr std::chrono::milliseconds kDrainPoll{2};

// The connections the open-file limit the process has now leaves room for,
// beside what the process opens itself: a connection accepted past it would
// find no descriptor, and one waiting in the backlog gets no answer at all.
std::size_t connectionTotal(const Limits& l) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return l.MaxConnections;
  const auto files = static_cast<std::size_t>(rl.rlim_cur);
  // A limit that leaves little beyond the kept part is shared half and half.
  const std::size_t room = files > 2 * l.DescriptorsKept ? files - l.DescriptorsKept : files / 2;
  return std::max<std::size_t>(1, std::min(l.MaxConnections, room));
}

}  // namespace

Core::Core(Limits l)
    : limits(l),
      conns_(ShareLimits{.Total = l.MaxConnections,
                         .PerOwner = l.PerNetwork,
                         .PerGroup = l.PerWideNetwork,
                         .Kept = l.MaxConnections / kConnectionsKeptShareOf,
                         .QuietOwner = kConnectionsQuiet,
                         .QuietGroup = 4 * kConnectionsQuiet}),
      read_ahead_(ShareLimits{.Total = l.ReadAhead,
                              .PerOwner = l.ReadAheadPerClient,
                              .Kept = l.ReadAheadKept,
                              .QuietOwner = l.ReadAheadQuiet,
                              .QuietGroup = l.ReadAheadQuiet}),
      streamed_(ShareLimits{.Total = std::max<std::size_t>(1, 2 * l.Workers / kStreamedBodyShareOf),
                            .PerOwner = std::max<std::size_t>(1, l.Workers / kStreamedBodyShareOf),
                            .Kept = 2 * l.Workers / kStreamedBodyShareOf / 8,
                            .QuietOwner = std::max<std::size_t>(1, 2 * l.Workers / kStreamedBodyShareOf / 32),
                            .QuietGroup = std::max<std::size_t>(1, 2 * l.Workers / kStreamedBodyShareOf / 32),
                            .NewOwnerQuiet = true}),
      answers_(ShareLimits{.Total = l.AnswerBytes,
                           .PerOwner = l.AnswerBytesPerClient,
                           .Kept = l.AnswerBytesKept,
                           .QuietOwner = l.AnswerBytesQuiet,
                           .QuietGroup = l.AnswerBytesQuiet}),
      acceptor_([&]() -> asio::io_context& {
        for (std::size_t i = 0, n = ioThreadCount(l); i < n; ++i) loops_.push_back(std::make_unique<ioLoop>());
        return loops_.front()->ctx;
      }()),
      accept_backoff_(loops_.front()->ctx) {}

Core::~Core() {
  Stop();
  if (own_thread_.joinable()) own_thread_.join();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !serving_.load(); });
}

int Core::Listen(const std::string& host, int port) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) {
    tcp::resolver resolver(loops_.front()->ctx);
    auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec || found.empty()) {
      // A resolver's own error codes are no errno values.
      errno = ec && ec.category() == boost::system::system_category() ? ec.value() : EADDRNOTAVAIL;
      return -1;
    }
    address = found.begin()->endpoint().address();
  }
  tcp::endpoint ep(address, static_cast<unsigned short>(port));
  auto fail = [&](const boost::system::error_code& e) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    errno = e.value();
    return -1;
  };
  // Close-on-exec from the start: a program any thread of the process
  // starts must not inherit the listener, or the port stays taken (and
  // connections to it unanswered) for as long as that program lives.
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(boost::system::error_code(errno, boost::system::system_category()));
  if (acceptor_.assign(ep.protocol(), fd, ec)) {
    ::close(fd);
    return fail(ec);
  }
  // SO_REUSEADDR only: a restart may bind over TIME_WAIT, but never share.
  if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec)) return fail(ec);
  if (acceptor_.bind(ep, ec)) return fail(ec);
  // The system's deepest backlog: a fleet reconnecting at once would
  // otherwise wait seconds on SYN retransmission.
  if (acceptor_.listen(SOMAXCONN, ec)) return fail(ec);
  return acceptor_.local_endpoint(ec).port();
}

void Core::Start() {
  std::lock_guard lock(mu_);
  if (own_thread_.joinable() || served_) return;
  serving_ = true;  // Running from now on, as Serve would say
  own_thread_ = std::thread([this] { Serve(); });
}

void Core::Serve() {
  {
    std::lock_guard lock(mu_);
    if (served_ || stop_requested_) {
      serving_ = false;
      cv_.notify_all();
      return;
    }
    served_ = true;
    serving_ = true;
  }
  conns_.Resize(connectionTotal(limits));
  pool_ = std::make_unique<workerPool>(limits.Workers, limits.MaxQueued);
  for (auto& loop : loops_) {
    loop->guard.emplace(loop->ctx.get_executor());
    loop->thread = std::thread([l = loop.get()] {
      // A file answer is sent with sendfile, which has no MSG_NOSIGNAL: a
      // reader gone raises SIGPIPE on the sending thread, where blocked it
      // stays pending instead of ending the process.
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
      l->ctx.run();
    });
  }
  if (acceptor_.is_open()) asio::post(loops_.front()->ctx, [this] { accept(); });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_requested_.load(); });
  }
  // Stop taking connections; idle ones and streams end now.
  asio::post(loops_.front()->ctx, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    accept_backoff_.cancel();
  });
  eachConnection(&connection::StopGracefully);
  // Running handlers get their grace to answer, and their answers to go
  // out; then everything ends.
  const auto grace_end = std::chrono::steady_clock::now() + limits.StopGrace;
  pool_->WaitHandlers(limits.StopGrace);
  while (conns_.Held() > 0 && std::chrono::steady_clock::now() < grace_end) {
    std::this_thread::sleep_for(kDrainPoll);
  }
  eachConnection(&connection::Close);
  pool_->Stop();
  eachConnection(&connection::Close);
  for (auto& loop : loops_) loop->guard.reset();
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  // Notified under the lock: the destructor, waiting on another thread,
  // may end the core as soon as it sees serving_ false, cv_ with it.
  std::lock_guard lock(mu_);
  serving_ = false;
  cv_.notify_all();
}

void Core::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
  }
  cv_.notify_all();
}

Server::Counts Core::Count() const {
  Server::Counts c;
  c.Connections = conns_.Held();
  c.ConnectionPlaces = conns_.Total();
  c.ReadAhead = read_ahead_.Held();
  c.StreamedBodies = streamed_.Held();
  c.AnswerBytes = answers_.Held();
  std::lock_guard lock(mu_);
  if (pool_) c.Handlers = pool_->Handlers();
  return c;
}

// accept4 rather than Asio's accept, whose connections a program started
// meanwhile would inherit and hold open after the server has closed them.
void Core::accept() {
  if (!acceptor_.is_open()) return;
  sockaddr_storage peer_addr{};
  socklen_t peer_len = sizeof peer_addr;
  const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer_addr), &peer_len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      acceptor_.async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
        if (!ec) accept();
      });
    } else if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
      asio::post(loops_.front()->ctx, [this] { accept(); });  // that client left; the next one waits
    } else {
      // Out of descriptors or buffers: the connection stays queued until
      // one is freed.
      accept_backoff_.expires_after(kAcceptBackoff);
      accept_backoff_.async_wait([this](boost::system::error_code e) {
        if (!e) accept();
      });
    }
    return;
  }
  ioLoop& target = *loops_[next_loop_++ % loops_.size()];
  tcp::socket sock(target.ctx);
  boost::system::error_code rec;
  sock.assign(peer_addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, rec);
  if (rec) {
    ::close(fd);
  } else {
    tcp::endpoint peer = sock.remote_endpoint(rec);
    std::string addr = rec ? std::string() : peer.address().to_string();
    if (rec) {
      sock.close(rec);
    } else {
      auto seat = std::make_shared<connSeat>();
      seat->since = std::chrono::steady_clock::now().time_since_epoch().count();
      auto conn = std::make_shared<connection>(*this, target, std::move(sock), addr, peer.port(), seat);
      seat->evict = [weak = std::weak_ptr<connection>(conn), &ctx = target.ctx] {
        asio::post(ctx, [weak] {
          if (auto c = weak.lock()) c->Evict();
        });
      };
      // Beyond a limit the connection is let go at once, costing nothing
      // more.
      if (Admit(peerOf(addr), seat)) {
        conn->Placed();
        asio::post(target.ctx, [conn] { conn->Start(); });
      }
    }
  }
  // The next connection, after whatever else waits on this loop.
  asio::post(loops_.front()->ctx, [this] { accept(); });
}

void Core::eachConnection(void (connection::*fn)()) {
  for (auto& loop : loops_) {
    asio::post(loop->ctx, [l = loop.get(), fn] {
      std::vector<std::shared_ptr<connection>> all;
      for (connection* c : l->conns) all.push_back(c->shared_from_this());
      for (auto& c : all) ((*c).*fn)();
    });
  }
}

// ---- Server ----

Server::Server(Limits limits) : core_(std::make_unique<Core>(limits)) {}
Server::~Server() = default;
void Server::Handle(Handler handler) { core_->handler = std::move(handler); }
void Server::AnswerInline(Nonblocking check) { core_->nonblocking = std::move(check); }
void Server::CapBodies(BodyCap cap) { core_->body_cap = std::move(cap); }
void Server::GateBodies(BodyGate gate) { core_->body_gate = std::move(gate); }
void Server::AwaitCallers(CallerNeeded check) { core_->caller_needed = std::move(check); }
const Limits& Server::Limit() const { return core_->limits; }
int Server::Listen(const std::string& host, int port) { return core_->Listen(host, port); }
void Server::Serve() { core_->Serve(); }
void Server::Start() { core_->Start(); }
void Server::Stop() { core_->Stop(); }
bool Server::Running() const { return core_->Running(); }
Server::Counts Server::Count() const { return core_->Count(); }

base::Result<FileLimits> RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return base::Fail(base::Errorf("getrlimit: %s", base::ErrnoText(errno)));
  FileLimits out;
  out.SoftBefore = rl.rlim_cur;
  out.Hard = rl.rlim_max;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return base::Fail(base::Errorf("setrlimit: %s", base::ErrnoText(errno)));
  }
  out.Soft = rl.rlim_cur;
  return out;
}

}  // namespace zk::httpd
