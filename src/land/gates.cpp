/*
 * Checks a land before it merges and answers each gate with either an empty result, which passes,
 * or a 409 and the text the caller sees. The gates share no state and each returns at its first
 * refusal, so the order of checks inside a gate decides which text is shown. The reviewed-commit
 * gate works from the store alone; the other two combine store settings with forge comparisons.
 * The quarantine gate settles the project's settings first, then hands one bundle of them to one
 * of two guards, chosen by the base branch. The identity gate lists the commits once and runs its
 * descent, placeholder and deny-list checks over that one listing.
 */
#include "land/gates_internal.h"

#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "store/land/land.h"
#include "store/projects/projects.h"
#include "store/store.h"
#include "store/tasks/reviews.h"

namespace zk::land {

namespace {

// Identity refusals all end with the way through.
constexpr std::string_view kSquashHint =
    "\n\u21d2 `zelto land <id> --squash` writes ONE new commit under your own identity and is always allowed; it is "
    "the way through, not a workaround.";

// An unknown forge answer is described by the forge's own words when it gave
// any.
std::string reasonOr(const base::Error& err, std::string_view fallback) {
  // An error that is unset and one that is set with an empty message both end in the fallback, so
  // the parentheses in a refusal are not left empty.
  std::string text = err ? err.Message() : "";
  return text.empty() ? std::string(fallback) : text;
}

GateRefusal refuse(std::string text) { return GateRefusal{409, std::move(text)}; }

ReviewedSHAVerdict refuseReviewed(std::string text) { return ReviewedSHAVerdict{409, std::move(text), ""}; }

// What guard A and guard B work with once the project is known to be
// quarantined.
struct quarantine {
  // Both references are borrowed from the gate's arguments, so a quarantine must not outlive the
  // call that built it.
  const forge::Config& cfg;
  const base::Context& ctx;
  // Branch names here have been through QuarantineBranchName, so they can be compared with a
  // reduced base and passed to the forge as they are.
  std::string branch;  // reduced
  // Kept in full for forge comparisons; only the texts shorten it with sha12.
  std::string root;
  std::string trunk;
};

// The description has to read on from "could not establish", since it is pasted into the middle of
// the sentence. Guard A uses this for each answer it fails to get, so an unknown never counts as a
// pass.
GateRefusal refusalR(const quarantine& q, std::string_view description, std::string_view reason) {
  return refuse(base::Sprintf(
      "land blocked: could not establish %s (%s), so the quarantine of %q cannot be kept. Nothing was merged.",
      description, reason, q.branch));
}

constexpr std::string_view kNoTotal = "the forge did not report total_commits";

// Every commit entering the quarantine branch descends from the root or is
// already on the trunk.
GateRefusal landQuarantineGuardA(const quarantine& q, bool squash, std::string_view head) {
  // Tested before the forge is asked anything: the squash commit does not exist yet, so no
  // comparison could show that it descends from the root.
  if (squash) {
    return refuse(base::Sprintf(
        "land blocked: --squash onto %q is refused; a squash writes a new commit that does not descend from the "
        "quarantine root %s. Nothing was merged.\n\u21d2 Land without --squash.",
        q.branch, sha12(q.root)));
  }
  // The count is fetched separately from the listing so that it can prove the listing complete.
  // Commits missing from a short listing would otherwise go unchecked.
  auto n = forge::CompareTotalCommits(q.ctx, q.cfg, q.branch, head);
  if (!n) {
    return refusalR(q, base::Sprintf("how many commits %q brings into %q", head, q.branch),
                    reasonOr(n.error(), kNoTotal));
  }
  const std::string listing = base::Sprintf("the full list of commits %q brings into %q", head, q.branch);
  auto commits = forge::ListCommits(q.ctx, q.cfg, q.branch, head);
  if (!commits) return refusalR(q, listing, reasonOr(commits.error(), kNoTotal));
  // With a count of 3 and an empty listing the loop below would find nothing wrong, so the sizes
  // must agree first. A negative count never equals a size and is refused here too.
  if (static_cast<int64_t>(commits->size()) != *n) {
    return refusalR(q, listing, base::Sprintf("the listing holds %d of %d commits", commits->size(), *n));
  }
  for (const forge::Commit& c : *commits) {
    // The commit is the base and the root is the head, so the answer counts what the root has that
    // the commit lacks. Zero means the root is the commit itself or one of its ancestors; swapping
    // the arguments would ask the opposite question.
    auto behind_root = forge::CompareTotalCommits(q.ctx, q.cfg, c.SHA, q.root);
    if (!behind_root) {
      return refusalR(q, base::Sprintf("whether commit %s descends from %s", sha12(c.SHA), sha12(q.root)),
                      reasonOr(behind_root.error(), kNoTotal));
    }
    if (*behind_root == 0) continue;
    // Asked only for commits that do not descend from the root, which spares a forge call for the
    // rest. Here the trunk is the base, so zero means the commit adds nothing to it and is already
    // there.
    auto off_trunk = forge::CompareTotalCommits(q.ctx, q.cfg, q.trunk, c.SHA);
    if (!off_trunk) {
      return refusalR(q, base::Sprintf("whether commit %s is on %q", sha12(c.SHA), q.trunk),
                      reasonOr(off_trunk.error(), kNoTotal));
    }
    if (*off_trunk == 0) continue;
    return refuse(
        base::Sprintf("land blocked: commit %s neither descends from the quarantine root %s nor is on %q. Nothing was "
                      "merged.\n\u21d2 Base the row on origin/%s.",
                      sha12(c.SHA), sha12(q.root), q.trunk, q.branch));
  }
  // Also reached when the count is 0 and the listing is empty, since there is then nothing to
  // check.
  return {};
}

// The quarantine root stays out of every other branch.
GateRefusal landQuarantineGuardB(const quarantine& q, std::string_view base, std::string_view head) {
  // Same argument order as the root check in guard A, but the opposite reading: zero is the
  // refusal here. A count of 4 means the head lacks four commits reachable from the root, so the
  // root is not among its ancestors.
  auto c = forge::CompareTotalCommits(q.ctx, q.cfg, head, q.root);
  if (!c) {
    return refuse(base::Sprintf(
        "land blocked: could not establish whether %q carries the quarantine root %s of %q (%s). An unknown answer "
        "is not a clean one. Nothing was merged; retry once the forge answers.",
        head, sha12(q.root), q.branch, reasonOr(c.error(), kNoTotal)));
  }
  // Only zero refuses below, so without this check a negative answer would fall through and pass.
  if (*c < 0) {
    return refuse(base::Sprintf(
        "land blocked: could not establish whether %q carries the quarantine root %s of %q (the forge reported "
        "total_commits %d, which is not a count). Nothing was merged.",
        head, sha12(q.root), q.branch, *c));
  }
  if (*c == 0) {
    return refuse(base::Sprintf(
        "land blocked: %q has the quarantine root %s as an ancestor, so it carries commits of %q, which never merge "
        "into %q (a squash would carry their tree, so --squash does not help, and --force does not bypass this). "
        "Nothing was merged.\n\u21d2 Port the files the trunk needs in a fresh row based on origin/%s. If the root "
        "itself is now on %q, every land is refused until the project's quarantine setting is cleared.",
        head, sha12(q.root), q.branch, base, base, base));
  }
  return {};
}

}  // namespace

// Works in two halves. When the review recorded a landing commit, the stated head is held against
// it and the store is not read. When it recorded none, the cutover and the completion time decide
// whether the review counts as legacy, and the stated head no longer matters.
ReviewedSHAVerdict reviewedSHAGate(zk::store::Store& st, const base::Context& ctx, std::string_view parent,
                                   std::string_view review_task, const LandHeads& heads, bool force) {
  if (review_task.empty()) return {};
  const std::string_view landing_sha = heads.Landing, head_sha = heads.Head;
  if (!landing_sha.empty()) {
    // Stating no head is accepted, because there is then nothing that contradicts the landing
    // commit. Hex digits may differ in case.
    if (head_sha.empty() || base::EqualFold(head_sha, landing_sha)) return {};
    // Force is tested before the two kinds of mismatch are told apart, so it lets both through and
    // leaves only a log line.
    if (force) {
      base::Logf("land %s: reviewed sha %s does not match the stated tip %s; forced", parent, landing_sha, head_sha);
      return {};
    }
    // Only a head the branch is known to have reached since the review
    // means it moved; any other is a head the caller got wrong.
    const bool moved = !heads.Pushed.empty() && base::EqualFold(head_sha, heads.Pushed) &&
                       !base::EqualFold(heads.Pushed, heads.Reviewed);
    // The comparison with Reviewed covers a landing moved to a condition head. If the draft pushed
    // X, X was reviewed and the landing is now Y, then stating X names an older head, not a newer
    // one, and gets this text instead of the one below.
    if (!moved) {
      return refuseReviewed(base::Sprintf(
          "land refused: --head-sha %s is not the head of %s on the origin that review %s approved, %s. Nothing was "
          "merged and the pipeline is left approved: land that head, --head-sha %s.",
          head_sha, heads.Branch.empty() ? std::string_view("the branch") : heads.Branch, review_task, landing_sha,
          landing_sha));
    }
    return refuseReviewed(
        base::Sprintf("land blocked: review %s approved commit %s, but the head being landed is %s. The branch moved "
                      "after it was reviewed, so landing it would merge code no reviewer read. Nothing was merged. "
                      "\u21d2 Either land with force, if you have read %s..%s yourself and accept it, or cancel this "
                      "pipeline (`zelto task cancel %s`) and re-file the work so it gets a review of the current "
                      "head. \u26d4 There is no verb that re-opens a review on an approved pipeline: a verdict is "
                      "write-once.",
                      review_task, landing_sha, head_sha, landing_sha, head_sha, parent));
  }
  auto cutover = zk::store::ReviewedSHACutover(st, ctx);
  // A failed read must not be taken for an unset cutover, which passes just below.
  if (!cutover) {
    base::Logf("land %s: reviewed_sha cutover unreadable: %v", parent, cutover.error());
    return refuseReviewed(
        base::Sprintf("land refused: review %s records no reviewed commit, and whether that is legacy could "
                      "not be determined because the cutover marker is unreadable. Nothing was merged and "
                      "the pipeline is left approved and retryable.",
                      review_task));
  }
  // The read worked and found no cutover, so a review without a commit passes. This shows only in
  // the log; Warning stays empty.
  if (!*cutover) {
    base::Logf("land %s: review %s has no reviewed_sha; the cutover is not armed on this coordinator", parent,
               review_task);
    return {};
  }
  auto completed = zk::store::ReviewCompletedAt(st, ctx, review_task);
  // A failed read refuses, while a read that succeeds and finds no completion time goes on as
  // legacy.
  if (!completed) {
    base::Logf("land %s: review %s completion instant unreadable: %v", parent, review_task, completed.error());
    return refuseReviewed(
        base::Sprintf("land refused: review %s records no reviewed commit, and when its verdict was "
                      "recorded could not be read, so whether it predates the cutover is unknown. Nothing "
                      "was merged and the pipeline is left approved and retryable.",
                      review_task));
  }
  const bool known = completed->has_value();
  // The zero is only a filler for the log line, which also prints known. The comparison below is
  // strict: with a cutover of 100, a completion at 101 refuses, while 100 or an unknown time is
  // treated as legacy.
  const int64_t at = known ? **completed : 0;
  // Force is not consulted: with no commit named there is nothing an
  // operator could have checked.
  if (known && at > **cutover) {
    return refuseReviewed(
        base::Sprintf("land blocked: review %s completed at %d, after this coordinator began recording reviewed "
                      "commits (cutover %d), yet it records none \u2014 so there is no evidence of WHICH commit was "
                      "approved. Nothing was merged. \u21d2 Cancel this pipeline (`zelto task cancel %s`) and re-file "
                      "the work, so it gets a verdict that names its head. \u26d4 No verb re-opens a review on an "
                      "approved pipeline, and --force does not bypass this one, because there is nothing here for an "
                      "operator to have checked.",
                      review_task, at, **cutover, parent));
  }
  base::Logf(
      "LEGACY land %s: review %s completed %d, before the reviewed-sha cutover %d (completion instant known=%v) "
      "\u2014 landing without a reviewed commit",
      parent, review_task, at, **cutover, known);
  // Status stays 0, so the land passes, and the text travels in Warning for the land to put in its
  // answer.
  ReviewedSHAVerdict pass;
  pass.Warning = base::Sprintf(
      "LEGACY: review %s completed before this coordinator began recording reviewed commits, so it named no commit "
      "and the reviewed-sha gate was skipped. Landed anyway (grandfathered). This set only shrinks; a review recorded "
      "from now on must carry its head.",
      review_task);
  return pass;
}

// Store settings are checked before any count is requested, so a project without a quarantine
// costs no forge call. The base then picks the guard: A for landing onto the quarantine branch, B
// for every other base.
GateRefusal landQuarantineGate(zk::store::Store& st, const base::Context& ctx, const forge::Config& cfg, bool squash,
                               std::string_view project, std::string_view base, std::string_view head) {
  if (project.empty()) return {};
  auto p = zk::store::GetProject(st, ctx, project);
  if (!p) {
    return refuse(
        base::Sprintf("land blocked: project %q could not be read (%v), so whether its quarantine applies "
                      "is unknown. Nothing was merged.",
                      project, p.error()));
  }
  // Branch and root are needed together; with only one of them set, the project counts as not
  // quarantined. The first test must come first, as it covers a project the store does not have.
  if (!*p || (*p)->QuarantineBranch.empty() || (*p)->QuarantineRoot.empty()) return {};
  const zk::wire::Project& proj = **p;
  // A provider that does not resolve is left to the guards, whose forge
  // calls then fail.
  if (auto provider = forge::Get(cfg.Provider);
      provider && dynamic_cast<const forge::CommitCounter*>(*provider) == nullptr) {
    // Reached when the provider resolves but does not implement CommitCounter. Both guards rest on
    // counts, so the refusal comes before either is chosen and names the real cause.
    return refuse(base::Sprintf(
        "land blocked: project %q is quarantined (branch %q, root %s) and the compare count is unavailable for this "
        "forge (provider %q), so no land can be checked against the quarantine. Nothing was merged.\n\u21d2 Clear "
        "the project's quarantine setting, or move the project to a forge that reports total_commits.",
        project, proj.QuarantineBranch, sha12(proj.QuarantineRoot), cfg.Provider));
  }
  std::string trunk = zk::store::QuarantineBranchName(proj.BaseRef);
  quarantine q{cfg, ctx, zk::store::QuarantineBranchName(proj.QuarantineBranch), proj.QuarantineRoot,
               trunk.empty() ? "main" : trunk};
  // The reduced form only selects the guard. Guard B still gets the base as the caller spelled it,
  // for use in its texts.
  const std::string reduced_base = zk::store::QuarantineBranchName(base);
  // Has to come before the choice of guard. With a quarantine branch "quar", a base "Quar" would
  // otherwise count as a different branch and go to guard B, skipping the commit-by-commit check
  // of guard A.
  if (reduced_base != q.branch && base::EqualFold(reduced_base, q.branch)) {
    return refuse(base::Sprintf(
        "land blocked: base %q differs from project %q's quarantined branch %q only in case, so which guard applies "
        "is ambiguous. Nothing was merged.\n\u21d2 Land onto %q as spelled, or onto a branch whose name does not "
        "fold to it.",
        base, project, q.branch, q.branch));
  }
  if (reduced_base == q.branch) return landQuarantineGuardA(q, squash, head);
  return landQuarantineGuardB(q, base, head);
}

GateRefusal landIdentityGate(zk::store::Store& st, const base::Context& ctx, const forge::Config& cfg,
                             std::string_view base, std::string_view head, std::string_view reviewed_pin) {
  auto commits = forge::ListCommits(ctx, cfg, base, head);
  if (!commits) {
    std::string descent;
    // With a pin, the same failed listing leaves two questions open, so the refusal names both.
    if (!reviewed_pin.empty()) {
      descent = base::Sprintf(
          " Nor can it be checked that the condition head %s descends from the reviewed commit %s, which a land of a "
          "condition head requires.",
          sha12(head), sha12(reviewed_pin));
    }
    return refuse(base::Sprintf(
        "land blocked: a merge would bring this branch's own commits into %q with the author and committer "
        "identities they carry, and those commits could not be listed (%s).%s Nothing was merged.%s",
        base, reasonOr(commits.error(), "this provider cannot list them"), descent, kSquashHint));
  }
  // Runs before the identity checks, so a head that does not build on the reviewed commit is
  // refused for that even if its identities would be refused too. This text carries no squash
  // hint.
  if (!reviewed_pin.empty()) {
    if (std::string text = conditionDescentRefusal(base, head, reviewed_pin, *commits); !text.empty()) {
      return refuse(std::move(text));
    }
  }
  for (const forge::Commit& c : *commits) {
    // Author and committer are separate fields in git and a merge keeps both, so each is tested.
    // The tuples hold pointers into the listing, which outlives the loop, and so copy no strings.
    for (auto [role, name, email] : {std::tuple{"author", &c.AuthorName, &c.AuthorEmail},
                                     std::tuple{"committer", &c.CommitterName, &c.CommitterEmail}}) {
      forge::PlaceholderVerdict v = forge::IsPlaceholderIdentity(*name, *email);
      if (!v.Placeholder) continue;
      return refuse(base::Sprintf(
          "land blocked: commit %s has a placeholder %s identity %q <%s> \u2014 %s. Merging would write it into %q "
          "permanently. Nothing was merged.%s",
          sha12(c.SHA), role, *name, *email, v.Reason, base, kSquashHint));
    }
  }
  auto denied = zk::store::DeniedIdentities(st, ctx, cfg.Project);
  // Must stay apart from the empty list: an unreadable deny-list refuses outright, while an empty
  // one leads to the visibility check.
  if (!denied) {
    return refuse(base::Sprintf(
        "land blocked: the commit-identity deny-list for project %q could not be read (%v), so a merge cannot be "
        "cleared. Nothing was merged.%s",
        cfg.Project, denied.error(), kSquashHint));
  }
  if (!denied->empty()) {
    for (const forge::Commit& c : *commits) {
      for (auto [role, email] : {std::pair{"author", &c.AuthorEmail}, std::pair{"committer", &c.CommitterEmail}}) {
        // Only addresses are matched here, not names.
        if (!zk::store::IdentityIsDenied(*denied, *email)) continue;
        return refuse(base::Sprintf(
            "land blocked: commit %s has a %s address on project %q's deny-list (<%s>). Merging would write it into "
            "%q permanently. Nothing was merged.%s",
            sha12(c.SHA), role, cfg.Project, *email, base, kSquashHint));
      }
    }
    // A configured deny-list settles the matter by itself, so the repository's visibility is not
    // asked for.
    return {};
  }
  // With nothing denied, only a repository nobody outside can read is safe.
  auto is_private = forge::RepoIsPrivate(ctx, cfg);
  // Only a definite yes passes; a failed lookup and a definite no both go on to the refusal and
  // differ only in its wording.
  if (is_private && *is_private) return {};
  std::string visibility = "public";
  if (!is_private) {
    visibility = "could not be determined, so it is treated as public";
    if (std::string why = is_private.error().Message(); !why.empty()) visibility += " (" + why + ")";
  }
  return refuse(base::Sprintf(
      "land blocked: repository %q is %s and project %q has NO commit-identity deny-list configured, so a merge "
      "could publish an address that can never be withdrawn. Nothing was merged.\n\u21d2 Configure it first: "
      "`zelto land deny-identity add --project %s <address>`.%s",
      cfg.Repo, visibility, cfg.Project, cfg.Project, kSquashHint));
}

}  // namespace zk::land
