/*
 * Sends HTTP requests through libcurl and turns the outcome into a Response or a TransportError.
 * Client::Do calls once() per hop: prepare checks the request and sets up an easy handle, perform
 * drives it on a multi handle, and the callbacks write what arrives into a shared transfer record,
 * from which once() or failureOf builds the result. Client::Open uses the same prepare, but
 * afterwards the caller drives the transfer by calling Read. Redirects are followed in Do and not
 * by libcurl, so that the origin and credential rules apply at each hop. RefuseRequests makes
 * later Do calls fail before they touch the network.
 */
#include "httpc/httpc.h"

#include "httpc/httpc_internal.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/text.h"

namespace zk::httpc {

namespace {

using Clock = base::Context::Clock;

ZK_FIXED_ERROR(errBodyTooLarge, "http: response body too large")

// Set once and never cleared, so the flag alone guards the read of the error.
std::atomic<bool> refusing{false};
Error refusedWith;    // written once, before refusing turns true
std::mutex refuseMu;  // serialises the one write of refusedWith

// Runs curl_global_init a single time, and threads that come meanwhile wait for it. Left to
// curl_easy_init, the implicit initialisation could race on libcurl builds where it is not
// thread-safe.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The token characters of the HTTP grammar, used for header names and for methods. The ranges are
// compared directly, so the locale has no say.
bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// The test for empty is needed because all_of is true for an empty range.
bool validHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}

// Control bytes other than a tab would end the header line early or smuggle
// another one in; libcurl sends whatever it is given.
bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, a byte above 0x7f would be negative without this cast and count as a
    // control byte; with it, UTF-8 text passes.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Decides in setConnection whether the proxy is switched off. The name is tried first, then the
// host read as a literal address.
bool isLoopback(const base::URL& u) {
  const std::string host = u.Hostname();
  if (base::IsLocalhostName(host)) return true;
  auto addr = base::ParseIP(host);
  return addr && addr->IsLoopback();
}

std::string effectivePort(const base::URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  return u.Scheme == "https" ? "443" : "80";
}

bool sameOrigin(const base::URL& a, const base::URL& b) {
  return a.Scheme == b.Scheme && base::EqualFold(a.Hostname(), b.Hostname()) && effectivePort(a) == effectivePort(b);
}

// "scheme://host:port" as a redirect refusal names it.
std::string originOf(const base::URL& u) { return u.Scheme + "://" + (u.Host.empty() ? std::string("?") : u.Host); }

// Headers that carry a credential and must not reach another origin.
bool credentialHeader(std::string_view name) {
  // Compared without regard to case, as header names are. A request can name further headers in
  // Credentials, which Do checks beside this list.
  for (std::string_view h :
       {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2", "WWW-Authenticate", "PRIVATE-TOKEN"}) {
    if (base::EqualFold(name, h)) return true;
  }
  return false;
}

// The error carries the URL in its Redacted form. With an empty detail, What falls back to the
// fixed text for the reason.
Error transportError(const Request& req, Reason why, std::string detail = {}, Error cause = {}) {
  return base::MakeError<TransportError>(req.Method, req.URL.Redacted(), why, std::move(detail), std::move(cause));
}

// The errno only splits connect, send and receive failures: CURLE_COULDNT_CONNECT gives
// ConnectionRefused with ECONNREFUSED, Timeout with ETIMEDOUT and Other with, say, EHOSTUNREACH.
Reason classify(CURLcode rc, long os_errno) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Reason::Timeout;
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return Reason::ConnectionRefused;
      if (os_errno == ETIMEDOUT) return Reason::Timeout;
      return Reason::Other;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Reason::DNS;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Reason::ConnectionClosed;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (os_errno == ETIMEDOUT) return Reason::Timeout;
      return Reason::ConnectionClosed;
    case CURLE_PEER_FAILED_VERIFICATION:  // told apart by certificateReason
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return Reason::TLS;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before: here it is an HTTP/0.9 answer
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return Reason::Protocol;
    default:
      return Reason::Other;
  }
}

// Splits a failed verification by OpenSSL's result code. A code not listed, such as the one for an
// expired certificate, becomes InvalidCertificate.
Reason verifyReason(long verify_result) {
  switch (verify_result) {
    case X509_V_OK:  // libcurl's own check of the name failed
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Reason::HostMismatch;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_CA:
      return Reason::UnknownAuthority;
    default:
      return Reason::InvalidCertificate;
  }
}

