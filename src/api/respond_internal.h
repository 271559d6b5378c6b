// The response conventions every handler follows, and the request's
// credential.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "base/error.h"
#include "base/json.h"
#include "httpd/share.h"

namespace zk::api {

// The credential: "Authorization: Bearer <token>" (that exact case), else
// the first "zelto_session" cookie, trimmed; "" when neither.
std::string bearerToken(const Request& r);

// Plain text: the message and a newline, nosniff.
void writeError(Response& w, int status, std::string_view message);
// writeError, then the connection is dropped once the body is out. The HTTP
// library keeps a connection alive whatever Connection header a handler
// sets, and an idle kept-alive connection holds a pool thread.
void writeErrorAndClose(Response& w, int status, std::string_view message);

// What a refusal of a place says, in what callers hold for a while (event
// streams, uploads, gateway calls): mine when the caller's share is full,
// tenant when its tenant's is, all when every place is taken; and when the
// caller may come back.
struct placeRefusal {
  std::string_view mine, tenant, all;
  std::chrono::seconds retry_after;
};
// The refusal with the status httpd::RefusalStatus gives the verdict (429
// for a share, 503 for the whole), Retry-After, and the connection closed so
// that a caller waiting to retry holds nothing open meanwhile.
void writePlaceRefusal(Response& w, httpd::ShareVerdict verdict, const placeRefusal& says);

// Counts what building a long answer holds now against the server's answer
// budget (httpd::Request::ReserveAnswer), in steps of a mebibyte; false,
// with 503 and Retry-After written, when the budget has no room for it.
class answerRoom {
 public:
  answerRoom(Request& r, Response& w) : r_(r), w_(w) {}
  bool Hold(std::uint64_t bytes);
  // Whether a refusal was written.
  bool Refused() const { return refused_; }
  std::uint64_t Reserved() const { return reserved_; }

 private:
  Request& r_;
  Response& w_;
  std::uint64_t reserved_ = 0;
  bool refused_ = false;
};

// One JSON document and a newline; a value that cannot be encoded is a 500
// with the encoder's error, decided before any status is set.
void writeJSONText(Response& w, int status, base::Result<std::string> encoded);
template <class T>
void writeJSON(Response& w, int status, const T& value) {
  writeJSONText(w, status, base::json::EncodeLine(value));
}

// An object written member by member in the given order:
//   writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("id", id); });
template <class F>
void writeJSONObject(Response& w, int status, F&& fill) {
  auto text = base::json::MarshalObject(std::forward<F>(fill));
  if (text) text->push_back('\n');
  writeJSONText(w, status, std::move(text));
}

// A list that some answers write as null when it is empty.
template <class T>
std::optional<std::vector<T>> nullWhenEmpty(std::vector<T> list) {
  if (list.empty()) return std::nullopt;
  return list;
}

// Reads the body as one JSON value into out, keys the record does not have
// ignored; a body that does not decode (an empty one included) is answered
// 400 with the decoder's text and false comes back.
template <class T>
bool readJSONBody(Request& r, Response& w, T& out) {
  auto body = r.Body();
  if (!body) {
    writeError(w, 400, body.error().Message());
    return false;
  }
  base::json::Decoder d(*body);
  if (auto res = d.Decode(out); !res) {
    writeError(w, 400, res.error().Message());
    return false;
  }
  return true;
}

// ---- stored text ----

// The most bytes one free-text field of a request may store: a brief, a
// result ref or failure reason, a lesson, a verdict with its notes, a model
// name, context refs or dependencies (a list counts its items together).
// Each lands in a task row that the reactor, the sync loops and the pages
// read again and again, so a huge one would cost every one of them; bulk
// content goes through the file routes and is referred to.
inline constexpr std::size_t kStoredTextCap = std::size_t{1} << 20;

// Whether a field of the given size fits cap; otherwise 413 with one line
// naming the field and the cap, and false: the handler stops before it
// writes anything.
bool textFits(Response& w, std::string_view field, std::size_t bytes, std::size_t cap = kStoredTextCap);
inline bool textFits(Response& w, std::string_view field, std::string_view text, std::size_t cap = kStoredTextCap) {
  return textFits(w, field, text.size(), cap);
}
inline bool textFits(Response& w, std::string_view field, const std::vector<std::string>& list,
                     std::size_t cap = kStoredTextCap) {
  std::size_t bytes = 0;
  for (const std::string& item : list) bytes += item.size();
  return textFits(w, field, bytes, cap);
}

// Every text field a decoded request holds, measured by its JSON name as
// textFits measures it (a list, or a map's keys and values, together); a
// record inside a record is measured field by field. The first over cap is
// remembered.
class storedTextMeter {
 public:
  template <class T, class... Options>
  void Field(std::string_view name, T& value, Options&&...) {
    measure(name, value);
  }
  bool Over() const { return !field_.empty(); }
  std::string_view OverField() const { return field_; }
  std::size_t OverBytes() const { return bytes_; }

