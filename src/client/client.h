// The one client of the coordinator, shared by the runner, zelto-work and
// the command line: one base URL and one token, the request core every call
// rests on (request.h), every route a seat calls, one error type for an
// unexpected status, and the per-task tokens handed out with each claimed
// task (a task call the coordinator refuses with 401 is sent once more with
// the worker token). One Client serves a seat's claim loop, heartbeat,
// stage watchers and self-update task at the same time; the command line
// holds one under cli::Client, with its own Options.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "client/request.h"
#include "config/definition.h"
#include "httpc/call.h"
#include "httpc/httpc.h"
#include "playbook/playbook.h"
#include "wire/evidence.h"
#include "wire/files.h"
#include "wire/fleet.h"
#include "wire/spend.h"
#include "wire/task.h"

namespace zk::client {

using base::Error;
using base::Result;

// An answer with a status the operation did not expect. Callers read Code by
// type (As<StatusError>).
class StatusError final : public base::ErrorImpl {
 public:
  StatusError(std::string method, std::string path, int code, std::string detail)
      : Method(std::move(method)), Path(std::move(path)), Code(code), Detail(std::move(detail)) {}
  // "%s %s: %d: %s", or "%s %s: unexpected status %d" without a detail.
  std::string Message() const override;

  std::string Method;
  std::string Path;  // the route path, query included, without the base
  int Code;
  std::string Detail;
};

// The first 2048 bytes of a response's body, white space trimmed; "" for
// no response or no body. Bytes that arrived before the body failed count.
std::string Detail(const httpc::Response* resp);

// "task is not part of any pipeline": PipelineByTaskID's 404.
const Error& ErrNotInPipeline();

// "runner build not published": never returned itself, only the target that
// every 404 of a runner route tests equal to.
const Error& ErrRunnerBuildNotPublished();

// A runner route answered other than 200. What is "runner version" or
// "runner pinned version".
class RunnerStatusError final : public base::ErrorImpl {
 public:
  RunnerStatusError(std::string what, int code, std::string detail)
      : What(std::move(what)), Code(code), Detail(std::move(detail)) {}
  // "%s: %d: %s", or "%s: unexpected status %d" without a detail.
  std::string Message() const override;
  // Any 404 is ErrRunnerBuildNotPublished, whatever its body says.
  bool IsTarget(const Error& target) const override;

