/*
 * Ranks roles for permission comparisons and derives a seat kind from registration metadata.
 */
#include "wire/tokens.h"

#include "base/text.h"

namespace zk::wire {

int RoleRank(std::string_view role) {
  if (role == "user") return 1;
  if (role == "runner") return 2;
  if (role == "admin") return 3;
  return 0;
}

bool RoleAtLeast(std::string_view have, std::string_view need) { return RoleRank(have) >= RoleRank(need); }

std::string DeclaredSeatKind(const JSONMap& metadata) {
  auto get = [&](const char* k) -> std::string {
    auto it = metadata.find(k);
    return it == metadata.end() ? "" : base::TrimSpace(it->second);
  };
  if (base::EqualFold(get("kind"), "session")) return "session";
  // Reached only when kind is not "session"; a missing or blank role declares nothing, while a
  // non-worker role such as "lead" still means a session seat.
  std::string role = get("role");
  if (!role.empty() && !base::EqualFold(role, "worker")) return "session";
  return "";
}

}  // namespace zk::wire
