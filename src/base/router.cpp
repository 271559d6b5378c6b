/*
 * Cleans request paths and picks the route that serves a method and path. CanonicalPath comes
 * first, because Find compares segments as plain text and does no decoding. Add parses a pattern
 * into segments, refuses one that ties with an earlier pattern of the same method, then files its
 * index by segment count and first literal. Find uses that index to visit just the patterns that
 * could fit, and matchesPath and comparePaths settle which one wins. Find changes nothing in the
 * router, while Add grows the vectors that Find reads.
 */
#include "base/router.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/url.h"

namespace zk::base {

namespace {

// How a pattern's method serves a request method: 2 exact, 1 GET for HEAD.
int methodRank(std::string_view pattern, std::string_view request) {
  if (pattern == request) return 2;
  // One way only: a HEAD pattern never serves a GET request.
  if (pattern == "GET" && request == "HEAD") return 1;
  return 0;
}

}  // namespace

base::Result<std::string> CanonicalPath(std::string_view raw) {
  auto unescaped = base::PathUnescape(raw);
  // find gives npos, the largest value, when nothing is found, so min picks the earlier of the two
  // NUL forms. "/a%00%zz" reports the NUL because "/a" decodes; "/a%zz%00" reports the escape
  // because "/a%zz" does not.
  if (!unescaped) {
    // Whichever fault comes first is the one reported: a NUL byte (or %00)
    // comes first exactly when the text ahead of it decodes.
    std::size_t nul = std::min(raw.find('\0'), raw.find("%00"));
    if (nul != std::string_view::npos && base::PathUnescape(raw.substr(0, nul))) {
      return base::Fail(base::NewError("invalid NUL byte in path"));
    }
    return base::Fail(unescaped.error());
  }
  // Decoding happens once and before the split, so "%2F" separates segments and "%2e%2e" climbs
  // like "..", while "%252e" stays as the text "%2e".
  std::string decoded = std::move(*unescaped);
  if (decoded.find('\0') != std::string::npos) return base::Fail(base::NewError("invalid NUL byte in path"));
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');

  // Resolve segments by hand so that a trailing slash survives, which a
  // plain lexical clean would drop.
  bool trailing = decoded.size() > 1 && decoded.back() == '/';
  // These views point into decoded, which must not change from here until canon is built.
  std::vector<std::string_view> out;
  std::string_view rest(decoded);
  std::size_t pos = 0;
  // The bound includes rest.size() so that the empty piece after a final slash is visited too;
  // next + 1 then steps past the end and stops the loop.
  while (pos <= rest.size()) {
    auto next = rest.find('/', pos);
    if (next == std::string_view::npos) next = rest.size();
    std::string_view seg = rest.substr(pos, next - pos);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // At the root there is nothing to pop, so "/.." stays at "/".
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
    pos = next + 1;
  }
  // A path whose last segment was "." or ".." names a directory.
  std::string_view last = rest.substr(rest.rfind('/') + 1);
  if (last == "." || last == "..") trailing = true;

  std::string canon;
  for (auto seg : out) {
    canon += '/';
    canon += seg;
  }
  // "/" leaves no segments and does not count as trailing, so without this return the result would
  // be empty.
  if (canon.empty()) return std::string("/");
  if (trailing) canon += '/';
  return canon;
}

// Every refusal returns before by_length_ or patterns_ is touched, so a failed Add leaves the
// router as it was.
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
  auto segs = base::SplitPath(path);
  std::set<std::string> names;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    // Must be tested before the wildcard form, whose braces it shares; otherwise it would become a
    // wildcard named "$".
    if (s == "{$}") {
      if (i + 1 != segs.size()) return base::Fail(base::Errorf("route %q: {$} must end the path", pattern));
      p.segments.push_back({Segment::End, ""});
    } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string name(s.substr(1, s.size() - 2));
      // Find stores values by name, so a repeated name would overwrite the first value.
      if (name.empty() || !names.insert(name).second) {
        return base::Fail(base::Errorf("route %q: bad or repeated wildcard %q", pattern, std::string(s)));
      }
      p.segments.push_back({Segment::Wildcard, name});
    } else if (s.empty() && i + 1 != segs.size()) {
      return base::Fail(base::Errorf("route %q: empty segment", pattern));
    } else {
      // An empty last segment also lands here, as a literal with empty text: "/tasks/" becomes
      // "tasks" and "".
      p.segments.push_back({Segment::Literal, std::string(s)});
    }
  }
  // Other methods are skipped because Find can choose between them by rank. Two patterns clash
  // when some path fits both and comparePaths gives 0: "/a/{x}/c" and "/a/b/{y}" both fit
  // "/a/b/c", and each has a literal where the other has a wildcard.
  for (const auto& q : patterns_) {
    if (q.method != p.method || q.segments.size() != p.segments.size()) continue;
    bool overlap = true;
    for (std::size_t i = 0; i < p.segments.size() && overlap; ++i) {
      const auto& a = p.segments[i];
      const auto& b = q.segments[i];
      if (a.kind == Segment::Literal && b.kind == Segment::Literal && a.text != b.text) overlap = false;
      if ((a.kind == Segment::End) != (b.kind == Segment::End)) overlap = false;
    }
    if (overlap && comparePaths(p, q) == 0) {
      return base::Fail(base::Errorf("route %q conflicts with %q", pattern, q.text));
    }
  }
  // The segment count is the index, so count + 1 buckets are needed. Resizing may move the
  // buckets, so the reference is taken afterwards.
  if (by_length_.size() <= p.segments.size()) by_length_.resize(p.segments.size() + 1);
  Bucket& bucket = by_length_[p.segments.size()];
  if (!p.segments.empty() && p.segments[0].kind == Segment::Literal) {
    // patterns_.size() is the index the new pattern gets from the push_back below, so the push
    // must come after the filing.
    bucket.by_first[p.segments[0].text].push_back(patterns_.size());
  } else {
    bucket.others.push_back(patterns_.size());
  }
  patterns_.push_back(std::move(p));
  return {};
}