  std::string What;
  int Code;
  std::string Detail;
};

// GET /runner/binary answered with status: "download runner binary: %d:
// %s", or "download runner binary: unexpected status %d" without a detail.
Error RunnerBinaryRefused(int status, std::string_view detail);

// How long a seat's download of the runner executable may take: tens of
// megabytes, minutes on a slow link.
inline constexpr std::chrono::minutes kRunnerDownloadTimeout{5};

// A runner build as the coordinator describes it.
struct RunnerBuild {
  std::string Version;
  std::string SHA256;
};

// A claimed task and the token that acts for it ("" when the coordinator
// issues none).
struct Claim {
  wire::Task Task;
  std::string TaskToken;
};

// The pipeline of a task: its definition's name and the execute settings of
// that definition, when it has any.
struct PipelineInfo {
  std::string Template;
  std::optional<config::ExecuteConfig> ExecuteConfig;
};

// A project's command policy for runners; empty when the project has none.
struct RunnerPolicy {
  std::string CommandMode;
  std::vector<std::string> AllowedCommands;
};

template <class Io>
void JSONFields(Io& io, RunnerPolicy& p) {
  io.Field("commandMode", p.CommandMode);
  io.Field("allowedCommands", p.AllowedCommands);
}

using StrListOrNull = std::optional<std::vector<std::string>>;

// The coordinator's answer to an accepted check report.
using CheckReportResult = wire::CheckReportResult;

class Client {
 public:
  // base is the coordinator's URL. An empty token sends no Authorization.
  Client(std::string_view base, std::string token, Options options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Base() const { return base_; }
  // The worker token ("" for none).
  const std::string& Token() const { return token_; }

  // Registration and the seat's record.
  Result<std::string> RegisterWorker(const base::Context& ctx, const std::string& name,
                                     const StrListOrNull& capabilities, const StrListOrNull& pipelines);
  // With the seat's tier, which then counts from registration on, so that
  // the seat can claim before its first heartbeat.
  Result<std::string> RegisterWorker(const base::Context& ctx, const std::string& name,
                                     const StrListOrNull& capabilities, const StrListOrNull& pipelines,
                                     int64_t max_tier);
  Result<> SetWorkerMetadata(const base::Context& ctx, const std::string& worker_id,
                             const std::map<std::string, std::string>& metadata);
  // The endpoint record, linked to its WorkerID (refused unsent without
  // one), as the seat fills it (seat::EndpointRecord); its id.
  Result<std::string> RegisterEndpoint(const base::Context& ctx, const wire::Endpoint& record);
  Result<> SetEndpointAvailable(const base::Context& ctx, const std::string& endpoint_id, bool available);
  Result<> Heartbeat(const base::Context& ctx, const std::string& worker_id, const std::string& status,
                     int64_t max_tier);

  // Claiming: the next task (none when nothing is claimable), its token kept
  // for the task's later calls.
  Result<std::optional<Claim>> Next(const base::Context& ctx, const std::string& worker_id);
  Result<std::vector<wire::Task>> ClaimedTasks(const base::Context& ctx, const std::string& worker_id);

  // Reporting a task; success forgets its token.
  Result<> Complete(const base::Context& ctx, const std::string& task_id, const std::string& result_ref,
                    const std::string& lessons);
  Result<> CompleteWithModel(const base::Context& ctx, const std::string& task_id, const std::string& result_ref,
                             const std::string& lessons, const std::string& model);
  Result<> CompleteReview(const base::Context& ctx, const std::string& task_id, const std::string& result_ref,
                          const std::string& reviewed_sha, const std::string& lessons);
  Result<> CompleteReviewWithModel(const base::Context& ctx, const std::string& task_id, const std::string& result_ref,
                                   const std::string& reviewed_sha, const std::string& lessons,
                                   const std::string& model);
  Result<> Fail(const base::Context& ctx, const std::string& task_id, const std::string& reason,
                const std::string& fail_class);
  // Hands a task the worker holds back to the queue, unfinished.
  Result<> Release(const base::Context& ctx, const std::string& task_id, const std::string& worker_id);
  // A check task's evidence, which completes it: report is the report's
  // JSON, logs its logs by reference (sent as base64). Only 201 succeeds.
  Result<CheckReportResult> PostCheckReport(const base::Context& ctx, const std::string& task_id,
                                            const std::string& worker_name, const std::string& report,
                                            const std::map<std::string, std::string>& logs);
  // Sends body to a task's route expecting 204, then forgets the task's
  // token: the step every completion and failure shares.
  template <class T>
  Result<> FinishTask(const base::Context& ctx, const std::string& task_id, const std::string& path, const T& body) {
    auto encoded = base::json::Marshal(body);
    if (!encoded) return base::Fail(base::Errorf("marshal body: %w", encoded.error()));
    return finishEncoded(ctx, task_id, path, *encoded);
  }

  // What a running task reads.
  Result<bool> TaskCancelled(const base::Context& ctx, const std::string& task_id);
  Result<playbook::Result> TaskPlaybook(const base::Context& ctx, const std::string& task_id, const std::string& stage,
                                        const std::string& role);
  // ErrNotInPipeline when the task belongs to none.
  Result<PipelineInfo> PipelineByTaskID(const base::Context& ctx, const std::string& task_id);
  Result<RunnerPolicy> GetRunnerPolicy(const base::Context& ctx, const std::string& project);

  // Spend and diagnostics.
  Result<> AddLedger(const base::Context& ctx, const wire::LedgerEntry& entry);
  Result<> AppendDiag(const base::Context& ctx, const wire::DiagEntry& entry);

  // Files.
  Result<std::vector<wire::File>> ListTaskFiles(const base::Context& ctx, const std::string& task_id);
  Result<wire::File> GetFileMeta(const base::Context& ctx, const std::string& file_id);
  // The file's bytes at dest (parents made), which changes only once the
  // whole body arrived and matched the digest the coordinator sends.
  Result<> DownloadFile(const base::Context& ctx, const std::string& file_id, const std::string& dest);
  // The local file streamed, opened afresh for each attempt.
  Result<wire::File> UploadFile(const base::Context& ctx, const std::string& task_id, const std::string& name,
                                const std::string& kind, const std::string& local_path);
  Result<wire::File> UploadFileBytes(const base::Context& ctx, const std::string& task_id, const std::string& name,
                                     const std::string& kind, const std::string& bytes);

  // The tokens of claimed tasks, in memory only. An empty id or an unknown
  // task has none.
  void setTaskToken(const std::string& task_id, const std::string& token);
  std::string taskTokenFor(const std::string& task_id) const;
  void forgetTaskToken(const std::string& task_id);

  // The runner executable the coordinator serves (GET /runner/version) and
  // its held build n (GET /runner/v/<n>/version), as the worker.
  Result<RunnerBuild> RunnerVersion(const base::Context& ctx);
  Result<RunnerBuild> RunnerPinnedVersion(const base::Context& ctx, int64_t build);
  // The served executable (pin 0) or the held build pin (GET
  // /runner/v/<pin>/binary) into dest (mode 0755), as the worker, which
  // changes only once the whole body arrived and its SHA-256 is want_sha
  // (an httpc::DigestMismatchError, wrapped, otherwise).
  Result<> DownloadRunnerBinary(const base::Context& ctx, int64_t pin, const std::string& dest,
                                const std::string& want_sha);

  // Makes a fresh request each time it is called.
  using Builder = std::function<Result<httpc::Request>()>;

  // The request core, for calls the routes here do not cover.
  // A request to the base followed by path (its query included).
  Result<httpc::Request> NewRequest(std::string_view method, const std::string& path, std::string body = {}) const;
  // The worker token's Authorization on req; none without a token.
  void Authorize(httpc::Request& req) const { authWith(req, ""); }
  // The HTTP client every exchange goes through.
  const httpc::Client& HTTP() const { return hc_; }
  // One request with an optional JSON body (encoded once, replayed on the
  // retry) through doTask; the body of the expected status, or "new request
  // %s %s: %w", "do %s %s: %w" or a StatusError. path holds the query.
  Result<std::string> doJSONTask(const base::Context& ctx, const std::string& task_id, std::string_view method,
                                 const std::string& path, const std::optional<std::string>& body, int expected);

 private:
  // The registration of both RegisterWorker forms; no tier is sent without one.
  Result<std::string> registerWorker(const base::Context& ctx, const std::string& name,
                                     const StrListOrNull& capabilities, const StrListOrNull& pipelines,
                                     std::optional<int64_t> max_tier);
  // The Authorization of a request: the task token when there is one, else
  // the worker token, else none. Over plain http a request with a token
  // goes only to a loopback socket whose owner may have it (client/peer.h).
  void authWith(httpc::Request& req, const std::string& task_token) const;
  // Sends what build makes with the task's token; an answer of 401 to a task
  // token (its body read whole) forgets the token and sends a new request
  // once more with the worker token. An empty task id means the worker
  // token. A build failure comes back as a buildFailure.
  Result<std::string> doTask(const base::Context& ctx, const std::string& task_id, const Builder& build,
                             const httpc::CallOptions& options);
  template <class T>
  Result<> sendJSON(const base::Context& ctx, const std::string& task_id, std::string_view method,
                    const std::string& path, const T& body, int expected) {
    auto encoded = base::json::Marshal(body);
    if (!encoded) return base::Fail(base::Errorf("marshal body: %w", encoded.error()));
    auto answer = doJSONTask(ctx, task_id, method, path, *encoded, expected);
    if (!answer) return base::Fail(answer.error());
    return {};
  }
  // A task file's upload: make builds each attempt's request to the route
  // path it is given, body included.
  using UploadBuilder = std::function<Result<httpc::Request>(const std::string& path)>;
  Result<wire::File> uploadTo(const base::Context& ctx, const std::string& task_id, const std::string& name,
                              const std::string& kind, const UploadBuilder& make);
  // GET of a runner route; what names the request in messages.
  Result<RunnerBuild> runnerVersionAt(const base::Context& ctx, const std::string& path, std::string_view what);
  Result<> finishEncoded(const base::Context& ctx, const std::string& task_id, const std::string& path,
                         const std::string& body);

  std::string base_;
  std::string token_;
  bool checkRoutePaths_;
  std::optional<uid_t> coordinatorUid_;
  const httpc::Client& hc_;
  // The runner executable's download: not cut at the exchange time-out
  // (a seat on a slow link takes minutes), bounded by
  // kRunnerDownloadTimeout instead.
  const httpc::Client& binaryHC_;
  mutable std::mutex mu_;  // guards taskTokens_ only, never held during an exchange
  std::map<std::string, std::string> taskTokens_;
};

// Whether a registration that failed with err may succeed later: a 408,
// 425, 429 or 5xx answer, or a transport failure that no setting of this
// seat causes. Never when the caller's context was cancelled.
bool TransientRegisterErr(const Error& err);
// Whether err is a failure only a change of configuration mends: a
// certificate that failed verification, or a coordinator URL that is not an
// http or https URL with a host and a valid port.
bool PermanentConfigErr(const Error& err);

}  // namespace zk::client
