// Cookies the browser pages rely on: the login session and the sign-on
// state, written in one place with the attributes in one order: Path,
// Expires, Max-Age, HttpOnly, Secure, SameSite.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"

namespace zk::api {

inline constexpr std::string_view kSessionCookie = "zelto_session";

// One Set-Cookie line: name=value; Path=...; Expires=...; Max-Age=0;
// HttpOnly; Secure; SameSite=Lax|None, each attribute only when set. The
// session cookies are never Secure: the coordinator serves plain HTTP unless
// a proxy in front of it does TLS.
struct cookie {
  std::string name;
  std::string value;
  std::string path;
  int64_t expires = 0;      // Unix seconds; 0: no Expires
  bool expire_now = false;  // Max-Age=0
  bool http_only = false;
  bool same_site_lax = false;
  // SameSite=None, which browsers take only with Secure: for a cookie that
  // must come back with another site's form post.
  bool cross_site_secure = false;
};
std::string cookieText(const cookie& c);
// Adds the Set-Cookie header; a response may carry several.
void setCookie(Response& w, const cookie& c);

// The named cookie's value as the request's Cookie header carries it
// (surrounding quotes removed); "" when absent. A user agent sends one
// Cookie header.
std::string cookieValue(const Request& r, std::string_view name);

// The login session's cookie, expiring with the session.
void setSessionCookie(Response& w, const std::string& secret, int64_t expires);
// Logout's: empty and expired at once.
void clearSessionCookie(Response& w);

// The origin a browser names this coordinator by: the scheme it is served
// with ("http", or the X-Forwarded-Proto of a proxy on this machine) and the
// Host the request was sent to, in lower case; "" without a Host.
std::string ownOrigin(const Request& r);
// Whether the request comes from one of this coordinator's own pages: its
// Origin, or lacking one its Referer's scheme, host and port, is ownOrigin.
// Neither header: false.
bool fromOwnOrigin(const Request& r);
// Whether the body is JSON by its Content-Type: application/json or
// application/<something>+json, parameters aside.
bool jsonContentType(const Request& r);

}  // namespace zk::api
