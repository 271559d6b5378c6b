// The programs' one HTTP client, on libcurl: one handle per request, http and
// https only, TLS verification always on, no proxy for loopback. A request
// carries Host, a fixed User-Agent, Content-Length (0 for an empty POST, PUT
// or PATCH) and the caller's headers, nothing else.
//
// A call ends in one of three ways:
//   - a transport failure: no complete header block arrived (TransportError);
//   - a response: status, headers and body (up to the cap plus one byte);
//   - a response whose body failed after the headers (BodyError set, the
//     bytes read kept); callers judge it as a response.
// Errors name the method, the URL (password hidden) and a Reason, never
// libcurl's own text, which can quote the server's bytes.
//
// A caller that wants the body of an accepted status, or a typed refusal,
// uses httpc/call.h's Call on top of this.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"

namespace zk::httpc {

using base::Error;
using base::Result;

inline constexpr std::string_view kUserAgent = "ZeltoKorva";
// What a buffered body may hold unless the request says otherwise.
inline constexpr int64_t kDefaultMaxBody = int64_t{32} << 20;

struct Header {
  std::string Name;
  std::string Value;
};
using Headers = std::vector<Header>;

// The first value of the named header, ignoring letter case; "" when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);
bool HasHeader(const Headers& headers, std::string_view name);

// Why a request got no (complete) answer.
// clang-format off
enum class Reason {
  Timeout,           // the client's time-out or the context's deadline
  Canceled,          // the context was cancelled
  ConnectionRefused,
  ConnectionClosed,  // reset, or the stream ended early
  DNS,
  TLS,               // no TLS session: a failed handshake, or the server did not speak TLS
  // The server's certificate failed verification:
  UnknownAuthority,  //   no trusted authority vouches for it (self-signed included)
  HostMismatch,      //   it is not valid for the host the URL names
  InvalidCertificate,  // expired, not yet valid, revoked, malformed, ...
  Protocol,          // malformed status line or header
  InvalidRedirect,   // a Location that cannot be followed
  TooManyRedirects,
  InvalidHeader,     // a request header that must not be sent
  AddressRefused,    // the egress rule refused the address (egress.h)
  Other,
};
// clang-format on

// "timeout", "canceled", "connection refused", "connection closed", "dns
// failure", "tls failure", "certificate signed by unknown authority",
// "certificate not valid for the host", "invalid certificate", "protocol
// error", "invalid redirect", "too many redirects", "invalid header field",
// "address refused", "transport failure".
std::string_view ReasonText(Reason r);

// The three reasons of a certificate that failed verification: what a
// setting must change, unlike a network that may recover.
bool IsCertificateFailure(Reason r);

class TransportError : public base::ErrorImpl {
 public:
  TransportError(std::string method, std::string url, Reason why, std::string detail = {}, Error cause = {});
  // `Get "http://host/path": connection refused`.
  std::string Message() const override;
  // What went wrong, without the method or the URL: "connection refused".
  std::string What() const;
  std::vector<Error> Unwrap() const override;

  // The method with only its first letter upper case: "Get", "Post", ...
  std::string Op() const;
  const std::string& Method() const { return method_; }
  const std::string& URL() const { return url_; }
  Reason Why() const { return why_; }

 private:
  std::string method_;
  std::string url_;
  Reason why_;
  std::string detail_;  // our own words; ReasonText when empty
  Error cause_;         // the context's error when the context ended the call
};

// A body the caller takes as it arrives instead of having it buffered; an
// error stops the transfer and becomes the response's BodyError.
using BodySink = std::function<Result<>(std::string_view chunk)>;

// The two ends of a connection made for a request, as the socket has them:
// addresses in text ("127.0.0.1", "::1") and ports.
struct Connection {
  std::string LocalIP;
  int LocalPort = 0;
  std::string PeerIP;
  int PeerPort = 0;
};
// Judges a connection once it is made and before any byte of the request
// goes out on it; an error ends the call unsent.
using ConnectionCheck = std::function<Error(const Connection&)>;

// A request body read as it is sent rather than held whole (a file of any
// size). Read fills up to n bytes and answers how many; 0 ends the body.
struct BodyStream {
  int64_t Size = 0;
  std::function<Result<size_t>(char* buf, size_t n)> Read;
};
// Called for every send, so that a followed redirect or a caller's second
// attempt sends the body again from its start; a failure to open fails the
// call with that error.
using BodySource = std::function<Result<BodyStream>()>;

struct Request {
  std::string Method;
  base::URL URL;
  Headers Header;
  std::string Body;
  BodySource Source;                  // when set, sent instead of Body
  int64_t MaxBody = kDefaultMaxBody;  // buffered bodies keep at most MaxBody + 1 bytes
  BodySink Sink;
  // When set, Sink takes only the body of a response whose status this
  // accepts; other bodies are buffered as without a Sink (an error page is
  // not mistaken for the download).
  std::function<bool(int status)> SinkIf;
  // Further headers that carry a credential: Follow drops them, as it drops
  // Authorization, once a redirect leaves the origin.
  std::vector<std::string> Credentials;
  // When set, run on every connection this request goes out on (a followed
  // redirect's too); its error fails the call as a TransportError that
  // wraps it, nothing sent.
  ConnectionCheck CheckConnection;
};

// The file at path as a request body: opened now (an open or stat failure
// is returned as the PathError it is) and read from its start by every send.
Result<BodySource> FileSource(const std::string& path);

// A request with a valid method (a token) and a parsed URL. A
// bad method fails with "net/http: invalid method %q", a bad URL with the
// parser's error.
Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body = {});

