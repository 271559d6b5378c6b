// The land of an approved pipeline: the gates in their order, the merge on
// the project's forge (or the record of a merge made by hand), and the
// records that complete the pipeline.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "forge/forge.h"
#include "land/autoland_internal.h"
#include "land/gates_internal.h"
#include "land/land.h"
#include "land/land_internal.h"
#include "store/land/land.h"
#include "store/pipelines/pipelines.h"
#include "store/projects/facts.h"
#include "store/projects/projects.h"
#include "store/store.h"
#include "store/tasks/tasks.h"
#include "wire/resultref.h"

namespace zk::land {

namespace {

// Read through currentLandDeadlines() by the merge and records steps and replaced as a whole by
// setLandDeadlinesForTest(); nothing else here touches it.
landDeadlines landDeadlinesInForce;

// One land of a parent at a time per store: a second land would pass the
// same gates and send a second merge.
class landSlot {
 public:
  // insert() reports in .second whether the key was new. A second land of the same parent on the
  // same store gets false at once instead of waiting, and Run() turns that into a 409. Lands of
  // other parents, or of the same id in another store, have different keys and go on side by side.
  landSlot(const void* tenant, std::string parent) : key_(tenant, std::move(parent)) {
    std::lock_guard lock(mu());
    held_ = running().insert(key_).second;
  }
  // The loser of the race must leave the set alone: erasing here without holding the slot would
  // drop the winner's key and let a third land start beside it.
  ~landSlot() {
    if (!held_) return;
    std::lock_guard lock(mu());
    running().erase(key_);
  }
  // A copy would carry held_ = true and erase the key twice, the first time while the land it
  // stands for may still be running.
  landSlot(const landSlot&) = delete;
  landSlot& operator=(const landSlot&) = delete;
  bool Held() const { return held_; }

 private:
  using key = std::pair<const void*, std::string>;
  // Function-local statics are built on first use, under the language's own lock, so no start-up
  // order matters. The mutex guards each access to running(), and it is released again before the
  // land does its work.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  // The set lives in this process's memory, so it keeps apart the lands of one process and is
  // empty again after a restart.
  static std::set<key>& running() {
    static std::set<key> s;
    return s;
  }
  key key_;
  bool held_ = false;
};

// The two tests run one after the other, so a base may carry both prefixes:
// "refs/heads/origin/release" becomes "origin/release" and then "release". In the opposite order,
// "origin/refs/heads/x" loses just the first part and stays "refs/heads/x".
std::string stripBasePrefixes(std::string base) {
  if (base.starts_with("refs/heads/")) base.erase(0, 11);
  if (base.starts_with("origin/")) base.erase(0, 7);
  return base;
}

// The text begins with a newline and is empty for a configured path, so callers can append it to a
// refusal without a test of their own.
std::string derivedNote(const forge::Config& cfg) {
  if (!cfg.Derived) return "";
  return base::Sprintf(
      "\nnote: the repository path %q was not configured but derived from the default forge owner and project name "
      "— set it explicitly for this project",
      cfg.Repo);
}

// The state of one land as its steps fill it in.
class landRun {
 public:
  // The store, context and request are held by reference and must outlive the run; the id is a
  // copy. Nothing is read until Run().
  landRun(store::Store& st, const base::Context& ctx, const LandRequest& req)
      : st_(st), ctx_(ctx), req_(req), id_(req.TaskID) {}

  LandResult Run();

 private:
  // Each step answers and returns false when the land stops there.
  bool readParent();
  bool policy();
  bool pipeline();
  bool reviewEvidence();
  bool draftResult();
  bool reviewedBranch();
  bool reviewedCommit();
  bool forgeConfig();
  bool landPolicy();
  bool landEffect();
  bool baseBranch();
  bool automatic();
  bool title();
  bool gates();
  bool merge();
  bool records();
  LandResult answer();

