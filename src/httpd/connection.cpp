#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "httpd/core_internal.h"

namespace zk::httpd {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// How much one read takes from the socket. An idle connection holds no
// buffer at all: it waits for readability first.
constexpr std::size_t kReadChunk = 16 * 1024;
// How much of a sized body one producer call makes: one piece at a time
// waits for the reader, so this is what a reader who takes nothing makes
// the server hold of it.
constexpr std::size_t kPiece = 16 * 1024;
// How much of a file one turn of the loop sends before the loop's other
// connections have theirs.
constexpr std::size_t kFileTurn = 1 << 20;
// Unsent answer bytes the socket holds before it stops taking more: a
// reader who takes nothing leaves little queued in the kernel, and one who
// reads wakes the writer often enough to be seen progressing. Bytes in
// flight are not bounded by it, so a fast link is not slowed.
constexpr int kNotSentLowWater = 128 * 1024;
// A read buffer larger than one read is let go once empty, so one large
// request does not leave its connection holding the memory while idle.
constexpr std::size_t kKeptBuffer = kReadChunk;
// After answering in full, a worker waits this long for the connection's
// next request before handing the connection back to its loop: a client
// keeping a connection busy is served by one thread, without waking the
// loop twice per request. Far below any deadline, and given up at once
// when other work waits for the thread.
constexpr std::chrono::microseconds kHotWait{1000};
// While bytes of a next request wait unread, the socket stays readable and
// a hang-up can only be looked for: this often, so that a watched client
// that leaves is noticed well within a second.
constexpr std::chrono::milliseconds kHangupRecheck{250};
// What of a body's window is given to read bytes that wait unread at its
// end before it is judged: a loop busy for a tenth of a window is slow
// indeed.
constexpr long kGraceShareOf = 10;
// A chunk line holds its size in hex and its line end besides its
// extensions.
constexpr std::size_t kChunkLineSlack = 64;

bool allowedMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "OPTIONS";
}

bool bodyless(int status) { return status < 200 || status == 204 || status == 304; }

std::string hex(std::size_t n) {
  char buf[24];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool connectionClose(const std::string& value) { return base::ToLower(value).find("close") != std::string::npos; }

std::string tooLarge(std::uint64_t cap) {
  return base::Sprintf("request body too large: this route takes at most %d bytes", cap);
}

constexpr std::string_view kTooManyBytes = "too many request bytes held for your network; retry later";
constexpr std::string_view kTooManyAnswerBytes = "too many answer bytes held; retry later";
constexpr std::string_view kServerBusy = "server busy; retry later";

// A client whose own share of the handlers is full is told so: others are
// still served.
std::string_view handlersRefusal(ShareVerdict v) {
  return v == ShareVerdict::Full ? kServerBusy : "too many requests from your network in progress; retry later";
}

std::string tooManyFields(const Limits& l) {
  return base::Sprintf("request header has too many fields: this server takes at most %d", l.MaxHeaderFields);
}

std::string extensionTooLong(const Limits& l) {
  return base::Sprintf("chunk extension too long: this server takes at most %d bytes", l.MaxChunkExtension);
}

std::string tooSlow(const Limits& l) {
  return base::Sprintf("request body too slow: less than %d bytes came in %d ms", l.BodyLeastBytes,
                       l.BodyWindow.count());
}

// A SIGPIPE that sendfile raised on this thread (where it is blocked) is
// taken back, so none stays pending.
void dropPipeSignal() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  const timespec now{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &now) < 0 && errno == EINTR) {
  }
}

void appendNumber(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// What a producer or a stream's step writes, gathered on the worker and
// queued on the loop when the call returns.
class pieceSink final : public Sink {
 public:
  pieceSink(const std::atomic<bool>& gone, bool chunked, std::size_t limit)
      : gone_(gone), chunked_(chunked), limit_(limit) {}
  bool Write(std::string_view data) override {
    if (gone_.load()) return false;
    if (data.size() > limit_ - raw) data = data.substr(0, limit_ - raw);
    if (data.empty()) return true;
    if (chunked_) {
      out += hex(data.size());
      out += "\r\n";
      out.append(data);
      out += "\r\n";
    } else {
      out.append(data);
    }
    raw += data.size();
    return true;
  }
  bool ClientGone() const override { return gone_.load(); }

  std::string out;
  std::size_t raw = 0;

 private:
  const std::atomic<bool>& gone_;
  const bool chunked_;
  const std::size_t limit_;
};

}  // namespace

// ---- bodyChannel ----

BodySource::Next bodyChannel::Read(std::string& out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !ready_.empty() || end_ || broken_; });
  if (!ready_.empty()) {
    out.append(ready_);
    ready_.clear();
    const bool resume = paused_;
    paused_ = false;
    lock.unlock();
    if (resume) resume_();
    return Next::Piece;
  }
  return end_ ? Next::End : Next::Broken;
}

bool bodyChannel::Deliver(std::string& bytes, bool end) {
  std::lock_guard lock(mu_);
  ready_.append(bytes);
  bytes.clear();
  end_ = end;
  paused_ = !end && ready_.size() >= window_;
  cv_.notify_all();
  return !paused_;
}

void bodyChannel::Break() {
  std::lock_guard lock(mu_);
  broken_ = true;
  cv_.notify_all();
}

// ---- connection ----

connection::connection(Core& core, ioLoop& loop, tcp::socket sock, std::string addr, int port,
                       std::shared_ptr<connSeat> seat)
    : core_(core),
      loop_(loop),
      sock_(std::move(sock)),
      deadline_(loop.ctx),
      tick_(loop.ctx),
      recheck_(loop.ctx),
      addr_(std::move(addr)),
      port_(port),
      peer_(peerOf(addr_)),
      seat_(std::move(seat)) {}

connection::~connection() {
  if (phase_ != phase::closed && placed_) core_.Release(peer_, seat_.get());
}

void connection::Start() {
  loop_.conns.insert(this);
  error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  const int lowat = kNotSentLowWater;
  ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  if (core_.Stopping()) return Close();
  arm(core_.limits.HeaderTimeout);  // from the connect: the whole first header
  nextRequest();
}

