/*
 * Turns a request's method and path into a route number plus the values of the path's wildcards.
 * Add parses each pattern into segments, rejects malformed or conflicting ones and appends the
 * rest to patterns_; Find then scans that list and picks the most specific match. Find compares
 * segments byte for byte and decodes nothing, so escapes and dot segments have to be resolved by
 * CanonicalPath beforehand. Nothing here takes a lock, and Find holds a pointer into patterns_
 * while it scans, so the Add calls must be finished before any concurrent Find.
 */
#include "api/router.h"

#include <algorithm>
#include <set>

#include "base/format.h"

namespace zk::api {

namespace {

// The -1 keeps a non-digit apart from the valid value 0; CanonicalPath tests for it before
// combining two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first slash is dropped and the rest is cut at each slash, keeping empty pieces: "/" gives
// one empty segment, "/a/" gives "a" and "". That last empty segment is how a trailing slash stays
// visible to matching. A path without a leading slash gives no segments, which matches no pattern,
// since Add demands the slash and so stores at least one segment. The views point into the
// caller's text and must not outlive it.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.empty() || path.front() != '/') return segs;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// How a pattern's method serves a request method: 2 exact, 1 GET for HEAD.
int methodRank(std::string_view pattern, std::string_view request) {
  if (pattern == request) return 2;
  // This works one way only: a HEAD pattern does not serve a GET request. A rank of 0 makes Find
  // list the pattern's method as allowed instead of considering it.
  if (pattern == "GET" && request == "HEAD") return 1;
  return 0;
}

}  // namespace

// Decoding comes before the split into segments, so an escaped slash separates segments and an
// escaped ".." is resolved like a plain one: "/a/%2e%2e/b/" becomes "/a/../b/" and then "/b/".
// Decoding happens once, so "%252e" ends up as the literal text "%2e". A bad escape or a NUL byte
// fails the whole path.
base::Result<std::string> CanonicalPath(std::string_view raw) {
  std::string decoded;
  // The extra byte leaves room for the leading slash that may be inserted below.
  decoded.reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // A digit past the end counts as -1, so a cut-off escape such as "%4" fails in the same way
      // as one with a non-hex digit.
      int hi = i + 1 < raw.size() ? hexValue(raw[i + 1]) : -1;
      int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::Fail(base::Errorf("invalid URL escape %q", std::string(raw.substr(i, 3))));
      }
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. Two characters are skipped here and the
      // loop's own increment passes the third.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so it catches both a raw NUL and "%00".
    if (c == '\0') return base::Fail(base::NewError("invalid NUL byte in path"));
    decoded.push_back(c);
  }
  // This has to precede the segment loop, because the views taken there point into decoded and an
  // insertion would invalidate them.
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');

  // Resolve segments by hand so that a trailing slash survives, which a
  // plain lexical clean would drop.
  bool trailing = decoded.size() > 1 && decoded.back() == '/';
  std::vector<std::string_view> out;
  std::string_view rest(decoded);
  std::size_t pos = 0;
  // The bound includes rest.size() so that a final empty piece is handled too; the loop ends once
  // pos has moved one past the size. For "/a" pos goes 0, 1, 3 and the pieces are "" and "a".
  while (pos <= rest.size()) {
    auto next = rest.find('/', pos);
    if (next == std::string_view::npos) next = rest.size();
    std::string_view seg = rest.substr(pos, next - pos);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // At the root there is nothing to remove, so ".." stays there: "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
    pos = next + 1;
  }
  // A path whose last segment was "." or ".." names a directory.
  std::string_view last = rest.substr(rest.rfind('/') + 1);
  // For "/a/b/.." the segments left are just "a", and the result is "/a/" rather than "/a".
  if (last == "." || last == "..") trailing = true;

  std::string canon;
  for (auto seg : out) {
    canon += '/';
    canon += seg;
  }
  // No segment survived, as with "/" or "/a/..", and the root is written as a single slash.
  if (canon.empty()) return std::string("/");
  if (trailing) canon += '/';
  return canon;
}

