// Finishing a task: the completion a runner or seat posts, and the verdict
// recorded on a review. Both guard the evidence a land relies on: the commit
// a review approved, and the models a solo review is checked against.
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "land/land.h"
#include "playbook/playbook.h"
#include "store/claim/claim.h"
#include "store/pipelines/pipelines.h"
#include "store/store.h"
#include "store/tasks/reviews.h"
#include "store/tasks/tasks.h"
#include "wire/common.h"
#include "wire/resultref.h"

namespace zk::land {

namespace {

// Matches a plain approve or one with text after the colon; "approved" does not count. Case and
// surrounding spaces matter here, so Complete trims its input first.
bool isApproval(std::string_view verdict) { return verdict == "approve" || verdict.starts_with("approve:"); }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Builds an answer that ends the request. StoreError is left unset, which separates a refusal
// decided here from a store failure handed on to the caller.
FinishResult refuseFinish(int status, std::string text) {
  FinishResult out;
  out.Status = status;
  out.Text = std::move(text);
  return out;
}

// The cutover instant as RFC 3339 UTC text; nullopt while not armed. An
// unreadable marker must not block verdicts, so it counts as not armed.
std::optional<std::string> cutoverArmed(zk::store::Store& st, const base::Context& ctx) {
  // The result has two layers: an error when the marker cannot be read, and an empty optional when
  // it was never set. That is why the instant is dereferenced twice below.
  auto at = zk::store::ReviewedSHACutover(st, ctx);
  if (!at) {
    base::Logf("review: cutover marker unreadable (%v); accepting a verdict with no sha", at.error());
    return std::nullopt;
  }
  if (!*at) return std::nullopt;
  return base::FormatRFC3339(**at);
}

// Arms the cutover once the row reads back the sha just written; whatever
// happens here, the request's answer stays.
void armCutover(zk::store::Store& st, const base::Context& ctx, const std::string& id, const std::string& sha) {
  // Once the marker is set, cutoverArmed makes both entry points refuse approvals that name no
  // commit. The row is therefore read again first, to prove that a sha really is being stored.
  auto task = zk::store::GetTask(st, ctx, id);
  if (!task) {
    base::Logf("review %s: cannot confirm the recorded reviewed_sha, leaving the cutover as it is: %v", id,
               task.error());
    return;
  }
  // An exact comparison is enough because ParseReviewedSHA has already lowered the case of the
  // sha.
  if (task->ReviewedSHA != sha) {
    base::Logf("review %s: reviewed_sha reads %q after a capture of %q \u2014 NOT arming the cutover", id,
               task->ReviewedSHA, sha);
    return;
  }
  // A failure here is only logged. The next verdict that records a sha comes through this function
  // again and gets another try.
  auto at = zk::store::MarkReviewedSHACutover(st, ctx);
  if (!at) {
    base::Logf("review %s: reviewed_sha recorded but the cutover marker could not be written: %v", id, at.error());
    return;
  }
  base::Logf("review %s: reviewed_sha=%s recorded (cutover %d)", id, sha, *at);
}

// The solo rule: a solo approval needs a draft model and a different review
// model. The refusal when it does not hold.
std::optional<FinishResult> soloRefusal(zk::store::Store& st, const base::Context& ctx, const std::string& id,
                                        std::string_view review_model) {
  // The checks run from the pipeline to the draft to the review, and the first that fails decides
  // the answer. An empty result means either that the rule does not apply or that it holds.
  auto pipeline = zk::store::PipelineByReviewTask(st, ctx, id);
  if (!pipeline) {
    // No row means the review belongs to no pipeline, so there is nothing to enforce. Any other
    // error refuses, since the rule could not be checked.
    if (base::Is(pipeline.error(), base::ErrNoRows())) return std::nullopt;
    return refuseFinish(500, base::Sprintf("complete %s: read the pipeline for this review: %v", id, pipeline.error()));
  }
  if (pipeline->Template != "solo" || pipeline->DraftTask.empty()) return std::nullopt;
  auto draft_model = zk::store::ReportedModel(st, ctx, pipeline->DraftTask);
  if (!draft_model) {
    return refuseFinish(500, base::Sprintf("complete %s: read the draft's model: %v", id, draft_model.error()));
  }
  // A model made only of spaces counts as missing. Both models must be known before they are
  // compared, or an absent one would simply look different and pass.
  if (base::TrimSpace(*draft_model).empty()) {
    return refuseFinish(
        409,
        base::Sprintf(
            "complete %s: this is a `solo` review and the DRAFT recorded no model, so a different-model review cannot "
            "be shown. A solo approval is only recordable when both the draft and the review report the model they "
            "ran on.\n\u21d2 The draft was completed by a path that reports no model (an older runner, or a session "
            "seat finishing by hand). Re-run the draft on a runner that reports its model, or review this change on "
            "a `solo-human` pipeline instead.",
            id));
  }
  // RecordVerdict hands in an empty model, so its approvals of a solo review get no further than
  // this check.
  if (base::TrimSpace(review_model).empty()) {
    return refuseFinish(
        409, base::Sprintf("complete %s: this is a `solo` review and the REVIEW reported no model. solo relaxes the "
                           "self-review ban from the WORKER to the MODEL, so the verdict must say which model "
                           "produced it.\n\u21d2 Send it with the completion: {\"model\":\"<model the review ran "
                           "on>\"}. A human review has no model to report and belongs on a `solo-human` pipeline.",
                           id));
  }
  // Equality is left to SameModel, the same test reportedModel uses, so both places agree on which
  // names mean one model.
  if (wire::SameModel(*draft_model, review_model)) {
    return refuseFinish(
        409,
        base::Sprintf(
            "complete %s: this is a `solo` review and it ran on the SAME model as the draft (%q). solo exists so one "
            "worker can review its own draft, but only on a DIFFERENT model \u2014 a model reviewing its own output "
            "is the vacuity the ban exists to stop.\n\u21d2 Point the review stage at another model this worker "
            "reaches at the review's tier, or review this change on a `solo-human` pipeline instead.",
            id, *draft_model));
  }
  return std::nullopt;
}

// Has three outcomes: a refusal, a lesson to store, or neither. With neither, the completion goes
// ahead and no lesson is written.
struct lessonCheck {
  std::optional<FinishResult> refusal;
  std::optional<std::string> lesson;
};

// The lesson a completion stores; a stage of a pipeline must state one.
lessonCheck validatedLesson(zk::store::Store& st, const base::Context& ctx, const std::string& id,
                            std::string_view lessons) {
  // Text that was given is judged without looking at the pipeline. Only an empty field needs the
  // lookup, to learn whether a lesson was required.
  std::string text = base::TrimSpace(lessons);
  // Every form that IsNoLesson accepts is stored as the one word "none", so the row shows that the
  // question was answered.
  if (zk::playbook::IsNoLesson(text)) return {std::nullopt, "none"};
  if (!text.empty()) {
    // Parsing serves only as a check; the trimmed text itself is stored. It applies to rows
    // outside a pipeline as well, so a malformed entry is refused there too.
    if (auto parsed = zk::playbook::ParseLesson(text); !parsed) {
      return {refuseFinish(400, base::Sprintf("complete %s: the `lessons` field was refused and NOTHING was completed "
                                              "\u2014 the row is unchanged.\n  %v",
                                              id, parsed.error())),
              std::nullopt};
    }
    return {std::nullopt, text};
  }
  auto pipeline = zk::store::PipelineByTaskID(st, ctx, id);
  if (!pipeline) {
    // A row in no pipeline is not a stage and may finish without a lesson.
    if (base::Is(pipeline.error(), base::ErrNoRows())) return {std::nullopt, std::nullopt};
    return {
        refuseFinish(
            500,
            base::Sprintf(
                "complete %s: whether this row is a pipeline STAGE could not be determined, because the pipeline "
                "lookup failed: %v.\n\u21d2 Nothing was completed: the row is unchanged and no reviewed commit was "
                "recorded. A stage cannot be finished without the `lessons` field (design \u00a76), and this "
                "coordinator cannot currently tell whether this row is one, so it refuses rather than letting the step "
                "be skipped.\n   Retry once the coordinator's store is readable.",
                id, pipeline.error())),
        std::nullopt};
  }
  // The lookup can also return the pipeline whose parent is this very row, and a parent is not a
  // stage. With parent P and stage S, finishing S without a lesson gives 400, while finishing P
  // passes.
  if (pipeline->ParentTask != id) {
    return {refuseFinish(
                400, base::Sprintf(
                         "complete %s: this is a STAGE of pipeline %s, and finishing a stage requires the `lessons` "
                         "field (design \u00a76: after the work, any new lesson is written as a short tagged "
                         "entry).\n\u21d2 Send the text of a tagged entry \u2014 a `# Title` line and a `<!-- "
                         "zelto-tags: dimension:value ... -->` line \u2014 or the literal %q to state that this stage "
                         "produced no lesson.\n   Nothing was completed: the row is unchanged.",
                         id, pipeline->ParentTask, "none")),
            std::nullopt};
  }
  return {std::nullopt, std::nullopt};
}

}  // namespace

// Gives back the sha trimmed and in lower case. Empty input succeeds with an empty string, meaning
// that no commit was named, so callers must test for empty as well as for an error.
base::Result<std::string> ParseReviewedSHA(std::string_view input) {
  std::string sha = base::TrimSpace(input);
  if (sha.empty()) return sha;
  if (sha.size() != 40) {
    return base::Fail(base::Errorf(
        "reviewedSha must be a full 40-character commit id, got %d characters; an abbreviated sha can never equal "
        "the tip being landed, so recording one would block the land permanently",
        sha.size()));
  }
  for (char c : sha) {
    if (!isHexDigit(c)) return base::Fail(base::Errorf("reviewedSha must be hexadecimal, got %q", sha));
  }
  // Stored shas are compared with ==, so the same commit sent once in upper and once in lower case
  // has to end up as the same text.
  return base::ToLower(sha);
}

namespace {

// Once reviewed commits are recorded, an approval of a review row must name
// the commit it judged: one without it could never be landed.
std::optional<FinishResult> unnamedCommitRefusal(zk::store::Store& st, const base::Context& ctx,
                                                 const CompletionRequest& req) {
  const std::string& id = req.TaskID;
  auto task = zk::store::GetTask(st, ctx, id);
  // Refuses only when the row is known to be a review. A row that cannot be read passes this check
  // and is left to the later steps.
  if (!task || task->Type != "review") return std::nullopt;
  auto since = cutoverArmed(st, ctx);
  if (!since) return std::nullopt;
  return refuseFinish(
      400,
      base::Sprintf("complete %s: this is a REVIEW row and an approval must name the commit it is about. This "
                    "coordinator has recorded reviewed commits since %s, so a verdict without one cannot be landed "
                    "\u2014 and reviewed_sha is write-once on a row that cannot be re-completed, so the only remedy "
                    "afterwards is a fresh review.\n\u21d2 Send the head that was judged: POST /tasks/%s/complete with "
                    "{\"resultRef\":%q,\"reviewedSha\":\"<40-hex>\"}, or record the verdict with `zelto review approve "
                    "%s --sha $(git rev-parse <branch>)`.",
                    id, *since, id, req.ResultRef, id));
}

// The model the row reports: recorded when none is yet, refused when it
// would re-point the write-once one. model stays empty when none is given.
std::optional<FinishResult> reportedModel(zk::store::Store& st, const base::Context& ctx, const std::string& id,
                                          std::string_view given_model, std::optional<std::string>& model) {
  // Three things can happen to a given model: it is new and goes out through the model parameter,
  // it matches the recorded one and nothing is written, or it differs and the request is refused.
  std::string given = base::TrimSpace(given_model);
  if (given.empty()) return std::nullopt;
  auto recorded = zk::store::ReportedModel(st, ctx, id);
  if (!recorded) {
    return refuseFinish(500, base::Sprintf("complete %s: read the recorded model: %v", id, recorded.error()));
  }
  std::string was = base::TrimSpace(*recorded);
  if (was.empty()) {
    // The only place that sets the parameter. A repeat of the same model leaves it empty, so
    // completeRow does not write to the write-once column again and the first spelling stays.
    model = given;
  } else if (!wire::SameModel(was, given)) {
    return refuseFinish(
        409, base::Sprintf(
                 "complete %s: this row already reported the model it ran on (%q) and reported_model is write-once, so "
                 "it cannot be re-pointed at %q.\n\u21d2 The recorded model is the evidence a `solo` review is checked "
                 "against: a review is refused when it ran on the SAME model as the draft, so rewriting this column "
                 "would decide whether the self-review ban applies. If the row genuinely ran on another model, re-run "
                 "the work on a fresh row.",
                 id, was, given));
  }
  return std::nullopt;
}

// Records the commit a review verdict is about, on a review row only and
// write-once.
std::optional<FinishResult> recordReviewedSHA(zk::store::Store& st, const base::Context& ctx, const std::string& id,
                                              const std::string& sha) {
  // The row is read first so that a wrong type or a repeated sha can be answered without a write.
  auto task = zk::store::GetTask(st, ctx, id);
  if (!task) {
    if (base::Is(task.error(), base::ErrNoRows())) return refuseFinish(404, "not found");
    return refuseFinish(500, task.error().Message());
  }
  if (task->Type != "review") {
    return refuseFinish(400, base::Sprintf("task %s is type %q: reviewedSha records what a REVIEW verdict is about "
                                           "and is only accepted on a review row",
                                           id, task->Type));
  }
  // Sending the same sha again counts as success. A request that recorded its sha but then failed
  // to complete can thus be repeated without meeting the write-once refusal.
  if (task->ReviewedSHA == sha) return std::nullopt;
  if (auto set = zk::store::SetReviewedSHA(st, ctx, id, zk::wire::ReviewedSHA{sha}); !set) {
    // The store enforces write-once itself, so a different sha is turned away here even though the
    // check above only looks for an equal one.
    if (base::Is(set.error(), zk::store::ErrReviewedSHAWriteOnce())) {
      return refuseFinish(409, set.error().Message());
    }
    if (base::Is(set.error(), base::ErrNoRows())) return refuseFinish(404, "not found");
    return refuseFinish(500, set.error().Message());
  }
  armCutover(st, ctx, id, sha);
  return std::nullopt;
}

// Picks the one store call that carries everything given, so the result, lesson and model are
// handed over together and not in separate steps.
base::Result<> completeRow(zk::store::Store& st, const base::Context& ctx, const CompletionRequest& req,
                           const std::optional<std::string>& lesson, const std::optional<std::string>& model) {
  const std::string& id = req.TaskID;
  if (lesson && model) return zk::store::CompleteTaskWithLessonsAndModel(st, ctx, id, req.ResultRef, *lesson, *model);
  if (lesson) return zk::store::CompleteTaskWithLessons(st, ctx, id, req.ResultRef, *lesson);
  if (model) return zk::store::CompleteTaskWithModel(st, ctx, id, req.ResultRef, *model);
  return zk::store::CompleteTask(st, ctx, id, req.ResultRef);
}

}  // namespace

// The order matters. Every check that only reads comes before recordReviewedSHA, the first step
// that writes, so a refusal over a lesson or a model leaves the row as it was, as its message
// promises. A new check belongs above that step.
FinishResult Complete(zk::store::Store& st, const base::Context& ctx, const CompletionRequest& req) {
  const std::string& id = req.TaskID;
  auto sha = ParseReviewedSHA(req.ReviewedSHA);
  if (!sha) return refuseFinish(400, sha.error().Message());
  // Trimming affects only this decision; the result ref is stored as it was sent.
  const bool approval = isApproval(base::TrimSpace(req.ResultRef));
  // Rejections and other results may omit the commit; only an approval without one is checked
  // against the cutover.
  if (sha->empty() && approval) {
    if (auto refused = unnamedCommitRefusal(st, ctx, req)) return *refused;
  }
  if (approval) {
    if (auto solo = soloRefusal(st, ctx, id, req.Model)) return *solo;
  }
  lessonCheck lesson = validatedLesson(st, ctx, id, req.Lessons);
  if (lesson.refusal) return *lesson.refusal;
  std::optional<std::string> model;
  if (auto refused = reportedModel(st, ctx, id, req.Model, model)) return *refused;
  // This is a write of its own, made before the row is completed. If the completion then fails,
  // the sha stays on the row.
  if (!sha->empty()) {
    if (auto refused = recordReviewedSHA(st, ctx, id, *sha)) return *refused;
  }

  base::Result<> done = completeRow(st, ctx, req, lesson.lesson, model);
  // This error alone gets its status here. Other store failures travel in StoreError, and the
  // caller has to look there before treating the result as success.
  if (!done && base::Is(done.error(), zk::wire::ErrMultiplePassed())) {
    return refuseFinish(422, base::Sprintf("task %s: %v", id, done.error()));
  }
  FinishResult out;
  if (!done) out.StoreError = done.error();
  return out;
}

FinishResult RecordVerdict(zk::store::Store& st, const base::Context& ctx, const VerdictRequest& req) {
  const std::string& id = req.TaskID;
  const std::string& verdict = req.Verdict;
  // The verdict is not trimmed, so " approve" is refused. Text may follow only after a colon, as
  // in "approve:" plus a condition.
  if (!(verdict == "approve" || verdict == "reject" || verdict.starts_with("approve:") ||
        verdict.starts_with("reject:"))) {
    return refuseFinish(400, "verdict must be approve or reject");
  }
  const bool approval = isApproval(verdict);
  // Looks only at whether a sha was given; a malformed one passes here and is refused by
  // ParseReviewedSHA below. Unlike Complete, this path does not check the row's type first.
  if (approval && base::TrimSpace(req.ReviewedSHA).empty()) {
    if (auto since = cutoverArmed(st, ctx)) {
      return refuseFinish(
          400,
          base::Sprintf(
              "review %s: an approval must name the commit it is about. This coordinator has recorded reviewed "
              "commits since %s, so a verdict without one cannot be landed \u2014 and a verdict cannot be "
              "re-recorded, so the only remedy afterwards is a fresh review.\n\u21d2 Pass the head you judged: zelto "
              "review approve %s --sha $(git rev-parse <branch>) \u2014 <branch> is the one named in this review's "
              "context refs, and the sha is its head as you read it.",
              id, *since, id));
    }
  }
  // This path passes no model for the review, so approving a solo review that has a draft task
  // always ends in a refusal here. A rejection skips the rule.
  if (approval) {
    if (auto solo = soloRefusal(st, ctx, id, "")) return *solo;
  }
  auto sha = ParseReviewedSHA(req.ReviewedSHA);
  if (!sha) return refuseFinish(400, sha.error().Message());
  lessonCheck lesson = validatedLesson(st, ctx, id, req.Lessons);
  if (lesson.refusal) return *lesson.refusal;

  base::Result<> done;
  // The lesson call takes the sha even when it is empty. Without a lesson, an empty sha selects
  // the call that has no sha parameter. Either way verdict and sha go to the store together,
  // unlike in Complete.
  if (lesson.lesson) {
    done = zk::store::CompleteReviewWithLessons(st, ctx, id, verdict, zk::wire::ReviewedSHA{*sha}, req.Approver,
                                                *lesson.lesson);
  } else if (!sha->empty()) {
    done = zk::store::CompleteReviewWithSHA(st, ctx, id, verdict, zk::wire::ReviewedSHA{*sha}, req.Approver);
  } else {
    done = zk::store::CompleteReviewVerdict(st, ctx, id, verdict, req.Approver);
  }
  if (!done) {
    const base::Error& e = done.error();
    if (base::Is(e, zk::store::ErrApproverLooksLikeSHA()))
      return refuseFinish(400, base::Sprintf("review %s: %v", id, e));
    // The two conflicts over something already recorded also set JSONError; the other refusals
    // leave it alone.
    if (base::Is(e, zk::store::ErrReviewedSHAWriteOnce())) {
      FinishResult out = refuseFinish(409, e.Message());
      out.JSONError = true;
      return out;
    }
    if (base::Is(e, zk::wire::ErrMultiplePassed())) return refuseFinish(422, base::Sprintf("review %s: %v", id, e));
    if (base::Is(e, zk::store::ErrTaskAlreadyCompleted())) {
      FinishResult out = refuseFinish(409, "a verdict has already been recorded for this review");
      out.JSONError = true;
      return out;
    }
    if (base::Is(e, base::ErrNoRows())) return refuseFinish(404, "not found");
    // Unlike Complete, which passes unknown store errors on in StoreError, this path answers them
    // itself with 500.
    return refuseFinish(500, e.Message());
  }
  // Runs only after the verdict is stored, because armCutover reads the sha back from the row. A
  // rejection that names a commit arms the cutover too.
  if (!sha->empty()) armCutover(st, ctx, id, *sha);
  return {};
}

}  // namespace zk::land
