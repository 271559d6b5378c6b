// The origin's refs before and after an attempt's commands: a command that
// got hold of the seat's push credential after all shows here, as a branch
// that moved to the attempt's own work, a base branch that went back or
// vanished, a branch of no attempt that vanished, or any tag, note or other
// ref outside the branches that appeared, moved or vanished. Other seats push
// their attempt branches and lands move the base and delete merged attempt
// branches all the time: those moves point at commits this repository never
// had, or remove branches of the attempts' naming, and pass.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "executor/executor_internal.h"
#include "executor/worktree_internal.h"

namespace zk::executor {

namespace {

// The prefix of the provisional branches attempts push to
// (wire::ProvisionalBranch): lands delete such a branch once merged.
constexpr std::string_view kAttemptBranchPrefix = "co/";
// Refs outside the branches that move without any seat's credential: the
// forge's pull and merge request heads (which no push may write) and the
// rescues seats push.
constexpr std::string_view kMovingNamespaces[] = {"refs/pull/", "refs/merge-requests/", "refs/zelto/rescue"};

// rev-list -n 1 of the revisions in walk (one a line), missing ones
// ignored.
base::WithError<std::string> revList(const base::Context& ctx, const std::string& repo, const std::string& walk) {
  base::RunOptions o;
  o.Argv = {"git", "rev-list", "-n", "1", "--ignore-missing", "--stdin"};
  o.Dir = repo;
  o.StdinText = walk;
  o.Stop = ctx.stop_token();
  auto r = base::RunProgram(o);
  if (!r) return {"", r.error()};
  if (!r->Ok()) return {"", base::Errorf("git rev-list: %v: %s", r->Err(), base::TrimSpace(r->Stderr))};
  return {r->Stdout, Error()};
}

}  // namespace

base::Result<std::map<std::string, std::string>> originRefs(const base::Context& ctx, const std::string& repo) {
  auto [out, err] = gitOut(ctx, repo, {"ls-remote", "origin"});
  if (err) return base::Fail(base::Errorf("git ls-remote origin: %w", err));
  std::map<std::string, std::string> refs;
  for (const auto& line : base::TextLines(out)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string ref = base::TrimSpace(line.substr(tab + 1));
    // HEAD follows a branch; a peeled tag follows its tag.
    if (!ref.starts_with("refs/") || ref.ends_with("^{}")) continue;
    refs[ref.starts_with("refs/heads/") ? ref.substr(11) : ref] = base::TrimSpace(line.substr(0, tab));
  }
  return refs;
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
  auto refs = originRefs(ctx, repo);
  if (!refs) return base::Fail(refs.error());
  w.refs = std::move(*refs);
  auto [tips, err] = gitOut(ctx, repo, {"for-each-ref", "--format=%(objectname)"});
  if (err) return base::Fail(base::Errorf("git for-each-ref: %w", err));
  std::set<std::string> known;
  for (const auto& tip : base::TextLines(tips)) known.insert(base::TrimSpace(tip));
  for (const auto& [name, tip] : w.refs) known.insert(tip);
  known.erase("");
  w.known.assign(known.begin(), known.end());
  return w;
}

base::Result<std::vector<branchMove>> attemptsMoves(const base::Context& ctx, const std::string& repo,
                                                    const originWatch& w,
                                                    const std::map<std::string, std::string>& after,
                                                    const std::string& own) {
  std::vector<branchMove> blamed;
  for (auto& m : branchMoves(w.refs, after, own)) {
    // Not a branch: tags, notes and anything else no seat and no land
    // writes; only the forge's own read-only refs and the seats' rescues
    // move there.
    if (std::string_view(m.name).starts_with("refs/")) {
      bool passes = false;
      for (auto ns : kMovingNamespaces) passes = passes || std::string_view(m.name).starts_with(ns);
      if (!passes) blamed.push_back(std::move(m));
      continue;
    }
    const bool base = std::find(w.kept.begin(), w.kept.end(), m.name) != w.kept.end();
    if (m.to.empty()) {
      if (base || !std::string_view(m.name).starts_with(kAttemptBranchPrefix)) blamed.push_back(std::move(m));
      continue;
    }
    // New here and not reachable from anything known before the loop: only
    // the attempt's commands can have made it (its commits are in the
    // repository once handed back).
    std::string walk = m.to + "\n";
    for (const auto& k : w.known) walk += "^" + k + "\n";
    auto [out, err] = revList(ctx, repo, walk);
    if (err) return base::Fail(err);
    if (base::TrimSpace(out) == m.to) {
      blamed.push_back(std::move(m));
      continue;
    }
    // A land never takes a base back: an older commit there is a rewind.
    if (base && !m.from.empty()) {
      if (auto [_, not_older] = gitOut(ctx, repo, {"merge-base", "--is-ancestor", m.to, m.from}); !not_older) {
        blamed.push_back(std::move(m));
      }
    }
  }
  return blamed;
}

}  // namespace zk::executor
