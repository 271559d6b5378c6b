// File transfers: uploads stream from disk, downloads to disk.
#include "base/file.h"
#include "base/format.h"
#include "client/client.h"
#include "client/client_internal.h"
#include "httpc/download.h"

namespace zk::client {

// The lambda runs inside uploadTo. If the file can't be opened, its error comes back as the
// builder's result and no request is made for that attempt.
Result<wire::File> Client::UploadFile(const base::Context& ctx, const std::string& task_id, const std::string& name,
                                      const std::string& kind, const std::string& local_path) {
  // The file is opened again for every attempt, so a retry after a refused
  // task token sends it whole from its start.
  return uploadTo(ctx, task_id, name, kind, [&](const std::string& path) -> Result<httpc::Request> {
    auto source = httpc::FileSource(local_path);
    if (!source) return base::Fail(source.error());
    auto req = NewRequest("POST", path);
    if (req) req->Source = std::move(*source);
    return req;
  });
}

Result<wire::File> Client::UploadFileBytes(const base::Context& ctx, const std::string& task_id,
                                           const std::string& name, const std::string& kind, const std::string& bytes) {
  return uploadTo(ctx, task_id, name, kind, [&](const std::string& path) { return NewRequest("POST", path, bytes); });
}

Result<wire::File> Client::uploadTo(const base::Context& ctx, const std::string& task_id, const std::string& name,
                                    const std::string& kind, const UploadBuilder& make) {
  // Both kinds of upload share this target. Escaping keeps a "&" or "=" in a name from splitting
  // the query: kind "render", name "out.png" and task "T1" give
  // /files?kind=render&name=out.png&task=T1. The tests script this exact text, so the order of the
  // keys matters.
  const std::string path = "/files?kind=" + base::QueryEscape(kind) + "&name=" + base::QueryEscape(name) +
                           "&task=" + base::QueryEscape(task_id);
  // Wraps make so that each request it builds carries the content type; a failed build passes
  // through untouched.
  auto build = [&]() -> Result<httpc::Request> {
    auto req = make(path);
    if (req) req->Header.push_back({"Content-Type", "application/octet-stream"});
    return req;
  };
  auto answer = doTask(ctx, task_id, build, Expecting(200));
  if (!answer) {
    // A refusal is reported by its status alone; the text the coordinator sent with it is dropped.
    if (const auto* refused = base::As<httpc::StatusError>(answer.error())) {
      return base::Fail(base::Errorf("upload file: status %d", refused->Status()));
    }
    // When the request could not be built, the builder's own error is reported, so a missing file
    // reads "upload file: open ...".
    const Error* cause = buildCause(answer.error());
    return base::Fail(base::Errorf("upload file: %w", cause ? *cause : answer.error()));
  }
  // A 200 whose body does not decode still counts as a failure, although the coordinator has
  // answered the upload with success.
  auto stored = decodeBody<wire::File>(*answer);
  if (!stored) return base::Fail(base::Errorf("upload file: %w", stored.error()));
  return stored;
}

Result<> Client::DownloadFile(const base::Context& ctx, const std::string& file_id, const std::string& dest) {
  auto req = NewRequest("GET", "/files/" + Segment(file_id));
  if (!req) return base::Fail(base::Errorf("download file %s: %w", file_id, req.error()));
  // Checked before the token is added and before anything is sent, so a refused path costs no
  // request.
  if (Error unsafe = CheckRoutePath(*req)) return base::Fail(base::Errorf("download file %s: %w", file_id, unsafe));
  // The worker's own token: a file is fetched for a task, never as it.
  authWith(*req, "");
  // The digest to compare the body with comes from the answer's X-File-Sha256 header; a mismatch
  // is an error like a broken transfer.
  auto got = httpc::DownloadToFile(ctx, hc_, std::move(*req), dest, "",
                                   {.DigestHeader = "X-File-Sha256", .Call = Expecting(200)});
  if (!got) {
    if (const auto* refused = base::As<httpc::StatusError>(got.error())) {
      return base::Fail(base::Errorf("download file %s: status %d", file_id, refused->Status()));
    }
    return base::Fail(base::Errorf("download file %s: %w", file_id, got.error()));
  }
  return {};
}

}  // namespace zk::client
