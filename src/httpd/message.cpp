/*
 * Finds and edits header fields, hands a request's body to its reader, sets what an answer's body
 * is made of, and reads Range headers. Header fields stay in a list in the order they came,
 * compared by name without regard to ASCII case, so a name may occur more than once. A request's
 * body is read once, first the bytes already held and then what the body source still brings. Each
 * setter of an answer's body clears the other forms, so the last one called decides what is sent.
 */
#include "httpd/message.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace zk::httpd {

namespace {

// Leaves bytes outside A to Z alone and ignores the locale, which std::tolower would not.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal is given no end for b and would run past a
// shorter one.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// A CR or LF inside a name or value would end its line early and let the remainder pass as another
// field. The explicit length 3 keeps the NUL in the set; a plain literal would stop before it.
bool splitsHeader(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// Digits only, to the last character: "12x", "+5" and " 5" give nullopt, and so does a number too
// large for 64 bits.
std::optional<std::uint64_t> decimal(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool Request::HasHeader(std::string_view name) const { return HeaderCount(name) > 0; }

std::string Request::Header(std::string_view name) const { return HeaderAt(name, 0); }

std::size_t Request::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(Headers.begin(), Headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
}

std::string Request::HeaderAt(std::string_view name, std::size_t i) const {
  for (const auto& [k, v] : Headers) {
    // The count goes down only on a matching name, since && skips it otherwise: i = 1 passes over
    // the first match and returns the second.
    if (sameName(k, name) && i-- == 0) return v;
  }
  // A field present with an empty value gives the same result; HasHeader tells the two apart.
  return "";
}

bool Request::ReadBody(const std::function<bool(const char*, std::size_t)>& receive) {
  if (body_read_) return false;
  // Set before any byte is handed out, so a second call returns false even when the first was
  // stopped halfway.
  body_read_ = true;
  if (!body_.empty() && !receive(body_.data(), body_.size())) return false;
  // Swapping with an empty string frees the memory, where clear() could keep the capacity while
  // the rest of the body arrives.
  std::string().swap(body_);
  if (!rest_) return true;
  std::string piece;
  for (;;) {
    // The buffer is reused for each piece, so receive must copy whatever it wants to keep past its
    // call.
    piece.clear();
    switch (rest_->Read(piece)) {
      case BodySource::Next::End:
        return true;
      case BodySource::Next::Broken:
        return false;
      case BodySource::Next::Piece:
        if (!piece.empty() && !receive(piece.data(), piece.size())) return false;
        break;
    }
  }
}

// Replaces the value of the first field of that name, keeping its place and spelling; later fields
// of the same name stay. A name or value that would split the header is dropped silently, leaving
// the fields as they were.
void Response::SetHeader(std::string_view name, std::string_view value) {
  if (name.empty() || splitsHeader(name) || splitsHeader(value)) return;
  for (auto& [k, v] : Headers) {
    if (sameName(k, name)) {
      v = std::string(value);
      return;
    }
  }
  Headers.emplace_back(std::string(name), std::string(value));
}

// Never replaces, for fields that may repeat, such as Set-Cookie.
void Response::AddHeader(std::string_view name, std::string_view value) {
  if (name.empty() || splitsHeader(name) || splitsHeader(value)) return;
  Headers.emplace_back(std::string(name), std::string(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool Response::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& h) { return sameName(h.first, name); });
}

void Response::RemoveHeader(std::string_view name) {
  std::erase_if(Headers, [&](const auto& h) { return sameName(h.first, name); });
}

void Response::SetContent(std::string content, std::string_view content_type) {
  Body = std::move(content);
  Pieces.clear();
  Source = nullptr;
  File = {};
  Streaming.reset();
  SetHeader("Content-Type", content_type);
}

void Response::SetPieces(std::vector<std::string> pieces, std::string_view content_type) {
  // Must come before Pieces is assigned, as SetContent clears it.
  SetContent("", content_type);
  Pieces = std::move(pieces);
}

void Response::SetSource(std::uint64_t size, std::string_view content_type, Producer p) {
  Body.clear();
  Pieces.clear();
  Streaming.reset();
  File = {};
  SourceSize = size;
  Source = std::move(p);
  SetHeader("Content-Type", content_type);
}

void Response::SetFile(std::uint64_t size, std::string_view content_type, int fd, std::uint64_t offset,
                       std::shared_ptr<const void> holder) {
  Body.clear();
  Pieces.clear();
  Source = nullptr;
  Streaming.reset();
  SourceSize = size;
  // Holder shares ownership of whatever the caller tied to the descriptor; nothing here closes fd.
  // A setter that resets File gives up this reference.
  File = {fd, offset, std::move(holder)};
  SetHeader("Content-Type", content_type);
}

void Response::SetStream(std::string_view content_type, StreamStep step, std::function<void()> done,
                         std::chrono::milliseconds interval) {
  Body.clear();
  Pieces.clear();
  Source = nullptr;
  File = {};
  // A fresh Stream each time, so one already shared from an earlier call keeps its own steps.
  Streaming = std::make_shared<Stream>();
  Streaming->Step = std::move(step);
  Streaming->Done = std::move(done);
  Streaming->Interval = interval;
  SetHeader("Content-Type", content_type);
}

// Nullopt means the header is no usable byte range; an empty list means it is well formed but
// nothing in it lies within size. Ranges are inclusive, in the order asked, and not merged: for
// size 100, "bytes=0-9,90-200,-5,100-" gives 0-9, 90-99 and 95-99.
std::optional<std::vector<ByteRange>> ParseByteRanges(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  std::vector<ByteRange> out;
  std::string_view rest = header.substr(kUnit.size());
  bool any = false;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string spec = base::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (spec.empty()) continue;
    std::size_t dash = spec.find('-');
    // One malformed item discards the whole header, including ranges already collected.
    if (dash == std::string::npos) return std::nullopt;
    std::string_view a = std::string_view(spec).substr(0, dash), b = std::string_view(spec).substr(dash + 1);
    // Set before the range is checked against size, so "bytes=-0" yields an empty list while
    // "bytes=," yields nullopt.
    any = true;
    if (a.empty()) {  // the last n bytes
      auto n = decimal(b);
      if (!n) return std::nullopt;
      // With size 0, size - 1 below would wrap around.
      if (*n == 0 || size == 0) continue;
      // A suffix longer than the content means all of it: "-500" of 100 bytes is 0-99.
      out.push_back({size - std::min(*n, size), size - 1});
      continue;
    }
    auto first = decimal(a);
    // An open end such as "90-" becomes the largest value and is cut to size - 1 below.
    std::optional<std::uint64_t> last = b.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : decimal(b);
    if (!first || !last || *last < *first) return std::nullopt;
    // Passing this check also proves size is at least 1, so size - 1 cannot wrap.
    if (*first >= size) continue;
    out.push_back({*first, std::min(*last, size - 1)});
  }
  if (!any) return std::nullopt;
  return out;
}

// The views point at string literals and stay valid for the program's life. A code not listed,
// such as 418, gives an empty text.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

}  // namespace zk::httpd
