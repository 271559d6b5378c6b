// File transfers: uploads stream from disk, downloads to disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file.h"
#include "base/format.h"
#include "client/client.h"
#include "client/client_internal.h"
#include "httpc/download.h"

namespace zk::client {

namespace {

struct fdCloser {
  void operator()(const int* fd) const {
    ::close(*fd);
    delete fd;
  }
};

// The local file as a body source: opened when the request is built, read
// from its start by every send of that request.
Result<httpc::BodySource> fileSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::MakePathError("open", path, errno));
  std::shared_ptr<const int> owned(new int(fd), fdCloser{});
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::MakePathError("stat", path, errno));
  const auto size = static_cast<int64_t>(st.st_size);
  return httpc::BodySource([owned, size, path]() -> Result<httpc::BodyStream> {
    auto offset = std::make_shared<off_t>(0);
    return httpc::BodyStream{size, [owned, offset, path](char* buf, size_t n) -> Result<size_t> {
                               for (;;) {
                                 ssize_t got = ::pread(*owned, buf, n, *offset);
                                 if (got >= 0) {
                                   *offset += got;
                                   return static_cast<size_t>(got);
                                 }
                                 if (errno != EINTR) return base::Fail(base::MakePathError("read", path, errno));
                               }
                             }};
  });
}

}  // namespace

Result<wire::File> Client::UploadFile(const base::Context& ctx, const std::string& task_id, const std::string& name,
                                      const std::string& kind, const std::string& local_path) {
  const std::string url = base_ + "/files?kind=" + base::QueryEscape(kind) + "&name=" + base::QueryEscape(name) +
                          "&task=" + base::QueryEscape(task_id);
  // The file is opened again for every attempt, so a retry after a refused
  // task token sends it whole from its start.
  auto build = [&]() -> Result<httpc::Request> {
    auto source = fileSource(local_path);
    if (!source) return base::Fail(source.error());
    auto req = httpc::NewRequest("POST", url);
    if (!req) return req;
    req->Source = std::move(*source);
    req->Header.push_back({"Content-Type", "application/octet-stream"});
    return req;
  };
  auto answer = doTask(ctx, task_id, build, expecting(200));
  if (!answer) {
    if (const auto* refused = base::As<httpc::StatusError>(answer.error())) {
      return base::Fail(base::Errorf("upload file: status %d", refused->Status()));
    }
    const Error* cause = buildCause(answer.error());
    return base::Fail(base::Errorf("upload file: %w", cause ? *cause : answer.error()));
  }
  auto stored = decodeBody<wire::File>(*answer);
  if (!stored) return base::Fail(base::Errorf("upload file: %w", stored.error()));
  return stored;
}

Result<wire::File> Client::UploadFileBytes(const base::Context& ctx, const std::string& task_id,
                                           const std::string& name, const std::string& kind, const std::string& bytes) {
  const std::string url = base_ + "/files?kind=" + base::QueryEscape(kind) + "&name=" + base::QueryEscape(name) +
                          "&task=" + base::QueryEscape(task_id);
  auto build = [&]() -> Result<httpc::Request> {
    auto req = httpc::NewRequest("POST", url, bytes);
    if (req) req->Header.push_back({"Content-Type", "application/octet-stream"});
    return req;
  };
  auto answer = doTask(ctx, task_id, build, expecting(200));
  if (!answer) {
    if (const auto* refused = base::As<httpc::StatusError>(answer.error())) {
      return base::Fail(base::Errorf("upload file: status %d", refused->Status()));
    }
    const Error* cause = buildCause(answer.error());
    return base::Fail(base::Errorf("upload file: %w", cause ? *cause : answer.error()));
  }
  auto stored = decodeBody<wire::File>(*answer);
  if (!stored) return base::Fail(base::Errorf("upload file: %w", stored.error()));
  return stored;
}

Result<> Client::DownloadFile(const base::Context& ctx, const std::string& file_id, const std::string& dest) {
  auto req = httpc::NewRequest("GET", base_ + "/files/" + seg(file_id));
  if (!req) return base::Fail(base::Errorf("download file %s: %w", file_id, req.error()));
  if (Error unsafe = checkRoutePath(*req)) return base::Fail(base::Errorf("download file %s: %w", file_id, unsafe));
  // The worker's own token: a file is fetched for a task, never as it.
  authWith(*req, "");
  auto got = httpc::DownloadToFile(ctx, hc_, std::move(*req), dest, "",
                                   {.DigestHeader = "X-File-Sha256", .Call = expecting(200)});
  if (!got) {
    if (const auto* refused = base::As<httpc::StatusError>(got.error())) {
      return base::Fail(base::Errorf("download file %s: status %d", file_id, refused->Status()));
    }
    return base::Fail(base::Errorf("download file %s: %w", file_id, got.error()));
  }
  return {};
}

}  // namespace zk::client
