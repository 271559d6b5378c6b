#include "base/path.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace zk::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Where a ".." must stop backtracking: after the root slash or after a
  // leading run of ".." elements.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string buf;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!buf.empty()) buf.push_back('/');
    buf += e;
  }
  if (buf.empty()) return "";
  return CleanPath(buf);
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string DirPath(std::string_view path) {
  auto i = path.rfind('/');
  return CleanPath(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string ExtPath(std::string_view path) {
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

ZK_FIXED_ERROR(ErrBadPattern, "syntax error in pattern")

namespace {

struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// The next run of single-character operators, noting whether stars came
// before it. A '*' inside a class does not end the run.
Chunk scanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // A trailing backslash is reported by matchChunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// A possibly escaped character of a class, advancing chunk past it.
Result<char32_t> classChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(ErrBadPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(ErrBadPattern());
  }
  DecodedRune d = DecodeRune(chunk);
  chunk.remove_prefix(d.Size);
  // A class must be closed, so something has to follow.
  if ((d.Rune == kRuneError && d.Size == 1) || chunk.empty()) return Fail(ErrBadPattern());
  return d.Rune;
}

struct ChunkMatch {
  bool ok;
  std::string_view rest;
};

// Whether chunk matches the start of s, and what of s is left. After a
// mismatch the rest of the chunk is still read so that a malformed pattern
// is reported whatever the name.
Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          DecodedRune d = DecodeRune(s);
          r = d.Rune;
          s.remove_prefix(d.Size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = classChar(chunk);
          if (!lo) return Fail(lo.error());
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = classChar(chunk);
            if (!h) return Fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).Size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(ErrBadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{false, {}};
  return ChunkMatch{true, s};
}

}  // namespace

Result<bool> MatchPath(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest unless it holds a '/'.
      return name.find('/') == std::string_view::npos;
    }
    auto m = matchChunk(c.chunk, name);
    // The last chunk has to use up the name; otherwise a star may still
    // find a later match.
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return Fail(m.error());
    bool advanced = false;
    if (c.star) {
      // Let the star take one more byte at a time, never a '/'.
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t = matchChunk(c.chunk, name.substr(i + 1));
        if (t && t->ok) {
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
        if (!t) return Fail(t.error());
      }
    }
    if (advanced) continue;
    // No match; still refuse a malformed remainder of the pattern.
    while (!pattern.empty()) {
      Chunk rest = scanChunk(pattern);
      pattern = rest.rest;
      if (auto v = matchChunk(rest.chunk, ""); !v) return Fail(v.error());
    }
    return false;
  }
  return name.empty();
}

Result<std::string> RelPath(std::string_view base_path, std::string_view targ_path) {
  std::string base = CleanPath(base_path);
  std::string targ = CleanPath(targ_path);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  bool base_slashed = !base.empty() && base[0] == '/';
  bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) {
    return Fail(Errorf("Rel: can't make %s relative to %s", targ_path, base_path));
  }
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Fail(Errorf("Rel: can't make %s relative to %s", targ_path, base_path));
  }
  if (b0 != bl) {
    size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<ptrdiff_t>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

bool Within(std::string_view root, std::string_view path) {
  if (root == path) return true;
  Result<std::string> rel = RelPath(root, path);
  if (!rel) return false;
  return !(*rel == ".." || rel->starts_with("../"));
}

}  // namespace zk::base
