/*
 * Writes Set-Cookie headers, reads values back from the Cookie header, and answers two questions
 * about a request: did one of the coordinator's own pages send it, and is its body declared as
 * JSON. The session helpers pass a filled cookie through setCookie to cookieText, which filters
 * the value; cookieValue removes the quotes that filtering may add. fromOwnOrigin compares the
 * Origin or Referer with what ownOrigin builds from Host. No state is kept between calls.
 */
#include <string>

#include "api/cookies_internal.h"
#include "api/ratelimit_internal.h"
#include "base/format.h"
#include "base/text.h"

namespace zk::api {

namespace {

// Bytes a cookie value may not hold (controls, DEL and above, " ; \) are
// dropped, and a value with a blank or a comma is quoted.
std::string sanitizedCookieValue(std::string_view v) {
  std::string out;
  for (char ch : v) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\') out.push_back(ch);
  }
  // Quoted after the filter, so the outer pair are the only quotes: a;b c becomes "ab c".
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

}  // namespace

std::string cookieText(const cookie& c) {
  std::string out = c.name + "=" + sanitizedCookieValue(c.value);
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (c.expires > 0) out += "; Expires=" + base::FormatHTTPTime(c.expires);
  if (c.expire_now) out += "; Max-Age=0";
  if (c.http_only) out += "; HttpOnly";
  if (c.cross_site_secure) out += "; Secure";
  if (c.same_site_lax) out += "; SameSite=Lax";
  if (c.cross_site_secure) out += "; SameSite=None";
  return out;
}

void setCookie(Response& w, const cookie& c) { w.AddHeader("Set-Cookie", cookieText(c)); }

std::string cookieValue(const Request& r, std::string_view name) {
  const std::string header = r.Header("Cookie");
  std::string_view line = header;
  while (!line.empty()) {
    const std::size_t semi = line.find(';');
    const std::string pair = base::TrimSpace(line.substr(0, semi));
    // Moves on before the pair is tested, so the continue below cannot meet the same pair twice;
    // the last pair leaves an empty view, which ends the loop.
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    // Names match case-sensitively and the first match wins. Only the first = splits, so a=b=c
    // yields b=c.
    if (eq == std::string::npos || std::string_view(pair).substr(0, eq) != name) continue;
    std::string value = pair.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

void setSessionCookie(Response& w, const std::string& secret, int64_t expires) {
  setCookie(w, cookie{.name = std::string(kSessionCookie),
                      .value = secret,
                      .path = "/",
                      .expires = expires,
                      .http_only = true,
                      .same_site_lax = true});
}

// Repeats the name and Path of setSessionCookie, since a browser replaces a stored cookie only
// when these agree.
void clearSessionCookie(Response& w) {
  setCookie(
      w, cookie{.name = std::string(kSessionCookie), .value = "", .path = "/", .expire_now = true, .http_only = true});
}

std::string ownOrigin(const Request& r) {
  const std::string host = base::ToLower(base::TrimSpace(r.Header("Host")));
  if (host.empty()) return "";
  std::string scheme = "http";
  // Any client can send this header, so it counts only when the peer is on loopback. Of a list
  // such as "https, http" the first entry is taken.
  if (peerIsLoopback(r) && r.HTTP.HasHeader("X-Forwarded-Proto")) {
    const std::string proto = r.Header("X-Forwarded-Proto");
    scheme = base::ToLower(base::TrimSpace(std::string_view(proto).substr(0, proto.find(','))));
  }
  return scheme + "://" + host;
}

namespace {

// A Referer's scheme, host and port: what an Origin header would say.
std::string originOfURL(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  return std::string(url.substr(0, url.find_first_of("/?#", scheme_end + 3)));
}

}  // namespace

bool fromOwnOrigin(const Request& r) {
  std::string origin;
  // An Origin that is present but empty does not fall back to the Referer; the request is then not
  // from an own page.
  if (r.HTTP.HasHeader("Origin")) {
    origin = base::TrimSpace(r.Header("Origin"));
  } else if (r.HTTP.HasHeader("Referer")) {
    origin = originOfURL(base::TrimSpace(r.Header("Referer")));
  }
  const std::string own = ownOrigin(r);
  return !origin.empty() && !own.empty() && base::ToLower(origin) == own;
}

bool jsonContentType(const Request& r) {
  const std::string header = r.Header("Content-Type");
  // "Application/JSON; charset=utf-8" is compared as application/json.
  const std::string media = base::ToLower(base::TrimSpace(std::string_view(header).substr(0, header.find(';'))));
  return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

}  // namespace zk::api
