// Every route the runner calls, with the body it sends and what it reads of
// the answer.
#include "base/format.h"
#include "client/client.h"
#include "client/client_internal.h"
#include "wire/fleet.h"
#include "wire/pipeline.h"
#include "wire/task.h"

namespace zk::client {

namespace json = base::json;

namespace {

// RegisterWorker's callers get only this id; the rest of the registration answer is not read.
struct registeredWorker {
  std::string ID;
};
// Answers are named as the client's own in decoding errors, without the
// anonymous namespace.
std::string JSONTypeName(const registeredWorker*) { return "client.registeredWorker"; }

// The keys are listed once for whatever Io is passed, so renaming a key here changes which part of
// the coordinator's answer fills the member.
template <class Io>
void JSONFields(Io& io, registeredWorker& w) {
  io.Field("id", w.ID);
}

// PipelineByTaskID decodes into this and then moves both members into a PipelineInfo. Keys without
// a Field line below, such as a parentTask, are passed over without an error.
struct pipelineAnswer {
  std::string Template;
  // Stays nullopt when the answer has no executeConfig, as in {"template":"bench"}, so a caller
  // can tell a missing config from one that was sent.
  std::optional<config::ExecuteConfig> ExecuteConfig;
};
std::string JSONTypeName(const pipelineAnswer*) { return "client.pipelineAnswer"; }

template <class Io>
void JSONFields(Io& io, pipelineAnswer& a) {
  io.Field("template", a.Template);
  io.Field("executeConfig", a.ExecuteConfig);
}

// The answer of a route with its own texts: the body of 200, the status
// of any other answer, or why there was none.
struct ownAnswer {
  bool Accepted = false;
  // Is 200 whenever Accepted is true. Otherwise callers compare it with the statuses that mean
  // something on their route: 204 in Next, 404 in PipelineByTaskID and GetRunnerPolicy.
  int Status = 0;
  std::string Body;  // the body of 200, else the refusal's detail
};

// Sorts an answer three ways. A body becomes {true, 200, body}; a StatusError becomes a value too,
// so a 404 saying "unknown worker" gives {false, 404, "unknown worker"}; anything else stays an
// error. Callers must therefore test the Result first and Accepted second, since a refusal also
// counts as having a value.
Result<ownAnswer> judge(Result<std::string> answer) {
  if (answer) return ownAnswer{true, 200, std::move(*answer)};
  if (const auto* refused = base::As<httpc::StatusError>(answer.error())) {
    return ownAnswer{false, refused->Status(), DetailOf(refused->Snippet())};
  }
  // No status exists here, for instance when the request could not be sent, so the error is passed
  // on for the caller to wrap in its own words.
  return base::Fail(answer.error());
}

// "<what>: %d: %s", or "<what>: unexpected status %d" without a detail.
Error unexpected(std::string_view what, const ownAnswer& a) {
  // An empty detail would leave a dangling colon, so it gets its own text: a bare 500 from Next
  // reads "next: unexpected status 500", while a 404 with a detail reads "next: 404: unknown
  // worker".
  if (a.Body.empty()) return base::Errorf("%s: unexpected status %d", what, a.Status);
  return base::Errorf("%s: %d: %s", what, a.Status, a.Body);
}

// The method and path serve only the error text. The cause is wrapped with %w, so it can still be
// found under the prefixes that callers add.
template <class T>
Result<T> decodeRoute(std::string_view body, std::string_view method, const std::string& path) {
  auto out = decodeBody<T>(body);
  if (!out) return base::Fail(base::Errorf("decode %s %s response: %w", method, path, out.error()));
  return out;
}

}  // namespace

// Passes no tier, which keeps maxTier out of the body altogether; the overload below always passes
// one, even when it is 0.
Result<std::string> Client::RegisterWorker(const base::Context& ctx, const std::string& name,
                                           const StrListOrNull& capabilities, const StrListOrNull& pipelines) {
  return registerWorker(ctx, name, capabilities, pipelines, std::nullopt);
}

Result<std::string> Client::RegisterWorker(const base::Context& ctx, const std::string& name,
                                           const StrListOrNull& capabilities, const StrListOrNull& pipelines,
                                           int64_t max_tier) {
  return registerWorker(ctx, name, capabilities, pipelines, max_tier);
}

// Does the work of both public overloads. The prefix "register worker" is added at each step that
// can fail, so the error tells marshalling, sending and decoding apart while the cause stays
// reachable through %w.
Result<std::string> Client::registerWorker(const base::Context& ctx, const std::string& name,
                                           const StrListOrNull& capabilities, const StrListOrNull& pipelines,
                                           std::optional<int64_t> max_tier) {
  // A nullopt list is written as null and an empty list as [], so the two reach the coordinator as
  // different values. The optional members after the lists are left out of the body when they are
  // nullopt.
  auto body = json::Marshal(wire::WorkerRegistration{name, capabilities, pipelines, std::nullopt, max_tier});
  if (!body) return base::Fail(base::Errorf("register worker: marshal body: %w", body.error()));
  const std::string path = "/workers/register";
  // The empty task id means that no task's token applies, so the request goes out with the
  // worker's own token. The other routes that pass "" here work the same way.
  auto answer = doJSONTask(ctx, "", "POST", path, *body, 200);
  if (!answer) return base::Fail(base::Errorf("register worker: %w", answer.error()));
  auto w = decodeRoute<registeredWorker>(*answer, "POST", path);
  if (!w) return base::Fail(base::Errorf("register worker: %w", w.error()));
  return w->ID;
}

// The map is sorted by key, so equal metadata gives the same body whatever order it was filled in.
// The route answers 204, and any other status is an error.
Result<> Client::SetWorkerMetadata(const base::Context& ctx, const std::string& worker_id,
                                   const std::map<std::string, std::string>& metadata) {
  return sendJSON(ctx, "", "PUT", "/workers/" + Segment(worker_id) + "/metadata", metadata, 204);
}

// Guards the link between endpoint and worker twice: before sending, the record must name a
// worker, and afterwards the coordinator must report that same worker. The endpoint's id is
// returned only when both hold.
Result<std::string> Client::RegisterEndpoint(const base::Context& ctx, const wire::Endpoint& record) {
  // Checked before anything is marshalled or sent, so a record without a worker leaves nothing
  // behind on the coordinator.
  if (record.WorkerID.empty()) {
    return base::Fail(
        base::Errorf("register endpoint %s/%s: no worker id, and an unlinked endpoint makes its worker count as paid",
                     record.Provider, record.Model));
  }
  auto body = json::Marshal(record);
  if (!body) return base::Fail(base::Errorf("register endpoint: marshal body: %w", body.error()));
  const std::string path = "/endpoints";
  auto answer = doJSONTask(ctx, "", "POST", path, *body, 200);
  if (!answer) return base::Fail(base::Errorf("register endpoint: %w", answer.error()));
  auto stored = decodeRoute<wire::EndpointRegistered>(*answer, "POST", path);
  if (!stored) return base::Fail(base::Errorf("register endpoint: %w", stored.error()));
  // A 200 alone does not prove the link. With "W1" sent and "" stored, the call fails even though
  // the coordinator accepted the record, and the caller gets no endpoint id to go on with.
  if (stored->WorkerID != record.WorkerID) {
    return base::Fail(base::Errorf(
        "register endpoint %s/%s: the coordinator stored worker id %q, not %q — the endpoint is unlinked, which "
        "would make this worker count as paid (an older coordinator that does not know endpoints.worker_id returns "
        "an empty one; restart it on a build carrying #466 before the runner)",
        record.Provider, record.Model, stored->WorkerID, record.WorkerID));
  }
  return stored->ID;
}

// The id goes into the path through Segment, which leaves a plus sign alone: "E+1" stays "E+1".
// QueryEscape is for query values, where a plus sign stands for a space.
Result<> Client::SetEndpointAvailable(const base::Context& ctx, const std::string& endpoint_id, bool available) {
  auto sent = sendJSON(ctx, "", "POST", "/endpoints/" + Segment(endpoint_id) + "/available",
                       wire::EndpointAvailability{available}, 204);
  if (!sent) return base::Fail(base::Errorf("set endpoint available: %w", sent.error()));
  return {};
}

// Members of the body other than the status and the tier keep their defaults; with "idle" and 2
// the body is {"status":"idle","maxTier":2}.
Result<> Client::Heartbeat(const base::Context& ctx, const std::string& worker_id, const std::string& status,
                           int64_t max_tier) {
  wire::WorkerHeartbeat body;
  body.Status = status;
  body.MaxTier = max_tier;
  return sendJSON(ctx, "", "POST", "/workers/" + Segment(worker_id) + "/heartbeat", body, 204);
}

// Asks for one task and has three outcomes: a claim, an empty optional when the coordinator has no
// work, or an error. Callers must check both the Result and the optional before using the claim.
Result<std::optional<Claim>> Client::Next(const base::Context& ctx, const std::string& worker_id) {
  const std::string path = "/next?worker=" + base::QueryEscape(worker_id);
  // The claim is always the worker's own: no task token can act for it.
  auto sent = doTask(
      ctx, "", [&] { return NewRequest("GET", path); }, Expecting(200));
  // The build failure has to be looked for before judge takes the answer by move. It gets its own
  // prefix because no request was sent in that case.
  if (!sent) {
    if (const Error* cause = buildCause(sent.error())) return base::Fail(base::Errorf("new next request: %w", *cause));
  }
  auto answer = judge(std::move(sent));
  if (!answer) return base::Fail(base::Errorf("do next: %w", answer.error()));
  if (!answer->Accepted) {
    // Since the call expects 200, a 204 arrives as a refusal. Here it means that there is nothing
    // to claim, which is a normal result and must not be reported as a failure.
    if (answer->Status == 204) return std::optional<Claim>();
    return base::Fail(unexpected("next", *answer));
  }
  auto claimed = decodeBody<wire::ClaimedTask>(answer->Body);
  if (!claimed) return base::Fail(base::Errorf("decode next task: %w", claimed.error()));
  // Later calls about this task look its token up by task id, so it is stored before the claim is
  // handed out. A claim without a token or an id stores nothing.
  if (!claimed->TaskToken.empty() && !claimed->Claimed.ID.empty()) {
    setTaskToken(claimed->Claimed.ID, claimed->TaskToken);
  }
  // The moves come last because setTaskToken above still reads both the id and the token.
  return std::optional<Claim>(Claim{std::move(claimed->Claimed), std::move(claimed->TaskToken)});
}

// An empty list is a success: "[]" decodes to no tasks. The worker id is escaped for the query, so
// "W 1" is sent as W+1.
Result<std::vector<wire::Task>> Client::ClaimedTasks(const base::Context& ctx, const std::string& worker_id) {
  const std::string path = "/tasks?status=claimed&worker=" + base::QueryEscape(worker_id);
  auto answer = doJSONTask(ctx, "", "GET", path, std::nullopt, 200);
  if (!answer) return base::Fail(base::Errorf("list claimed tasks: %w", answer.error()));
  auto tasks = decodeRoute<std::vector<wire::Task>>(*answer, "GET", path);
  if (!tasks) return base::Fail(base::Errorf("list claimed tasks: %w", tasks.error()));
  return tasks;
}

Result<> Client::Complete(const base::Context& ctx, const std::string& task_id, const std::string& result_ref,
                          const std::string& lessons) {
  // The empty model is left out of the body, so this sends the same completion as
  // CompleteWithModel with "".
  return CompleteWithModel(ctx, task_id, result_ref, lessons, "");
}

Result<> Client::CompleteWithModel(const base::Context& ctx, const std::string& task_id, const std::string& result_ref,
                                   const std::string& lessons, const std::string& model) {
  // The nullopt stands for the reviewed sha and keeps reviewedSha out of the body. That is what
  // separates a plain completion from a review on this shared route.
  return FinishTask(ctx, task_id, "/tasks/" + Segment(task_id) + "/complete",
                    wire::TaskCompletion{result_ref, std::nullopt, lessons, model});
}

Result<> Client::CompleteReview(const base::Context& ctx, const std::string& task_id, const std::string& result_ref,
                                const std::string& reviewed_sha, const std::string& lessons) {
  return CompleteReviewWithModel(ctx, task_id, result_ref, reviewed_sha, lessons, "");
}

Result<> Client::CompleteReviewWithModel(const base::Context& ctx, const std::string& task_id,
                                         const std::string& result_ref, const std::string& reviewed_sha,
                                         const std::string& lessons, const std::string& model) {
  // Posts to the same route as CompleteWithModel, with the sha filled in. Once FinishTask has
  // succeeded, the task's token is forgotten.
  return FinishTask(ctx, task_id, "/tasks/" + Segment(task_id) + "/complete",
                    wire::TaskCompletion{result_ref, reviewed_sha, lessons, model});
}

Result<> Client::Fail(const base::Context& ctx, const std::string& task_id, const std::string& reason,
                      const std::string& fail_class) {
  // An empty fail_class is left out, so a failure without a class is sent as just
  // {"reason":"broke"}.
  return FinishTask(ctx, task_id, "/tasks/" + Segment(task_id) + "/fail", wire::TaskFailure{reason, fail_class});
}

Result<> Client::Release(const base::Context& ctx, const std::string& task_id, const std::string& worker_id) {
  const std::string path = "/tasks/" + Segment(task_id) + "/release?worker=" + base::QueryEscape(worker_id);
  auto answer = doJSONTask(ctx, task_id, "POST", path, std::nullopt, 204);
  if (!answer) return base::Fail(base::Errorf("release task: %w", answer.error()));
  // Forgotten only after the coordinator has answered 204. Had it been dropped earlier, a second
  // try after a failed release would go out without the task's token.
  forgetTaskToken(task_id);
  return {};
}

// A check that could not be made is an error and not false, so a caller cannot mistake an
// unreachable coordinator for a task that is still wanted.
Result<bool> Client::TaskCancelled(const base::Context& ctx, const std::string& task_id) {
  const std::string path = "/tasks/" + Segment(task_id) + "/cancelled";
  auto answer = doJSONTask(ctx, task_id, "GET", path, std::nullopt, 200);
  if (!answer) return base::Fail(base::Errorf("check cancelled: %w", answer.error()));
  auto got = decodeRoute<wire::CancelProbe>(*answer, "GET", path);
  if (!got) return base::Fail(base::Errorf("check cancelled: %w", got.error()));
  return got->Cancelled;
}

Result<playbook::Result> Client::TaskPlaybook(const base::Context& ctx, const std::string& task_id,
                                              const std::string& stage, const std::string& role) {
  // The path ends in "?" because stage is always sent. An empty role is left out entirely: stage
  // "execute" gives ?stage=execute, and role "lead" with stage "review" gives
  // ?role=lead&stage=review.
  std::string path = "/tasks/" + Segment(task_id) + "/playbook?";
  if (!role.empty()) path += "role=" + base::QueryEscape(role) + "&";
  path += "stage=" + base::QueryEscape(stage);
  auto answer = doJSONTask(ctx, task_id, "GET", path, std::nullopt, 200);
  if (!answer) return base::Fail(answer.error());
  return decodeRoute<playbook::Result>(*answer, "GET", path);
}

// Uses judge and not doJSONTask, because a 404 has a meaning here: the task belongs to no
// pipeline. It becomes the fixed error ErrNotInPipeline, which callers can compare with, while
// other refusals keep their status and detail.
Result<PipelineInfo> Client::PipelineByTaskID(const base::Context& ctx, const std::string& task_id) {
  const std::string path = "/pipelines/by-task/" + Segment(task_id);
  auto answer = judge(doTask(
      ctx, task_id, [&] { return NewRequest("GET", path); }, Expecting(200)));
  if (!answer) return base::Fail(base::Errorf("pipeline by task: %w", answer.error()));
  if (!answer->Accepted) {
    if (answer->Status == 404) return base::Fail(ErrNotInPipeline());
    return base::Fail(unexpected("pipeline by task", *answer));
  }
  auto got = decodeBody<pipelineAnswer>(answer->Body);
  if (!got) return base::Fail(base::Errorf("pipeline by task: decode: %w", got.error()));
  return PipelineInfo{std::move(got->Template), std::move(got->ExecuteConfig)};
}

// A 404 gives a default RunnerPolicy as a success, so a project without a policy looks like one
// whose policy is empty. The other refusals must stay errors, or a 403 or 503 would pass for a
// project that has no policy.
Result<RunnerPolicy> Client::GetRunnerPolicy(const base::Context& ctx, const std::string& project) {
  const std::string path = "/runner/policy?project=" + base::QueryEscape(project);
  auto answer = judge(doTask(
      ctx, "", [&] { return NewRequest("GET", path); }, Expecting(200)));
  if (!answer) return base::Fail(base::Errorf("get runner policy: %w", answer.error()));
  if (!answer->Accepted) {
    if (answer->Status == 404) return RunnerPolicy{};
    return base::Fail(unexpected("get runner policy", *answer));
  }
  auto got = decodeBody<RunnerPolicy>(answer->Body);
  if (!got) return base::Fail(base::Errorf("get runner policy: decode: %w", got.error()));
  return got;
}

// The entry may name a task, yet the request is sent with the worker's token and not the task's.
Result<> Client::AddLedger(const base::Context& ctx, const wire::LedgerEntry& entry) {
  return sendJSON(ctx, "", "POST", "/ledger", entry, 204);
}

Result<> Client::AppendDiag(const base::Context& ctx, const wire::DiagEntry& entry) {
  return sendJSON(ctx, "", "POST", "/diag", entry, 204);
}

// Sent with the task's token, unlike GetFileMeta, which knows only a file id and so uses the
// worker's. Neither adds a prefix of its own to a failure.
Result<std::vector<wire::File>> Client::ListTaskFiles(const base::Context& ctx, const std::string& task_id) {
  const std::string path = "/tasks/" + Segment(task_id) + "/files";
  auto answer = doJSONTask(ctx, task_id, "GET", path, std::nullopt, 200);
  if (!answer) return base::Fail(answer.error());
  return decodeRoute<std::vector<wire::File>>(*answer, "GET", path);
}

Result<wire::File> Client::GetFileMeta(const base::Context& ctx, const std::string& file_id) {
  const std::string path = "/files/" + Segment(file_id) + "/meta";
  auto answer = doJSONTask(ctx, "", "GET", path, std::nullopt, 200);
  if (!answer) return base::Fail(answer.error());
  return decodeRoute<wire::File>(*answer, "GET", path);
}

}  // namespace zk::client
