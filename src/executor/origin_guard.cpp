// The origin's branches before and after an attempt's commands: a command
// that got hold of the seat's push credential after all shows here, as a
// branch that moved to the attempt's own work, a base branch that went back
// or vanished, or a branch of no attempt that vanished. Other seats push
// their attempt branches and lands move the base and delete merged attempt
// branches all the time: those moves point at commits this repository never
// had, or remove branches of the attempts' naming, and pass.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "executor/credentials_internal.h"
#include "executor/executor_internal.h"
#include "executor/worktree_internal.h"

namespace zk::executor {

namespace {

// The prefix of the provisional branches attempts push to
// (wire::ProvisionalBranch): lands delete such a branch once merged.
constexpr std::string_view kAttemptBranchPrefix = "co/";

}  // namespace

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

std::vector<branchMove> branchMoves(const std::map<std::string, std::string>& before,
                                    const std::map<std::string, std::string>& after, const std::string& own) {
  std::set<std::string> names;
  for (const auto& [name, id] : before) names.insert(name);
  for (const auto& [name, id] : after) names.insert(name);
  std::vector<branchMove> moves;
  for (const auto& name : names) {
    if (name == own) continue;
    auto was = before.find(name), now = after.find(name);
    branchMove m{name, was == before.end() ? "" : was->second, now == after.end() ? "" : now->second};
    if (m.from != m.to) moves.push_back(std::move(m));
  }
  return moves;
}

std::string describeMoves(const std::vector<branchMove>& moves) {
  std::vector<std::string> shown;
  for (const auto& m : moves) {
    shown.push_back(
        base::Sprintf("%s %s -> %s", m.name, m.from.empty() ? "(none)" : m.from, m.to.empty() ? "(none)" : m.to));
  }
  return base::JoinStrings(shown, ", ");
}

std::string movedBranches(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after, const std::string& own) {
  return describeMoves(branchMoves(before, after, own));
}

base::Result<originWatch> watchOrigin(const base::Context& ctx, const std::string& repo,
                                      std::vector<std::string> kept) {
  originWatch w;
  w.kept = std::move(kept);
  auto branches = originBranches(ctx, repo);
  if (!branches) return base::Fail(branches.error());
  w.branches = std::move(*branches);
  auto [tips, err] = gitOut(ctx, repo, {"for-each-ref", "--format=%(objectname)"});
  if (err) return base::Fail(base::Errorf("git for-each-ref: %w", err));
  std::set<std::string> known;
  for (const auto& tip : textLines(tips)) known.insert(base::TrimSpace(tip));
  for (const auto& [name, tip] : w.branches) known.insert(tip);
  known.erase("");
  w.known.assign(known.begin(), known.end());
  return w;
}

base::Result<std::vector<branchMove>> attemptsMoves(const base::Context& ctx, const std::string& repo,
                                                    const attemptGit& g, const originWatch& w,
                                                    const std::map<std::string, std::string>& after,
                                                    const std::string& own) {
  std::vector<branchMove> blamed;
  bool store_checked = false;
  for (auto& m : branchMoves(w.branches, after, own)) {
    const bool base = std::find(w.kept.begin(), w.kept.end(), m.name) != w.kept.end();
    if (m.to.empty()) {
      if (base || !std::string_view(m.name).starts_with(kAttemptBranchPrefix)) blamed.push_back(std::move(m));
      continue;
    }
    // The stand-in store is read only once it is known to hold nothing but
    // plain files, as when its objects are brought in.
    if (!store_checked) {
      if (auto plain = plainObjectStore(g); !plain) return base::Fail(plain.error());
      store_checked = true;
    }
    // New here and not reachable from anything known before the loop: only
    // the attempt's commands can have made it.
    std::string walk = m.to + "\n";
    for (const auto& k : w.known) walk += "^" + k + "\n";
    auto [out, err] = attemptObjectsGit(ctx, repo, g, {"rev-list", "-n", "1", "--ignore-missing", "--stdin"}, walk);
    if (err) return base::Fail(err);
    if (base::TrimSpace(out) == m.to) {
      blamed.push_back(std::move(m));
      continue;
    }
    // A land never takes a base back: an older commit there is a rewind.
    if (base && !m.from.empty()) {
      if (auto [_, not_older] = attemptObjectsGit(ctx, repo, g, {"merge-base", "--is-ancestor", m.to, m.from});
          !not_older) {
        blamed.push_back(std::move(m));
      }
    }
  }
  return blamed;
}

}  // namespace zk::executor
