/*
 * Returns the branch named in a verdict's text: "ok: a branch=b1 c" gives "b1".
 */
#include "base/text.h"
#include "cli/doctor_bridge_internal.h"

namespace zk::cli {

std::string branchFromDraftVerdict(std::string_view verdict) {
  if (size_t colon = verdict.find(':'); colon != std::string_view::npos) verdict.remove_prefix(colon + 1);
  for (std::string_view field : base::Fields(verdict)) {
    // The first match wins, even when its value is empty.
    if (field.starts_with("branch=")) return std::string(field.substr(7));
  }
  return "";
}

}  // namespace zk::cli
