// Every claimed task's road: the stage that owns it, made with the parts it
// uses, the refusals of kinds this seat is not configured for, and the
// inference tasks answered here with one completion.
#include "base/format.h"
#include "base/log.h"
#include "runner/check_internal.h"
#include "runner/execute_internal.h"
#include "runner/fallback_internal.h"
#include "runner/identity_internal.h"
#include "runner/image_internal.h"
#include "runner/models_internal.h"
#include "runner/prompt_internal.h"
#include "runner/records_internal.h"
#include "runner/render_internal.h"
#include "runner/reports_internal.h"
#include "runner/review_internal.h"
#include "runner/route_internal.h"

namespace zk::runner {

namespace {

constexpr std::string_view kInferenceStage = "draft";

}  // namespace

taskStages::taskStages(const seatIdentity& id, modelEndpoints& models, const stageRecords& records,
                       taskReports& reports)
    : id_(id),
      models_(models),
      records_(records),
      reports_(reports),
      cfg_(id.cfg()),
      client_(&id.client()),
      lists_(id.client()) {}

std::string taskStages::buildPrompt(const base::Context& ctx, const std::optional<playbook::Result>& list,
                                    const wire::Task& task) const {
  std::string prompt = list ? renderReadingList(*list) : std::string();
  prompt += task.Brief;
  localFiles files(cfg_);
  for (size_t i = 0; i < task.ContextRefs.size(); ++i) {
    if (i == kMaxContextFiles) {
      prompt += base::Sprintf(
          "\n--- context: %d more files (unavailable: refused: a prompt reads at most %d context files) ---",
          task.ContextRefs.size() - i, kMaxContextFiles);
      break;
    }
    const std::string& item = task.ContextRefs[i];
    auto content = files.readContext(ctx, item);
    if (content) {
      prompt += base::Sprintf("\n--- context: %s ---\n%s", item, *content);
    } else {
      prompt += base::Sprintf("\n--- context: %s (unavailable: %v) ---", item, content.error());
    }
  }
  return prompt;
}

Error taskStages::configRefusal(const wire::Task& t) const {
  if (!cfg_.Executor && (t.Type == "execute" || taskRequires(t, "can-execute") || t.Type == "review")) {
    return base::Errorf("task requires an executor repo; this runner has none: %w", seat::ErrRunnerConfigRefuses());
  }
  if (!cfg_.Render && (t.Type == "render" || taskRequires(t, "gpu-render") || taskRequires(t, "is-headed"))) {
    return base::NewError("render task requires a render target; this runner has none");
  }
  if (!cfg_.SD && (t.Type == "image" || taskRequires(t, "image-gen"))) {
    return base::NewError("image task requires a Stable Diffusion target; this runner has none");
  }
  if (!cfg_.Session && (t.Type == "session" || taskRequires(t, "can-session"))) {
    return base::NewError("session task requires a session config; this runner has none");
  }
  return {};
}

route taskStages::routeOf(const wire::Task& t) const {
  if (t.Type == "check") return routeCheck;
  if (cfg_.Render && (t.Type == "render" || taskRequires(t, "gpu-render") || taskRequires(t, "is-headed")))
    return routeRender;
  if (cfg_.Executor) {
    if (t.Type == "execute" || taskRequires(t, "can-execute")) return routeExecute;
    if (t.Type == "review") return routeReview;
  }
  if (cfg_.SD && (t.Type == "image" || taskRequires(t, "image-gen"))) return routeImage;
  if (cfg_.Session && (t.Type == "session" || taskRequires(t, "can-session"))) return routeSession;
  return routeInference;
}

bool taskStages::dispatchRoute(const base::Context& ctx, route rt, const wire::Task& task) {
  switch (rt) {
    case routeInference:
      return false;
    case routeRender:
      renderStage(id_, records_, reports_, execCommandRunner).handle(ctx, task);
      return true;
    case routeExecute:
      executeStage(id_, models_, records_, reports_, lists_, executeWithTools).handle(ctx, task);
      return true;
    case routeReview:
      reviewStage(id_, models_, records_, reports_, lists_).handle(ctx, task);
      return true;
    case routeImage:
      imageStage(id_, reports_).handle(ctx, task);
      return true;
    case routeSession:
      sessionStage(id_, reports_, lists_, background_).handle(ctx, task);
      return true;
    case routeCheck:
      checkStage(id_, reports_).handle(ctx, task);
      return true;
  }
  reports_.reportFail(
      ctx, task.ID,
      base::Errorf("unhandled route %d for task %s: routeOf claims this task but handle() has no case for it — "
                   "add the case, do not let it reach inference",
                   static_cast<int>(rt), task.ID));
  return true;
}

void taskStages::handle(const base::Context& ctx, const wire::Task& task) {
  models_.arbitrateGPU(ctx, task);
  if (dispatchRoute(ctx, routeOf(task), task)) return;
  if (Error refused = configRefusal(task)) {
    reports_.reportFail(ctx, task.ID, refused);
    return;
  }
  if (!models_.provider()) {
    reports_.reportFail(ctx, task.ID, base::NewError("no LLM endpoint configured on this runner"));
    return;
  }
  const std::string prompt = buildPrompt(ctx, lists_.forStage(ctx, task, "execute"), task);
  const std::string model = models_.selectModelFor(task);
  auto p = models_.providerForModel(model);
  if (!p) {
    reports_.reportFail(ctx, task.ID, p.error());
    return;
  }
  auto done = (*p)->Complete(ctx, prompt);
  if (!done) {
    // The attempt is booked, at nothing, on the endpoint that was asked.
    records_.ledgerTokens(ctx, task.ID, models_.endpointForModel(model), 0, 0, std::string(kInferenceStage));
    reports_.reportFail(ctx, task.ID, done.error());
    return;
  }
  const std::string answered = answeringModel(p->get(), model);
  if (auto sent = reports_.postFinalReport(
          ctx, task.ID, "completion",
          [&] { return client_->CompleteWithModel(ctx, task.ID, done->Text, "none", answered); });
      !sent) {
    base::Logf("report completion for %s: %v", task.ID, sent.error());
    return;
  }
  records_.ledgerServed(ctx, task.ID, p->get(), model, done->TokensIn, done->TokensOut, std::string(kInferenceStage));
  base::Logf("task %s done (%d→%d tokens, model=%s answered=%q)", task.ID, done->TokensIn, done->TokensOut, model,
             answered);
}

}  // namespace zk::runner