struct Response {
  int Status = 0;
  Headers Header;  // of the final response, names as sent, values trimmed
  std::string Body;
  int64_t MaxBody = kDefaultMaxBody;
  bool OverCap = false;  // more than MaxBody bytes came; Body holds MaxBody + 1
  Error BodyError;       // the body failed after the headers
  // The call was held to an egress rule (egress.h): the answer came from an
  // address an outsider chose, and a refusal's error keeps none of its body.
  bool UnderEgressRule = false;

  std::string Get(std::string_view name) const { return HeaderValue(Header, name); }
  // The whole body, or why there is none: BodyError, or ErrBodyTooLarge
  // when it ran past the cap (nothing is cut and used).
  Result<std::string_view> Complete() const;
};

// "http: response body too large"; Complete wraps it with the cap.
const Error& ErrBodyTooLarge();

// url cut at its first "?" and without the user information of its
// authority, for texts that must not show credentials a URL carries.
std::string URLWithoutSecrets(std::string_view url);

// err with the URL it names (a TransportError's, or a parse error's from
// NewRequest) shown as URLWithoutSecrets; any other error unchanged. The
// result still matches err through Is and As.
Error WithoutURLSecrets(const Error& err);

// clang-format off
enum class Redirects {
  Never,   // a 3xx comes back as the response, Location and all
  Follow,  // at most 10; 301-303 turn POST into GET; never https to http;
           // credentials dropped when scheme, host or port changes
  // As Follow within the first request's origin (scheme, host and port); a
  // Location elsewhere fails the call (InvalidRedirect, naming the target),
  // so no answer and no body of another host is taken for the origin's.
  SameOrigin,
};
// clang-format on

struct Options {
  std::chrono::milliseconds Timeout{0};  // the whole exchange, body included; 0: none
  Redirects Redirect = Redirects::Never;
};

// A response whose body the caller pulls as it arrives (Client::Open): no
// thread of its own and no buffer beyond what one read of the network
// brings; the transfer runs on the reading thread.
class OpenResponse {
 public:
  OpenResponse(const OpenResponse&) = delete;
  OpenResponse& operator=(const OpenResponse&) = delete;
  // Aborts a transfer still running.
  ~OpenResponse();

  int Status() const { return status_; }
  const Headers& Header() const { return header_; }
  std::string Get(std::string_view name) const { return HeaderValue(header_, name); }

  // clang-format off
  enum class Got {
    Data,    // bytes were appended
    Idle,    // nothing came within the wait
    End,     // the body is whole and every byte was handed over
    Failed,  // the body broke off (Err says why); what came before was handed over
  };
  // clang-format on
  // Appends at most max bytes of the body to out, waiting at most wait for
  // them; bytes already received come back at once.
  Got Read(std::string& out, size_t max, std::chrono::milliseconds wait);
  // Why the body failed: a TransportError, as a failed call's.
  const Error& Err() const;
  // Ends the transfer at once and drops what was not read; later reads give
  // End when the body had already ended, else Failed.
  void Close();

  struct state;
  explicit OpenResponse(std::unique_ptr<state> s);

 private:
  std::unique_ptr<state> s_;
  int status_ = 0;
  Headers header_;
};

// From this call on, every request of the process, through any Client,
// fails before it connects with "<method> <URL without secrets>: <refusal>"
// (still matching refusal through Is). For a run that must reach no network
// at all (the command line's help requests); it is never undone.
void RefuseRequests(Error refusal);

class Client {
 public:
  explicit Client(Options options = {}) : options_(options) {}
  // Sends req under ctx: its deadline and cancellation end the call too.
  Result<Response> Do(const base::Context& ctx, const Request& req) const;
  // Sends req and returns once the final header block has come, so that a
  // failure to reach the server is still an error and not a body. The body
  // is then read through the response; the time-out and ctx keep bounding
  // the whole exchange. Redirects are never followed (a 3xx is the answer),
  // and Sink and MaxBody do not apply.
  Result<std::unique_ptr<OpenResponse>> Open(const base::Context& ctx, const Request& req) const;
  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace zk::httpc
