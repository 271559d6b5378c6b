// The origin's branches before and after an attempt's commands: a command
// that got hold of the seat's push credential after all shows here, as a
// branch it was never given that moved.
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "executor/credentials_internal.h"
#include "executor/executor_internal.h"
#include "executor/worktree_internal.h"

namespace zk::executor {

base::Result<std::map<std::string, std::string>> originBranches(const base::Context& ctx, const std::string& repo) {
  auto [out, err] = gitOut(ctx, repo, {"ls-remote", "--heads", "origin"});
  if (err) return base::Fail(base::Errorf("git ls-remote --heads origin: %w", err));
  std::map<std::string, std::string> branches;
  for (const auto& line : textLines(out)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string ref = base::TrimSpace(line.substr(tab + 1));
    if (!ref.starts_with("refs/heads/")) continue;
    branches[ref.substr(11)] = base::TrimSpace(line.substr(0, tab));
  }
  return branches;
}

std::string movedBranches(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after, const std::string& own) {
  std::set<std::string> names;
  for (const auto& [name, id] : before) names.insert(name);
  for (const auto& [name, id] : after) names.insert(name);
  std::vector<std::string> moved;
  for (const auto& name : names) {
    if (name == own) continue;
    auto was = before.find(name), now = after.find(name);
    const std::string old_id = was == before.end() ? "(none)" : was->second;
    const std::string new_id = now == after.end() ? "(none)" : now->second;
    if (old_id != new_id) moved.push_back(base::Sprintf("%s %s -> %s", name, old_id, new_id));
  }
  return base::JoinStrings(moved, ", ");
}

}  // namespace zk::executor
