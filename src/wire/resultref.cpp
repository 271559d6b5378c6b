/*
 * Reads the outcome of a task from the first line of its result and decides how a later result
 * combines with a stored one. The header is cut off first and split into tokens, and the parsers
 * and the validation all work on those tokens, so free text below cannot affect them. The merge
 * instead searches the whole text for outcome keys.
 */
#include "wire/resultref.h"

#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "wire/resultref_internal.h"

namespace zk::wire {

std::vector<std::string_view> HeaderTokens(std::string_view result) {
  std::string_view h = ResultRefHeader(result);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < h.size()) {
    // Decoding whole runes rather than bytes lets a multi-byte space, such as U+00A0, separate
    // tokens.
    auto d = base::DecodeRune(h.substr(i));
    if (base::IsSpace(d.Rune)) {
      i += d.Size;
      continue;
    }
    size_t start = i;
    while (i < h.size()) {
      auto e = base::DecodeRune(h.substr(i));
      if (base::IsSpace(e.Rune)) break;
      i += e.Size;
    }
    out.push_back(h.substr(start, i - start));
  }
  return out;
}

std::string_view ResultRefHeader(std::string_view result) {
  size_t nl = result.find('\n');
  return nl == std::string_view::npos ? result : result.substr(0, nl);
}

std::pair<bool, bool> ParsePassed(std::string_view result) {
  bool passed = false, stated = false;
  for (std::string_view tok : HeaderTokens(result)) {
    if (!tok.starts_with("passed=")) continue;
    std::string_view v = tok.substr(7);
    if (v == "false") {
      // Returning at once makes a false final, whatever comes before or after it.
      return {false, true};
    } else if (v == "true") {
      if (!stated) passed = true;
      stated = true;
    }
  }
  return {passed, stated};
}

std::pair<std::string, bool> ParseBranch(std::string_view result) {
  for (std::string_view tok : HeaderTokens(result)) {
    // A bare "branch=" is passed over and the search goes on, so "branch= branch=b" yields "b".
    if (tok.starts_with("branch=") && tok.size() > 7) return {std::string(tok.substr(7)), true};
  }
  return {"", false};
}

int CountPassed(std::string_view result) {
  int n = 0;
  for (std::string_view tok : HeaderTokens(result)) {
    if (tok.starts_with("passed=")) ++n;
  }
  return n;
}

ZK_FIXED_ERROR(ErrMultiplePassed, "result ref header carries more than one passed= token")

base::Result<> ValidateResultRef(std::string_view result) {
  if (CountPassed(result) < 2) return {};
  return base::Fail(base::Errorf("refusing to store %q: %w", ResultRefHeader(result), ErrMultiplePassed()));
}

bool hasStructuredOutcome(std::string_view text) {
  return text.find("branch=") != std::string_view::npos || text.find("committed=") != std::string_view::npos ||
         text.find("passed=") != std::string_view::npos;
}

std::string MergeResultRef(std::string_view existing, std::string_view incoming) {
  // Past this point the note holds none of the outcome keys, so appending it cannot add a second
  // passed= token.
  if (!hasStructuredOutcome(existing) || hasStructuredOutcome(incoming)) return std::string(incoming);
  std::string note(incoming);
  for (char& c : note) {
    // Each line break becomes one space, so "\r\n" leaves two, and the note stays on one line.
    if (c == '\r' || c == '\n') c = ' ';
  }
  note = base::TrimSpace(note);
  if (note.empty()) return std::string(existing);
  return std::string(existing) + " | note: " + note;
}

}  // namespace zk::wire