// "HTTP/1.1 200 OK": a version, a blank, three digits, then the end or a
// blank and any reason text.
std::optional<int> parseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  auto sp = line.find(' ');
  // A blank at index 5 means that no version follows the slash, as in "HTTP/ 200".
  if (sp == std::string_view::npos || sp == 5) return std::nullopt;
  std::string_view version = line.substr(5, sp - 5);
  if (!std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return std::nullopt;
  }
  // For "HTTP/1.1 200 OK" the blank is at 8, the version is "1.1" and rest is "200 OK", whose
  // fourth byte has to be a blank.
  std::string_view rest = line.substr(sp + 1);
  if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return std::nullopt;
  int code = 0;
  for (char c : rest.substr(0, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  // Refuses codes such as 099. It also keeps 0 free to mean that no status line has come yet,
  // which onHeader relies on.
  if (code < 100) return std::nullopt;
  return code;
}

// Read callback: fills libcurl's buffer with up to size * count bytes, and a count of 0 ends the
// body. libcurl passes back no more than a code, so the error itself is left in the transfer for
// failureOf.
size_t onUpload(char* data, size_t size, size_t count, void* p) {
  auto& t = *static_cast<transfer*>(p);
  auto n = t.upload.Read(data, size * count);
  if (!n) {
    t.upload_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// libcurl calls this with one whole header line at a time, line ending included. It has to return
// the full n, not the trimmed length: any other count aborts the transfer. The refusals below use
// that by returning 0, and protocol_refused tells failureOf why.
size_t onHeader(char* data, size_t size, size_t count, void* p) {
  auto& t = *static_cast<transfer*>(p);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    auto code = parseStatusLine(line);
    if (!code) {
      t.protocol_refused = true;
      return 0;
    }
    t.resp.Status = *code;
    // Each status line starts a new block, so the headers of an interim answer such as 100
    // Continue do not mix with those of the final one.
    t.resp.Header.clear();
    t.headers_done = false;
    return n;
  }
  if (line.empty()) {
    // An interim 1xx answer is followed by the real one.
    if (t.resp.Status >= 200) t.headers_done = true;
    return n;
  }
  auto colon = line.find(':');
  // Status 0 here means a header line ahead of any status line.
  if (t.resp.Status == 0 || colon == std::string_view::npos || !validHeaderName(line.substr(0, colon))) {
    t.protocol_refused = true;
    return 0;
  }
  // A repeated name gets an entry of its own, in order of arrival; HeaderValue returns the first.
  t.resp.Header.push_back({std::string(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1))});
  return n;
}

// Body bytes have three possible destinations, tried in this order: the pull buffer, the caller's
// sink, and the capped Body of the response. As with onHeader, a count other than n stops the
// transfer.
size_t onBody(char* data, size_t size, size_t count, void* p) {
  auto& t = *static_cast<transfer*>(p);
  const size_t n = size * count;
  // Set by Open. The bytes wait in OpenResponse's pending buffer until Read hands them out, and
  // neither the sink nor MaxBody applies.
  if (t.pull) {
    t.pull->append(data, n);
    return n;
  }
  // Without SinkIf the sink gets the body whatever the status. With it, a body whose status is
  // declined goes on to the capped Body below.
  if (t.req->Sink && (!t.req->SinkIf || t.req->SinkIf(t.resp.Status))) {
    if (auto r = t.req->Sink(std::string_view(data, n)); !r) {
      t.sink_error = r.error();
      return 0;
    }
    return n;
  }
  // Room for one byte past the cap, as proof of an overrun. With MaxBody 10 and 8 bytes held, room
  // is 3: a chunk of 5 leaves 11 bytes, sets OverCap and stops. A body of exactly 10 bytes passes.
  const auto room =
      static_cast<size_t>(std::max<int64_t>(0, t.resp.MaxBody + 1 - static_cast<int64_t>(t.resp.Body.size())));
  t.resp.Body.append(data, std::min(n, room));
  if (static_cast<int64_t>(t.resp.Body.size()) > t.resp.MaxBody) {
    t.resp.OverCap = true;
    return 0;  // stops the transfer; what we keep is enough to tell
  }
  return n;
}

// libcurl calls it once the connection is made and before it sends the
// request: the socket's own ends, which a check of the listener's address
// could not give.
int onConnected(void* p, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto& t = *static_cast<transfer*>(p);
  Error refused = t.req->CheckConnection(Connection{local_ip, local_port, peer_ip, peer_port});
  if (!refused) return CURL_PREREQFUNC_OK;
  // Kept for failureOf, since libcurl reports just CURLE_ABORTED_BY_CALLBACK for this.
  t.connection_refused = std::move(refused);
  return CURL_PREREQFUNC_ABORT;
}

// A nonzero return makes libcurl abort the transfer. This catches a stop request that comes while
// curl_multi_perform is at work, between the checks in performOn's loop.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(p)->stop.stop_requested() ? 1 : 0;
}