 private:
  void add(std::string_view name, std::size_t bytes) {
    if (field_.empty() && bytes > kStoredTextCap) {
      field_ = std::string(name);
      bytes_ = bytes;
    }
  }
  void measure(std::string_view name, std::string& s) { add(name, s.size()); }
  void measure(std::string_view name, base::json::RawMessage& m) { add(name, m.Text.size()); }
  void measure(std::string_view name, std::vector<std::string>& list) {
    std::size_t bytes = 0;
    for (const std::string& item : list) bytes += item.size();
    add(name, bytes);
  }
  void measure(std::string_view name, std::map<std::string, std::string>& map) {
    std::size_t bytes = 0;
    for (const auto& [k, v] : map) bytes += k.size() + v.size();
    add(name, bytes);
  }
  template <class T>
  void measure(std::string_view name, std::optional<T>& value) {
    if (value) measure(name, *value);
  }
  // A list or a map of records: each record's fields on their own.
  template <class T>
  void measure(std::string_view name, std::vector<T>& list) {
    for (T& item : list) measure(name, item);
  }
  template <class T>
  void measure(std::string_view name, std::map<std::string, T>& map) {
    std::size_t keys = 0;
    for (auto& [k, v] : map) {
      keys += k.size();
      measure(name, v);
    }
    add(name, keys);
  }
  template <class T>
  void measure(std::string_view, T& value) {
    if constexpr (requires { JSONFields(*this, value); }) JSONFields(*this, value);
  }
  std::string field_;
  std::size_t bytes_ = 0;
};

// Whether every text field of a decoded request fits kStoredTextCap;
// otherwise 413 naming the first one over, and false: the handler stops
// before it writes anything.
template <class T>
bool storedTextsFit(Response& w, T& body) {
  storedTextMeter meter;
  JSONFields(meter, body);
  return !meter.Over() || textFits(w, meter.OverField(), meter.OverBytes());
}

// readJSONBody for a request whose texts are stored: each is also held to
// kStoredTextCap, so the route takes kStoredTextBodyCap.
template <class T>
bool readStoredTextBody(Request& r, Response& w, T& out) {
  return readJSONBody(r, w, out) && storedTextsFit(w, out);
}

// A request carrying stored text: its fields at their caps, with room for
// JSON's escaping (a quote or a line break takes two bytes) and the
// request's other fields, so that the field's own cap is what refuses a
// long one, naming it.
inline constexpr std::size_t kStoredTextBodyCap = 4 * kStoredTextCap;

// 413 for a body over the route's cap, and the connection ends after it
// rather than reading the rest.
void writeBodyTooLarge(Response& w, std::size_t cap);

// ---- store and lookup failures ----
//
// A failed store or lookup call is answered by writeFailure, the one way a
// handler answers one: the route names the kinds of failure it tells apart,
// each with its status and, where the route words it, its own text; then
// the store's sentinels that mean the same to every route (a retired task
// 410, a project with live work 409, an invalid name 400, ...: the table in
// respond.cpp); any other error is answered `other` with the error's text. A
// missing row is the route's to name: it alone knows what was missing. A
// handler's own refusals (a body it cannot decode, a rule it checks itself)
// are written where it checks them.

// One kind of failure: an error that wraps sentinel is answered status with
// text, or with the error's own text when text is empty (less the no-rows
// words when lessNoRows).
struct failureKind {
  const base::Error& (*sentinel)();
  int status;
  std::string_view text = {};
  bool lessNoRows = false;
};
// A missing row, answered 404 with the route's text.
constexpr failureKind notFound(std::string_view text) { return {base::ErrNoRows, 404, text}; }
// A missing row, answered 404 with the error's own text less the no-rows
// words (notFoundBody): the store's error names what was not found.
constexpr failureKind missingRow() { return {base::ErrNoRows, 404, {}, true}; }

// What a route answers for an error of no kind it names and no sentinel of
// the store's table: status with text, or with the error's own text when
// text is empty.
struct otherFailure {
  int status = 500;
  std::string_view text = {};
};

// err answered by the first of kinds it wraps, else by the store's table,
// else by other (a 500 with the error's text unless the route words it
// otherwise).
void writeFailure(Response& w, const base::Error& err, std::initializer_list<failureKind> kinds = {},
                  otherFailure other = {});
// The same with the kinds in a table a route keeps.
void writeFailure(Response& w, const base::Error& err, std::span<const failureKind> kinds, otherFailure other = {});

// What a lookup that answers "none" with an empty value found, or nullptr
// once the answer is written: a failed lookup as writeFailure answers it,
// none as a 404 with missing.
template <class T>
const T* foundOr404(Response& w, const base::Result<std::optional<T>>& got, std::string_view missing) {
  if (!got) {
    writeFailure(w, got.error());
    return nullptr;
  }
  if (!*got) {
    writeError(w, 404, missing);
    return nullptr;
  }
  return &**got;
}

// The no-rows text removed from a store error, for a 404 body.
std::string notFoundBody(const base::Error& err);

// ---- event streams ----

// Streams the response: step runs, interval after the previous step
// returned, until it returns false or the client goes away; done runs once
// the stream ends either way. No thread is held between steps.
void writeStream(Response& w, std::string content_type, std::function<bool(StreamSink&)> step,
                 std::function<void()> done = {}, std::chrono::milliseconds interval = std::chrono::milliseconds(0));

}  // namespace zk::api
