/*
 * Gives handlers their view of a request and the shared ways of answering it. On the way in, the
 * query, the credential and its hash are worked out on first use and kept, while the body can be
 * read just once. On the way out, plain-text refusals go through writeError, JSON through
 * writeJSONText and failed store calls through writeFailure, which picks the status from the
 * route's kinds, then a common table, then a fallback. The writers do not stop the handler: once
 * one has answered, the handler must return.
 */
#include <memory>
#include <span>
#include <string>

#include "api/respond_internal.h"
#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "httpd/message.h"
#include "store/access/tokens.h"
#include "store/fleet/workers.h"
#include "store/projects/projects.h"
#include "store/store.h"
#include "store/tasks/tasks.h"
#include "wire/fleet.h"
#include "wire/resultref.h"

namespace zk::api {

// A name the route does not have and an empty value both come back as "".
std::string Request::PathValue(const std::string& name) const {
  auto it = Values.find(name);
  return it == Values.end() ? std::string() : it->second;
}

// Parsed from the raw target as a URL's form values: every occurrence
// counts, repeats included; an element with a broken escape is skipped.
const std::multimap<std::string, std::string>& Request::queryValues() const {
  // The flag marks the work as done, since a query without values leaves the map empty. The first
  // call fills members despite being const, so it must not run on two threads at once.
  if (!query_parsed_) {
    query_parsed_ = true;
    std::string_view target = HTTP.Target;
    std::size_t q = target.find('?');
    std::string_view rest = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    // For "/x?a=1&&b&a=2" this stores a=1, b="" and a=2: the empty element is skipped, and b
    // without an equals sign gets an empty value. On the last element amp is npos, so part takes
    // the remainder and rest becomes empty, ending the loop.
    while (!rest.empty()) {
      std::size_t amp = rest.find('&');
      std::string_view part = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (part.empty()) continue;
      std::size_t eq = part.find('=');
      auto key = base::QueryUnescape(part.substr(0, eq));
      if (!key) continue;
      std::string value;
      if (eq != std::string_view::npos) {
        auto v = base::QueryUnescape(part.substr(eq + 1));
        if (!v) continue;
        value = std::move(*v);
      }
      // Key and value are both unescaped by now, so a broken escape in either has dropped the
      // whole element.
      query_.emplace(std::move(*key), std::move(value));
    }
  }
  return query_;
}

// Returns "" for a missing name as well as for an empty value; QueryCount tells the two apart.
std::string Request::Query(const std::string& name) const {
  const auto& q = queryValues();
  auto it = q.find(name);
  return it == q.end() ? std::string() : it->second;
}

std::size_t Request::QueryCount(const std::string& name) const { return queryValues().count(name); }

std::vector<std::string> Request::QueryKeys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : queryValues()) {
    // The map is sorted, so equal keys are neighbours and comparing with the last one kept removes
    // repeats. The result is in key order, not in the order of the request.
    if (keys.empty() || keys.back() != k) keys.push_back(k);
  }
  return keys;
}

std::string Request::Header(const std::string& name) const { return HTTP.Header(name); }

const std::string& Request::Credential() const {
  // An empty result is kept too, so a request without a credential is searched only once.
  if (!credential_) credential_ = bearerToken(*this);
  return *credential_;
}

const std::string& Request::CredentialHash() const {
  // No credential gives an empty hash and not the hash of an empty string, so callers can still
  // tell that there was none.
  if (!credential_hash_) credential_hash_ = Credential().empty() ? std::string() : zk::store::HashSecret(Credential());
  return *credential_hash_;
}

// Must use the same scheme test as bearerToken: whatever credential that function did not take
// from the header came from a cookie. With "Basic abc" and a session cookie this is true.
bool Request::CredentialIsCookie() const {
  if (Credential().empty()) return false;
  const std::string h = HTTP.Header("Authorization");
  return !(h.size() > std::string_view("Bearer ").size() && h.starts_with("Bearer "));
}

bool Request::ReadBody(const std::function<bool(const char*, std::size_t)>& receive) {
  // A later call reports success without calling receive, so Body after an earlier read gives an
  // empty string. The flag is set before reading, so a read that failed is not tried again.
  if (body_consumed_) return true;
  body_consumed_ = true;
  return HTTP.ReadBody(receive);
}