// Runs the transfer on a multi handle so that a cancelled context wakes the
// wait at once; libcurl's own loop would notice only at its next progress
// call, up to a second later.
CURLcode performOn(CURLM* m, CURL* h, std::stop_token stop);

// The multi handle lives for this one call, so its connection is closed at the end and not reused.
// To keep connections, pass a lasting multi handle to performOn.
CURLcode perform(CURL* h, std::stop_token stop) {
  std::unique_ptr<CURLM, multiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  return performOn(multi.get(), h, stop);
}

// The multi handle keeps the connections between transfers.
CURLcode performOn(CURLM* m, CURL* h, std::stop_token stop) {
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  // Remains the result when a stop request ends the loop or keeps it from starting.
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  {
    // The inner block ends the callback's life before performOn returns, after which the owner may
    // free the multi handle. curl_multi_wakeup may be called from another thread, and a wakeup
    // sent between the loop's check and the poll is not lost: it makes the next poll return at
    // once.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (!stop.stop_requested()) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      // No transfer is running any more. Its result comes through the message queue and has to be
      // read before curl_multi_remove_handle, which invalidates the messages.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
        }
        break;
      }
      // A second is the upper bound. The poll returns sooner on socket activity, on one of
      // libcurl's own timers or on the wakeup above.
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  // Reached from each way out of the loop, so the easy handle is detached before its owner cleans
  // it up.
  curl_multi_remove_handle(m, h);
  return rc;
}

// A request that could not be sent as it stands: a scheme other than
// http(s), no host, or a header that would split the message.
Error malformed(const Request& req) {
  const base::URL& u = req.URL;
  if (u.Scheme != "http" && u.Scheme != "https") {
    return transportError(req, Reason::Other, base::Sprintf("unsupported protocol scheme %q", u.Scheme));
  }
  if (u.Host.empty()) return transportError(req, Reason::Other, "no Host in request URL");
  for (const Header& h : req.Header) {
    if (!validHeaderName(h.Name)) {
      return transportError(req, Reason::InvalidHeader, base::Sprintf("invalid header field name %q", h.Name));
    }
    // The message names the header but leaves out the value, which may be a credential.
    if (!validHeaderValue(h.Value)) {
      return transportError(req, Reason::InvalidHeader, base::Sprintf("invalid header field value for %q", h.Name));
    }
  }
  return Error();
}

// The transfer's time limit in milliseconds (0: none): the nearer of the
// context's deadline and the given one. A context already ended, or a
// deadline already passed, is the transfer's error.
Result<long> timeLimit(const base::Context& ctx, const Request& req, std::optional<Clock::time_point> deadline) {
  // The context's own error is kept as the cause, so that Unwrap still leads to it.
  if (Error e = ctx.Err()) {
    return Fail(transportError(req, base::Is(e, base::ErrDeadlineExceeded()) ? Reason::Timeout : Reason::Canceled,
                               e.Message(), e));
  }
  if (ctx.Deadline() && (!deadline || *ctx.Deadline() < *deadline)) deadline = ctx.Deadline();
  long timeout_ms = 0;
  if (deadline) {
    // Rounded up: 0.4 ms left gives a limit of 1 ms instead of an early timeout, while 0.4 ms past
    // the deadline gives 0 and fails below. A 0 must not be returned for a real deadline, as it
    // stands for no limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return Fail(transportError(req, Reason::Timeout));
    timeout_ms = static_cast<long>(left);
  }
  return timeout_ms;
}