void connection::StopGracefully() {
  if (phase_ == phase::header || phase_ == phase::gating || phase_ == phase::body || phase_ == phase::draining ||
      stream_) {
    Close();
  }
}

void connection::Close() {
  if (phase_ == phase::closed) return;
  phase_ = phase::closed;
  gone_ = true;
  {
    std::lock_guard lock(sock_mu_);  // no worker is writing to it directly
    error_code ec;
    sock_.close(ec);
  }
  deadline_.cancel();
  tick_.cancel();
  recheck_.cancel();
  {
    std::lock_guard lock(hangup_mu_);
    if (hangup_) hangup_->request_stop();
  }
  dropStream();
  stream_.reset();  // a stream's end runs once its last step has returned
  producer_.reset();
  letGoOfFile();
  ex_.reset();
  held_.Release();
  answer_held_.Release();
  keep_.Release();
  loop_.conns.erase(this);
  if (placed_) core_.Release(peer_, seat_.get());
}

// Its places went to a newcomer: one waiting for a header or a body, or
// for its reader to take its answer, closes now; one whose handler runs
// (the places saw it waiting a moment before), after its answer.
void connection::Evict() {
  if (phase_ != phase::gating && phase_ != phase::handling) Close();
}

// What the places see of the connection; one that progressed is judged
// from now on.
void connection::stand(standing now, bool progressed) {
  if (progressed) seat_->since.store(std::chrono::steady_clock::now().time_since_epoch().count());
  seat_->now.store(now);
}

// Waiting for a request, the connection is one the places may end for a
// newcomer, unless the last answer went to a checked caller still within
// its share of the connections that stay; beyond it, it is ended after
// the unchecked ones.
void connection::awaitHeader() {
  if (!kept_) {
    keep_.Release();
    return stand(standing::waiting, true);
  }
  const bool stays = keep_.Hold(core_.KeptAlive(), answer_who_, 1) == ShareVerdict::Taken;
  stand(stays ? standing::working : standing::idle, true);
}

ShareKey ownerOf(const ShareKey& peer, const Request& req) {
  if (req.Caller.empty()) return peer;
  return {"caller " + req.Caller, peer.Group};
}

bool exchange::Known() const { return request.Vouched || !core_.caller_needed; }

bool exchange::Reserve(std::uint64_t bytes) {
  return building.Hold(core_.Answers(), ownerOf(peer_, request), bytes, Known(), true) == ShareVerdict::Taken;
}

// ---- reading ----

// One wait for bytes at a time, and what they are for is decided when they
// arrive: a read started for a streamed body may complete after the answer,
// when the same bytes are to be drained or lingered over instead.
void connection::readMore(next then) {
  read_then_ = then;
  if (reading_) return;
  reading_ = true;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->reading_ = false;
    if (self->phase_ == phase::closed) return;
    if (ec) return self->Close();
    const next then = self->read_then_;
    self->compact();
    std::unique_ptr<char[]>& scratch = self->loop_.scratch;
    if (!scratch) scratch = std::make_unique<char[]>(kReadChunk);
    error_code rec;
    const std::size_t n = self->sock_.read_some(asio::buffer(scratch.get(), self->readRoom()), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) return self->readMore(then);
    if (rec == asio::error::eof) {
      self->eof_ = true;
    } else if (rec) {
      return self->Close();
    }
    if (self->phase_ != phase::lingering) self->in_.append(scratch.get(), n);
    // A request still coming holds what it brought; past its network's
    // share it is told to come back.
    if ((self->phase_ == phase::header || self->phase_ == phase::body) && !self->account()) {
      return self->busy(kTooManyBytes);
    }
    ((*self).*then)();
  });
}

// A header is read into at most half the uncounted part until it outgrows
// that: its caller is not known yet, so what it holds before then must stay
// within what costs no budget (the parsed header takes at most the other
// half), or a known caller's request could be refused while unknown ones
// hold the budget. A longer header is read on and counted.
std::size_t connection::readRoom() {
  if (phase_ != phase::header) return kReadChunk;
  const std::size_t half = core_.limits.UncountedBytes / 2;
  if (in_.size() >= half) return kReadChunk;
  if (in_.capacity() < half) in_.reserve(half);
  return std::min(kReadChunk, half - in_.size());
}

void connection::compact() {
  if (pos_ == 0) return;
  if (pos_ >= in_.size()) {
    in_.clear();
    if (in_.capacity() > kKeptBuffer) std::string().swap(in_);
  } else {
    in_.erase(0, pos_);
  }
  pos_ = 0;
}

// A refused connection only lingers: what it read is dropped now, not
// when it closes, so that thousands refused at once hold nothing.
void connection::letGoOfInput() {
  pos_ = 0;
  std::string().swap(in_);
}

// What the request holds in the connection's buffers and its parsed header
// beyond the uncounted part, taken from the client's share of the budget as
// it grows and given back as it shrinks. False when the share cannot give
// more.
bool connection::account() {
  std::size_t bytes = in_.capacity() + stage_.capacity() + header_bytes_;
  if (ex_) bytes += ex_->body.capacity();
  const std::size_t uncounted = core_.limits.UncountedBytes;
  return held_.Hold(core_.ReadAhead(), peer_, bytes > uncounted ? bytes - uncounted : 0, known_) == ShareVerdict::Taken;
}

// A busy connection re-arms its deadline several times per request, so the
// timer is not moved each time: it stays where it is while it would fire no
// later than the deadline, and on firing waits on until the deadline it
// finds then. Disarming only marks it.
void connection::arm(std::chrono::milliseconds d) {
  deadline_at_ = std::chrono::steady_clock::now() + d;
  armed_ = true;
  if (timer_pending_ && timer_at_ <= deadline_at_) return;
  startTimer();
}

