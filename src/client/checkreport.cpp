// Posting a check task's report, the one way such a task completes.
#include "base/digest.h"
#include "client/client.h"
#include "client/client_internal.h"

namespace zk::client {

Result<CheckReportResult> Client::PostCheckReport(const base::Context& ctx, const std::string& task_id,
                                                  const std::string& worker_name, const std::string& report,
                                                  const std::map<std::string, std::string>& logs) {
  // RawMessage embeds the report as JSON rather than as a quoted string, so the caller has to pass
  // valid JSON text.
  wire::CheckReportPost post{worker_name, base::json::RawMessage{report}, {}};
  // Logs may hold bytes that JSON text cannot carry, such as a NUL, hence base64.
  for (const auto& [ref, bytes] : logs) post.Logs[ref] = base::Base64Encode(bytes);
  auto body = base::json::Marshal(post);
  if (!body) return base::Fail(base::Errorf("marshal body: %w", body.error()));
  const std::string path = "/tasks/" + Segment(task_id) + "/check-report";
  auto answer = doJSONTask(ctx, task_id, "POST", path, *body, 201);
  if (!answer) return base::Fail(answer.error());
  // The 201 has already completed the task, so its token goes before the body is decoded, even if
  // decoding then fails.
  forgetTaskToken(task_id);
  auto got = decodeBody<CheckReportResult>(*answer);
  if (!got) return base::Fail(base::Errorf("decode POST %s: %w", path, got.error()));
  return *got;
}

}  // namespace zk::client
