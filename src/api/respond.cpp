#include <string>

#include "api/http.h"
#include "base/text.h"
#include "store/fleet.h"
#include "store/resultref.h"
#include "store/tasks.h"

namespace zk::api {

std::string Request::PathValue(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

namespace {

// Query decoding as a URL's form values: "+" is a blank, %XX a byte; an
// element with a broken escape is skipped.
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      auto hex = [](char h) {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

// Parsed from the raw target: every occurrence counts, repeats included.
const std::multimap<std::string, std::string>& Request::queryValues() const {
  if (!queryParsed_) {
    queryParsed_ = true;
    std::string_view target = http.target;
    std::size_t q = target.find('?');
    std::string_view rest = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    while (!rest.empty()) {
      std::size_t amp = rest.find('&');
      std::string_view part = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (part.empty()) continue;
      std::size_t eq = part.find('=');
      std::string key, value;
      if (!queryUnescape(part.substr(0, eq), key)) continue;
      if (eq != std::string_view::npos && !queryUnescape(part.substr(eq + 1), value)) continue;
      query_.emplace(std::move(key), std::move(value));
    }
  }
  return query_;
}

std::string Request::Query(const std::string& name) const {
  const auto& q = queryValues();
  auto it = q.find(name);
  return it == q.end() ? std::string() : it->second;
}

std::size_t Request::QueryCount(const std::string& name) const { return queryValues().count(name); }

bool Request::ReadBody(const std::function<bool(const char*, std::size_t)>& receive) {
  if (bodyConsumed_) return true;
  bodyConsumed_ = true;
  if (reader == nullptr) return http.body.empty() || receive(http.body.data(), http.body.size());
  return (*reader)([&](const char* data, std::size_t n) { return receive(data, n); });
}

base::Result<std::string> Request::Body(std::size_t limit) {
  std::string body;
  bool tooLarge = false;
  bool ok = ReadBody([&](const char* data, std::size_t n) {
    if (body.size() + n > limit) {
      tooLarge = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (tooLarge) return base::Fail(base::NewError("request body too large"));
  if (!ok) return base::Fail(base::NewError("read request body: connection closed"));
  return body;
}

std::string bearerToken(const httplib::Request& r) {
  if (r.has_header("Authorization")) {
    std::string h = r.get_header_value("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    if (h.size() > kScheme.size() && h.starts_with(kScheme)) {
      return base::TrimSpace(std::string_view(h).substr(kScheme.size()));
    }
  }
  std::size_t n = r.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string header = r.get_header_value("Cookie", i);
    std::string_view line = header;
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      std::string pair = base::TrimSpace(part);
      std::size_t eq = pair.find('=');
      if (eq == std::string::npos || pair.substr(0, eq) != "zelto_session") continue;
      std::string value = base::TrimSpace(std::string_view(pair).substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return base::TrimSpace(value);
    }
  }
  return "";
}

zk::store::Principal PrincipalFrom(const Request& r) {
  return r.principal ? *r.principal : zk::store::Principal{};
}

void writeError(httplib::Response& w, int status, std::string_view message) {
  w.status = status;
  w.set_header("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  w.set_content(std::move(body), "text/plain; charset=utf-8");
}

void writeJSONText(httplib::Response& w, int status, base::Result<std::string> encoded) {
  if (!encoded) {
    writeError(w, 500, encoded.error().Message());
    return;
  }
  w.status = status;
  w.set_content(std::move(*encoded), "application/json");
}

std::string notFoundBody(const base::Error& err) {
  constexpr std::string_view kNoRows = "sql: no rows in result set";
  std::string text = base::TrimSpace(err ? err.Message() : std::string());
  if (text.ends_with(kNoRows)) text.resize(text.size() - kNoRows.size());
  text = base::TrimSpace(text);
  if (!text.empty() && text.back() == ':') text.pop_back();
  text = base::TrimSpace(text);
  return text.empty() ? "not found" : text;
}

void writeNoContentOr404(httplib::Response& w, const base::Error& err) {
  if (!err) {
    w.status = 204;
    return;
  }
  if (base::Is(err, base::ErrNoRows())) {
    writeError(w, 404, notFoundBody(err));
  } else if (base::Is(err, zk::store::ErrWorkerNameMismatch())) {
    writeError(w, 409, err.Message());
  } else if (base::Is(err, zk::store::ErrMultiplePassed())) {
    writeError(w, 422, err.Message());
  } else if (base::Is(err, zk::store::ErrTaskRetired())) {
    writeError(w, 410, err.Message());
  } else {
    writeError(w, 500, err.Message());
  }
}

bool StreamSink::Write(std::string_view data) {
  if (!sink_.is_writable()) return false;
  return sink_.write(data.data(), data.size());
}

void writeStream(httplib::Response& w, std::string contentType, std::function<bool(StreamSink&)> step,
                 std::function<void()> done) {
  w.status = 200;
  w.set_header("Cache-Control", "no-cache");
  w.set_chunked_content_provider(
      contentType,
      [step = std::move(step)](std::size_t, httplib::DataSink& sink) {
        StreamSink s(sink);
        if (s.ClientGone()) return false;  // aborts the response; nothing more to send
        if (!step(s)) sink.done();
        return true;
      },
      [done = std::move(done)](bool) {
        if (done) done();
      });
}

}  // namespace zk::api