base::Result<std::string> Request::Body() {
  std::string body;
  bool too_large = false;
  bool ok = ReadBody([&](const char* data, std::size_t n) {
    // Checked before appending, so the string never grows past BodyCap; a body of exactly BodyCap
    // bytes still fits.
    if (body.size() + n > BodyCap) {
      too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  // Tested before ok, because stopping the read from the callback could otherwise be reported as a
  // closed connection.
  if (too_large) return base::Fail(base::NewError("request body too large"));
  if (!ok) return base::Fail(base::NewError("read request body: connection closed"));
  return body;
}

// Makes ctx end when the client goes away. It replaces ctx with a cancelable child, so work meant
// to stop with the client must be given ctx after this call; a second call changes nothing once
// the link exists.
void Request::FollowClient() {
  if (client_gone_) return;
  std::stop_token gone = HTTP.ClientGoneToken();
  // A token that can never be stopped would make the link pointless, so ctx stays as it is.
  if (!gone.stop_possible()) return;
  base::Cancelable c = base::WithCancel(ctx);
  ctx = std::move(c.ctx);
  client_gone_.emplace(std::move(gone), std::move(c.Cancel));
}

// Without a principal on the request the caller gets a default-constructed one.
zk::wire::Principal PrincipalFrom(const Request& r) { return r.Principal ? *r.Principal : zk::wire::Principal{}; }

int Response::Status() const { return raw_.Status; }
void Response::SetStatus(int status) { raw_.Status = status; }
void Response::SetHeader(const std::string& name, const std::string& value) { raw_.SetHeader(name, value); }
void Response::AddHeader(const std::string& name, const std::string& value) { raw_.AddHeader(name, value); }
void Response::SetContent(std::string body, const std::string& content_type) {
  raw_.SetContent(std::move(body), content_type);
}

std::string bearerToken(const Request& req) {
  const httpd::Request& r = req.HTTP;
  if (r.HasHeader("Authorization")) {
    std::string h = r.Header("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    // The strict comparison makes a bare "Bearer " fall through to the cookies, as another scheme
    // does. A longer value settles the matter here, even when trimming leaves it empty.
    if (h.size() > kScheme.size() && h.starts_with(kScheme)) {
      return base::TrimSpace(std::string_view(h).substr(kScheme.size()));
    }
  }
  std::size_t n = r.HeaderCount("Cookie");
  for (std::size_t i = 0; i < n; ++i) {
    // Kept in a named string because line and part are views into it.
    const std::string header = r.HeaderAt("Cookie", i);
    std::string_view line = header;
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      std::string pair = base::TrimSpace(part);
      std::size_t eq = pair.find('=');
      // The name must match exactly and the first such cookie wins, even with an empty value; a
      // part without an equals sign is passed over.
      if (eq == std::string::npos || pair.substr(0, eq) != "zelto_session") continue;
      std::string value = base::TrimSpace(std::string_view(pair).substr(eq + 1));
      // Strips one pair of surrounding quotes, so "abc" in quotes becomes abc. The size test keeps
      // a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return base::TrimSpace(value);
    }
  }
  return "";
}

void writeError(Response& w, int status, std::string_view message) {
  w.SetStatus(status);
  // Messages can repeat text from the request, so browsers are told to keep to the plain-text type
  // and not guess another.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  w.SetContent(std::move(body), "text/plain; charset=utf-8");
}

bool textFits(Response& w, std::string_view field, std::size_t bytes, std::size_t cap) {
  if (bytes <= cap) return true;
  // Takes the largest unit that divides the cap evenly, so the number is never rounded: 1048576
  // reads "1 MiB", 2048 reads "2 KiB" and 1536 reads "1536 bytes".
  const std::string unit = cap % (std::size_t{1} << 20) == 0 ? base::Sprintf("%d MiB", cap >> 20)
                           : cap % 1024 == 0                 ? base::Sprintf("%d KiB", cap >> 10)
                                                             : base::Sprintf("%d bytes", cap);
  writeError(w, 413,
             base::Sprintf("%s is %d bytes, over the %s (%d-byte) cap on a stored text field; nothing was written. "
                           "Send bulk content through POST /files and refer to it instead",
                           field, bytes, unit, cap));
  return false;
}

void writeBodyTooLarge(Response& w, std::size_t cap) {
  // Worded as the server core words a declared length it refuses.
  writeErrorAndClose(w, 413, base::Sprintf("request body too large: this route takes at most %d bytes", cap));
}

void writeErrorAndClose(Response& w, int status, std::string_view message) {
  writeError(w, status, message);
  w.SetHeader("Connection", "close");  // the server core ends the connection after the answer
}

void writePlaceRefusal(Response& w, httpd::ShareVerdict verdict, const placeRefusal& says) {
  w.SetHeader("Retry-After", std::to_string(says.retry_after.count()));
  // The text for a full house is the starting point, so a verdict that is neither the owner's nor
  // the group's share keeps it.
  std::string_view why = says.all;
  if (verdict == httpd::ShareVerdict::OwnerFull) why = says.mine;
  if (verdict == httpd::ShareVerdict::GroupFull) why = says.tenant;
  writeErrorAndClose(w, httpd::RefusalStatus(verdict), why);
}

namespace {

// Answers held for slow readers go out within seconds, or their readers
// are cut after the write stall.
constexpr std::chrono::seconds kAnswerRetryAfter{5};

}  // namespace

// Takes the total held now, not an increase. After a refusal the answer is already written, so
// later calls return false without asking again and the handler should stop building.
bool answerRoom::Hold(std::uint64_t bytes) {
  constexpr std::uint64_t kStep = 1 << 20;
  if (refused_) return false;
  // Grown a step at a time, so that a listing of many small rows is not a
  // reservation per row; shrunk at once.
  const std::uint64_t want = bytes > reserved_ ? (bytes + kStep - 1) / kStep * kStep : bytes;
  // Starting from nothing, Hold(1) asks for 1048576 and Hold(1048577) then asks for 2097152; a
  // following Hold(500000) gives back down to exactly 500000. An unchanged amount skips the call.
  if (want == reserved_) return true;
  if (r_.HTTP.ReserveAnswer(want)) {
    // Updated only once the server has agreed, so reserved_ keeps the last amount granted.
    reserved_ = want;
    return true;
  }
  refused_ = true;
  w_.SetHeader("Retry-After", std::to_string(kAnswerRetryAfter.count()));
  writeError(w_, 503, "too many answer bytes held; retry later");
  return false;
}

void writeJSONText(Response& w, int status, base::Result<std::string> encoded) {
  // Looked at before the status is set, so an encoding failure goes out as a plain 500 and not as
  // a half-made success.
  if (!encoded) {
    writeError(w, 500, encoded.error().Message());
    return;
  }
  w.SetStatus(status);
  w.SetContent(std::move(*encoded), "application/json");
}

namespace {

// The store's sentinels every route answers alike, in order: an error
// wrapping several gets the first one's status.
// clang-format off
constexpr failureKind kStoreFailures[] = {
    {zk::wire::ErrWorkerNameMismatch, 409},
    {zk::wire::ErrMultiplePassed, 422},
    {zk::store::ErrTaskRetired, 410},
    {zk::store::ErrInvalidProjectName, 400},
    {zk::store::ErrProjectHasLiveWork, 409},
    {zk::store::ErrWorkerTokenBound, 409},
    {zk::wire::ErrWorkerNameRequired, 400},
    {zk::wire::ErrInvalidRate, 400},
    {zk::wire::ErrInvalidEndpointAddress, 400},
};
// clang-format on

const failureKind* kindOf(const base::Error& err, std::span<const failureKind> kinds) {
  // Table order decides when an error wraps several sentinels. The sentinel is held as a function
  // and fetched here, which lets the tables be constexpr.
  for (const failureKind& kind : kinds) {
    if (base::Is(err, kind.sentinel())) return &kind;
  }
  return nullptr;
}

}  // namespace

void writeFailure(Response& w, const base::Error& err, std::initializer_list<failureKind> kinds, otherFailure other) {
  // The span only borrows the list's array, which lives until the caller's full expression ends
  // and so outlasts this call.
  writeFailure(w, err, std::span<const failureKind>(kinds.begin(), kinds.size()), other);
}

void writeFailure(Response& w, const base::Error& err, std::span<const failureKind> kinds, otherFailure other) {
  const failureKind* kind = kindOf(err, kinds);
  // The route's own kinds were tried first, so a route can give a common sentinel another status
  // or text.
  if (kind == nullptr) kind = kindOf(err, kStoreFailures);
  if (kind == nullptr) return writeError(w, other.status, other.text.empty() ? err.Message() : std::string(other.text));
  if (!kind->text.empty()) return writeError(w, kind->status, kind->text);
  // Reached only when the kind has no text of its own; the error's message is then shown,
  // shortened for a missing row.
  writeError(w, kind->status, kind->lessNoRows ? notFoundBody(err) : err.Message());
}

// "task 12: sql: no rows in result set" becomes "task 12": the suffix goes, then the blank, then
// one colon. An error holding nothing but the no-rows words, or no error, gives "not found".
std::string notFoundBody(const base::Error& err) {
  constexpr std::string_view kNoRows = "sql: no rows in result set";
  std::string text = base::TrimSpace(err ? err.Message() : std::string());
  if (text.ends_with(kNoRows)) text.resize(text.size() - kNoRows.size());
  text = base::TrimSpace(text);
  if (!text.empty() && text.back() == ':') text.pop_back();
  text = base::TrimSpace(text);
  return text.empty() ? "not found" : text;
}

bool StreamSink::Write(std::string_view data) { return sink_.Write(data); }

bool StreamSink::ClientGone() const { return sink_.ClientGone(); }

void writeStream(Response& w, std::string content_type, std::function<bool(StreamSink&)> step,
                 std::function<void()> done, std::chrono::milliseconds interval) {
  // Status and headers are fixed before the first step, which is handed only the sink; a failure
  // that needs another status must be answered before calling this.
  w.SetStatus(200);
  w.SetHeader("Cache-Control", "no-cache");
  w.Raw().SetStream(
      content_type,
      [step = std::move(step)](httpd::Sink& sink) {
        StreamSink s(sink);
        // Asked before each step, so step does no work for a client that has left; returning false
        // ends the stream.
        if (s.ClientGone()) return false;  // nothing more to send
        return step(s);
      },
      std::move(done), interval);
}

}  // namespace zk::api
