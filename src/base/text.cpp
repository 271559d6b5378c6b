/*
 * Decodes UTF-8 one character at a time and builds trimming, folding, splitting and cutting on
 * that. The decoding loops act on the Rune they get and advance by its Size, which is at least 1
 * for non-empty input, so they end whatever the bytes are. U+FFFD with Size 1 marks an invalid
 * byte; a U+FFFD really present in the text has Size 3. General categories and case mappings come
 * from ICU, while white space is a fixed list. The one shared state is the table of fold orbits,
 * built on first use.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace zk::base {
namespace {

constexpr bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool isAllASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Code points that fold together, keyed by their common simple case fold,
// each list sorted. Only classes with more than one member are kept.
using FoldOrbits = std::unordered_map<char32_t, std::vector<char32_t>>;

// The first call pays for a walk over the whole code point range. C++ lets one thread run the
// initialiser while others wait, and afterwards the table is only read.
const FoldOrbits& foldOrbits() {
  static const FoldOrbits orbits = [] {
    FoldOrbits m;
    for (UChar32 c = 0; c <= static_cast<UChar32>(kMaxRune); ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
      // A code point that folds to itself is passed over here and enters its list when another one
      // folds to it: 'K' brings in 'k', and U+212A later joins them.
      if (f == c) continue;
      auto& members = m[static_cast<char32_t>(f)];
      if (members.empty()) members.push_back(static_cast<char32_t>(f));
      members.push_back(static_cast<char32_t>(c));
    }
    // The fold went in first but need not be the smallest: 'k' (U+006B) stands before 'K'
    // (U+004B). SimpleFold's binary search needs ascending order.
    for (auto& [fold, members] : m) std::sort(members.begin(), members.end());
    return m;
  }();
  return orbits;
}

// ASCII is answered without ICU, and values above kMaxRune come back unchanged instead of being
// passed to it.
char32_t foldOf(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

bool validScalar(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// An empty mask matches no category, so the class tests below are false for surrogates and for
// values above kMaxRune.
uint32_t categoryMask(char32_t r) {
  if (!validScalar(r)) return 0;
  return U_GET_GC_MASK(static_cast<UChar32>(r));
}

constexpr uint32_t kPrintMask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune bad{kRuneError, 1};
  std::size_t need;
  // Narrowing the second byte is enough to keep out three kinds of bad sequence. ED A0 80 would
  // give the surrogate U+D800, but A0 is above the limit 9F that follows ED.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r;
  // C0 and C1 are no lead bytes, since they could only begin overlong forms of ASCII: C0 80 would
  // be NUL.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong
    else if (b0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong
    else if (b0 == 0xF4)
      hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  // Must come before p[1] and the later bytes are read, or a truncated sequence would be read past
  // its end.
  if (s.size() < need) {
    // Still one invalid byte, whatever follows.
    return bad;
  }
  if (p[1] < lo || p[1] > hi) return bad;
  // Each continuation byte adds six bits. For E2 80 AE, r goes from 2 to 0x80 here and to 0x202E
  // in the loop.
  r = (r << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < need; ++i) {
    if (!isContinuation(p[i])) return bad;
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  std::size_t end = s.size();
  std::size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  // A sequence has at most four bytes, so the search for its lead byte goes back no further.
  std::size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && isContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s.substr(start, end - start));
  // The sequence must end exactly where s ends, or the last byte counts as invalid on its own. In
  // "x\x98\x80" the search stops at 'x', whose Size of 1 leaves two bytes over.
  if (start + d.Size != end) return {kRuneError, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  if (!validScalar(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 has the high bits 3 and the low bits 0x29, which gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.Rune == kRuneError && d.Size == 1) return false;
    s.remove_prefix(d.Size);
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(DecodeRune(s).Size);
  return n;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // Only a starting size: each invalid byte grows into the three bytes of U+FFFD.
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.Rune == kRuneError && d.Size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, d.Size));
    }
    s.remove_prefix(d.Size);
  }
  return out;
}

std::string ToValidUTF8Runs(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.Rune == kRuneError && d.Size == 1) {
      if (!in_run) out.append(replacement);
      in_run = true;
    } else {
      out.append(s.substr(0, d.Size));
      // A valid character ends the run, so the next invalid byte gets a replacement of its own.
      in_run = false;
    }
    s.remove_prefix(d.Size);
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops short of U+200B, the zero-width space, which is not White_Space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

std::string_view trimLeft(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // An invalid byte decodes to U+FFFD, which is not space, so it stops here.
    if (!IsSpace(d.Rune)) break;
    s.remove_prefix(d.Size);
  }
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.Rune)) break;
    s.remove_suffix(d.Size);
  }
  return s;
}

}  // namespace

std::string TrimLeftSpace(std::string_view s) { return std::string(trimLeft(s)); }
std::string TrimRightSpace(std::string_view s) { return std::string(trimRight(s)); }

// Compares single bytes, so c should be ASCII; a higher value could cut a multi-byte character
// apart.
std::string TrimRight(std::string_view s, char c) {
  while (s.ends_with(c)) s.remove_suffix(1);
  return std::string(s);
}
// Trimmed as a view first, so only the result is copied.
std::string TrimSpace(std::string_view s) { return std::string(trimLeft(trimRight(s))); }

char32_t SimpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  const FoldOrbits& orbits = foldOrbits();
  auto it = orbits.find(foldOf(r));
  if (it == orbits.end()) return r;
  const auto& members = it->second;
  // Strictly greater, so r itself is skipped; past the largest member the search wraps to the
  // front.
  auto next = std::upper_bound(members.begin(), members.end(), r);
  return next == members.end() ? members.front() : *next;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune da = DecodeRune(a);
    DecodedRune db = DecodeRune(b);
    // Each side advances by its own Size, because characters that fold together can differ in
    // length: 'k' has one byte, U+212A three.
    a.remove_prefix(da.Size);
    b.remove_prefix(db.Size);
    // Invalid bytes all decode to U+FFFD, so two different ones compare equal here.
    if (da.Rune != db.Rune && foldOf(da.Rune) != foldOf(db.Rune)) return false;
  }
  return a.empty() && b.empty();
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (isAllASCII(s)) {
    for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c);
    return out;
  }
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.Size);
    // One character maps to one, but the byte length can change: U+212A becomes the single byte
    // 'k'.
    AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.Rune))));
  }
  return out;
}

// U+0020 is in category Zs, which the mask leaves out, hence its own test. U+00A0 is in Zs too and
// stays unprintable.
bool IsPrint(char32_t r) { return r == ' ' || (categoryMask(r) & kPrintMask) != 0; }

bool IsGraphic(char32_t r) { return (categoryMask(r) & (kPrintMask | U_GC_ZS_MASK)) != 0; }

bool IsFormatChar(char32_t r) { return (categoryMask(r) & U_GC_CF_MASK) != 0; }

bool IsLetter(char32_t r) { return (categoryMask(r) & U_GC_L_MASK) != 0; }

bool IsDigit(char32_t r) { return (categoryMask(r) & U_GC_ND_MASK) != 0; }

std::string_view CutAtByteLimit(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    std::size_t size = DecodeRune(s.substr(end)).Size;
    // A character that ends exactly at n still fits. With "aé" and n = 2, end is 1 and 1 + 2
    // exceeds 2, so only "a" is kept.
    if (end + size > n) break;
    end += size;
  }
  return s.substr(0, end);
}

std::string JoinStrings(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise this is where the current one began.
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.Rune)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.Size;
  }
  // A field that runs to the end of s has no white space after it to close it in the loop.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Working byte by byte cannot damage UTF-8, as the bytes of multi-byte characters are all 0x80 or
// above. Text already escaped is escaped again, so apply this once.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string> TextLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos and substr takes all the rest. A '\r' before the newline stays
    // in the line.
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace zk::base
