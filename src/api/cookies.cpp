#include <string>

#include "api/cookies_internal.h"
#include "base/format.h"
#include "base/text.h"

namespace zk::api {

namespace {

// Go's sanitizeCookieValue: bytes a cookie value may not hold are dropped,
// and a value with a blank or a comma is quoted.
std::string sanitizedCookieValue(std::string_view v) {
  std::string out;
  for (char ch : v) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\') out.push_back(ch);
  }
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
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    const std::size_t eq = pair.find('=');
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

void clearSessionCookie(Response& w) {
  setCookie(
      w, cookie{.name = std::string(kSessionCookie), .value = "", .path = "/", .expire_now = true, .http_only = true});
}

}  // namespace zk::api