void connection::startTimer() {
  const std::uint64_t gen = ++deadline_gen_;
  timer_pending_ = true;
  timer_at_ = deadline_at_;
  deadline_.expires_at(timer_at_);
  deadline_.async_wait([self = shared_from_this(), gen](error_code ec) {
    if (gen != self->deadline_gen_) return;  // moved earlier meanwhile
    self->timer_pending_ = false;
    if (ec || !self->armed_ || self->phase_ == phase::closed) return;
    if (std::chrono::steady_clock::now() < self->deadline_at_) return self->startTimer();
    self->onDeadline();
  });
}

void connection::disarm() { armed_ = false; }

void connection::onDeadline() {
  if (bodyArriving()) return judgeBody();
  // Whatever phase it is in, a connection past its deadline has nothing
  // more to say that anyone waits for.
  Close();
}

// A body's window runs while its bytes are awaited from the client, not
// while its handler has enough of them unread.
bool connection::bodyArriving() const {
  return phase_ == phase::body || phase_ == phase::draining ||
         (phase_ == phase::handling && channel_ && !body_paused_ && !parser_->is_done());
}

void connection::startWindow() {
  window_bytes_ = 0;
  graced_ = false;
  arm(core_.limits.BodyWindow);
}

// At the end of a window: a body that brought its least bytes gets the
// next one; one that did not is cut, with a 408 where an answer can still
// tell why. Bytes that came but wait unread (the loop may have been busy)
// are read and parsed first, in a short grace, since only body bytes count:
// counted unread, a chunk's framing would pass for body.
void connection::judgeBody() {
  if (window_bytes_ >= core_.limits.BodyLeastBytes) return startWindow();
  error_code ec;
  if (!graced_ && sock_.available(ec) > 0 && !ec) {
    graced_ = true;
    return arm(std::max(core_.limits.BodyWindow / kGraceShareOf, std::chrono::milliseconds(1)));
  }
  if (phase_ == phase::body) return refuse(408, tooSlow(core_.limits));
  if (phase_ == phase::draining) return Close();  // answered already
  // The handler has the request: it reads the body broken, and its answer
  // is replaced by the refusal.
  ex_->body_cut.store(true);
  dropStream();
  disarm();
}

// The streamed body's handler reads no more of it, and its place is free.
void connection::dropStream() {
  if (channel_) channel_->Break();
  channel_.reset();
  streamed_.Release();
}

// ---- one request ----

void connection::nextRequest() {
  if (core_.Stopping()) return closeGracefully();
  phase_ = phase::header;
  compact();
  dropStream();
  plan_ = bodyPlan::undecided;
  body_cap_ = kUnboundedBody;
  stage_.clear();
  body_paused_ = false;
  drained_ = 0;
  head_ = false;
  watch_wanted_.store(false, std::memory_order_relaxed);
  ex_.reset();
  parser_.reset();
  header_bytes_ = 0;
  continued_ = false;
  gate_first_ = false;
  // Without a gate that checks callers, no caller is told apart.
  known_ = !core_.caller_needed;
  if (seat_->leaving.load()) return closeGracefully();  // its place went to a newcomer
  awaitHeader();
  if (pos_ < in_.size()) {  // pipelined
    header_started_ = true;
    if (!first_request_) arm(core_.limits.HeaderTimeout);
    beginRequest();
    if (!account()) return busy(kTooManyBytes);
    return parseHeader();
  }
  std::string().swap(in_);  // a waiting connection holds no buffer
  held_.Release();
  header_started_ = false;
  if (!first_request_) arm(core_.limits.KeepAliveIdle);
  if (eof_) return Close();
  readMore(&connection::onHeaderBytes);
}

void connection::beginRequest() {
  keep_.Release();  // a request under way stays as any does
  ex_ = std::make_shared<exchange>(core_, peer_);
  ex_->request.RemoteAddr = addr_;
  ex_->request.RemotePort = port_;
  ex_->request.SetHangup(this);
  parser_ = std::make_unique<requestParser>(ex_->request, &ex_->body, core_.limits.MaxHeaderFields,
                                            core_.limits.MaxChunkExtension);
  parser_->header_limit(static_cast<std::uint32_t>(core_.limits.MaxHeaderBytes));
  parser_->body_limit(boost::none);
}

void connection::parseHeader() {
  while (pos_ < in_.size()) {
    error_code ec;
    const std::size_t n = parser_->put(asio::buffer(in_.data() + pos_, in_.size() - pos_), ec);
    pos_ += n;
    if (ec == http::error::need_more) break;
    if (parser_->too_many_fields) return refuse(431, tooManyFields(core_.limits));
    if (ec) return refuse(400, ec.message());
    if (parser_->is_header_done()) return onHeader();
    if (n == 0) break;
  }
  if (eof_) return Close();  // the client left before a whole header
  readMore(&connection::onHeaderBytes);
}

void connection::onHeaderBytes() {
  if (pos_ >= in_.size() && !parser_) {
    if (eof_) return Close();
    return readMore(&connection::onHeaderBytes);
  }
  if (!parser_) beginRequest();
  if (!header_started_) {
    header_started_ = true;
    if (!first_request_) arm(core_.limits.HeaderTimeout);
  }
  parseHeader();
}

void connection::onHeader() {
  Request& req = ex_->request;
  first_request_ = false;
  stand(standing::working, true);
  if (req.Version != 10 && req.Version != 11) return refuse(400, "unsupported HTTP version");
  if (!allowedMethod(req.Method)) return refuse(400, "unsupported method");
  if (parser_->transfer_encodings > 1 || !parser_->only_chunked) {
    return refuse(400, "unsupported Transfer-Encoding");
  }
  if (req.HeaderCount("Host") > 1) return refuse(400, "more than one Host header");
  keep_alive_ = parser_->keep_alive();
  head_ = req.Method == "HEAD";
  // As sent: the bound on fields keeps what parsing adds to it small.
  header_bytes_ = parser_->header_wire_bytes;
  if (!account()) return busy(kTooManyBytes);
  if (parser_->is_done()) return dispatch(true);
  // A body announced beyond its route's cap is refused before any of it is
  // read, and one beyond the prefetch waits for the gate, 100 Continue
  // included; a small one is cheap to read and left to the handler's check.
  const auto length = parser_->content_length();
  if (length && *length > core_.limits.UncountedBytes && core_.body_cap) {
    if (const std::uint64_t cap = core_.body_cap(req); *length > cap) return refuse(413, tooLarge(cap));
  }
  if (length && *length > core_.limits.BodyPrefetch) return admitBody(*length);
  // A body that needs its caller known is taken now only as far as it came
  // with the header: if it is not whole there, nothing more is read, and no
  // 100 Continue sent, before the gate.
  gate_first_ = core_.body_gate && core_.caller_needed && core_.caller_needed(req);
  phase_ = phase::body;
  stand(standing::arriving, false);
  if (!gate_first_) sendContinue();
  startWindow();
  parseBody();
}