  // Fills in the answer but does not stop the land: the step must still return false after it, or
  // the next step runs with a refusal status already set.
  void refuse(int status, const std::string& text) {
    out_.Status = status;
    out_.Text = text;
  }
  // True when the land is tied to one approved commit. The answer means something only after
  // reviewEvidence() has filled landing_; gates(), merge() and records() all ask it, so that they
  // agree on whether a commit or just a branch is being landed.
  bool pinned() const { return !req_.Force && !landing_.empty(); }
  // Affects the log alone. The answer is still built and returned, but when the caller's context
  // has ended the outcome would otherwise be seen by nobody.
  void logIfClientGone(const std::string& outcome) {
    if (base::Error gone = ctx_.Err()) {
      base::Logf(
          "land %s: the client went away (%v) before the land finished; the land ran on a detached context of its "
          "own: %s",
          id_, gone, outcome);
    }
  }

  store::Store& st_;
  const base::Context& ctx_;
  const LandRequest& req_;
  const std::string id_;
  LandResult out_;

  zk::wire::Task parent_;
  zk::wire::Pipeline pipeline_;
  // The first branch named in the review's context refs; empty when there is no review or none is
  // named, and then the branch comparison is skipped.
  std::string reviewed_branch_;
  // The commit the review lets this land merge. Empty means there is no commit to hold the forge
  // to.
  std::string landing_;
  // Set only when landing_ is a later condition head, and then it holds the commit first reviewed.
  // Empty therefore also means that no such head is in play.
  std::string reviewed_pin_;
  std::string draft_ref_;
  std::string draft_branch_;
  // The branch to merge or to record, settled in reviewedBranch(); later steps use this and not
  // the request's or the draft's own field.
  std::string branch_;
  std::string warning_;
  // Empty when the parent has no project or the project has no forge. title(), gates() and merge()
  // then pass without doing anything.
  std::optional<forge::Config> forge_;
  std::string effect_;
  bool external_ = false;
  std::string recorder_;
  std::string base_;
  std::string title_;
  // What the forge returned for the merge; stays empty for a merge made by hand, which records()
  // and the final answer rely on.
  std::string merged_;
  std::string result_;
};

// A missing row is the caller's mistake and answers 409, while a failed read answers 500. The
// other reading steps that look up a row keep the same split.
bool landRun::readParent() {
  auto parent = store::GetTask(st_, ctx_, id_);
  if (!parent) {
    if (base::Is(parent.error(), base::ErrNoRows())) {
      refuse(409, base::Sprintf("land refused: task %q does not exist, so there is nothing to land; nothing was merged",
                                id_));
    } else {
      refuse(500, base::Sprintf("land refused: cannot read task %q: %v; nothing was merged", id_, parent.error()));
    }
    return false;
  }
  parent_ = std::move(*parent);
  return true;
}

// Runs before the pipeline is looked at, so a caller the policy turns away gets 403 whatever state
// the pipeline is in. A verdict that could not be reached is a 500 and never counts as permission.
bool landRun::policy() {
  const zk::wire::Principal& who = req_.Caller;
  auto verdict = landVerdict(st_, ctx_, parent_.Project, id_, who.Name, who.Role);
  if (!verdict) {
    refuse(500, verdict.error().Message());
    return false;
  }
  if (verdict->Allowed()) return true;
  std::string text = "land blocked by policy: " + verdict->Text;
  if (verdict->Kind == VerdictKind::TooFewApprovers) {
    // This lookup only completes the hint in the refusal. If it fails or finds nothing, the
    // placeholder "<commit>" is printed and the 403 stands.
    auto sha = store::LandingSHAForParent(st_, ctx_, id_);
    const std::string commit = sha && !sha->empty() ? *sha : "<commit>";
    text += "\n⇒ an admin can approve the commit this land will merge: zelto approve " + id_ + " --sha " + commit;
  }
  refuse(403, text);
  return false;
}

bool landRun::pipeline() {
  auto p = store::PipelineFor(st_, ctx_, id_);
  if (!p) {
    if (base::Is(p.error(), base::ErrNoRows())) {
      refuse(409, base::Sprintf("land refused: %q has no pipeline, so nothing approved it; nothing was merged", id_));
    } else {
      refuse(500, base::Sprintf("land refused: cannot read pipeline for %q: %v", id_, p.error()));
    }
    return false;
  }
  // The comparison is exact and --force is not consulted: no other status gets past this step.
  if (p->Status != "approved") {
    refuse(409, base::Sprintf("land refused: pipeline for %q is %q, not approved; nothing was merged", id_, p->Status));
    return false;
  }
  pipeline_ = std::move(*p);
  return true;
}

// Gathers what was approved: the reviewed branch and the commit allowed to land. A pipeline
// without a review task passes with both empty, which leaves pinned() false and the branch
// comparison idle. A review that is recorded but missing is refused, since it can't be told what
// was approved.
bool landRun::reviewEvidence() {
  const std::string& review_id = pipeline_.ReviewTask;
  if (review_id.empty()) return true;
  auto review = store::GetTask(st_, ctx_, review_id);
  if (!review) {
    if (base::Is(review.error(), base::ErrNoRows())) {
      refuse(409, base::Sprintf("land refused: the pipeline of %q records review %s, which does not exist, so what "
                                "was approved is unknown; nothing was merged",
                                id_, review_id));
    } else {
      refuse(500,
             base::Sprintf("land refused: cannot read review %s: %v; nothing was merged", review_id, review.error()));
    }
    return false;
  }
  // The first ref that names a branch wins; refs without one are passed over.
  for (const std::string& ref : review->ContextRefs) {
    reviewed_branch_ = BranchFromResult(ref);
    if (!reviewed_branch_.empty()) break;
  }
  auto landing = store::LandingSHA(st_, ctx_, review_id, review->ReviewedSHA);
  if (!landing) {
    refuse(500, base::Sprintf("land refused: cannot read the condition heads of review %s: %v; nothing was merged",
                              review_id, landing.error()));
    return false;
  }
  landing_ = *landing;
  // With review commit A and landing commit B, landing_ is B and reviewed_pin_ is A, and the later
  // gates get both. When the two are equal, reviewed_pin_ stays empty and the descent check is
  // skipped.
  if (!landing_.empty() && landing_ != review->ReviewedSHA) {
    reviewed_pin_ = review->ReviewedSHA;
    base::Log(conditionHeadPinNote(id_, reviewed_pin_, landing_));
  }
  return true;
}

bool landRun::draftResult() {
  const std::string& draft_id = pipeline_.DraftTask;
  if (draft_id.empty()) return true;
  auto draft = store::GetTask(st_, ctx_, draft_id);
  if (!draft) {
    if (base::Is(draft.error(), base::ErrNoRows())) {
      refuse(409, base::Sprintf("land refused: the pipeline of %q records draft %s, which does not exist, so what "
                                "would be merged is unknown; nothing was merged",
                                id_, draft_id));
    } else {
      refuse(500, base::Sprintf("land refused: cannot read draft %s: %v; nothing was merged", draft_id, draft.error()));
    }
    return false;
  }
  draft_ref_ = draft->ResultRef;
  draft_branch_ = BranchFromResult(draft_ref_);
  // Checked before any merge, because the same ref is needed to complete the parent afterwards; a
  // bad one found then would leave a merged branch with an open pipeline. This is why force makes
  // no difference here.
  if (auto valid = zk::wire::ValidateResultRef(draft_ref_); !valid) {
    refuse(409, base::Sprintf("land refused: draft %s holds a result ref this land cannot record: %v. Nothing was "
                              "merged. --force does not bypass this: completing the parent would refuse after the "
                              "merge, leaving the branch on main and the pipeline approved. Repair the draft's ref "
                              "first.",
                              draft_id, valid.error()));
    return false;
  }
  auto [passed, stated] = zk::wire::ParsePassed(draft_ref_);
  // Only a stated passed=false blocks. A draft that says nothing about its tests goes on from
  // here, and automatic() hands both the statement and its absence to its own gate.
  if (!req_.Force && stated && !passed) {
    refuse(409, base::Sprintf("land blocked: execute reported passed=false for branch %s; re-run the tests or land "
                              "with force",
                              draft_branch_));
    return false;
  }
  return true;
}

bool landRun::reviewedBranch() {
  // The branch the merge will take: a request's branch counts as much as
  // the draft's.
  branch_ = req_.Branch.empty() ? draft_branch_ : req_.Branch;
  // A comparison needs both names, so an unknown branch on either side passes here; landEffect()
  // later refuses a land with no branch at all.
  if (reviewed_branch_.empty() || branch_.empty() || reviewed_branch_ == branch_ || req_.Force) return true;
  // The draft still names the reviewed branch: nothing was replaced, the
  // request names another branch.
  if (!req_.Branch.empty() && (draft_branch_.empty() || draft_branch_ == reviewed_branch_)) {
    refuse(409, base::Sprintf("land refused: --branch %s is not the branch review %s approved; that is %s. Nothing "
                              "was merged and the pipeline is left approved: land with --branch %s.",
                              req_.Branch, pipeline_.ReviewTask, reviewed_branch_, reviewed_branch_));
    return false;
  }
  refuse(409, base::Sprintf("land blocked: the reviewed branch %s is not the branch that would be merged %s; the "
                            "draft was replaced after review. Land with force, or cancel the pipeline (`zelto task "
                            "cancel <parent-id>`) and re-file; no verb re-opens a review.",
                            reviewed_branch_, branch_));
  return false;
}

bool landRun::reviewedCommit() {
  // The head the draft pushed, when it is on the reviewed branch: the one
  // later head of that branch this coordinator knows of.
  std::string pushed;
  // When the request picks another branch, the draft's head says nothing about it, so pushed stays
  // empty. There is no break in the loop: if several head= tokens are present, the last one
  // counts.
  if (draft_branch_ == branch_) {
    for (std::string_view token : zk::wire::HeaderTokens(draft_ref_)) {
      if (token.starts_with("head=")) pushed = std::string(token.substr(5));
    }
  }
  // The gate gets the approved commit, the earlier reviewed one if it differs, the draft's pushed
  // head and the head the caller sent, trimmed. It decides on its own what force permits; a land
  // it lets through may still carry a warning, kept for the final answer.
  ReviewedSHAVerdict g = reviewedSHAGate(st_, ctx_, id_, pipeline_.ReviewTask,
                                         {.Landing = landing_,
                                          .Reviewed = reviewed_pin_,
                                          .Pushed = pushed,
                                          .Branch = branch_,
                                          .Head = base::TrimSpace(req_.HeadSHA)},
                                         req_.Force);
  if (g.Refused()) {
    refuse(g.Status, g.Text);
    return false;
  }
  warning_ = g.Warning;
  return true;
}

// An unreadable configuration must not look like an absent one: with forge_ empty, a project with
// the manual effect would be recorded as landed without any merge being sent.
bool landRun::forgeConfig() {
  if (parent_.Project.empty()) return true;
  auto cfg = store::GetForgeConfig(st_, ctx_, parent_.Project);
  if (!cfg) {
    base::Logf("land %s: forge config unreadable for project %q: %v", id_, parent_.Project, cfg.error());
    refuse(409, base::Sprintf("land refused: cannot read the forge configuration for project %q, so whether this "
                              "project merges through a forge is unknown. Nothing was merged and the pipeline is left "
                              "approved and retryable — retry once the store is readable. This is not the same as "
                              "having no forge configured; the underlying read error is in the coordinator log.",
                              parent_.Project));
    return false;
  }
  forge_ = std::move(*cfg);
  return true;
}

bool landRun::landPolicy() {
  auto policy = store::GetLandPolicy(st_, ctx_, parent_.Project);
  if (!policy) {
    base::Logf("land %s: land policy unreadable for project %q: %v", id_, parent_.Project, policy.error());
    refuse(409, base::Sprintf("land refused: the land policy for project %q could not be read, so its land effect is "
                              "unknown. Nothing was merged and the pipeline is left approved and retryable.",
                              parent_.Project));
    return false;
  }
  // Without a stored policy effect_ stays empty, which is not "manual", so a project with neither
  // forge nor policy is refused in landEffect().
  if (*policy) effect_ = (*policy)->Effect;
  return true;
}

// Chooses between two ways to land: through the forge, which needs a branch, or as the record of a
// merge made by hand. With a forge configured the policy's effect is not consulted, so "manual"
// does not turn the forge off.
bool landRun::landEffect() {
  if (forge_) {
    // A forge land without a branch would close the pipeline as landed
    // with nothing merged.
    if (!branch_.empty()) return true;
    refuse(409, base::Sprintf("land refused: no branch is known for %q (the draft's result names none and the request "
                              "gave none), so nothing can be merged. Nothing was merged and the pipeline is left "
                              "approved and retryable. ⇒ Land with the branch that holds the reviewed change, or "
                              "cancel the pipeline.",
                              id_));
    return false;
  }
  if (effect_ != "manual") {
    refuse(409, base::Sprintf("land refused: project %q has no forge configured, so nothing can be merged, and its "
                              "land effect is not %q. Closing the pipeline here would report the work as landed while "
                              "nothing merged, which is how approved work gets stranded. The pipeline is left approved "
                              "and retryable. ⇒ Either configure a forge for this project, or declare the hand-merge "
                              "workflow with `zelto land-policy effect manual --project %s` and merge by hand. --force "
                              "does not bypass this.",
                              parent_.Project, "manual", parent_.Project));
    return false;
  }
  // The branch may come from the draft, but the head must come from the request. A head of blanks
  // counts as missing, as records() writes the trimmed value.
  if (branch_.empty() || base::TrimSpace(req_.HeadSHA).empty()) {
    refuse(409, base::Sprintf("land refused: project %q lands with effect %q, so land records an EXTERNAL merge rather "
                              "than performing one — and that record must name what was merged. Supply both the "
                              "branch and the merged head sha (`zelto land %s --branch <b> --head-sha <sha>`). The "
                              "pipeline is left approved and retryable.",
                              parent_.Project, "manual", id_));
    return false;
  }
  external_ = true;
  recorder_ = req_.Caller.Name;
  if (recorder_.empty()) recorder_ = "an unauthenticated caller";
  return true;
}

// Takes the first base that is named: the request, the pipeline definition, the project, then
// "main". The request's base is used as it was sent; the others lose their ref prefixes. A
// definition or project that can't be read refuses the land, because falling through to "main"
// could merge into the wrong branch.
bool landRun::baseBranch() {
  if (!req_.Base.empty()) {
    base_ = req_.Base;
    return true;
  }
  // The pipeline row was read and checked at the approval step; only the
  // definitions are read here.
  auto set = store::PipelineSet(st_, ctx_);
  if (!set) {
    base::Logf("land %s: pipeline definition unreadable: %v", id_, set.error());
    refuse(500, base::Sprintf("land refused: the pipeline definition for %q could not be read, so whether it names a "
                              "base_ref is unknown. Nothing was merged and the pipeline is left approved and "
                              "retryable; the read error is in the coordinator log.",
                              id_));
    return false;
  }
  std::string found;
  if (auto def = set->Lookup(pipeline_.Template)) {
    for (const config::StageDef& stage : def->Stages) {
      // The search ends at the first execute stage that has a configuration, even if its base is
      // empty; the project is then asked, not a later stage.
      if (stage.Name == "execute" && stage.ExecuteConfig) {
        found = stage.ExecuteConfig->BaseRef;
        break;
      }
    }
  }
  if (found.empty() && !parent_.Project.empty()) {
    auto project = store::GetProject(st_, ctx_, parent_.Project);
    if (!project) {
      base::Logf("land %s: project %q unreadable: %v", id_, parent_.Project, project.error());
      refuse(500, base::Sprintf("land refused: project %q could not be read, so its base branch is unknown. Nothing "
                                "was merged and the pipeline is left approved and retryable; the read error is in the "
                                "coordinator log.",
                                parent_.Project));
      return false;
    }
    if (*project) found = (*project)->BaseRef;
  }
  base_ = stripBasePrefixes(found);
  if (base_.empty()) base_ = "main";
  return true;
}

bool landRun::automatic() {
  if (!req_.Auto) return true;
  // landEffect() has already let a manual project through by now, so this is where an automatic
  // land of one stops.
  if (!forge_) {
    const std::string why = base::Sprintf(
        "no automatic land: project %q has no forge configured, so nothing can be merged here — the forge-less path "
        "records a merge a HUMAN performed by hand, which an automatic land cannot have done. The change stays "
        "approved and awaiting-land",
        parent_.Project);
    base::Logf("auto-land %s: refused: %s", id_, why);
    refuse(409, why);
    return false;
  }
  auto [passed, stated] = zk::wire::ParsePassed(draft_ref_);
  // The facts carry the settled branch and base, so this step has to follow reviewedBranch() and
  // baseBranch(). The approved commit may be empty here, and passed means something only together
  // with its stated flag.
  autoLandFacts facts{.TaskID = id_,
                      .PassedStated = stated,
                      .Passed = passed,
                      .Branch = branch_,
                      .Base = base_,
                      .Force = req_.Force,
                      .ApprovedSHA = landing_};
  autoLandDecision d = autoLandGate(st_, ctx_, *forge_, facts);
  if (!d.Permitted) {
    base::Logf("auto-land %s: refused: %s", id_, d.Text);
    refuse(409, d.Text);
    return false;
  }
  // An empty reason removes an earlier refusal record. It goes as soon as the gate permits, before
  // the title, the remaining gates and the merge, any of which can still stop this land.
  SetAutoLandRefusal(st_, id_, "");
  base::Logf("auto-land %s: permitted: %s", id_, d.Text);
  return true;
}

// The default title contains the task id, so it is used only when the forge confirms a private
// repository. A failed lookup is refused just like a public one, and force does not help; the
// generic title skips the lookup altogether.
bool landRun::title() {
  if (!forge_) return true;
  if (forge_->GenericMergeTitle) {
    title_ = "Land approved change";
    return true;
  }
  title_ = "Land " + id_;
  auto priv = forge::RepoIsPrivate(ctx_, *forge_);
  if (priv && *priv) return true;
  std::string visibility = "public";
  if (!priv) visibility = "could not be determined: " + priv.error().Message();
  base::Logf("land %s: refused, merge title would carry the row id and repo visibility is %s", id_, visibility);
  refuse(409, base::Sprintf("land blocked: the merge title would be %q, which publishes the internal row id, and this "
                            "repository %q is not proven private (visibility %s). Nothing was merged. Either set "
                            "genericMergeTitle on the forge config for project %q so the title carries no id, or make "
                            "the repository private. Unknown visibility is treated as public on purpose: publishing "
                            "an id cannot be undone.",
                            title_, forge_->Repo, visibility, forge_->Project) +
                  derivedNote(*forge_));
  return false;
}

bool landRun::gates() {
  if (!forge_) return true;
  // The gates examine what will be merged: the approved commit when pinned, otherwise the branch
  // name, whatever it points to at that moment.
  const std::string head = pinned() ? landing_ : branch_;
  if (GateRefusal g = landQuarantineGate(st_, ctx_, *forge_, req_.Squash, parent_.Project, base_, head); g.Refused()) {
    base::Logf("land %s: refused by the quarantine gate (base %s, head %s)", id_, base_, head);
    refuse(g.Status, g.Text);
    return false;
  }
  // Needed when a later head lands in place of the reviewed commit A, so the gate is given both.
  // Without squash the same pair goes to the identity gate below instead.
  if (req_.Squash && pinned() && !reviewed_pin_.empty()) {
    if (GateRefusal g = conditionDescentGate(ctx_, *forge_, base_, landing_, reviewed_pin_); g.Refused()) {
      base::Logf("land %s: refused by the condition-head descent check (head %s, reviewed %s)", id_, sha12(landing_),
                 sha12(reviewed_pin_));
      refuse(g.Status, g.Text);
      return false;
    }
  }
  if (!req_.Squash) {
    // Runs without squash only. The last argument is empty unless the land is pinned and a later
    // condition head replaced the reviewed commit.
    if (GateRefusal g = landIdentityGate(st_, ctx_, *forge_, base_, head, pinned() ? reviewed_pin_ : ""); g.Refused()) {
      base::Logf("land %s: refused by the commit-identity gate (head %s)", id_, head);
      refuse(g.Status, g.Text);
      return false;
    }
  }
  return true;
}

bool landRun::merge() {
  if (!forge_) return true;
  std::vector<std::string> landed;
  // A squash gets the commits already landed from this branch, so the forge call can tell old work
  // from new. If that record can't be read the land stops, as an empty list would wrongly say that
  // nothing had landed. Without squash the list stays empty.
  if (req_.Squash) {
    auto list = store::LandedSHAs(st_, ctx_, forge_->Repo, branch_);
    if (!list) {
      base::Logf("land %s: refused, the landed-sha record could not be read: %v", id_, list.error());
      refuse(500, base::Sprintf("land blocked: the record of commits already landed from %q could not be read, so "
                                "whether this squash already landed cannot be answered. Nothing was merged: %v",
                                branch_, list.error()));
      return false;
    }
    landed = std::move(*list);
  }
  const auto deadline = currentLandDeadlines().Merge;
  // WithoutCancel cuts the tie to the caller's cancellation, and the timeout puts a limit of its
  // own in its place, so the merge neither ends with a dropped connection nor runs on without
  // bound.
  auto [mctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx_), deadline);
  // The expected head ties the merge to the approved commit; it is empty for a forced land or one
  // without an approved commit, and then no particular head is asked for.
  auto merged = forge::MergeBranch(mctx, *forge_, base_, branch_, title_, req_.Squash,
                                   {forge::ExpectedHead{pinned() ? landing_ : ""}, forge::LandedSHAs{landed}});
  // Read before cancel(), so that it shows how the context stood when the merge returned and not
  // the cancellation made on the next line.
  const base::Error expired = mctx.Err();
  cancel();
  if (!merged) {
    base::Logf("land %s: forge auto-merge failed (branch %s): %v", id_, branch_, merged.error());
    std::string text = base::Sprintf("merge failed for branch %q: %v", branch_, merged.error());
    // Tells a merge the forge turned down from one that ran out of time, whose outcome isn't
    // known. The operator is warned before trying again.
    if (base::Is(expired, base::ErrDeadlineExceeded())) text += MergeDeadlineNote(deadline, expired);
    text += derivedNote(*forge_);
    logIfClientGone(text);
    refuse(409, text);
    return false;
  }
  merged_ = std::move(*merged);
  return true;
}

bool landRun::records() {
  // Starts from a fresh context, not the caller's or the merge's: the merge may already have
  // happened, so its records get their full time even if the caller left or the merge was slow.
  auto [rctx, cancel] = base::WithTimeout(base::Context(), currentLandDeadlines().Records);
  if (!merged_.empty() && pinned()) {
    // The merge can't be taken back at this point, so a failure is logged and the pipeline is
    // still completed. The log names the cost: a later squash of the branch will be refused. A
    // forced land skips this, as it was not held to landing_.
    if (auto rec = store::RecordLandedSHA(st_, rctx, forge_->Repo, branch_, landing_, id_); !rec) {
      base::Logf(
          "land %s: merged, but the landed sha %s was NOT recorded (a squash re-land of %s will refuse as "
          "unrecorded): %v",
          id_, sha12(landing_), branch_, rec.error());
    }
  }
  std::vector<std::string> extra;
  // The line names who recorded the merge, the branch and the head; landEffect() has made sure
  // that none of the three is empty.
  if (external_) {
    extra.push_back("merged externally by " + recorder_ + " external-branch=" + branch_ +
                    " external-head=" + base::TrimSpace(req_.HeadSHA));
  }
  auto stored = store::LandPipeline(st_, rctx, id_, extra);
  cancel();
  if (!stored) {
    refuse(400, stored.error().Message());
    return false;
  }
  result_ = std::move(*stored);
  return true;
}

// Trailing newlines go first so that the added lines follow without a gap: "done\n\n" with branch
// feat-a gives "done\nlanded-branch=feat-a". Status keeps its initial 200, since no step has
// refused.
LandResult landRun::answer() {
  std::string result = result_;
  while (!result.empty() && result.back() == '\n') result.pop_back();
  if (!branch_.empty()) result += "\nlanded-branch=" + branch_;
  if (!warning_.empty()) result += "\n⚠ " + warning_;
  logIfClientGone(
      base::Sprintf("the pipeline is recorded landed (branch %q, merge %q); this response will not reach "
                    "anyone",
                    branch_, merged_));
  out_.Result = std::move(result);
  out_.Merged = merged_;
  out_.Branch = branch_;
  out_.Warning = warning_;
  // Moves the answer out, so a landRun serves for one Run() only.
  return std::move(out_);
}

LandResult landRun::Run() {
  // Declared before the first step so that it is held through the merge and its records, and
  // released on each way out.
  landSlot slot(&st_, id_);
  if (!slot.Held()) {
    refuse(409, base::Sprintf("land refused: a land of %q is already running; nothing was merged", id_));
    return std::move(out_);
  }
  // The || chain stops at the first step that returns false, and the order matters. The review and
  // draft supply the names reviewedBranch() compares; the forge and policy must be known before
  // landEffect(); the base must be settled before the automatic land and the gates. merge() comes
  // after all the checks, and records() only after a merge that succeeded or was not needed.
  if (!readParent() || !policy() || !pipeline() || !reviewEvidence() || !draftResult() || !reviewedBranch() ||
      !reviewedCommit() || !forgeConfig() || !landPolicy() || !landEffect() || !baseBranch() || !automatic() ||
      !title() || !gates() || !merge() || !records()) {
    return std::move(out_);
  }
  return answer();
}

}  // namespace

