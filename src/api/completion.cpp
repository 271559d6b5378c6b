#include "api/completion_internal.h"

#include <optional>

#include "api/auth_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "playbook/playbook.h"
#include "store/claim.h"
#include "store/pipelines.h"
#include "store/reviews.h"
#include "store/store.h"
#include "store/tasks.h"
#include "wire/resultref.h"

namespace zk::api {

namespace {

struct completionRequest {
  std::string ResultRef;
  std::string ReviewedSHA;
  std::string Lessons;
  std::string Model;
};

template <class Io>
void JSONFields(Io& io, completionRequest& c) {
  io.Field("resultRef", c.ResultRef);
  io.Field("reviewedSha", c.ReviewedSHA);
  io.Field("lessons", c.Lessons);
  io.Field("model", c.Model);
}

struct verdictRequest {
  std::string Verdict;
  std::string ReviewedSHA;
  std::string Lessons;
};

template <class Io>
void JSONFields(Io& io, verdictRequest& v) {
  io.Field("verdict", v.Verdict);
  io.Field("reviewedSha", v.ReviewedSHA);
  io.Field("lessons", v.Lessons);
}

bool isApproval(std::string_view verdict) { return verdict == "approve" || verdict.starts_with("approve:"); }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The cutover instant as RFC 3339 UTC text; nullopt while not armed. An
// unreadable marker must not block verdicts, so it counts as not armed.
std::optional<std::string> cutoverArmed(Server& s, Request& r) {
  auto at = zk::store::ReviewedSHACutover(*s.StoreFor(r), r.ctx);
  if (!at) {
    base::Logf("review: cutover marker unreadable (%v); accepting a verdict with no sha", at.error());
    return std::nullopt;
  }
  if (!*at) return std::nullopt;
  return base::FormatRFC3339(**at);
}

// Arms the cutover once the row reads back the sha just written; whatever
// happens here, the request's answer stays.
void armCutover(Server& s, Request& r, const std::string& id, const std::string& sha) {
  auto& st = *s.StoreFor(r);
  auto task = zk::store::GetTask(st, r.ctx, id);
  if (!task) {
    base::Logf("review %s: cannot confirm the recorded reviewed_sha, leaving the cutover as it is: %v", id,
               task.error());
    return;
  }
  if (task->ReviewedSHA != sha) {
    base::Logf("review %s: reviewed_sha reads %q after a capture of %q \u2014 NOT arming the cutover", id,
               task->ReviewedSHA, sha);
    return;
  }
  auto at = zk::store::MarkReviewedSHACutover(st, r.ctx);
  if (!at) {
    base::Logf("review %s: reviewed_sha recorded but the cutover marker could not be written: %v", id, at.error());
    return;
  }
  base::Logf("review %s: reviewed_sha=%s recorded (cutover %d)", id, sha, *at);
}

// A non-admin finishes only the work of a worker it acts for; an unassigned
// row has no such worker, so only an admin finishes it.
bool callerMayFinish(Server& s, Request& r, Response& w, std::string_view route) {
  if (callerIsAdmin(s, r)) return true;
  const std::string id = r.PathValue("id");
  auto task = zk::store::GetTask(*s.StoreFor(r), r.ctx, id);
  if (!task) return true;  // the handler answers for a missing or unreadable row
  if (task->AssignedWorker.empty()) {
    writeError(w, 403,
               base::Sprintf("task %s is assigned to no worker; a token acts only for the workers it registered (an "
                             "admin acts for any)",
                             id));
    return false;
  }
  return callerActsForWorker(s, r, w, task->AssignedWorker, route);
}

// The solo rule: a solo approval needs a draft model and a different review
// model. False once a refusal was written.
bool soloApprovalAllowed(Server& s, Request& r, Response& w, const std::string& id, std::string_view review_model) {
  auto& st = *s.StoreFor(r);
  auto pipeline = zk::store::PipelineByReviewTask(st, r.ctx, id);
  if (!pipeline) {
    if (base::Is(pipeline.error(), base::ErrNoRows())) return true;
    writeError(w, 500, base::Sprintf("complete %s: read the pipeline for this review: %v", id, pipeline.error()));
    return false;
  }
  if (pipeline->Template != "solo" || pipeline->DraftTask.empty()) return true;
  auto draft_model = zk::store::ReportedModel(st, r.ctx, pipeline->DraftTask);
  if (!draft_model) {
    writeError(w, 500, base::Sprintf("complete %s: read the draft's model: %v", id, draft_model.error()));
    return false;
  }
  if (base::TrimSpace(*draft_model).empty()) {
    writeError(
        w, 409,
        base::Sprintf(
            "complete %s: this is a `solo` review and the DRAFT recorded no model, so a different-model review cannot "
            "be shown. A solo approval is only recordable when both the draft and the review report the model they "
            "ran on.\n\u21d2 The draft was completed by a path that reports no model (an older runner, or a session "
            "seat finishing by hand). Re-run the draft on a runner that reports its model, or review this change on "
            "a `solo-human` pipeline instead.",
            id));
    return false;
  }
  if (base::TrimSpace(review_model).empty()) {
    writeError(w, 409,
               base::Sprintf("complete %s: this is a `solo` review and the REVIEW reported no model. solo relaxes the "
                             "self-review ban from the WORKER to the MODEL, so the verdict must say which model "
                             "produced it.\n\u21d2 Send it with the completion: {\"model\":\"<model the review ran "
                             "on>\"}. A human review has no model to report and belongs on a `solo-human` pipeline.",
                             id));
    return false;
  }
  if (zk::store::SameModel(*draft_model, review_model)) {
    writeError(
        w, 409,
        base::Sprintf(
            "complete %s: this is a `solo` review and it ran on the SAME model as the draft (%q). solo exists so one "
            "worker can review its own draft, but only on a DIFFERENT model \u2014 a model reviewing its own output "
            "is the vacuity the ban exists to stop.\n\u21d2 Point the review stage at another model this worker "
            "reaches at the review's tier, or review this change on a `solo-human` pipeline instead.",
            id, *draft_model));
    return false;
  }
  return true;
}

struct lessonCheck {
  bool ok = false;
  std::optional<std::string> lesson;
};

// The lesson a completion stores; a stage of a pipeline must state one.
lessonCheck validatedLesson(Server& s, Request& r, Response& w, const std::string& id, std::string_view lessons) {
  std::string text = base::TrimSpace(lessons);
  if (zk::playbook::IsNoLesson(text)) return {true, "none"};
  if (!text.empty()) {
    if (auto parsed = zk::playbook::ParseLesson(text); !parsed) {
      writeError(w, 400,
                 base::Sprintf("complete %s: the `lessons` field was refused and NOTHING was completed \u2014 the row "
                               "is unchanged.\n  %v",
                               id, parsed.error()));
      return {};
    }
    return {true, text};
  }
  auto pipeline = zk::store::PipelineByTaskID(*s.StoreFor(r), r.ctx, id);
  if (!pipeline) {
    if (base::Is(pipeline.error(), base::ErrNoRows())) return {true, std::nullopt};
    writeError(
        w, 500,
        base::Sprintf(
            "complete %s: whether this row is a pipeline STAGE could not be determined, because the pipeline lookup "
            "failed: %v.\n\u21d2 Nothing was completed: the row is unchanged and no reviewed commit was recorded. A "
            "stage cannot be finished without the `lessons` field (design \u00a76), and this coordinator cannot "
            "currently tell whether this row is one, so it refuses rather than letting the step be skipped.\n   Retry "
            "once the coordinator's store is readable.",
            id, pipeline.error()));
    return {};
  }
  if (pipeline->ParentTask != id) {
    writeError(
        w, 400,
        base::Sprintf(
            "complete %s: this is a STAGE of pipeline %s, and finishing a stage requires the `lessons` field (design "
            "\u00a76: after the work, any new lesson is written as a short tagged entry).\n\u21d2 Send the text of a "
            "tagged entry \u2014 a `# Title` line and a `<!-- zelto-tags: dimension:value ... -->` line \u2014 or the "
            "literal %q to state that this stage produced no lesson.\n   Nothing was completed: the row is "
            "unchanged.",
            id, pipeline->ParentTask, "none"));
    return {};
  }
  return {true, std::nullopt};
}

}  // namespace

base::Result<std::string> parseReviewedSHA(std::string_view input) {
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
  return base::ToLower(sha);
}

HandlerFunc refuseCheckTask(HandlerFunc next) {
  return [next = std::move(next)](Server& s, Request& r, Response& w) {
    const std::string id = r.PathValue("id");
    auto task = zk::store::GetTaskSummary(*s.StoreFor(r), r.ctx, id);
    if (task && task->Type == "check") {
      writeError(w, 409,
                 base::Sprintf("task %s is a check task: it completes only through POST /tasks/%s/check-report, "
                               "never %s",
                               id, id, r.path));
      return;
    }
    next(s, r, w);
  };
}

void completeTask(Server& s, Request& r, Response& w) {
  completionRequest body;
  if (!readJSONBody(r, w, body)) return;
  if (!textFits(w, "resultRef", body.ResultRef) || !textFits(w, "lessons", body.Lessons) ||
      !textFits(w, "model", body.Model))
    return;
  if (!callerMayFinish(s, r, w, "POST /tasks/{id}/complete")) return;
  const std::string id = r.PathValue("id");
  auto& st = *s.StoreFor(r);

  auto sha = parseReviewedSHA(body.ReviewedSHA);
  if (!sha) {
    writeError(w, 400, sha.error().Message());
    return;
  }
  const bool approval = isApproval(base::TrimSpace(body.ResultRef));
  if (sha->empty() && approval) {
    auto task = zk::store::GetTask(st, r.ctx, id);
    if (task && task->Type == "review") {
      if (auto since = cutoverArmed(s, r)) {
        writeError(
            w, 400,
            base::Sprintf(
                "complete %s: this is a REVIEW row and an approval must name the commit it is about. This "
                "coordinator has recorded reviewed commits since %s, so a verdict without one cannot be landed "
                "\u2014 and reviewed_sha is write-once on a row that cannot be re-completed, so the only remedy "
                "afterwards is a fresh review.\n\u21d2 Send the head that was judged: POST /tasks/%s/complete with "
                "{\"resultRef\":%q,\"reviewedSha\":\"<40-hex>\"}, or record the verdict with `zelto review approve "
                "%s --sha $(git rev-parse <branch>)`.",
                id, *since, id, body.ResultRef, id));
        return;
      }
    }
  }
  if (approval && !soloApprovalAllowed(s, r, w, id, body.Model)) return;
  lessonCheck lesson = validatedLesson(s, r, w, id, body.Lessons);
  if (!lesson.ok) return;

  std::optional<std::string> model;
  if (std::string given = base::TrimSpace(body.Model); !given.empty()) {
    auto recorded = zk::store::ReportedModel(st, r.ctx, id);
    if (!recorded) {
      writeError(w, 500, base::Sprintf("complete %s: read the recorded model: %v", id, recorded.error()));
      return;
    }
    std::string was = base::TrimSpace(*recorded);
    if (was.empty()) {
      model = given;
    } else if (!zk::store::SameModel(was, given)) {
      writeError(
          w, 409,
          base::Sprintf(
              "complete %s: this row already reported the model it ran on (%q) and reported_model is write-once, so "
              "it cannot be re-pointed at %q.\n\u21d2 The recorded model is the evidence a `solo` review is checked "
              "against: a review is refused when it ran on the SAME model as the draft, so rewriting this column "
              "would decide whether the self-review ban applies. If the row genuinely ran on another model, re-run "
              "the work on a fresh row.",
              id, was, given));
      return;
    }
  }

  if (!sha->empty()) {
    auto task = zk::store::GetTask(st, r.ctx, id);
    if (!task) {
      if (base::Is(task.error(), base::ErrNoRows())) {
        writeError(w, 404, "not found");
      } else {
        writeError(w, 500, task.error().Message());
      }
      return;
    }
    if (task->Type != "review") {
      writeError(w, 400,
                 base::Sprintf("task %s is type %q: reviewedSha records what a REVIEW verdict is about and is only "
                               "accepted on a review row",
                               id, task->Type));
      return;
    }
    if (task->ReviewedSHA != *sha) {
      if (auto set = zk::store::SetReviewedSHA(st, r.ctx, id, zk::wire::ReviewedSHA{*sha}); !set) {
        if (base::Is(set.error(), zk::store::ErrReviewedSHAWriteOnce())) {
          writeError(w, 409, set.error().Message());
        } else if (base::Is(set.error(), base::ErrNoRows())) {
          writeError(w, 404, "not found");
        } else {
          writeError(w, 500, set.error().Message());
        }
        return;
      }
      armCutover(s, r, id, *sha);
    }
  }

  base::Result<> done;
  if (lesson.lesson && model) {
    done = zk::store::CompleteTaskWithLessonsAndModel(st, r.ctx, id, body.ResultRef, *lesson.lesson, *model);
  } else if (lesson.lesson) {
    done = zk::store::CompleteTaskWithLessons(st, r.ctx, id, body.ResultRef, *lesson.lesson);
  } else if (model) {
    done = zk::store::CompleteTaskWithModel(st, r.ctx, id, body.ResultRef, *model);
  } else {
    done = zk::store::CompleteTask(st, r.ctx, id, body.ResultRef);
  }
  if (!done && base::Is(done.error(), zk::wire::ErrMultiplePassed())) {
    writeError(w, 422, base::Sprintf("task %s: %v", id, done.error()));
    return;
  }
  writeNoContentOr404(w, done ? base::Error() : done.error());
}

void reviewTask(Server& s, Request& r, Response& w) {
  verdictRequest body;
  if (!readJSONBody(r, w, body)) return;
  if (!textFits(w, "verdict", body.Verdict) || !textFits(w, "lessons", body.Lessons)) return;
  if (!callerMayFinish(s, r, w, "POST /tasks/{id}/review")) return;
  const std::string id = r.PathValue("id");
  const std::string& verdict = body.Verdict;
  if (!(verdict == "approve" || verdict == "reject" || verdict.starts_with("approve:") ||
        verdict.starts_with("reject:"))) {
    writeError(w, 400, "verdict must be approve or reject");
    return;
  }
  const bool approval = isApproval(verdict);
  if (approval && base::TrimSpace(body.ReviewedSHA).empty()) {
    if (auto since = cutoverArmed(s, r)) {
      writeError(
          w, 400,
          base::Sprintf(
              "review %s: an approval must name the commit it is about. This coordinator has recorded reviewed "
              "commits since %s, so a verdict without one cannot be landed \u2014 and a verdict cannot be "
              "re-recorded, so the only remedy afterwards is a fresh review.\n\u21d2 Pass the head you judged: zelto "
              "review approve %s --sha $(git rev-parse <branch>) \u2014 <branch> is the one named in this review's "
              "context refs, and the sha is its head as you read it.",
              id, *since, id));
      return;
    }
  }
  if (approval && !soloApprovalAllowed(s, r, w, id, "")) return;
  auto sha = parseReviewedSHA(body.ReviewedSHA);
  if (!sha) {
    writeError(w, 400, sha.error().Message());
    return;
  }
  lessonCheck lesson = validatedLesson(s, r, w, id, body.Lessons);
  if (!lesson.ok) return;

  auto& st = *s.StoreFor(r);
  const std::string approver = PrincipalFrom(r).Name;
  base::Result<> done;
  if (lesson.lesson) {
    done = zk::store::CompleteReviewWithLessons(st, r.ctx, id, verdict, zk::wire::ReviewedSHA{*sha}, approver,
                                                *lesson.lesson);
  } else if (!sha->empty()) {
    done = zk::store::CompleteReviewWithSHA(st, r.ctx, id, verdict, zk::wire::ReviewedSHA{*sha}, approver);
  } else {
    done = zk::store::CompleteReviewVerdict(st, r.ctx, id, verdict, approver);
  }
  if (!done) {
    const base::Error& e = done.error();
    if (base::Is(e, zk::store::ErrApproverLooksLikeSHA())) {
      writeError(w, 400, base::Sprintf("review %s: %v", id, e));
    } else if (base::Is(e, zk::store::ErrReviewedSHAWriteOnce())) {
      writeJSONObject(w, 409, [&](base::json::ObjectWriter& o) { o.Field("error", e.Message()); });
    } else if (base::Is(e, zk::wire::ErrMultiplePassed())) {
      writeError(w, 422, base::Sprintf("review %s: %v", id, e));
    } else if (base::Is(e, zk::store::ErrTaskAlreadyCompleted())) {
      writeJSONObject(w, 409, [&](base::json::ObjectWriter& o) {
        o.Field("error", std::string("a verdict has already been recorded for this review"));
      });
    } else if (base::Is(e, base::ErrNoRows())) {
      writeError(w, 404, "not found");
    } else {
      writeError(w, 500, e.Message());
    }
    return;
  }
  if (!sha->empty()) armCutover(s, r, id, *sha);
  w.SetStatus(204);
}

}  // namespace zk::api
