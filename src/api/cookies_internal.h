// Cookies the browser pages rely on: the login session and the sign-on
// state, written in one place with Go's attribute order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"

namespace zk::api {

inline constexpr std::string_view kSessionCookie = "zelto_session";

// One Set-Cookie line: name=value; Path=...; Expires=...; Max-Age=0;
// HttpOnly; SameSite=Lax, each attribute only when set. Never Secure: the
// coordinator serves plain HTTP unless a proxy in front of it does TLS.
struct cookie {
  std::string name;
  std::string value;
  std::string path;
  int64_t expires = 0;      // Unix seconds; 0: no Expires
  bool expire_now = false;  // Max-Age=0
  bool http_only = false;
  bool same_site_lax = false;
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

}  // namespace zk::api