bool Router::matchesPath(const Pattern& p, const std::vector<std::string_view>& segs) {
  if (p.segments.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = p.segments[i];
    switch (s.kind) {
      case Segment::Literal:
        if (s.text != segs[i]) return false;
        break;
      case Segment::Wildcard:
        // Keeps "/tasks/" from matching "/tasks/{id}" with an empty id.
        if (segs[i].empty()) return false;
        break;
      case Segment::End:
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
    if (here == 0) continue;
    // One side won earlier and the other wins here, so neither is more specific.
    if (verdict != 0 && verdict != here) return 0;
    verdict = here;
  }
  return verdict;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  auto segs = base::SplitPath(path);
  // No pattern has this many segments, or none is registered; the default Match is a 404.
  if (segs.size() >= by_length_.size()) return m;
  const Bucket& bucket = by_length_[segs.size()];
  static const std::vector<std::size_t> kNone;
  // Starting at an empty list spares the merge below a null check.
  const std::vector<std::size_t>* literal = &kNone;
  if (!segs.empty()) {
    if (auto it = bucket.by_first.find(segs[0]); it != bucket.by_first.end()) literal = &it->second;
  }
  // The two lists merged back into registration order, so that every
  // choice falls as it would over all patterns of this length.
  auto each_candidate = [&](auto&& visit) {
    std::size_t a = 0, b = 0;
    // Add appends growing indexes, so both lists are sorted and share no entry: {1, 4} and {2} are
    // visited as 1, 2, 4.
    while (a < literal->size() || b < bucket.others.size()) {
      if (b == bucket.others.size() || (a < literal->size() && (*literal)[a] < bucket.others[b])) {
        visit(patterns_[(*literal)[a++]]);
      } else {
        visit(patterns_[bucket.others[b++]]);
      }
    }
  };
  const Pattern* best = nullptr;
  int best_rank = 0;
  bool other_method = false;
  each_candidate([&](const Pattern& p) {
    if (!matchesPath(p, segs)) return;
    int rank = methodRank(p.method, method);
    if (rank == 0) {
      other_method = true;
      return;
    }
    if (!best) {
      best = &p;
      best_rank = rank;
      return;
    }
    // Path comes before method: for HEAD /tasks/next, "GET /tasks/next" beats "HEAD /tasks/{id}".
    // Rank decides only when the paths tie.
    int cmp = comparePaths(p, *best);
    if (cmp > 0 || (cmp == 0 && rank > best_rank)) {
      best = &p;
      best_rank = rank;
    }
  });
  if (best) {
    m.Status = 200;
    m.Route = best->route;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (best->segments[i].kind == Segment::Wildcard) m.Values[best->segments[i].text] = std::string(segs[i]);
    }
    return m;
  }
  if (other_method) {
    // The set sorts the methods and drops duplicates, so the header does not depend on
    // registration order.
    std::set<std::string> allowed;
    each_candidate([&](const Pattern& p) {
      if (matchesPath(p, segs)) allowed.insert(p.method);
    });
    if (allowed.count("GET")) allowed.insert("HEAD");
    m.Status = 405;
    for (const auto& a : allowed) {
      if (!m.Allow.empty()) m.Allow += ", ";
      m.Allow += a;
    }
  }
  return m;
}

}  // namespace zk::base
