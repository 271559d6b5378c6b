// Method-and-path routing: patterns "METHOD /a/{name}/b", where {name}
// matches one non-empty segment and a final "/{$}" matches only a path that
// ends there with a slash ("/{$}" is the root alone). The most specific
// pattern wins: at the first segment where two matching patterns differ, a
// literal beats a wildcard; an exact method beats GET answering HEAD.
// Patterns that could match the same request with neither more specific are
// refused when registered.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace zk::base {

// Percent-decodes the path once and resolves "." and ".." segments and
// repeated slashes, keeping a trailing slash; the result always starts with
// "/". Every later stage (roles, task-token scope, routing) sees only this
// text, so no encoding trick can route a request differently from how it
// was authorised. Malformed escapes and NUL bytes are refused.
base::Result<std::string> CanonicalPath(std::string_view raw_path);

class Router {
 public:
  struct Match {
    int Status = 404;                           // 200, 404 or 405
    std::size_t Route = 0;                      // index given to Add, when 200
    std::map<std::string, std::string> Values;  // {name} -> segment
    std::string Allow;                          // Allow header, when 405
  };

  // Registers a pattern; route is the caller's index for it (e.g. into a
  // handler table).
  base::Result<> Add(std::string_view pattern, std::size_t route);

  // path must be canonical (see CanonicalPath).
  Match Find(std::string_view method, std::string_view path) const;

  std::size_t size() const { return patterns_.size(); }

 private:
  struct Segment {
    enum Kind { Literal, Wildcard, End } kind;
    std::string text;  // literal text or wildcard name
  };
  struct Pattern {
    std::string method;
    std::vector<Segment> segments;
    std::size_t route;
    std::string text;
  };

  static bool matchesPath(const Pattern& p, const std::vector<std::string_view>& segs);
  static int comparePaths(const Pattern& a, const Pattern& b);

  // Indexes into patterns_, in registration order, of the patterns of one
  // segment count: by their first segment's literal text, and those whose
  // first segment is not a literal. Only these two lists can match a path.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Bucket {
    std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>> by_first;
    std::vector<std::size_t> others;
  };

  std::vector<Pattern> patterns_;
  std::vector<Bucket> by_length_;
};

}  // namespace zk::base
