// The server core's insides: the I/O loops, the acceptor and the
// connections. Only the core's own files read this header, and with it Asio.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "httpd/message.h"
#include "httpd/parser_internal.h"
#include "httpd/places_internal.h"
#include "httpd/pool_internal.h"
#include "httpd/server.h"
#include "httpd/share.h"

namespace zk::httpd {

class connection;

// One I/O thread and its event loop. A connection lives on one loop for its
// whole life, so its state needs no lock.
struct ioLoop {
  boost::asio::io_context ctx{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::unordered_set<connection*> conns;  // touched only on this loop's thread
  // Where this loop's reads land before their bytes are kept, so that a
  // connection's buffer grows by what came, not by what a read could take.
  std::unique_ptr<char[]> scratch;
  std::thread thread;
};

class Core {
 public:
  explicit Core(Limits limits);
  ~Core();

  const Limits limits;
  Handler handler;
  Nonblocking nonblocking;
  BodyCap body_cap;
  BodyGate body_gate;
  CallerNeeded caller_needed;

  int Listen(const std::string& host, int port);
  void Serve();
  void Start();
  void Stop();
  bool Running() const { return serving_.load(); }
  Server::Counts Count() const;

  workerPool& Pool() { return *pool_; }
  bool Stopping() const { return stop_requested_.load(); }
  // Connection places (connectionPlaces): Admit and Widen are false,
  // counting nothing, when the peer's shares are full or no place can be
  // made.
  bool Admit(const ShareKey& who, const std::shared_ptr<connSeat>& seat) { return conns_.Enter(who, seat); }
  bool Widen(const ShareKey& who, const connSeat* seat) { return conns_.Widen(who, seat); }
  void Narrow(const ShareKey& who, const connSeat* seat) { conns_.Narrow(who, seat); }
  void Release(const ShareKey& who, const connSeat* seat) { conns_.Leave(who, seat); }
  // Checked callers' kept-alive connections that stay (connectionPlaces::Kept).
  Share& KeptAlive() { return conns_.Kept(); }
  // Request bytes held beyond each connection's uncounted part, handlers
  // waiting on a body still arriving, and answer bytes not yet taken.
  Share& ReadAhead() { return read_ahead_; }
  Share& StreamedBodies() { return streamed_; }
  Share& Answers() { return answers_; }

 private:
  void accept();
  void eachConnection(void (connection::*fn)());

  // Declared first, so that a connection or a request let go with the
  // loops still finds its accounting.
  connectionPlaces conns_;
  Share read_ahead_;
  Share streamed_;
  Share answers_;

  std::vector<std::unique_ptr<ioLoop>> loops_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_backoff_;
  std::size_t next_loop_ = 0;
  std::unique_ptr<workerPool> pool_;

  mutable std::mutex mu_;  // guards served_ and own_thread_
  std::condition_variable cv_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> serving_{false};
  bool served_ = false;
  std::thread own_thread_;
};

// Whom what a request holds counts against: its checked caller, in the
// peer's network, once one is told apart; else the peer.
ShareKey ownerOf(const ShareKey& peer, const Request& req);

// What one request brings and what its handler answers; shared with the
// worker that runs the handler.
struct exchange final : AnswerRoom {
  exchange(Core& core, const ShareKey& peer) : core_(core), peer_(peer) { request.SetAnswerRoom(this); }
  exchange(const exchange&) = delete;
  exchange& operator=(const exchange&) = delete;

  Request request;
  Response response;
  std::string body;                   // bytes parsed before the handler runs
  SharePlace read_ahead;              // what the request holds of the read-ahead budget while it is served
  std::atomic<bool> body_cut{false};  // a streamed body came too slowly: the answer is a 408
  SharePlace building;                // what building the answer holds of the answer budget, on the handler's thread

  bool Reserve(std::uint64_t bytes) override;
  // The caller may take the answer budget's kept part.
  bool Known() const;

