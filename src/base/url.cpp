/*
 * Parses URLs into parts, writes them back, resolves references, and handles escaping, queries and
 * host:port pairs. ParseURL cuts off the fragment, then parse takes scheme, query, authority and
 * path in turn; the urlEncoding mode decides which characters each part may hold bare. Path and
 * Fragment hold decoded text, while RawQuery stays escaped. RawPath and RawFragment are filled
 * only when escaping the decoded text would not give back the input, and EscapedPath and
 * EscapedFragment use them only while they still agree with it. String builds its text from those
 * two.
 */
#include "base/url.h"

#include <algorithm>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strconv_internal.h"
#include "base/url_internal.h"

namespace zk::base {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

Error escapeError(std::string_view s) { return Errorf("invalid URL escape %q", s); }

// The byte is made unsigned first; with a signed char, UTF-8 bytes from 0x80 up would be negative
// and count as control characters.
bool containsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace

// The case lists read as the character sets they are.
// clang-format off
bool urlShouldEscape(unsigned char c, urlEncoding mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // These stay bare in a host because urlUnescape refuses most ASCII escapes there: a '<' written
  // as %3C could not be parsed back.
  if (mode == urlEncoding::host || mode == urlEncoding::zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case urlEncoding::path:
          // The whole path is escaped at once, so '/' must stay a separator; a bare '?' would
          // start the query.
          return c == '?';
        case urlEncoding::pathSegment:
          // Here the text is a single segment, so a '/' inside it has to be escaped or it would
          // split the segment in two.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case urlEncoding::userPassword:
          // Any of these would end the user information early or be taken for the colon between
          // name and password.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case urlEncoding::queryComponent:
          return true;
        case urlEncoding::fragment:
          return false;
        default:
          // Host and zone arrive here with '/', '?' or '@' and go on to the final return, which
          // escapes them.
          break;
      }
      break;
    default:
      break;
  }
  if (mode == urlEncoding::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}
// clang-format on

std::string urlEscape(std::string_view s, urlEncoding mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!urlShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == urlEncoding::queryComponent) {
      // A real '+' is written as %2B in this mode, so the two stay distinct when QueryUnescape
      // reads them back.
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

// For "a/b c" this gives "a%2Fb%20c", while QueryEscape gives "a%2Fb+c".
std::string PathEscape(std::string_view s) { return urlEscape(s, urlEncoding::pathSegment); }
std::string QueryEscape(std::string_view s) { return urlEscape(s, urlEncoding::queryComponent); }

// Works in two passes. The first checks every escape and, in a host or zone, every bare character;
// the second can then decode without looking at lengths or digits again.
Result<std::string> urlUnescape(std::string_view s, urlEncoding mode) {
  const bool in_host = mode == urlEncoding::host || mode == urlEncoding::zone;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first and keeps the digit tests inside s. For "%4", 0 + 2 reaches
      // the size 2 and the escape is refused; substr then clips the text shown in the error.
      if (i + 2 >= s.size() || strconv_internal::Unhex(s[i + 1]) < 0 || strconv_internal::Unhex(s[i + 2]) < 0)
        return Fail(escapeError(s.substr(i, 3)));
      std::string_view esc = s.substr(i, 3);
      // In a host only escapes of non-ASCII bytes (and %25) may stand.
      if (mode == urlEncoding::host && strconv_internal::Unhex(s[i + 1]) < 8 && esc != "%25")
        return Fail(escapeError(esc));
      if (mode == urlEncoding::zone) {
        // A zone may escape what could stand bare in a host, and also a space or '%'. So %41 is
        // accepted, while %2F decodes to '/' and is refused.
        auto v = static_cast<unsigned char>(strconv_internal::Unhex(s[i + 1]) << 4 | strconv_internal::Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && urlShouldEscape(v, urlEncoding::host)) return Fail(escapeError(esc));
      }
      i += 3;
      continue;
    }
    // Bare bytes from 0x80 up are let through, so a host name may hold UTF-8 text.
    if (in_host && static_cast<unsigned char>(c) < 0x80 && urlShouldEscape(static_cast<unsigned char>(c), mode)) {
      return Fail(Errorf("invalid character %q in host name", s.substr(i, 1)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(strconv_internal::Unhex(s[i + 1]) << 4 | strconv_internal::Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == urlEncoding::queryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view s) { return urlUnescape(s, urlEncoding::pathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return urlUnescape(s, urlEncoding::queryComponent); }

// Empty segments are kept: "/" gives one empty segment and "/a/" gives "a" and an empty one. A
// path without a leading slash gives none. The results are views, so the text behind path must
// outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  if (!path.starts_with('/')) return segs;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// The scheme before the first ":", when what precedes it can be one.
Result<std::pair<std::string_view, std::string_view>> getScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "1a:b" has none and comes back whole; parse then
      // refuses it for the colon in its first segment.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(NewError("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other character before a colon, such as '/', means that a later colon belongs to the
    // rest of the URL.
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

// The argument is empty or includes its colon. A lone ":" counts as an empty port.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return b >= '0' && b <= '9'; });
}

// The case lists read as the character sets they are.
// clang-format off
bool validUserinfo(std::string_view s) {
  // '%' is let through because urlUnescape checks the escapes later, and '@' because
  // parseAuthority splits at the last one.
  for (char r : s) {
    if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) continue;
    switch (r) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}
// clang-format on

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(NewError("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!validOptionalPort(colon_port)) return Fail(Errorf("invalid port %q after host", colon_port));
    // An IPv6 zone ("%25" and the zone) has escaping rules of its own.
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The pieces before, inside and after the zone are decoded apart. "[fe80::1%25en0]:80"
      // splits into "[fe80::1", "%25en0" and "]:80", and the result is "[fe80::1%en0]:80".
      auto h1 = urlUnescape(host.substr(0, zone), urlEncoding::host);
      if (!h1) return h1;
      auto h2 = urlUnescape(host.substr(zone, close - zone), urlEncoding::zone);
      if (!h2) return h2;
      auto h3 = urlUnescape(host.substr(close), urlEncoding::host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!validOptionalPort(colon_port)) return Fail(Errorf("invalid port %q after host", colon_port));
  }
  // The port, if there is one, stays in the result; Hostname and Port separate the two on demand.
  return urlUnescape(host, urlEncoding::host);
}

Result<> parseAuthority(std::string_view authority, URL& u) {
  // The last '@' divides, so in "u@v@host" the user name is "u@v".
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return Fail(NewError("net/url: invalid userinfo"));
  Userinfo user;
  // The first colon divides, so a password may itself contain colons.
  auto colon = info.find(':');
  auto name = urlUnescape(info.substr(0, colon), urlEncoding::userPassword);
  if (!name) return Fail(name.error());
  user.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = urlUnescape(info.substr(colon + 1), urlEncoding::userPassword);
    if (!password) return Fail(password.error());
    user.Password = std::move(*password);
    // Tells "user:@host", with an empty password, from "user@host", with none, so that String can
    // write the colon back.
    user.PasswordSet = true;
  }
  u.User = std::move(user);
  return {};
}

Result<> setPath(URL& u, std::string_view p) {
  auto path = urlUnescape(p, urlEncoding::path);
  if (!path) return Fail(path.error());
  u.Path = std::move(*path);
  // For "/a%20b" the default escaping gives the input back, and RawPath stays empty. For "/a%2Fb"
  // the decoded path is "/a/b", which would lose the escaped slash, so the input is kept.
  u.RawPath = urlEscape(u.Path, urlEncoding::path) == p ? "" : std::string(p);
  return {};
}

Result<> setFragment(URL& u, std::string_view f) {
  auto frag = urlUnescape(f, urlEncoding::fragment);
  if (!frag) return Fail(frag.error());
  u.Fragment = std::move(*frag);
  u.RawFragment = urlEscape(u.Fragment, urlEncoding::fragment) == f ? "" : std::string(f);
  return {};
}

// Whether s is a valid escaped form of some text in the given mode.
// The case lists read as the character sets they are.
// clang-format off
bool validEncoded(std::string_view s, urlEncoding mode) {
  for (char ch : s) {
    switch (ch) {
      // These are accepted even where urlEscape would escape them, so a path written with a bare
      // '!' keeps its spelling. A '%' passes unchecked here; the callers decode the text next,
      // which catches a malformed escape.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (urlShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}
// clang-format on

Result<URL> parse(std::string_view raw) {
  if (containsCTLByte(raw)) return Fail(NewError("net/url: invalid control character in URL"));
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  auto scheme = getScheme(raw);
  if (!scheme) return Fail(scheme.error());
  u.Scheme = std::string(scheme->first);
  // Schemes do not depend on case. Only ASCII letters are changed, whatever the locale.
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view rest = scheme->second;
  // A single '?' at the very end means an empty query, which RawQuery could not tell from no
  // query. "a?b?" has two, so it takes the other branch and RawQuery becomes "b?".
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      // A scheme with no slash after it, as in "mailto:a@b", is not split further and is not
      // decoded.
      u.Opaque = std::string(rest);
      return u;
    }
    // A colon in the first segment would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail(NewError("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto r = parseAuthority(authority, u); !r) return Fail(r.error());
  }
  if (auto r = setPath(u, rest); !r) return Fail(r.error());
  return u;
}

std::string userinfoString(const Userinfo& user, bool redact) {
  std::string s = urlEscape(user.Username, urlEncoding::userPassword);
  // The mask has a fixed length, so it does not reveal that of the password. The user name is
  // shown either way.
  if (user.PasswordSet)
    s += ":" + (redact ? std::string("xxxxx") : urlEscape(user.Password, urlEncoding::userPassword));
  return s;
}

std::string urlString(const URL& u, bool redact) {
  std::string buf;
  if (!u.Scheme.empty()) buf += u.Scheme + ":";
  if (!u.Opaque.empty()) {
    buf += u.Opaque;
  } else {
    if (!u.Scheme.empty() || !u.Host.empty() || u.User) {
      if (!u.Host.empty() || !u.Path.empty() || u.User) buf += "//";
      if (u.User) buf += userinfoString(*u.User, redact) + "@";
      if (!u.Host.empty()) buf += urlEscape(u.Host, urlEncoding::host);
    }
    std::string path = u.EscapedPath();
    // Without this slash the path would run on into the host name.
    if (!path.empty() && path[0] != '/' && !u.Host.empty()) buf += '/';
    // With nothing written yet, a path like "a:b" would be read back as a scheme; "./a:b" keeps
    // the colon out of the first segment.
    if (buf.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) buf += "./";
    buf += path;
  }
  if (u.ForceQuery || !u.RawQuery.empty()) buf += "?" + u.RawQuery;
  if (!u.Fragment.empty()) buf += "#" + u.EscapedFragment();
  return buf;
}

// RFC 3986 section 5.2.2 merge and dot-segment removal, on escaped paths.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    auto slash = base.rfind('/');
    // The last segment of base gives way to ref: "/a/b" and "c" make "/a/c".
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  // True while the next element needs no slash before it, as dst already begins with one.
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drops the last element from dst. When no slash is left, dst is back at its root and ".."
      // goes no higher.
      std::string str = dst.substr(1);
      auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path ending in a dot segment names a directory, so "/a/b/.." becomes "/a/" and keeps its
  // final slash.
  if (elem == "." || elem == "..") dst += '/';
  // The empty element before a leading slash makes dst start with two: "/a/../b" arrives here as
  // "//b" and leaves as "/b".
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string URLError::Message() const { return Op + " " + Quote(URL) + ": " + Cause.Message(); }

// The user name, password, path and query are left out, so the result can be shown where those
// should not appear. A port is part of Host and stays.
std::string ShowURL(std::string_view raw) {
  auto u = ParseURL(raw);
  if (!u) return "";
  return u->Scheme + "://" + u->Host;
}

Result<URL> ParseURL(std::string_view raw) {
  // The fragment goes first, so a '?', '/' or ':' inside it is not taken for part of the URL's
  // structure. Errors from parse therefore quote the text without the fragment.
  auto hash = raw.find('#');
  std::string_view rest = raw.substr(0, hash);
  auto u = parse(rest);
  if (!u) return Fail(MakeError<URLError>("parse", std::string(rest), u.error()));
  if (hash == std::string_view::npos) return u;
  if (auto r = setFragment(*u, raw.substr(hash + 1)); !r) {
    return Fail(MakeError<URLError>("parse", std::string(raw), r.error()));
  }
  return u;
}

std::string URL::Hostname() const {
  std::string_view host = Host;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    // Brackets are dropped, so "[::1]:80" gives "::1"; its inner colons rule out a plain split at
    // a colon.
    return std::string(close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1));
  }
  return std::string(host.substr(0, host.rfind(':')));
}

std::string URL::Port() const {
  std::string_view host = Host;
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return "";
  // In "[::1]" the last colon lies before the ']' and belongs to the address, so there is no port.
  if (host.starts_with('[') && host.find(']') > colon) return "";
  return std::string(host.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  // Someone may have changed Path after parsing. RawPath is used only if it still decodes to Path;
  // otherwise the escaping is made afresh.
  if (!RawPath.empty() && validEncoded(RawPath, urlEncoding::path)) {
    auto p = urlUnescape(RawPath, urlEncoding::path);
    if (p && *p == Path) return RawPath;
  }
  // The ordinary escaping would turn the asterisk into %2A.
  if (Path == "*") return "*";
  return urlEscape(Path, urlEncoding::path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, urlEncoding::fragment)) {
    auto f = urlUnescape(RawFragment, urlEncoding::fragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return urlEscape(Fragment, urlEncoding::fragment);
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    // The target in an HTTP request line cannot be empty, so an empty path is sent as "/".
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // An opaque part that begins with "//" would otherwise lose its scheme and read as a path.
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

std::string URL::String() const { return urlString(*this, false); }
std::string URL::Redacted() const { return urlString(*this, true); }

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  // Such a reference stands by itself; only its dot segments are resolved. Paths go to resolvePath
  // in escaped form, so a %2F inside a segment is not taken for a separator.
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    (void)setPath(url, resolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // A bare "#x" keeps the base's query and changes only the fragment. A bare "?" sets ForceQuery
  // and so drops the base's query.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  url.Host = Host;
  url.User = User;
  (void)setPath(url, resolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto refuse = [&](std::string_view why) {
    return Fail(NewError("address " + std::string(hostport) + ": " + std::string(why)));
  };
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return refuse("missing port in address");
  std::string_view host;
  // Where the search for stray brackets starts. With a bracketed host they move past the accepted
  // pair; otherwise both stay 0 and any bracket is refused.
  size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    // The first ']' must come just before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return refuse("missing ']' in address");
    // "[::1]" passes the first colon test because of its inner colons, and is caught here.
    if (end + 1 == hostport.size()) return refuse("missing port in address");
    if (end + 1 != i) {
      return refuse(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An IPv6 address needs brackets: in "::1:80" the port could not be told from the address.
    if (host.find(':') != std::string_view::npos) return refuse("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return refuse("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return refuse("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

// A missing key and an empty first value give the same result.
std::string Values::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : m_) {
    const std::string k = QueryEscape(key);
    for (const std::string& v : values) {
      // The '=' is written even for an empty key and value, so out is non-empty after the first
      // entry.
      if (!out.empty()) out.push_back('&');
      out.append(k).append("=").append(QueryEscape(v));
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values out;
  // Keeps the first error while the loop goes on. If there is one, the call fails and no pairs are
  // returned.
  Error first;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // The first '=' divides, so "a=b=c" gives the value "b=c", and "a" alone gives an empty one.
    // Splitting comes before decoding, so %26 and %3D stay part of the text.
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!first) first = key ? value.error() : key.error();
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  if (first) return Fail(first);
  return out;
}

}  // namespace zk::base
