// Reading URLs: percent-decoding of paths and query components, a path's
// segments, parsing a whole URL with reference resolution, and encoding form
// values. (Escaping of one component is in base/strconv.h.)
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zk::base {

// Every "%XX" becomes its byte; "+" stays. A "%" without two hex digits
// after it fails with "invalid URL escape %q" naming it ("%zz", or what is
// left at the end: "%", "%2").
Result<std::string> PathUnescape(std::string_view s);

// As PathUnescape, and "+" becomes a blank, as in a query string.
Result<std::string> QueryUnescape(std::string_view s);

// The segments of a path that begins with "/", empty ones included:
// "/a/b" {"a", "b"}, "/a/" {"a", ""}, "/" {""}. A path that does not begin
// with "/" has none. The views point into path.
std::vector<std::string_view> SplitPath(std::string_view path);

// The user and password of a URL's authority, decoded.
struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;
};

// A parsed URL, in its parts: scheme:opaque?query#fragment or
// scheme://userinfo@host/path?query#fragment.
struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;
  std::optional<Userinfo> User;
  std::string Host;     // host or host:port, decoded
  std::string Path;     // decoded
  std::string RawPath;  // the path as written, kept only when Path would escape differently
  bool ForceQuery = false;
  std::string RawQuery;  // without the "?", as written
  std::string Fragment;  // decoded
  std::string RawFragment;

  // Host without the port, and without brackets around an IPv6 address.
  std::string Hostname() const;
  // The port after the host's last colon, without the colon; "" when none.
  std::string Port() const;
  // The path as it goes on the wire: RawPath when it is a valid encoding of
  // Path, else Path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Path and query of a request line ("/" for an empty path).
  std::string RequestURI() const;
  bool IsAbs() const { return !Scheme.empty(); }
  std::string String() const;
  // String with a password shown as "xxxxx".
  std::string Redacted() const;
  // ref read relative to this URL (RFC 3986 section 5.2).
  URL ResolveReference(const URL& ref) const;
};

// What a URL failed on: "parse \"<url>\": <cause>".
class URLError : public ErrorImpl {
 public:
  URLError(std::string op, std::string url, Error cause)
      : Op(std::move(op)), URL(std::move(url)), Cause(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {Cause}; }
  std::string Op;
  std::string URL;
  Error Cause;
};

// Splits "host:port" or "[host]:port" (the brackets
// removed); neither part is checked. Refusals read "address <hostport>:
// missing port in address", "... too many colons in address", "... missing
// ']' in address", "... unexpected '[' in address" or "... unexpected ']' in
// address".
struct HostPort {
  std::string Host;
  std::string Port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);

// Form values: each key with its values in the order they were added.
class Values {
 public:
  void Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }
  void Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }
  // The key's first value; "" when it has none.
  std::string Get(const std::string& key) const;
  // "key=value" pairs joined by "&", both escaped by
  // QueryEscape, keys in byte order and one key's values in their order.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// A query (and so a form body): "&"-separated pairs, key and
// value each read by QueryUnescape, empty pairs skipped. A pair holding ";"
// ("invalid semicolon separator in query") or a bad escape fails the whole
// query with the first such error; the pairs that did read are not returned.
Result<Values> ParseQuery(std::string_view query);

// Parses an absolute or a relative reference. Its error texts are
// exact ("net/url: invalid control character in URL", "missing protocol
// scheme", "first path segment in URL cannot contain colon", "invalid port
// \":x\" after host", "invalid character \" \" in host name", "invalid URL
// escape \"%zz\"", ...), under a URLError.
Result<URL> ParseURL(std::string_view raw);

// "scheme://host[:port]" of a URL, the only part of a URL that may carry a
// secret (a webhook's path, a query, user information) any answer, log line
// or error may show; "" when it cannot be parsed.
std::string ShowURL(std::string_view raw);

}  // namespace zk::base