void connection::sendContinue() {
  if (continued_ || !parser_->expect_continue || ex_->request.Version != 11) return;
  continued_ = true;
  queueWrite("HTTP/1.1 100 Continue\r\n\r\n");
}

// A body past the prefetch: refused when it is announced beyond its
// route's cap, else held unread while the gate judges the caller on a
// worker.
void connection::admitBody(std::optional<std::uint64_t> length) {
  body_cap_ = core_.body_cap ? core_.body_cap(ex_->request) : kUnboundedBody;
  if (length && *length > body_cap_) return refuse(413, tooLarge(body_cap_));
  if (!core_.body_gate) return readBeyond(length);
  phase_ = phase::gating;
  disarm();
  auto self = shared_from_this();
  std::shared_ptr<exchange> ex = ex_;
  const ShareVerdict queued = core_.Pool().SubmitHandler(ownerOf(peer_, ex->request), [self, ex, length] {
    Response answer;
    bool pass = false;
    try {
      pass = self->core_.body_gate(ex->request, answer);
    } catch (const std::exception& e) {
      base::Logf("http: %s %s: body gate failed: %s", ex->request.Method, ex->request.Target, e.what());
      answer = Response{};
      answer.Status = 500;
    }
    asio::post(self->loop_.ctx, [self, ex, pass, answer = std::move(answer), length]() mutable {
      self->onGate(ex, pass, std::move(answer), length);
    });
  });
  if (queued != ShareVerdict::Taken) busy(handlersRefusal(queued));
}

// The gate's verdict: its refusal goes out and the connection closes with
// the body unread; a body let in is read on.
void connection::onGate(const std::shared_ptr<exchange>& ex, bool pass, Response answer,
                        std::optional<std::uint64_t> length) {
  if (phase_ != phase::gating || ex_ != ex) return;
  if (!pass) {
    ex_->response = std::move(answer);
    keep_alive_ = false;
    held_.Release();
    phase_ = phase::handling;
    preparedAnswer a = prepare(*ex_);
    return onAnswer(a, 0);
  }
  ex_->request.Admitted = true;
  gate_first_ = false;
  known_ = ex_->request.Vouched || !core_.caller_needed;
  readBeyond(length);
}

// A body past the prefetch, let in: read whole before its handler runs
// when its route bounds it within a client's share of the budget, its
// bytes counted as they come; else streamed to its handler, which takes
// one of the client's places for handlers waiting on a body.
void connection::readBeyond(std::optional<std::uint64_t> length) {
  const bool small = length && *length <= core_.limits.BodyPrefetch;  // gated for its caller, not its size
  if (small || (body_cap_ != kUnboundedBody && body_cap_ <= core_.limits.ReadAheadPerClient)) {
    if (!length && ex_->body.size() <= body_cap_) parser_->body_limit(body_cap_ - ex_->body.size());
    plan_ = bodyPlan::whole;
  } else {
    if (streamed_.Hold(core_.StreamedBodies(), ownerOf(peer_, ex_->request), 1, known_) != ShareVerdict::Taken) {
      return busy("too many request bodies from your network in progress; retry later");
    }
    plan_ = bodyPlan::streamed;
  }
  phase_ = phase::body;
  stand(standing::arriving, false);
  sendContinue();  // a chunked body may have had its own before its prefetch
  startWindow();
  parseBody();
}

// Feeds what the buffer holds to the parser: only body bytes count
// towards the least rate, never framing. False, the connection answered or
// closed, when the body is bad.
bool connection::feedBody(bool answerable) {
  while (pos_ < in_.size() && !parser_->is_done()) {
    error_code ec;
    const std::uint64_t before = parser_->body_bytes;
    const std::size_t n = parser_->put(asio::buffer(in_.data() + pos_, in_.size() - pos_), ec);
    pos_ += n;
    window_bytes_ += parser_->body_bytes - before;
    if (phase_ == phase::draining) drained_ += parser_->body_bytes - before;
    if (ec == http::error::need_more) break;
    if (ec && !answerable) {
      Close();  // the handler already has the request; nothing can answer it
      return false;
    }
    if (ec == http::error::body_limit) {
      refuse(413, tooLarge(body_cap_));
      return false;
    }
    if (parser_->extension_too_long) {
      refuse(400, extensionTooLong(core_.limits));
      return false;
    }
    if (ec) {
      refuse(400, ec.message());
      return false;
    }
    if (n == 0) break;
  }
  // A chunk line (or the trailer) not yet ended: the parser takes it only
  // whole, so its length is bounded here.
  if (!parser_->is_done() && in_.size() - pos_ > core_.limits.MaxChunkExtension + kChunkLineSlack) {
    if (answerable) {
      refuse(400, extensionTooLong(core_.limits));
    } else {
      Close();
    }
    return false;
  }
  return true;
}

void connection::parseBody() {
  if (!feedBody(true)) return;
  if (!account()) return busy(kTooManyBytes);
  if (parser_->is_done()) return dispatch(true);
  if (gate_first_) {
    const auto length = parser_->content_length();
    return admitBody(length ? std::optional<std::uint64_t>(*length) : std::nullopt);
  }
  if (ex_->body.size() >= core_.limits.BodyPrefetch) {
    if (plan_ == bodyPlan::undecided) return admitBody(std::nullopt);
    if (plan_ == bodyPlan::streamed) return dispatch(false);
  }
  if (ex_->body.size() > body_cap_) return refuse(413, tooLarge(body_cap_));  // a chunked body within one chunk
  if (eof_) return Close();                                                   // the body broke off
  readMore(&connection::parseBody);
}

