// The land-evidence rules that need no database.
#include "base/text.h"
#include "store/land/land_internal.h"

namespace zk::store {

// The prefix must match from the first byte and in lower case, so " approve: x" and "Approve: x"
// have no condition. Only the ends are trimmed: line breaks inside the condition stay.
std::optional<std::string> conditionOf(std::string_view verdict) {
  constexpr std::string_view kPrefix = "approve:";
  if (!verdict.starts_with(kPrefix)) return std::nullopt;
  std::string condition = base::TrimSpace(verdict.substr(kPrefix.size()));
  if (condition.empty()) return std::nullopt;
  return condition;
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive so that the piece after a final comma is looked at too. The last piece
  // sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = base::TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

std::string NormalizeDenyEmail(std::string_view email) { return base::ToLower(base::TrimSpace(email)); }

bool IdentityIsDenied(const std::vector<std::string>& denied, std::string_view email) {
  std::string want = NormalizeDenyEmail(email);
  for (const std::string& d : denied) {
    if (NormalizeDenyEmail(d) == want) return true;
  }
  return false;
}

}  // namespace zk::store
