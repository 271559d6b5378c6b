// The one HTTP/1.1 server core of this tree. A few I/O threads accept, read
// and write every connection without blocking; handlers run on a bounded
// pool of worker threads, since they call the store synchronously. An idle
// kept-alive connection, a client still sending its header or a bounded
// body and an answer waiting for a slow reader hold no thread, so idle,
// slow or hostile clients cannot starve the others: each phase of a
// connection has a deadline, a body a least rate, and connections, bodies
// held and handlers waiting on a body are bounded per client network and
// in total, as are the bytes held of requests and of answers not yet taken.
// Connections, each counted with every descriptor it holds, also stay below
// the open-file limit, and when they run short a newcomer from a network
// holding fewer takes the place of the connection that has made no progress
// longest in the fullest one: one waiting for a header, else one whose
// reader takes nothing of its answer, else one whose body still comes
// before its handler runs.
//
// Requests are framed strictly (RFC 9112): a conflicting or malformed
// Content-Length, Content-Length beside Transfer-Encoding, a transfer coding
// other than chunked, a bad chunk or a chunk extension past
// MaxChunkExtension, a control byte in a header value or an unknown method
// is answered 400, a header of more than MaxHeaderFields fields 431, and
// the connection closed. Pipelined
// requests are answered in order; a client that half-closes after its
// request still gets its answer; "Expect: 100-continue" is honoured; a
// request with neither length nor chunking has an empty body. A stream ends
// once its client closes its end of the connection, written to or not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpd/message.h"

