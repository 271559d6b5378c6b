// The messages of the HTTP server core: a request as it arrived and the
// answer a handler builds. They are our own types, so that nothing above the
// core reads the network library's headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk::httpd {

// Header fields in the order they came or were set.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Where a streamed answer goes. Whatever is written is queued for the client;
// the core sends it once the handler's step returns.
class Sink {
 public:
  virtual ~Sink() = default;
  // False once the client has gone away (nothing is queued then).
  virtual bool Write(std::string_view data) = 0;
  virtual bool ClientGone() const = 0;
};

// The part of a request body still on the network.
class BodySource {
 public:
  enum class Next { Piece, End, Broken };
  virtual ~BodySource() = default;
  // Waits for the next piece and appends it to out; End once the body is
  // whole, Broken when the client stalled or went away first.
  virtual Next Read(std::string& out) = 0;
};

// What tells a handler that its client has gone: the connection that
// brought the request.
class Hangup {
 public:
  virtual ~Hangup() = default;
  // Starts watching the client (the first call only) and gives the token
  // that stops once it has gone.
  virtual std::stop_token Watch() = 0;
};

// Room in the server's answer budget for what a handler holds while it
// builds a long answer: the request that brought it.
class AnswerRoom {
 public:
  virtual ~AnswerRoom() = default;
  // Makes what the request holds while its answer is built bytes in all;
  // false, holding what it held, when the budget has no room for them.
  virtual bool Reserve(std::uint64_t bytes) = 0;
};

class Request {
 public:
  std::string Method;
  std::string Target;  // path and query exactly as sent
  int Version = 11;    // 10 for HTTP/1.0
  HeaderList Headers;
  std::string RemoteAddr;  // the peer's address without its port
  int RemotePort = 0;
  // The body gate ran for this request and let its body in: what the gate
  // checked and counted need not be counted again.
  bool Admitted = false;
  // The caller is known (its token was checked, or no caller is told
  // apart), as the gate or the handler's checks found: it may take the
  // parts of the read-ahead and answer budgets kept for quiet networks and,
  // where callers are told apart, its stream, and its connection kept
  // alive after the answer while the caller holds no more than its share
  // of such connections, are never sent away to make room for a newcomer.
  bool Vouched = false;
  // Who the checked caller is, when callers are told apart: what it holds
  // of the server (kept-alive connections, bodies, answers) counts against
  // it, not against the address it came from. Empty: the address.
  std::string Caller;

  // Header names match in any case; a missing header reads "".
  bool HasHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;
  std::size_t HeaderCount(std::string_view name) const;
  std::string HeaderAt(std::string_view name, std::size_t i) const;
  void AddHeader(std::string name, std::string value) { Headers.emplace_back(std::move(name), std::move(value)); }

  // The body as far as it arrived with the header; rest, when set, brings
  // the remainder. A body set again can be read again.
  void SetBody(std::string body, std::shared_ptr<BodySource> rest = nullptr) {
    body_ = std::move(body);
    rest_ = std::move(rest);
    body_read_ = false;
  }
  // Hands the body to receive piece by piece as it arrives; the body can be
  // read once. False when the body broke off or receive returned false.
  bool ReadBody(const std::function<bool(const char*, std::size_t)>& receive);

  // Stops once the client closes its end of the connection, or the server
  // ends it, while the handler runs: for a handler that waits long on
  // someone else. Watching starts with the first call and costs nothing
  // before it; a client that only half-closes counts as gone. A request no
  // connection brought gives a token that never stops.
  std::stop_token ClientGoneToken() const { return hangup_ ? hangup_->Watch() : std::stop_token(); }
  // Set by the server core; the connection outlives the handler's run.
  void SetHangup(Hangup* hangup) { hangup_ = hangup; }

  // Counts bytes, what building the answer holds now (rows read, the text
  // encoded), against the answer budget until the answer is sent; false
  // when there is no room: the handler answers 503 instead of building on.
  // A request no connection brought always has room.
  bool ReserveAnswer(std::uint64_t bytes) { return !room_ || room_->Reserve(bytes); }
  void SetAnswerRoom(AnswerRoom* room) { room_ = room; }

 private:
  Hangup* hangup_ = nullptr;
  AnswerRoom* room_ = nullptr;
  std::string body_;
  std::shared_ptr<BodySource> rest_;
  bool body_read_ = false;
};

// Writes up to length bytes of a body of known size, starting at offset;
// false when the bytes cannot be had (the connection is then ended, as its
// announced length can no longer be kept).
using Producer = std::function<bool(std::uint64_t offset, std::size_t length, Sink& sink)>;
// One step of an endless answer: writes what is new and returns whether the
// stream goes on. Each Write goes out as its own chunk.
using StreamStep = std::function<bool(Sink& sink)>;

// An answer whose length is not known: its steps, and what runs once it has
// ended however it ended (after its last step returned).
struct Stream {
  StreamStep Step;
  std::function<void()> Done;
  std::chrono::milliseconds Interval{0};  // between the end of one step and the next
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (Done) Done();
  }
};

class Response {
 public:
  int Status = -1;  // unset: 200, or 206 when a range of a sized body is sent
  HeaderList Headers;
  std::string Body;

  // Replaces a header of the same name; a value or name holding CR, LF or
  // NUL is dropped, as it would split the header.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds a header beside any of the same name (Set-Cookie is sent once per
  // cookie); dropped as SetHeader drops it.
  void AddHeader(std::string_view name, std::string_view value);
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  void RemoveHeader(std::string_view name);

  void SetContent(std::string content, std::string_view content_type);
  // A body made of pieces sent one after the other, never joined: a long
  // one built a piece at a time is held once, not twice.
  void SetPieces(std::vector<std::string> pieces, std::string_view content_type);
  // A body of size bytes produced piece by piece as the client takes them.
  void SetSource(std::uint64_t size, std::string_view content_type, Producer producer);
  // A body of size bytes sent from the open file fd, from offset on, as the
  // client takes it: the answer holds no copy of it, only the descriptor,
  // which holder keeps open until the answer has gone. The file being
  // shorter than said ends the connection.
  void SetFile(std::uint64_t size, std::string_view content_type, int fd, std::uint64_t offset,
               std::shared_ptr<const void> holder);
  // A body of unknown length, sent chunked while step returns true.
  void SetStream(std::string_view content_type, StreamStep step, std::function<void()> done,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(0));

  // What the core sends: the body, a sized source or file, or a stream.
  std::vector<std::string> Pieces;  // after Body
  std::uint64_t SourceSize = 0;
  Producer Source;
  struct OpenFile {
    int Fd = -1;
    std::uint64_t Offset = 0;
    std::shared_ptr<const void> Holder;
  };
  OpenFile File;
  std::shared_ptr<Stream> Streaming;
};

// One byte range of a body of known size: first and last byte, inclusive.
struct ByteRange {
  std::uint64_t First = 0;
  std::uint64_t Last = 0;
};

// The byte ranges a Range header asks of a body of size bytes ("bytes=a-b",
// "a-", "-n", comma separated). nullopt when the header is not a byte range
// set this reads; an empty list when it is one but no range lies within the
// body.
std::optional<std::vector<ByteRange>> ParseByteRanges(std::string_view header, std::uint64_t size);

// The reason phrase of a status ("" for one this does not know).
std::string_view StatusText(int status);

}  // namespace zk::httpd