void connection::dispatch(bool whole) {
  disarm();
  phase_ = phase::handling;
  stand(standing::working, false);
  ex_->read_ahead = std::move(held_);  // held until the handler is done with the request
  // Nothing of this connection is in flight on the loop while a handler
  // with the whole body runs, so its worker may send the answer itself.
  direct_ = whole && out_.empty() && !writing_;
  if (whole && core_.nonblocking && core_.nonblocking(ex_->request)) return answerInline();
  if (whole) {
    ex_->request.SetBody(std::move(ex_->body));
  } else {
    std::weak_ptr<connection> weak = weak_from_this();
    asio::io_context& ctx = loop_.ctx;
    channel_ = std::make_shared<bodyChannel>(
        [weak, &ctx] {
          asio::post(ctx, [weak] {
            if (auto self = weak.lock()) self->resumeBody();
          });
        },
        core_.limits.BodyPrefetch);
    ex_->request.SetBody(std::move(ex_->body), channel_);
    parser_->RedirectBody(&stage_);
  }
  ex_->body.clear();
  auto self = shared_from_this();
  std::shared_ptr<exchange> ex = ex_;
  const ShareVerdict queued =
      core_.Pool().SubmitHandler(ownerOf(peer_, ex->request), [self, ex] { self->runHandler(ex); });
  if (queued != ShareVerdict::Taken) return busy(handlersRefusal(queued));
  if (!whole) {
    arm(core_.limits.BodyWindow);  // the window's bytes so far still count
    streamBody();
  }
}

// Told at once to come back: waiting behind what holds the server would
// cost the client more.
void connection::busy(std::string_view why) {
  dropStream();
  ex_.reset();
  held_.Release();
  letGoOfInput();
  keep_alive_ = false;
  phase_ = phase::writing;
  stand(standing::waiting, false);  // on its way out: the first to make room
  disarm();
  const std::string body = base::Sprintf("%s\n", why);
  std::string text =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: ";
  appendNumber(text, body.size());
  text += "\r\nConnection: close\r\n\r\n" + body;
  queueWrite(std::move(text));
  close_after_ = true;
  pump();
}

void connection::runHandler(std::shared_ptr<exchange> ex) {
  for (;;) {
    if (gone_.load()) return;
    try {
      core_.handler(ex->request, ex->response);
    } catch (const std::exception& e) {
      base::Logf("http: %s %s: handler failed: %s", ex->request.Method, ex->request.Target, e.what());
      ex->response = Response{};
      ex->response.Status = 500;
    }
    ex->request.SetBody("");  // lets the body channel go with the handler
    ex->read_ahead.Release();
    if (ex->body_cut.load()) {
      ex->response = Response{};
      ex->response.Status = 408;
      ex->response.SetContent(tooSlow(core_.limits) + "\n", "text/plain; charset=utf-8");
      ex->response.SetHeader("X-Content-Type-Options", "nosniff");
      ex->response.SetHeader("Connection", "close");
    }
    auto answer = std::make_shared<preparedAnswer>(prepare(*ex));
    long sent = 0;
    // An answer beyond the uncounted part goes out only once the loop has
    // found it room: refused, it is refused before its status line.
    if (direct_ && !answer->producer && !answer->stream && !answer->file.Holder && answer->body.empty() &&
        answer->bytes.size() <= core_.limits.UncountedBytes) {
      sent = sendDirect(answer->bytes);
    }
    const bool whole = sent == static_cast<long>(answer->bytes.size());
    if (!whole || answer->close || core_.Stopping()) {
      asio::post(loop_.ctx, [self = shared_from_this(), answer, sent] { self->onAnswer(*answer, sent); });
      return;
    }
    // Answered in full: a client that sends its next request at once is
    // served here, without a round through the loop.
    ex = hotNext();
    if (!ex) {
      answer->bytes.clear();
      asio::post(loop_.ctx, [self = shared_from_this(), answer] { self->onAnswer(*answer, 0); });
      return;
    }
  }
}

// A request whose handler never blocks is answered here on the loop: the
// answer goes out through the loop's own writes, pipelined ones included.
void connection::answerInline() {
  exchange& ex = *ex_;
  ex.request.SetBody(std::move(ex.body));
  try {
    core_.handler(ex.request, ex.response);
  } catch (const std::exception& e) {
    base::Logf("http: %s %s: handler failed: %s", ex.request.Method, ex.request.Target, e.what());
    ex.response = Response{};
    ex.response.Status = 500;
  }
  ex.request.SetBody("");
  preparedAnswer answer = prepare(ex);
  onAnswer(answer, 0);
}

std::shared_ptr<exchange> connection::hotNext() {
  if (core_.Pool().Waiting()) return nullptr;  // others wait for this thread
  std::lock_guard lock(sock_mu_);
  if (gone_.load()) return nullptr;
  if (pos_ >= in_.size()) {
    in_.clear();
    pos_ = 0;
    pollfd p{sock_.native_handle(), POLLIN, 0};
    const timespec wait{0, static_cast<long>(std::chrono::nanoseconds(kHotWait).count())};
    if (ppoll(&p, 1, &wait, nullptr) <= 0) return nullptr;
    ssize_t n = 0;
    in_.resize_and_overwrite(kReadChunk, [&](char* buf, std::size_t) {
      n = ::recv(sock_.native_handle(), buf, kReadChunk, MSG_DONTWAIT);
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    });
    if (n <= 0) return nullptr;  // an end or an error: the loop sees it too
  }
  // Only a whole, well-formed request is taken here; anything else is left
  // in the buffer for the loop to parse, deadlines and refusals included,
  // holding no more than it brought: the loop counts the buffer before the
  // caller is known.
  auto leave = [&]() -> std::shared_ptr<exchange> {
    in_.shrink_to_fit();
    return nullptr;
  };
  auto ex = std::make_shared<exchange>(core_, peer_);
  ex->request.RemoteAddr = addr_;
  ex->request.RemotePort = port_;
  ex->request.SetHangup(this);
  requestParser parser(ex->request, &ex->body, core_.limits.MaxHeaderFields, core_.limits.MaxChunkExtension);
  parser.header_limit(static_cast<std::uint32_t>(core_.limits.MaxHeaderBytes));
  parser.body_limit(boost::none);
  std::size_t at = pos_;
  while (at < in_.size() && !parser.is_done()) {
    error_code ec;
    const std::size_t n = parser.put(asio::buffer(in_.data() + at, in_.size() - at), ec);
    at += n;
    if (ec || n == 0) return leave();
  }
  const Request& req = ex->request;
  if (!parser.is_done() || (req.Version != 10 && req.Version != 11) || !allowedMethod(req.Method) ||
      parser.transfer_encodings > 1 || !parser.only_chunked || req.HeaderCount("Host") > 1) {
    return leave();
  }
  pos_ = at;
  first_request_ = false;
  keep_alive_ = parser.keep_alive();
  head_ = req.Method == "HEAD";
  ex->request.SetBody(std::move(ex->body));
  return ex;
}