 private:
  Core& core_;
  const ShareKey peer_;
};

// The rest of a body larger than the prefetch, handed from the connection's
// loop to the handler's thread.
class bodyChannel final : public BodySource {
 public:
  explicit bodyChannel(std::function<void()> resume, std::size_t window)
      : resume_(std::move(resume)), window_(window) {}
  Next Read(std::string& out) override;
  // From the loop: bytes and whether the body is now whole. False when the
  // handler has enough unread: reading pauses until it takes them.
  bool Deliver(std::string& bytes, bool end);
  void Break();

 private:
  std::mutex mu_;  // guards ready_, end_, broken_ and paused_
  std::condition_variable cv_;
  std::function<void()> resume_;
  const std::size_t window_;
  std::string ready_;
  bool end_ = false, broken_ = false, paused_ = false;
};

// An answer made ready to send: its head (with the body, when the answer
// holds a short one whole), a long body held whole, and what produces the
// rest.
struct preparedAnswer {
  std::string bytes;
  std::vector<std::string> body;
  bool close = false;
  std::shared_ptr<Producer> producer;
  Response::OpenFile file;  // sent from, when its Holder is set
  std::uint64_t sent = 0, end = 0;
  std::shared_ptr<Stream> stream;
  bool chunked = false;
  bool known = true;    // its caller may take the answer budget's kept part
  bool kept = false;    // a checked caller's: its stream stays, and the wait after it within the caller's share
  ShareKey who;         // whom the answer's bytes count against
  SharePlace building;  // what building it held of the answer budget: the answer's from now on
};

class connection : public std::enable_shared_from_this<connection>, public Hangup {
 public:
  connection(Core& core, ioLoop& loop, boost::asio::ip::tcp::socket sock, std::string addr, int port,
             std::shared_ptr<connSeat> seat);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // All on the connection's loop.
  void Start();
  // The server is stopping: an idle connection or a stream ends now, one
  // whose handler runs ends after its answer. Answers made once the stop
  // is asked for say "Connection: close", whether or not this has run yet.
  void StopGracefully();
  void Close();
  // Its place went to a newcomer: an idle connection closes now, a busy one
  // after its answer.
  void Evict();
  // On the acceptor's thread, before Start: the connection holds a place.
  void Placed() { placed_ = true; }
  // From the handler's thread: the client is watched for hanging up while
  // the handler runs, and the token stops once it has.
  std::stop_token Watch() override;

 private:
  enum class phase { header, gating, body, handling, writing, draining, lingering, closed };
  using next = void (connection::*)();

  void readMore(next then);
  std::size_t readRoom();
  void compact();
  void arm(std::chrono::milliseconds d);
  void disarm();
  void startTimer();
  void onDeadline();

  void nextRequest();
  void beginRequest();
  void parseHeader();
  void onHeaderBytes();
  void onHeader();
  void admitBody(std::optional<std::uint64_t> length);
  void onGate(const std::shared_ptr<exchange>& ex, bool pass, Response answer, std::optional<std::uint64_t> length);
  void readBeyond(std::optional<std::uint64_t> length);
  bool account();
  void letGoOfInput();
  bool feedBody(bool answerable);
  void parseBody();
  void sendContinue();
  void startWindow();
  bool bodyArriving() const;
  void judgeBody();
  void dropStream();
  void dispatch(bool whole);
  void busy(std::string_view why);
  void runHandler(std::shared_ptr<exchange> ex);
  void answerInline();
  std::shared_ptr<exchange> hotNext();
  long sendDirect(const std::string& bytes);
  void streamBody();
  void resumeBody();
  preparedAnswer prepare(exchange& ex) const;
  void onAnswer(preparedAnswer& a, long sent);
  void refuse(int status, std::string_view why);

  void queueWrite(std::string bytes);
  bool holdAnswer(std::size_t bytes);
  void writeSome();
  void pump();
  void produce();
  void sendFile();
  void letGoOfFile();
  void stand(standing now, bool progressed);
  void awaitHeader();
  void onProduced(std::string out, bool more, std::size_t raw);
  void finishResponse();
  bool hangupWatched() const;
  bool peerHungUp();
  void watchHangup();
  void drain();
  void closeGracefully();
  void shutdownSend();
  void linger();