namespace zk::httpd {

// A client that has not sent its whole header ten seconds after connecting
// (or after the first byte of a later request) is slow or hostile; an honest
// client sends it in one packet.
inline constexpr std::chrono::milliseconds kHeaderTimeout = std::chrono::seconds(10);
// Far above any header a client of ours sends (a few hundred bytes), and it
// bounds what one connection can make the server hold before a handler runs.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// A body still arriving must bring at least kBodyLeastBytes in each
// kBodyWindow, or it is cut with 408: an upload on a poor link still
// brings kilobytes a second, while a sender that trickles a byte now and
// then only holds a connection, a buffer or a handler.
inline constexpr std::chrono::milliseconds kBodyWindow = std::chrono::seconds(10);
inline constexpr std::size_t kBodyLeastBytes = 32 * 1024;
// How long a kept-alive connection may wait for its next request: clients of
// ours reuse a connection within seconds, and an idle one costs no thread.
inline constexpr std::chrono::milliseconds kKeepAliveIdle = std::chrono::seconds(60);
// A reader that takes nothing of an answer for a minute has gone.
inline constexpr std::chrono::milliseconds kWriteStall = std::chrono::seconds(60);
// After a refusal the connection is half-closed and what the client still
// sends is read and dropped this long, so that the refusal is not lost to a
// reset before the client has read it.
inline constexpr std::chrono::milliseconds kLinger = std::chrono::seconds(2);
// On stop, handlers already running get this long to finish their answers.
inline constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(1);
// Far above the few dozen fields any client of ours sends, as common
// servers bound them: parsing and holding each costs more than its bytes.
inline constexpr std::size_t kMaxHeaderFields = 100;
// A chunk's extensions carry nothing we read; a line longer than this only
// holds a buffer (Go's chunked reader stops at the same).
inline constexpr std::size_t kMaxChunkExtension = 4096;
// A whole fleet behind one NAT address stays far below this; one host
// cannot use up the total with it. Counted per client as the request
// buckets count one (base::ClientNetwork): all of an IPv6 /64 is one client.
inline constexpr std::size_t kMaxPerNetwork = 1024;
// A wider network (an IPv4 /24, an IPv6 /56) holds a few such clients side
// by side.
inline constexpr std::size_t kMaxPerWideNetwork = 4 * kMaxPerNetwork;
// The most connections, whatever the file limit allows: far above a fleet's.
// At serving time the total also stays below the open-file limit the process
// has then, less DescriptorsKept.
inline constexpr std::size_t kMaxConnections = 20000;
// Descriptors left for what the process opens besides connections: its
// store and logs, the files handlers open while they run (an answer sent
// from a file holds a place of its own), the calls it makes, the programs
// it starts.
inline constexpr std::size_t kDescriptorsKept = 256;
// The last eighth of the connection places goes only to a client holding
// at most kConnectionsQuiet whose wider network holds at most four times
// that: an operator, a seat or a few of them still connect while others
// fill their shares.
inline constexpr std::size_t kConnectionsKeptShareOf = 8;
inline constexpr std::size_t kConnectionsQuiet = 16;
// Handlers call SQLite synchronously and some wait on forges and models for
// seconds, so the pool is far larger than the core count.
inline constexpr std::size_t kWorkers = 256;
// Handlers queued beyond the busy pool. A request that would wait behind
// four full rounds of the pool is better told at once to retry (503,
// Retry-After: 1) than left waiting.
inline constexpr std::size_t kMaxQueued = 4 * kWorkers;
// A body up to this size is read before its handler runs, so a slow sender
// of an ordinary request holds no worker. A larger one waits for the body
// gate (Server::GateBodies) before any more of it is read; then it is read
// whole first too when its route bounds it within the client's share of
// kReadAhead, else it streams to its handler as it arrives.
inline constexpr std::size_t kBodyPrefetch = 64 * 1024;
// What a connection may hold of its request (the header as it came and as
// parsed, the body read ahead) before the rest counts in the read-ahead
// budget: an honest header and a small body stay within it, so thousands of
// connections holding prefetched bodies cost the budget, not the memory
// beyond it.
inline constexpr std::size_t kUncountedBytes = 8 * 1024;
// Request bytes held beyond each connection's uncounted part for requests
// whose handlers have not yet finished, in total and per client network,
// taken as the bytes arrive: what thousands of connections sending large
// headers and bodies can make the server hold.
inline constexpr std::size_t kReadAhead = std::size_t{256} << 20;
inline constexpr std::size_t kReadAheadPerClient = std::size_t{64} << 20;
// The last part of the budget goes only to a caller the body gate has
// checked, whose client and wider network each hold at most
// kReadAheadQuiet: networks filling their shares side by side leave it, and
// a known caller holding little (an admin's task or upload) still finds
// room.
inline constexpr std::size_t kReadAheadKept = kReadAhead / 8;
inline constexpr std::size_t kReadAheadQuiet = std::size_t{4} << 20;
// A body that streams holds its handler while it arrives: one client
// network holds at most this share of the workers so, and all together
// twice that, so that the rest always serve whole requests. The last eighth
// of those places goes only to a network holding at most a thirty-second.
inline constexpr std::size_t kStreamedBodyShareOf = 4;
// Answer bytes queued for readers beyond each connection's uncounted part,
// in total and per client network, taken as an answer is queued and given
// back as its reader takes it: what thousands of readers that take nothing
// can make the server hold. A file answer is sent from its file and a
// produced one a piece at a time, so it is whole answers held for slow
// readers, and what handlers hold while they build long ones
// (Request::ReserveAnswer), that count here; one that finds no room is
// answered 503 before its status line. One larger than a client's share
// is counted whole, and sent only while the client holds nothing else of
// the budget and the whole has room for it.
inline constexpr std::size_t kAnswerBytes = std::size_t{256} << 20;
inline constexpr std::size_t kAnswerBytesPerClient = std::size_t{64} << 20;
// Kept as the read-ahead budget's last part is: a known caller holding
// little still finds room for its answer.
inline constexpr std::size_t kAnswerBytesKept = kAnswerBytes / 8;
inline constexpr std::size_t kAnswerBytesQuiet = std::size_t{4} << 20;
// What a handler may leave of a body unread and the connection still be
// kept: the rest is read and dropped. Beyond it the connection is closed.
inline constexpr std::size_t kDrainLimit = 1 << 20;

struct Limits {
  std::chrono::milliseconds HeaderTimeout = kHeaderTimeout;
  std::size_t MaxHeaderBytes = kMaxHeaderBytes;
  std::chrono::milliseconds BodyWindow = kBodyWindow;
  std::size_t BodyLeastBytes = kBodyLeastBytes;
  std::chrono::milliseconds KeepAliveIdle = kKeepAliveIdle;
  std::chrono::milliseconds WriteStall = kWriteStall;
  std::chrono::milliseconds Linger = kLinger;
  std::chrono::milliseconds StopGrace = kStopGrace;
  std::size_t MaxHeaderFields = kMaxHeaderFields;
  std::size_t MaxChunkExtension = kMaxChunkExtension;
  std::size_t PerNetwork = kMaxPerNetwork;
  std::size_t PerWideNetwork = kMaxPerWideNetwork;
  std::size_t MaxConnections = kMaxConnections;
  std::size_t DescriptorsKept = kDescriptorsKept;
  std::size_t Workers = kWorkers;
  std::size_t MaxQueued = kMaxQueued;
  std::size_t BodyPrefetch = kBodyPrefetch;
  std::size_t ReadAhead = kReadAhead;
  std::size_t ReadAheadPerClient = kReadAheadPerClient;
  std::size_t ReadAheadKept = kReadAheadKept;
  std::size_t ReadAheadQuiet = kReadAheadQuiet;
  std::size_t UncountedBytes = kUncountedBytes;
  std::size_t AnswerBytes = kAnswerBytes;
  std::size_t AnswerBytesPerClient = kAnswerBytesPerClient;
  std::size_t AnswerBytesKept = kAnswerBytesKept;
  std::size_t AnswerBytesQuiet = kAnswerBytesQuiet;
  std::size_t DrainLimit = kDrainLimit;
  std::size_t IOThreads = 0;  // 0: one per core, at least two
};

// Runs on a worker thread for each request.
using Handler = std::function<void(Request&, Response&)>;
// Whether the handler answers this request without blocking (no store, no
// lock held long, no wait on anyone): such a request is answered on the I/O
// thread that read it, saving the hand-off to a worker and back. Called on
// an I/O thread once the request is whole and framed, so it must be cheap.
using Nonblocking = std::function<bool(const Request&)>;
// The most body bytes this request's route takes, kUnboundedBody for a
// route that streams its body to its handler. Called on an I/O thread once
// a body outgrows the prefetch or its header declares a length beyond the
// uncounted part, so it must be cheap: a longer declared length is refused
// with 413 before any of the body is read, a chunked body once it passes
// the cap.
using BodyCap = std::function<std::uint64_t(const Request&)>;
inline constexpr std::uint64_t kUnboundedBody = UINT64_MAX;

// Runs on a worker thread before any body byte past the prefetch is read
// (for a length declared beyond it, before any of the body and before "100
// Continue"): the caller's checks that need no body. False, with its answer
// in the response, and the body is never read: the answer goes out and the
// connection closes. True lets the body in and marks the request Admitted.
using BodyGate = std::function<bool(Request&, Response&)>;

// Whether the caller must be known before any byte of this request's body
// is read, whatever its size or framing: a body not already whole with its
// header waits for the body gate. Called on an I/O thread once the header is
// parsed, so it must be cheap. The gate marks a caller it has checked
// (Request::Vouched); only such a caller may take the last part of the
// read-ahead budget, once this is set.
using CallerNeeded = std::function<bool(const Request&)>;

class Core;

class Server {
 public:
  explicit Server(Limits limits = {});
  // Stops and waits for everything the server started.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before serving.
  void Handle(Handler handler);
  // Optional; without it every request goes to a worker.
  void AnswerInline(Nonblocking check);
  // Optional; without it every body past the prefetch streams.
  void CapBodies(BodyCap cap);
  // Optional; without it every body is let in.
  void GateBodies(BodyGate gate);
  // Optional; without it a body within the prefetch is read before the gate.
  void AwaitCallers(CallerNeeded check);
  const Limits& Limit() const;

