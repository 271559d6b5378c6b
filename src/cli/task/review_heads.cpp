#include <filesystem>
#include <ostream>

#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/routes_tasks.h"
#include "cli/task/git_internal.h"
#include "cli/task/work_internal.h"

namespace zk::cli {

namespace {

constexpr std::string_view kConditionMetUsage = "zelto review condition-met <review-id> --sha <commit> [-C <checkout>]";

// The full commit id of rev in dir. --end-of-options keeps a revision the
// operator typed from being read as an option of git's.
base::Result<std::string> resolveCommit(const base::Context& ctx, const std::string& dir, const std::string& rev) {
  return runGitAt(ctx, {"-C", dir}, {"rev-parse", "--verify", "--quiet", "--end-of-options", rev + "^{commit}"});
}

}  // namespace

base::Result<bool> isAncestor(const base::Context& ctx, const std::string& dir, const std::string& ancestor,
                              const std::string& descendant) {
  base::RunOptions o;
  o.Argv = {"git", "-C", dir, "merge-base", "--is-ancestor", ancestor, descendant};
  o.InheritEnv = false;
  o.Env = gitProcessEnv();
  o.StdoutMode = base::OutputMode::Discard;
  o.Stop = ctx.stop_token();
  auto ran = base::RunProgram(o);
  if (!ran) {
    return base::Fail(
        base::Errorf("git merge-base --is-ancestor %s %s: %v: %s", ancestor, descendant, ran.error(), ""));
  }
  if (ran->Ok()) return true;
  if (!ran->Signaled && ran->ExitCode == 1) return false;
  return base::Fail(base::Errorf("git merge-base --is-ancestor %s %s: %v: %s", ancestor, descendant, ran->Err(),
                                 base::TrimSpace(ran->Stderr)));
}

namespace {

// What condition-met was asked: the review, the new head, and the
// repository (the working directory unless -C names one).
struct conditionMetArgs {
  std::string reviewID;
  std::string head;
  std::string dir;
};

base::Result<conditionMetArgs> parseConditionMetArgs(const std::vector<std::string>& args) {
  if (args.empty()) return base::Fail(base::Errorf("usage: %s", kConditionMetUsage));
  conditionMetArgs out;
  out.reviewID = args.front();
  std::string& head = out.head;
  std::string& dir = out.dir;
  bool dir_given = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a != "--sha" && a != "-C") {
      return base::Fail(base::Errorf("unexpected argument %q\nusage: %s", a, kConditionMetUsage));
    }
    if (i + 1 >= args.size() || base::TrimSpace(args[i + 1]).empty()) {
      return base::Fail(base::Errorf("%s needs a value\nusage: %s", a, kConditionMetUsage));
    }
    if (a == "--sha") {
      head = base::TrimSpace(args[++i]);
    } else {
      dir = args[++i];
      dir_given = true;
    }
  }
  if (head.empty()) {
    return base::Fail(
        base::Errorf("--sha <commit> is required: the head that meets the condition\nusage: %s", kConditionMetUsage));
  }
  if (!dir_given) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return base::Fail(base::Errorf("getwd: %s", ec.message()));
    dir = cwd.string();
  }
  return out;
}

// The new head and the latest recorded one, both resolved in dir: they
// differ, and the new one descends from the recorded one.
base::Result<std::pair<std::string, std::string>> newAndLatestHead(const base::Context& ctx, const std::string& dir,
                                                                   const std::string& head, const std::string& landing,
                                                                   const std::string& review_id) {
  auto h = resolveCommit(ctx, dir, head);
  if (!h) {
    return base::Fail(base::Errorf("%s is not a commit in %s (fetch the branch first): %w", head, dir, h.error()));
  }
  auto l = resolveCommit(ctx, dir, landing);
  if (!l) {
    return base::Fail(base::Errorf("the latest recorded head %s is not a commit in %s (fetch the branch first): %w",
                                   landing, dir, l.error()));
  }
  if (base::EqualFold(*h, *l)) {
    return base::Fail(base::Errorf("%s is the latest recorded head already; nothing to record", *h));
  }
  // Qualified: the unity build puts another file's private isAncestor in scope.
  auto descends = cli::isAncestor(ctx, dir, *l, *h);
  if (!descends) return base::Fail(descends.error());
  if (!*descends) {
    return base::Fail(base::Errorf(
        "refused: %s does not descend from %s, the latest recorded head of review %s. A head that meets the condition "
        "must build on the commit that was reviewed; a rewritten branch needs a fresh review",
        *h, *l, review_id));
  }
  return std::pair{*h, *l};
}

}  // namespace

base::Result<> cmdReviewConditionMet(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                     const Streams& io) {
  auto parsed = parseConditionMetArgs(args);
  if (!parsed) return base::Fail(parsed.error());
  const std::string& head = parsed->head;
  const std::string& dir = parsed->dir;

  // The review to write to and the heads it has recorded.
  auto review = findReviewTask(ctx, c, parsed->reviewID, reviewMode::write);
  if (!review) return base::Fail(review.error());
  auto view = ConditionHeads(c, ctx, review->ID);
  if (!view) return base::Fail(view.Err);
  if (view.Value.ReviewedSHA.empty()) {
    return base::Fail(base::Errorf("review %s recorded no reviewed commit, so there is nothing for %s to descend from",
                                   review->ID, head));
  }
  // Both heads resolve in the local repository and differ, and the new
  // head builds on the latest recorded one.
  auto resolved = newAndLatestHead(ctx, dir, head, view.Value.LandingSHA, review->ID);
  if (!resolved) return base::Fail(resolved.error());
  const auto& [h, l] = *resolved;
  // What the new head adds: its commit count and diffstat.
  auto counted = runGitAt(ctx, {"-C", dir}, {"rev-list", "--count", l + ".." + h});
  if (!counted) return base::Fail(counted.error());
  auto commits = base::Atoi(*counted);
  if (!commits) return base::Fail(base::Errorf("git rev-list --count printed %q: %w", *counted, commits.error()));
  auto diffstat = runGitAt(ctx, {"-C", dir}, {"diff", "--stat", l, h});
  if (!diffstat) return base::Fail(diffstat.error());
  // Recorded on the coordinator, which answers with the head's number.
  auto recorded = RecordConditionHead(c, ctx, review->ID, l, h, *commits, base::TrimSpace(*diffstat));
  if (!recorded) return base::Fail(recorded.Err);
  const wire::ConditionHead& r = recorded.Value;
  io.Out << base::Sprintf(
      "recorded %s as condition head %d of review %s (from %s, %d commit(s)); zelto land now pins it\n%s\n", r.Head,
      r.Seq, review->ID, r.From, r.Commits, r.Diffstat);
  return {};
}

}  // namespace zk::cli