  Core& core_;
  ioLoop& loop_;
  boost::asio::ip::tcp::socket sock_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer tick_;
  boost::asio::steady_timer recheck_;  // the hang-up watch's next look while bytes wait unread
  const std::string addr_;
  const int port_;
  const ShareKey peer_;  // the peer's client and network, as the shares count them
  const std::shared_ptr<connSeat> seat_;
  bool placed_ = false;  // holds a connection place
  bool known_ = true;    // the caller may take the read-ahead budget's kept part
  bool kept_ = false;  // the last answer went to a checked caller (answer_who_): its wait for the next request may stay
  SharePlace keep_;    // its place among the kept-alive connections that stay

  phase phase_ = phase::header;
  std::uint64_t deadline_gen_ = 0;
  std::chrono::steady_clock::time_point deadline_at_, timer_at_;
  bool armed_ = false;
  bool timer_pending_ = false;
  std::atomic<bool> gone_{false};
  std::mutex sock_mu_;   // guards sock_ between Close and a worker sending an answer itself
  bool direct_ = false;  // set before a handler runs, read by its worker
  bool first_request_ = true;
  bool header_started_ = false;
  bool eof_ = false;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool head_ = false;

  std::string in_;
  std::size_t pos_ = 0;
  bool reading_ = false;  // a wait for bytes is in flight
  next read_then_ = nullptr;

  std::shared_ptr<exchange> ex_;
  std::unique_ptr<requestParser> parser_;
  // How a body past the prefetch is read: whole before its handler runs,
  // or streamed to it.
  enum class bodyPlan { undecided, whole, streamed };
  bodyPlan plan_ = bodyPlan::undecided;
  std::uint64_t body_cap_ = kUnboundedBody;
  std::uint64_t window_bytes_ = 0;  // body bytes read in the current window
  bool graced_ = false;             // the window was lengthened for bytes waiting unread
  std::shared_ptr<bodyChannel> channel_;
  SharePlace streamed_;  // the client's place for a handler waiting on this body
  // What this request holds beyond the uncounted part, until its handler
  // has it; the exchange keeps it from then on.
  SharePlace held_;
  std::size_t header_bytes_ = 0;  // the parsed header's fields
  std::string stage_;             // streamed body bytes parsed, not yet delivered
  bool body_paused_ = false;
  std::size_t drained_ = 0;
  bool gate_first_ = false;  // the body waits for the gate however small
  bool continued_ = false;   // "100 Continue" sent for this request

  std::deque<std::string> out_;
  std::size_t out_front_ = 0;  // bytes of out_.front() already written
  std::size_t out_bytes_ = 0;
  bool writing_ = false;
  SharePlace answer_held_;  // what out_ holds beyond the uncounted part
  bool answer_known_ = true;
  ShareKey answer_who_;  // whom it counts against

  // The answer's body still to produce or send.
  std::shared_ptr<Producer> producer_;
  Response::OpenFile file_;
  bool widened_ = false;       // the file holds a connection place of its own
  bool file_waiting_ = false;  // for the socket to take more of it
  bool stream_kept_ = false;   // a checked caller's stream: never sent away
  std::uint64_t sent_ = 0, end_ = 0;
  std::shared_ptr<Stream> stream_;
  bool chunked_ = false;
  bool producing_ = false;
  bool tick_due_ = false;
  bool ticking_ = false;
  bool watching_ = false;  // the client is watched for hanging up

  // Guards hangup_: what Watch hands out, made on its first call and
  // stopped by Close.
  std::mutex hangup_mu_;
  std::optional<std::stop_source> hangup_;
  std::atomic<bool> watch_wanted_{false};  // the running handler asked to watch
};

}  // namespace zk::httpd