// The connection: plain HTTP/1.1 or verified TLS, no redirect followed, no
// proxy for a loopback address.
void setConnection(CURL* h, const prepared& p, const base::URL& u, long timeout_ms) {
  curl_easy_setopt(h, CURLOPT_URL, p.target.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not go together with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Sends dot segments as written; libcurl would otherwise turn /a/../b into /b.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Without this, a proxy's answer to CONNECT would reach onHeader and be taken for a status and
  // headers of the server.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl copies string options, so the temporary may end with the statement.
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  // An empty string also overrides the proxy environment variables, which leaving the option unset
  // would not do.
  if (isLoopback(u)) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
}

// The method and the body: none, the request's text, or its source read as
// it is sent.
void setMethod(CURL* h, const Request& req, transfer& t) {
  // POST, PUT and PATCH count as having a body even when it is empty, so that a length of 0 is
  // announced.
  const bool with_body =
      !req.Body.empty() || req.Source || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  if (req.Method == "HEAD") {
    // Also keeps libcurl from waiting for the body whose length a HEAD answer may announce.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Source) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.upload.Size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
  } else if (with_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    // libcurl keeps this pointer and makes no copy, so the request has to stay alive and unchanged
    // until the transfer ends. The explicit size lets the body hold null bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // CUSTOMREQUEST replaces just the word in the request line. How the body is sent stays as set
  // above, so a PUT is a libcurl POST under another name.
  if (req.Method != "GET" && req.Method != "HEAD" && req.Method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
}

// libcurl's own defaults (Accept, Expect, a form Content-Type) are taken
// out unless the caller set the header.
void setHeaders(CURL* h, const Request& req, prepared& p) {
  auto add = [&](const std::string& line) { p.list.reset(curl_slist_append(p.list.release(), line.c_str())); };
  for (std::string_view dflt : {"Accept", "Expect", "Content-Type"}) {
    // A name with a colon and nothing after it tells libcurl to leave out its own header of that
    // name.
    if (!HasHeader(req.Header, dflt)) add(std::string(dflt) + ":");
  }
  // An empty value needs the form "Name;", because "Name:" would remove the header instead of
  // sending it empty.
  for (const Header& hd : req.Header) add(hd.Value.empty() ? hd.Name + ";" : hd.Name + ": " + hd.Value);
  // The list is not copied either, which is why it lives in prepared beside the handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, p.list.get());
}

// Builds everything one transfer needs, with the checks that need no handle first. The result
// points into req, through t.req and the body, so req must outlive it and must not move.
Result<prepared> prepare(const base::Context& ctx, const Request& req, std::optional<Clock::time_point> deadline) {
  if (Error e = malformed(req)) return Fail(e);
  auto timeout_ms = timeLimit(ctx, req, deadline);
  if (!timeout_ms) return Fail(timeout_ms.error());

  globalInit();
  prepared p;
  p.handle.reset(curl_easy_init());
  if (!p.handle) return Fail(transportError(req, Reason::Other, "no transfer handle"));
  CURL* h = p.handle.get();

  // On the heap because the callbacks are given its address, which has to stay the same when
  // prepared is moved to the caller.
  p.t = std::make_unique<transfer>();
  transfer& t = *p.t;
  t.req = &req;
  t.stop = ctx.stop_token();
  // Notes whether the context's deadline is the one in force, a tie counting as the context's.
  // failureOf needs it to blame the right clock.
  t.ctx_limits = ctx.Deadline() && (!deadline || *ctx.Deadline() <= *deadline);
  t.resp.MaxBody = req.MaxBody;
  if (req.Source) {
    // Opened anew in each prepare, so a redirect that repeats the request asks the source for a
    // fresh stream.
    auto opened = req.Source();
    if (!opened) return Fail(opened.error());
    t.upload = std::move(*opened);
  }

  const base::URL& u = req.URL;
  p.target = u.Scheme + "://" + u.Host + u.RequestURI();
  setConnection(h, p, u, *timeout_ms);
  setMethod(h, req, t);
  setHeaders(h, req, p);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function only with NOPROGRESS off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if ((t.egress = EgressOf(ctx))) {
    applyEgress(h, t);
    t.resp.UnderEgressRule = true;
  }
  if (req.CheckConnection) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  }
  return p;
}

// Why a transfer that ended with rc failed, in our own words.
Error failureOf(const transfer& t, CURL* h, CURLcode rc, const base::Context& ctx, const Request& req) {
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  if (t.protocol_refused) return transportError(req, Reason::Protocol);
  // A noted refusal counts only if the connection failed. If a connection was made after all, a
  // later error keeps its own reason.
  if (!t.egress_refused.empty() && rc == CURLE_COULDNT_CONNECT) {
    return transportError(req, Reason::AddressRefused, "refused to connect: " + t.egress_refused);
  }
  if (t.connection_refused) {
    return transportError(req, Reason::Other, t.connection_refused.Message(), t.connection_refused);
  }
  if (t.upload_error) {
    return transportError(req, Reason::Other, "reading the request body: " + t.upload_error.Message(), t.upload_error);
  }
  if (Error e = ctx.Err()) {
    return transportError(req, base::Is(e, base::ErrDeadlineExceeded()) ? Reason::Timeout : Reason::Canceled,
                          e.Message(), e);
  }
  // curl's timer can fire a millisecond before the context's clock reads
  // past the deadline; the timeout is still the context's.
  if (rc == CURLE_OPERATION_TIMEDOUT && t.ctx_limits) {
    const Error& e = base::ErrDeadlineExceeded();
    return transportError(req, Reason::Timeout, e.Message(), e);
  }
  Reason why = classify(rc, os_errno);
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    // If this is still X509_V_OK after the query, the chain was accepted and verifyReason reports
    // a host mismatch.
    long verify = X509_V_OK;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
    why = verifyReason(verify);
  }
  return transportError(
      req, why, why == Reason::Other ? base::Sprintf("transport failure (curl code %d)", static_cast<int>(rc)) : "");
}

// One request and its answer, without redirects. Once the final header block is complete the
// caller gets a Response even if the body failed; the failure is then in BodyError, which Complete
// reports. An error result means that there was no usable answer.
Result<Response> once(const base::Context& ctx, const Request& req, std::optional<Clock::time_point> deadline) {
  auto p = prepare(ctx, req, deadline);
  if (!p) return Fail(p.error());
  CURL* h = p->handle.get();
  transfer& t = *p->t;
  const CURLcode rc = perform(h, ctx.stop_token());
  // onBody stops an overlong body by returning 0, which libcurl reports as CURLE_WRITE_ERROR. With
  // OverCap set, that is an answer to keep and not a failure.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.resp.OverCap)) {
    if (t.headers_done) return std::move(t.resp);
    return Fail(transportError(req, Reason::Protocol));
  }
  // The sink's own error is handed on as it is; failureOf would see no more than a write error.
  if (t.headers_done && t.sink_error) {
    t.resp.BodyError = t.sink_error;
    return std::move(t.resp);
  }
  Error failure = failureOf(t, h, rc, ctx, req);
  if (t.headers_done) {
    t.resp.BodyError = failure;
    return std::move(t.resp);
  }
  return Fail(failure);
}

}  // namespace