long connection::sendDirect(const std::string& bytes) {
  std::lock_guard lock(sock_mu_);
  if (gone_.load()) return -1;
  ssize_t n;
  do {
    n = ::send(sock_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return static_cast<long>(n);
}

// The rest of a large body, read while its handler runs.
void connection::streamBody() {
  if (phase_ == phase::closed || !channel_) return;
  if (!feedBody(false)) return;
  const bool whole = parser_->is_done();
  if (!stage_.empty() || whole) {
    if (!channel_->Deliver(stage_, whole)) {
      body_paused_ = true;
      disarm();
      return;
    }
  }
  if (whole) {
    disarm();
    streamed_.Release();   // the handler now waits on no one
    return watchHangup();  // the handler may have asked while the body came
  }
  if (eof_) return Close();
  readMore(&connection::streamBody);
}

void connection::resumeBody() {
  if (!body_paused_ || phase_ == phase::closed) return;
  body_paused_ = false;
  startWindow();
  streamBody();
}

// ---- the answer ----

preparedAnswer connection::prepare(exchange& ex) const {
  preparedAnswer a;
  const Request& req = ex.request;
  Response& w = ex.response;
  int status = w.Status < 0 ? 200 : w.Status;
  a.known = ex.Known();
  a.kept = req.Vouched && core_.caller_needed;
  a.who = ownerOf(peer_, req);
  a.building = std::move(ex.building);
  a.close = !keep_alive_ || core_.Stopping() || (w.HasHeader("Connection") && connectionClose(w.Header("Connection")));
  std::uint64_t length = 0;
  const bool streamed = w.Streaming != nullptr;
  if (streamed) {
    if (!head_) {
      a.stream = std::move(w.Streaming);
      a.chunked = req.Version == 11;
      if (!a.chunked) a.close = true;  // an HTTP/1.0 client reads to the end
    }
    w.Streaming.reset();
  } else if (w.Source || w.File.Holder) {
    a.sent = 0;
    a.end = length = w.SourceSize;
    if (w.Status < 0 && req.HasHeader("Range")) {
      auto ranges = ParseByteRanges(req.Header("Range"), w.SourceSize);
      if (ranges && ranges->size() == 1) {
        status = 206;
        a.sent = ranges->front().First;
        a.end = ranges->front().Last + 1;
        length = a.end - a.sent;
        w.SetHeader("Content-Range", base::Sprintf("bytes %d-%d/%d", a.sent, a.end - 1, w.SourceSize));
      }
    }
    if (!head_ && length > 0 && !bodyless(status)) {
      if (w.File.Holder) {
        a.file = std::move(w.File);
      } else {
        a.producer = std::make_shared<Producer>(std::move(w.Source));
      }
    }
    w.Source = nullptr;
    w.File = {};
  } else {
    length = w.Body.size();
    for (const std::string& piece : w.Pieces) length += piece.size();
  }

  const bool inline_body = !streamed && !a.producer && !a.file.Holder && !head_ && !bodyless(status);
  std::string& out = a.bytes;
  out.reserve(256 + (inline_body && w.Body.size() <= core_.limits.UncountedBytes ? w.Body.size() : 0));
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::uint64_t>(status));
  std::string_view reason = StatusText(status);
  out += ' ';
  out += reason.empty() ? std::string_view("Status") : reason;
  out += "\r\n";
  for (const auto& [k, v] : w.Headers) {
    if (sameText(k, "Content-Length") || sameText(k, "Transfer-Encoding") || sameText(k, "Connection")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (streamed) {
    if (a.chunked) out += "Transfer-Encoding: chunked\r\n";
  } else if (!bodyless(status)) {
    out += "Content-Length: ";
    appendNumber(out, length);
    out += "\r\n";
  }
  if (a.close) {
    out += "Connection: close\r\n";
  } else if (req.Version == 10) {
    out += "Connection: keep-alive\r\n";
  } else if (w.HasHeader("Connection")) {
    out += "Connection: " + w.Header("Connection") + "\r\n";
  }
  out += "\r\n";
  if (inline_body) {
    // A long body is queued as it is, so that it is not held twice.
    if (w.Body.size() > core_.limits.UncountedBytes) {
      a.body.push_back(std::move(w.Body));
      w.Body.clear();
    } else {
      out += w.Body;
    }
    for (std::string& piece : w.Pieces) a.body.push_back(std::move(piece));
  }
  return a;
}

void connection::onAnswer(preparedAnswer& a, long sent) {
  if (phase_ == phase::closed) return;
  if (sent < 0) return Close();  // the client has gone
  ex_.reset();
  answer_known_ = a.known;
  answer_who_ = a.who;
  kept_ = a.kept;
  stand(standing::working, true);
  // The answer's open file is a descriptor of its own, and what waits for
  // the reader of a whole answer is held of the answer budget: without room
  // for either, the answer is not sent, and the client is told to come back
  // (or, part of it gone already, the connection ends).
  std::size_t rest = a.bytes.size() - std::min(a.bytes.size(), static_cast<std::size_t>(sent));
  for (const std::string& piece : a.body) rest += piece.size();
  if (a.file.Holder) {
    if (!core_.Widen(peer_, seat_.get())) return sent > 0 ? Close() : busy(kServerBusy);
    widened_ = true;
  }
  // What building the answer held is what it holds now, made its size.
  if (a.building) answer_held_ = std::move(a.building);
  if (!holdAnswer(out_bytes_ + rest)) {
    a.file = {};
    letGoOfFile();
    answer_held_.Release();
    return sent > 0 ? Close() : busy(kTooManyAnswerBytes);
  }
  close_after_ = a.close;
  producer_ = std::move(a.producer);
  file_ = std::move(a.file);
  sent_ = a.sent;
  end_ = a.end;
  stream_ = std::move(a.stream);
  stream_kept_ = stream_ && a.kept;
  chunked_ = a.chunked;
  tick_due_ = false;
  phase_ = phase::writing;
  if (rest > 0) {
    if (sent > 0) a.bytes.erase(0, static_cast<std::size_t>(sent));
    queueWrite(std::move(a.bytes));
    for (std::string& piece : a.body) queueWrite(std::move(piece));
  }
  if (stream_) watchHangup();
  pump();
}

std::stop_token connection::Watch() {
  std::lock_guard lock(hangup_mu_);
  if (!hangup_) hangup_.emplace();
  // Close marks the connection gone before it looks for a source to stop.
  if (gone_.load()) {
    hangup_->request_stop();
  } else if (!watch_wanted_.exchange(true)) {
    asio::post(loop_.ctx, [self = shared_from_this()] { self->watchHangup(); });
  }
  return hangup_->get_token();
}

// A stream may stay quiet for long, and a handler may wait long on someone
// else: a client that leaves meanwhile would be noticed only at the next
// write, so its end of the connection is watched while either lasts (a body
// still arriving is watched by its reading). Bytes of a next request are
// left for after the answer.
bool connection::hangupWatched() const {
  if (phase_ == phase::closed) return false;
  if (stream_) return true;
  return phase_ == phase::handling && watch_wanted_.load(std::memory_order_relaxed) &&
         (!channel_ || parser_->is_done());
}

// The client's end is closed (a FIN, bytes before it or not) or reset.
bool connection::peerHungUp() {
  pollfd p{sock_.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void connection::watchHangup() {
  if (watching_ || !hangupWatched()) return;
  watching_ = true;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->watching_ = false;
    if (ec || !self->hangupWatched()) return;
    if (self->peerHungUp()) return self->Close();
    // Bytes wait unread, so the socket stays readable: look again later.
    self->watching_ = true;
    self->recheck_.expires_after(kHangupRecheck);
    self->recheck_.async_wait([self](error_code timer_ec) {
      self->watching_ = false;
      if (!timer_ec) self->watchHangup();
    });
  });
}

void connection::refuse(int status, std::string_view why) {
  dropStream();
  ex_.reset();
  held_.Release();
  letGoOfInput();
  close_after_ = true;
  phase_ = phase::writing;
  stand(standing::waiting, false);  // on its way out: the first to make room
  disarm();
  const std::string body = status == 400 ? base::Sprintf("bad request: %s\n", why) : base::Sprintf("%s\n", why);
  queueWrite(
      base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                    "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
                    status, StatusText(status), body.size(), body));
  pump();
}

// ---- writing ----

void connection::queueWrite(std::string bytes) {
  if (bytes.empty() || phase_ == phase::closed) return;
  out_bytes_ += bytes.size();
  out_.push_back(std::move(bytes));
  if (!writing_) writeSome();
}

// What waits for the reader beyond the uncounted part, of the answer
// budget, taken as it grows and given back as the reader takes it; false
// when there is no room for bytes more. It is counted at its size: one
// larger than a client's share (a long listing) goes to a client holding
// nothing else of the budget, if the whole has room for all of it.
bool connection::holdAnswer(std::size_t bytes) {
  const std::size_t uncounted = core_.limits.UncountedBytes;
  return answer_held_.Hold(core_.Answers(), answer_who_, bytes > uncounted ? bytes - uncounted : 0, answer_known_,
                           true) == ShareVerdict::Taken;
}

void connection::writeSome() {
  std::vector<asio::const_buffer> bufs;
  constexpr std::size_t kGather = 16;
  for (auto it = out_.begin(); it != out_.end() && bufs.size() < kGather; ++it) {
    const std::size_t skip = it == out_.begin() ? out_front_ : 0;
    bufs.push_back(asio::buffer(it->data() + skip, it->size() - skip));
  }
  writing_ = true;
  // A reader that takes nothing for the write deadline has gone; a 100
  // Continue goes out under the body's own deadline.
  if (phase_ == phase::writing || phase_ == phase::lingering) arm(core_.limits.WriteStall);
  if (phase_ == phase::writing && !stream_kept_) stand(standing::unread, false);
  sock_.async_write_some(bufs, [self = shared_from_this()](error_code ec, std::size_t n) {
    self->writing_ = false;
    if (self->phase_ == phase::closed) return;
    if (ec) return self->Close();  // the client has gone
    self->out_bytes_ -= n;
    self->holdAnswer(self->out_bytes_);
    if (self->phase_ == phase::writing) self->stand(standing::working, n > 0);
    while (n > 0) {
      std::string& front = self->out_.front();
      const std::size_t left = front.size() - self->out_front_;
      if (n < left) {
        self->out_front_ += n;
        break;
      }
      n -= left;
      self->out_.pop_front();
      self->out_front_ = 0;
    }
    if (!self->out_.empty()) return self->writeSome();
    if (self->phase_ == phase::writing) {
      self->disarm();
      self->pump();
    } else if (self->phase_ == phase::lingering) {
      self->shutdownSend();
    }
  });
}

// Produces more of the answer while the client keeps up, and ends the
// answer once everything is written.
void connection::pump() {
  if (phase_ != phase::writing || producing_ || ticking_ || file_waiting_) return;
  const bool more = stream_ != nullptr || ((producer_ || file_.Holder) && sent_ < end_);
  if (more) {
    // One piece at a time waits for the reader: the next is made once the
    // socket has taken it, and the write's completion pumps again.
    if (out_bytes_ > 0) return;
    if (file_.Holder) return sendFile();
    if (tick_due_) {
      ticking_ = true;
      tick_.expires_after(stream_->Interval);
      tick_.async_wait([self = shared_from_this()](error_code ec) {
        self->ticking_ = false;
        if (ec || self->phase_ == phase::closed) return;
        self->tick_due_ = false;
        self->pump();
      });
      return;
    }
    return produce();
  }
  if (out_bytes_ == 0 && !writing_) finishResponse();
}

// The file goes from the page cache to the socket, as much as the socket
// takes this turn: no copy of it is held, and a reader who takes nothing
// holds the descriptor and the socket's own buffer.
void connection::sendFile() {
  std::size_t turn = 0;
  while (sent_ < end_ && turn < kFileTurn) {
    off_t at = static_cast<off_t>(file_.Offset + sent_);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - sent_, kFileTurn - turn));
    const ssize_t n = ::sendfile(sock_.native_handle(), file_.Fd, &at, want);
    if (n > 0) {
      sent_ += static_cast<std::uint64_t>(n);
      turn += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EPIPE) dropPipeSignal();
    // The reader has gone, the file cannot be read, or it is shorter than
    // the answer said: the announced length can no longer be kept.
    return Close();
  }
  if (turn > 0) stand(standing::working, true);
  if (sent_ >= end_) {
    letGoOfFile();
    return pump();
  }
  if (turn >= kFileTurn) {
    // The loop's other connections have their turn first.
    asio::post(loop_.ctx, [self = shared_from_this()] { self->pump(); });
    return;
  }
  if (!stream_kept_) stand(standing::unread, false);
  file_waiting_ = true;
  arm(core_.limits.WriteStall);
  sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
    self->file_waiting_ = false;
    if (ec || self->phase_ == phase::closed) return;
    self->disarm();
    self->pump();
  });
}