// Parses into a local Pattern and appends it only after every check has passed, so a failed call
// leaves patterns_ unchanged. The route number is not interpreted here; Find hands it back in
// Match::route.
base::Result<> Router::Add(std::string_view pattern, std::size_t route) {
  auto space = pattern.find(' ');
  if (space == std::string_view::npos || space == 0) {
    return base::Fail(base::Errorf("route %q: want \"METHOD /path\"", pattern));
  }
  Pattern p;
  p.method = std::string(pattern.substr(0, space));
  p.route = route;
  p.text = std::string(pattern);
  std::string_view path = pattern.substr(space + 1);
  if (path.empty() || path.front() != '/') {
    return base::Fail(base::Errorf("route %q: path must begin with \"/\"", pattern));
  }
  auto segs = splitSegments(path);
  std::set<std::string> names;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    // Must be tested before the wildcard branch, which would otherwise accept "{$}" as a wildcard
    // named "$".
    if (s == "{$}") {
      if (i + 1 != segs.size()) return base::Fail(base::Errorf("route %q: {$} must end the path", pattern));
      p.segments.push_back({Segment::End, ""});
    } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string name(s.substr(1, s.size() - 2));
      // Find stores values in a map keyed by name, so a repeated name would let one segment
      // overwrite another. "{}" is refused here as well, because its name is empty.
      if (name.empty() || !names.insert(name).second) {
        return base::Fail(base::Errorf("route %q: bad or repeated wildcard %q", pattern, std::string(s)));
      }
      p.segments.push_back({Segment::Wildcard, name});
    } else if (s.empty() && i + 1 != segs.size()) {
      // Only the last segment may be empty, which spells a trailing slash. An empty one in the
      // middle could not match a canonical path, since CanonicalPath drops such segments.
      return base::Fail(base::Errorf("route %q: empty segment", pattern));
    } else {
      // A trailing slash becomes an empty literal, so "/a/" matches exactly "/a/" and is not a
      // prefix for longer paths.
      p.segments.push_back({Segment::Literal, std::string(s)});
    }
  }
  for (const auto& q : patterns_) {
    // Patterns with different segment counts cannot match the same path. Overlaps between methods
    // are allowed, because Find ranks GET against HEAD itself.
    if (q.method != p.method || q.segments.size() != p.segments.size()) continue;
    bool overlap = true;
    for (std::size_t i = 0; i < p.segments.size() && overlap; ++i) {
      const auto& a = p.segments[i];
      const auto& b = q.segments[i];
      // Two different literals in the same position mean that no path can match both patterns.
      if (a.kind == Segment::Literal && b.kind == Segment::Literal && a.text != b.text) overlap = false;
      // An end marker takes only an empty segment and a wildcard only a non-empty one, so such a
      // pair has no path in common.
      if ((a.kind == Segment::End) != (b.kind == Segment::End)) overlap = false;
    }
    // Overlap alone is fine when one pattern is more specific. "/tasks/{id}" and "/{kind}/list"
    // both match "/tasks/list", but the first position favours one and the second the other, so
    // comparePaths gives 0 and the new pattern is refused.
    if (overlap && comparePaths(p, q) == 0) {
      return base::Fail(base::Errorf("route %q conflicts with %q", pattern, q.text));
    }
  }
  patterns_.push_back(std::move(p));
  return {};
}

// Matches whole paths only: the segment counts must be equal, and each wildcard covers exactly one
// segment. The equal count is also what lets Find index both lists together.
bool Router::matchesPath(const Pattern& p, const std::vector<std::string_view>& segs) {
  if (p.segments.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = p.segments[i];
    switch (s.kind) {
      case Segment::Literal:
        if (s.text != segs[i]) return false;
        break;
      case Segment::Wildcard:
        // Keeps "/tasks/" from matching "/tasks/{id}" with an empty id, so a captured value is
        // never empty.
        if (segs[i].empty()) return false;
        break;
      case Segment::End:
        // The path "/" splits into one empty segment, which is what lets "/{$}" match it.
        if (!segs[i].empty()) return false;
        break;
    }
  }
  return true;
}

// > 0 when a is more specific than b, < 0 when less, 0 when neither: the
// first position where one has a literal and the other a wildcard decides,
// and a pattern that decides both ways is a conflict.
int Router::comparePaths(const Pattern& a, const Pattern& b) {
  int verdict = 0;
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    auto ka = a.segments[i].kind, kb = b.segments[i].kind;
    int here = 0;
    if (ka == Segment::Literal && kb == Segment::Wildcard) here = 1;
    if (ka == Segment::Wildcard && kb == Segment::Literal) here = -1;
    // Positions of the same kind, and those with an end marker, say nothing about specificity.
    if (here == 0) continue;
    // "/a/{x}" against "/{y}/b" scores 1 and then -1, so neither wins.
    if (verdict != 0 && verdict != here) return 0;
    verdict = here;
  }
  return verdict;
}

// Goes through all patterns rather than stopping at the first match, so the outcome rests on
// specificity before order of registration. A served match gives 200 with its route and values; a
// path that matches only under other methods gives 405 with an allow list; otherwise the Match is
// returned as constructed.
Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  auto segs = splitSegments(path);
  const Pattern* best = nullptr;
  int bestRank = 0;
  // A set, so that methods shared by several matching patterns appear once and in sorted order.
  std::set<std::string> allowed;
  for (const auto& p : patterns_) {
    if (!matchesPath(p, segs)) continue;
    int rank = methodRank(p.method, method);
    if (rank == 0) {
      // The scan goes on, because a later pattern may still serve this method; the list is used
      // only if none does.
      allowed.insert(p.method);
      continue;
    }
    if (!best) {
      best = &p;
      bestRank = rank;
      continue;
    }
    int cmp = comparePaths(p, *best);
    // Path specificity outweighs the method: for HEAD /a/b, "GET /a/b" beats "HEAD /a/{x}". Rank
    // decides only when the paths tie, so an explicit HEAD pattern then beats the GET one
    // whichever was added first.
    if (cmp > 0 || (cmp == 0 && rank > bestRank)) {
      best = &p;
      bestRank = rank;
    }
  }
  if (best) {
    m.status = 200;
    m.route = best->route;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      // Values are copied into strings, so the Match stays valid after the request's path is gone.
      if (best->segments[i].kind == Segment::Wildcard) m.values[best->segments[i].text] = std::string(segs[i]);
    }
    return m;
  }
  if (!allowed.empty()) {
    // GET patterns also answer HEAD through methodRank, so the list has to say so. With GET and
    // POST registered for a path, a PUT gets "GET, HEAD, POST".
    if (allowed.count("GET")) allowed.insert("HEAD");
    m.status = 405;
    for (const auto& a : allowed) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += a;
    }
    return m;
  }
  return m;
}

}  // namespace zk::api