// The first match, without regard to case. A missing header and an empty one both give "", and
// HasHeader tells them apart.
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (base::EqualFold(h.Name, name)) return h.Value;
  }
  return "";
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return base::EqualFold(h.Name, name); });
}

std::string_view ReasonText(Reason r) {
  switch (r) {
    case Reason::Timeout:
      return "timeout";
    case Reason::Canceled:
      return "canceled";
    case Reason::ConnectionRefused:
      return "connection refused";
    case Reason::ConnectionClosed:
      return "connection closed";
    case Reason::DNS:
      return "dns failure";
    case Reason::TLS:
      return "tls failure";
    case Reason::UnknownAuthority:
      return "certificate signed by unknown authority";
    case Reason::HostMismatch:
      return "certificate not valid for the host";
    case Reason::InvalidCertificate:
      return "invalid certificate";
    case Reason::Protocol:
      return "protocol error";
    case Reason::InvalidRedirect:
      return "invalid redirect";
    case Reason::TooManyRedirects:
      return "too many redirects";
    case Reason::InvalidHeader:
      return "invalid header field";
    case Reason::AddressRefused:
      return "address refused";
    case Reason::Other:
      break;
  }
  return "transport failure";
}

// These are the three reasons verifyReason can give. Reason::TLS, for other handshake failures, is
// not among them.
bool IsCertificateFailure(Reason r) {
  return r == Reason::UnknownAuthority || r == Reason::HostMismatch || r == Reason::InvalidCertificate;
}