// The answer's file is closed once its last holder lets it go, and the
// place it held is free.
void connection::letGoOfFile() {
  file_ = {};
  if (!widened_) return;
  widened_ = false;
  if (placed_) core_.Narrow(peer_, seat_.get());
}

void connection::produce() {
  producing_ = true;
  auto self = shared_from_this();
  if (stream_) {
    core_.Pool().Submit([self, st = stream_, chunked = chunked_] {
      pieceSink sink(self->gone_, chunked, SIZE_MAX);
      bool more = false;
      if (!self->gone_.load()) {
        try {
          more = st->Step(sink);
        } catch (const std::exception& e) {
          base::Logf("http: stream step failed: %s", e.what());
        }
      }
      asio::post(self->loop_.ctx, [self, out = std::move(sink.out), more, raw = sink.raw]() mutable {
        self->onProduced(std::move(out), more, raw);
      });
    });
    return;
  }
  const std::uint64_t offset = sent_;
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end_ - sent_));
  core_.Pool().Submit([self, p = producer_, offset, length] {
    pieceSink sink(self->gone_, false, length);
    bool ok = false;
    if (!self->gone_.load()) {
      try {
        ok = (*p)(offset, length, sink);
      } catch (const std::exception& e) {
        base::Logf("http: body producer failed: %s", e.what());
      }
    }
    asio::post(self->loop_.ctx, [self, out = std::move(sink.out), ok, raw = sink.raw]() mutable {
      self->onProduced(std::move(out), ok, raw);
    });
  });
}