  // Binds host and port (0: any free port) and listens with the deepest
  // backlog the system allows. The address is held exclusively (no
  // SO_REUSEPORT): a second listener on it fails instead of sharing its
  // connections. The bound port, or -1 with errno set.
  int Listen(const std::string& host, int port);
  // Serves until Stop; returns once every connection is closed and every
  // thread joined. Returns at once when stopped before.
  void Serve();
  // Serve on threads of the server's own; Stop (or the destructor) ends it.
  void Start();
  // Stops accepting, closes idle connections, gives running handlers
  // kStopGrace to answer, then ends every connection and stream. Callable
  // from any thread, before or during serving, any number of times.
  void Stop();
  // True from the start of serving until it has ended.
  bool Running() const;

  // What the server holds now.
  struct Counts {
    std::size_t Connections = 0;       // connection places held: a connection's socket, and a file it sends
    std::size_t ConnectionPlaces = 0;  // the most connection places held at once
    std::size_t Handlers = 0;          // queued or running
    std::size_t ReadAhead = 0;         // request bytes held beyond each connection's uncounted part
    std::size_t StreamedBodies = 0;    // handlers whose body is still arriving
    std::size_t AnswerBytes = 0;       // answer bytes queued beyond each connection's uncounted part
  };
  Counts Count() const;

 private:
  std::unique_ptr<Core> core_;
};

// The process's open-file limits before and after raising the soft limit to
// the hard limit: every connection is a descriptor.
struct FileLimits {
  std::uint64_t SoftBefore = 0;
  std::uint64_t Soft = 0;
  std::uint64_t Hard = 0;
};
base::Result<FileLimits> RaiseFileLimit();

}  // namespace zk::httpd