TransportError::TransportError(std::string method, std::string url, Reason why, std::string detail, Error cause)
    : method_(std::move(method)),
      url_(std::move(url)),
      why_(why),
      detail_(std::move(detail)),
      cause_(std::move(cause)) {}

// The method with just its first letter left as it was: "GET" becomes "Get".
std::string TransportError::Op() const {
  if (method_.empty()) return "";
  return method_.substr(0, 1) + base::ToLower(method_.substr(1));
}

std::string TransportError::Message() const { return Op() + " " + base::Quote(url_) + ": " + What(); }

std::string TransportError::What() const { return detail_.empty() ? std::string(ReasonText(why_)) : detail_; }

std::vector<Error> TransportError::Unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

const Error& ErrBodyTooLarge() { return errBodyTooLarge(); }

std::string URLWithoutSecrets(std::string_view url) {
  std::string_view u = url.substr(0, url.find('?'));
  size_t scheme = u.find("://");
  if (scheme == std::string_view::npos) return std::string(u);
  size_t start = scheme + 3;
  size_t end = u.find('/', start);
  std::string_view authority = u.substr(start, end == std::string_view::npos ? u.size() - start : end - start);
  // The last @ counts, so a password that contains one is removed whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  return std::string(u.substr(0, start)) + std::string(u.substr(start + at + 1));
}

namespace {

// The same failure, its text naming the URL without secrets.
class urlScrubbedError : public base::ErrorImpl {
 public:
  urlScrubbedError(std::string message, Error original)
      : message_(std::move(message)), original_(std::move(original)) {}
  std::string Message() const override { return message_; }
  // Keeps the original reachable for callers that look past the text.
  std::vector<Error> Unwrap() const override { return {original_}; }

 private:
  std::string message_;
  Error original_;
};

}  // namespace

// Looks at the outermost error alone; one that is neither a TransportError nor a URLError comes
// back unchanged.
Error WithoutURLSecrets(const Error& err) {
  if (const auto* t = dynamic_cast<const TransportError*>(err.Impl())) {
    std::string shown = t->Op() + " " + base::Quote(t->URL()) + ": ";
    std::string msg = t->Message();
    // Relies on the layout TransportError::Message builds: operation, quoted URL, colon. That
    // prefix is cut off and rebuilt with the shortened URL, and the rest is kept as it is. The two
    // places have to change together.
    if (!msg.starts_with(shown)) return err;
    return base::MakeError<urlScrubbedError>(
        t->Op() + " " + base::Quote(URLWithoutSecrets(t->URL())) + ": " + msg.substr(shown.size()), err);
  }
  if (const auto* p = dynamic_cast<const base::URLError*>(err.Impl())) {
    return base::MakeError<urlScrubbedError>(
        p->Op + " " + base::Quote(URLWithoutSecrets(p->URL)) + ": " + p->Cause.Message(), err);
  }
  return err;
}

// For callers that need the whole body: a broken transfer or one cut at the cap is an error, even
// though part of the body is there. The view points into Body and is valid only while the Response
// lives unchanged.
Result<std::string_view> Response::Complete() const {
  if (BodyError) return Fail(BodyError);
  if (OverCap) return Fail(base::Errorf("%w: over %d bytes", ErrBodyTooLarge(), MaxBody));
  return std::string_view(Body);
}

Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  // Comes before the token check, which would let an empty method through. The case of a given
  // method is kept.
  if (method.empty()) method = "GET";
  if (!std::all_of(method.begin(), method.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); })) {
    return Fail(base::Errorf("net/http: invalid method %q", method));
  }
  auto u = base::ParseURL(url);
  if (!u) return Fail(u.error());
  Request req;
  req.Method = std::string(method);
  req.URL = std::move(*u);
  req.Body = std::move(body);
  return req;
}