std::string BranchFromResult(std::string_view text) {
  for (std::string_view field : base::Fields(text)) {
    // An empty value ends the search too: "branch= branch=x" gives "", not "x". For "passed=true
    // branch=feat-a" the seven characters of the prefix are cut and "feat-a" is left.
    if (field.starts_with("branch=")) return std::string(field.substr(7));
  }
  return "";
}

// Returns a copy. merge() and records() each ask for it when they start, so a replacement takes
// effect from the next step on.
landDeadlines currentLandDeadlines() { return landDeadlinesInForce; }

void setLandDeadlinesForTest(landDeadlines d) { landDeadlinesInForce = d; }

// Begins with a newline because merge() appends it to the failure text, ahead of the note about a
// derived repository.
std::string MergeDeadlineNote(std::chrono::nanoseconds deadline, const base::Error& err) {
  return base::Sprintf(
      "\nnote: this land's own %s deadline expired (%v). Whether the merge reached the forge is UNKNOWN — check the "
      "branch before retrying: the pipeline is left approved and retryable, and a retry sends a SECOND merge request.",
      base::FormatDuration(deadline), err);
}

// Each call gets its own landRun, so no state passes from one land to the next except the slot set
// and the store. The temporary lives until Run() has returned its result by value.
LandResult Land(store::Store& st, const base::Context& ctx, const LandRequest& req) {
  return landRun(st, ctx, req).Run();
}

}  // namespace zk::land