void connection::onProduced(std::string out, bool more, std::size_t raw) {
  producing_ = false;
  if (phase_ == phase::closed) return;
  // Past the client's share of the answer budget, the answer cannot go on.
  if (!holdAnswer(out_bytes_ + out.size())) return Close();
  if (stream_) {
    queueWrite(std::move(out));
    if (!more) {
      stream_.reset();
      if (chunked_) queueWrite("0\r\n\r\n");
    } else {
      tick_due_ = stream_->Interval.count() > 0;
    }
  } else if (producer_) {
    sent_ += raw;
    queueWrite(std::move(out));
    if (!more || raw == 0) {
      // The announced length can no longer be kept: what was produced goes
      // out, then the connection ends.
      producer_.reset();
      if (sent_ < end_) close_after_ = true;
    }
  }
  pump();
}

void connection::finishResponse() {
  producer_.reset();
  letGoOfFile();
  stream_.reset();
  stream_kept_ = false;
  ex_.reset();
  if (close_after_ || core_.Stopping()) return closeGracefully();
  if (parser_ && !parser_->is_done()) {
    // The handler left part of the body unread: it is read and dropped,
    // up to a limit, so the connection can carry the next request.
    phase_ = phase::draining;
    stand(standing::arriving, true);
    dropStream();
    parser_->RedirectBody(nullptr);
    startWindow();
    return drain();
  }
  nextRequest();
}

void connection::drain() {
  if (!feedBody(false)) return;
  if (parser_->is_done()) return nextRequest();
  if (drained_ > core_.limits.DrainLimit || eof_) return closeGracefully();
  readMore(&connection::drain);
}

// Sends FIN after the answer and reads what the client still sends until it
// closes too (or the linger deadline), so that a client still sending does
// not get a reset that loses the answer.
void connection::closeGracefully() {
  if (phase_ == phase::closed || phase_ == phase::lingering) return;
  phase_ = phase::lingering;
  stand(standing::waiting, false);  // on its way out: the first to make room
  if (!out_.empty()) return;        // the last write's completion goes on
  shutdownSend();
}

void connection::shutdownSend() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec || eof_ || core_.Stopping()) return Close();
  arm(core_.limits.Linger);
  linger();
}

void connection::linger() {
  pos_ = in_.size();
  if (eof_) return Close();
  readMore(&connection::linger);
}

}  // namespace zk::httpd