// The first refusal stays; later calls change nothing.
void RefuseRequests(Error refusal) {
  std::lock_guard lock(refuseMu);
  if (refusing.load()) return;
  refusedWith = std::move(refusal);
  // Stored last: a thread in Do that reads true here also sees the finished refusedWith, without
  // taking the lock.
  refusing.store(true);
}

Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  if (refusing.load()) {
    return Fail(base::Errorf("%s %s: %w", req.Method, URLWithoutSecrets(req.URL.String()), refusedWith));
  }
  std::optional<Clock::time_point> deadline;
  // One deadline for the whole chain. With a timeout of 30 s and a first hop that takes 20 s, the
  // next one has 10 s left.
  if (options_.Timeout.count() > 0) deadline = Clock::now() + options_.Timeout;
  if (options_.Redirect == Redirects::Never) return once(ctx, req, deadline);

  // The copy is changed from hop to hop, while req keeps the URL that the SameOrigin rule compares
  // with.
  Request cur = req;
  for (int redirects = 0;; ++redirects) {
    auto resp = once(ctx, cur, deadline);
    if (!resp) return resp;
    const int s = resp->Status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return resp;
    std::string location = resp->Get("Location");
    // A redirect status without a Location is an ordinary answer for the caller.
    if (location.empty()) return resp;
    // Ten redirects are followed, which makes eleven requests; an eleventh redirect fails here.
    if (redirects == 10) return Fail(transportError(cur, Reason::TooManyRedirects, "stopped after 10 redirects"));
    auto ref = base::ParseURL(location);
    if (!ref) return Fail(transportError(cur, Reason::InvalidRedirect, "unparseable Location header"));
    // A relative Location is resolved against the URL of the current hop, not the first one.
    base::URL next = cur.URL.ResolveReference(*ref);
    if (cur.URL.Scheme == "https" && next.Scheme == "http") {
      return Fail(transportError(cur, Reason::InvalidRedirect, "redirect from https to http refused"));
    }
    if (options_.Redirect == Redirects::SameOrigin && !sameOrigin(req.URL, next)) {
      return Fail(transportError(cur, Reason::InvalidRedirect,
                                 base::Sprintf("redirected (%d) off %s to %s; not followed", s, originOf(req.URL),
                                               base::Quote(URLWithoutSecrets(next.Redacted())))));
    }
    // Compared with the current hop, and the headers are erased from cur for good: they do not
    // come back if a later redirect returns to the first origin.
    if (!sameOrigin(cur.URL, next)) {
      std::erase_if(cur.Header, [&](const Header& h) {
        return credentialHeader(h.Name) ||
               std::ranges::any_of(cur.Credentials, [&](const std::string& c) { return base::EqualFold(c, h.Name); });
      });
    }
    // After 301, 302 or 303 a POST goes on as a GET without a body. 307 and 308, and other
    // methods, repeat the request with its body.
    if (s <= 303 && cur.Method == "POST") {
      cur.Method = "GET";
      cur.Body.clear();
      cur.Source = nullptr;
    }
    cur.URL = std::move(next);
  }
}

// ---- pull-mode responses ----

struct OpenResponse::state {
  base::Context ctx;
  Request req;  // the handle's body and callbacks point into it
  prepared p;
  std::unique_ptr<CURLM, multiDeleter> multi;
  std::optional<std::stop_callback<multiWaker>> wake;  // gone before the multi handle
  std::string pending;                                 // received, not yet read
  // Whether the easy handle is in the multi handle, so that a second removal does nothing.
  bool attached = false;
  // No more network work will be done; an empty err then means that the body came to its proper
  // end.
  bool done = false;
  Error err;

  // One round of the transfer without waiting; done once it ended.
  void advance() {
    if (done) return;
    CURL* h = p.handle.get();
    CURLcode rc = CURLE_OK;
    bool ended = false;
    if (ctx.stop_token().stop_requested()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      ended = true;
    } else {
      int running = 0;
      // The callbacks run inside this call, on the reader's thread. They fill pending and the
      // transfer record, so both may have changed when it returns.
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        ended = true;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          rc = msg->data.result;
          ended = true;
        }
      }
    }
    if (!ended) return;
    // After the message loop, because removal invalidates the messages; rc is already a copy. The
    // easy handle itself stays usable for the queries in failureOf.
    removeFromMulti();
    done = true;
    if (rc == CURLE_OK) {
      if (!p.t->headers_done) err = transportError(req, Reason::Protocol);
    } else {
      err = failureOf(*p.t, h, rc, ctx, req);
    }
  }
  // Waits up to ms for the network (or a cancelled context).
  void wait(long ms) {
    if (!done && ms > 0) curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(ms), nullptr);
  }
  void removeFromMulti() {
    if (attached) curl_multi_remove_handle(multi.get(), p.handle.get());
    attached = false;
  }
};

// Expects a finished header block, which Open waits for. The copies stay as they are while the
// transfer goes on.
OpenResponse::OpenResponse(std::unique_ptr<state> s) : s_(std::move(s)) {
  status_ = s_->p.t->resp.Status;
  header_ = s_->p.t->resp.Header;
}

OpenResponse::~OpenResponse() { Close(); }

// Appends to out and reports Data, Idle when the wait ran out, End, or Failed with the reason in
// Err. The transfer moves on only during these calls, so a caller that stops reading also stops
// receiving.
OpenResponse::Got OpenResponse::Read(std::string& out, size_t max, std::chrono::milliseconds wait) {
  state& s = *s_;
  auto take = [&] {
    const size_t n = std::min(max, s.pending.size());
    out.append(s.pending, 0, n);
    s.pending.erase(0, n);
    return Got::Data;
  };
  // 0 asks for everything received so far.
  if (max == 0) max = SIZE_MAX;
  if (!s.pending.empty()) return take();
  const auto until = Clock::now() + wait;
  for (;;) {
    s.advance();
    // Looked at before done, so that the last bytes, or those ahead of a failure, reach the caller
    // before End or Failed.
    if (!s.pending.empty()) return take();
    if (s.done) return s.err ? Got::Failed : Got::End;
    // With a wait of 0 the round above has still run once before Idle is returned. Rounding up
    // keeps a rest below one millisecond from ending the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Got::Idle;
    s.wait(static_cast<long>(left));
  }
}

const Error& OpenResponse::Err() const { return s_->err; }

void OpenResponse::Close() {
  // A transfer that already ended keeps its err and its unread bytes, so closing it changes
  // nothing.
  if (!s_ || s_->done) return;
  s_->removeFromMulti();
  s_->done = true;
  s_->pending.clear();
  s_->err = transportError(s_->req, Reason::Canceled, "the reader closed the response");
}

// Runs the transfer until the final headers are in, then leaves the body to Read. A failure up to
// that point is returned here; a later one comes out of Read. A redirect is handed out as an
// answer and not followed.
Result<std::unique_ptr<OpenResponse>> Client::Open(const base::Context& ctx, const Request& req) const {
  std::optional<Clock::time_point> deadline;
  if (options_.Timeout.count() > 0) deadline = Clock::now() + options_.Timeout;
  auto s = std::make_unique<OpenResponse::state>();
  s->ctx = ctx;
  // Copied before prepare, which stores the address of the request it is given; the caller's own
  // may then go away.
  s->req = req;
  s->req.Sink = nullptr;
  auto p = prepare(s->ctx, s->req, deadline);
  if (!p) return Fail(p.error());
  s->p = std::move(*p);
  // Set before the first round, since body bytes can arrive together with the headers.
  s->p.t->pull = &s->pending;
  s->multi.reset(curl_multi_init());
  if (!s->multi) return Fail(transportError(s->req, Reason::Other, "no transfer handle"));
  if (curl_multi_add_handle(s->multi.get(), s->p.handle.get()) != CURLM_OK) {
    return Fail(transportError(s->req, Reason::Other, "no transfer handle"));
  }
  s->attached = true;
  // Needs the multi handle to exist: if a stop was already requested, the callback runs right
  // here.
  s->wake.emplace(s->ctx.stop_token(), multiWaker{s->multi.get()});
  // The header block is a few hundred bytes; a round waits a second at most
  // for it, and a cancelled context wakes the wait at once.
  constexpr long kHeaderWaitMs = 1000;
  for (;;) {
    s->advance();
    // Tested before done, because a short answer can be complete within one round; its body is
    // then waiting in pending.
    if (s->p.t->headers_done) break;
    if (s->done) return Fail(s->err ? s->err : transportError(s->req, Reason::Protocol));
    s->wait(kHeaderWaitMs);
  }
  return std::make_unique<OpenResponse>(std::move(s));
}

}  // namespace zk::httpc

namespace zk::httpc {

// These functions open the helpers of the unnamed namespace to other source files, with the same
// rules for their arguments.
void curlGlobalInit() { globalInit(); }
CURLcode curlPerform(CURL* h, std::stop_token stop) { return perform(h, stop); }
CURLcode curlPerformOn(CURLM* multi, CURL* h, std::stop_token stop) { return performOn(multi, h, stop); }
Reason curlReason(CURLcode rc, long os_errno) { return classify(rc, os_errno); }
Reason certificateReason(long verify_result) { return verifyReason(verify_result); }

}  // namespace zk::httpc
