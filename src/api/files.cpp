#include "store/tasks/files.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/auth_internal.h"
#include "api/files_internal.h"
#include "api/gateway_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/fd.h"
#include "base/format.h"
#include "httpd/message.h"
#include "store/store.h"
#include "wire/files.h"

namespace zk::api {

namespace {

ZK_FIXED_ERROR(errBodyBrokeOff, "unexpected EOF")

// When a caller refused an upload place may come back: an upload lasts
// seconds to minutes.
constexpr std::chrono::seconds kUploadRetryAfter{5};

// Whether the request's upload may go on. Once authentication named its
// caller, the caller holds only its share of the places for bodies
// streaming in: place takes one. Otherwise false, with the refusal written
// and the connection to close: the caller holds its share (429) or every
// place is taken (503).
bool enterUpload(Server& s, Request& r, Response& w, httpd::SharePlace& place) {
  if (!r.Principal) return true;
  const auto v = place.Hold(s.Uploads(), {gatewayCaller(r), r.TenantID}, 1);
  if (v == httpd::ShareVerdict::Taken) return true;
  writePlaceRefusal(w, v,
                    {.mine = "too many of your uploads are in progress; retry when one has ended",
                     .tenant = "too many of this tenant's uploads are in progress; retry when one has ended",
                     .all = "too many uploads are in progress; retry later",
                     .retry_after = kUploadRetryAfter});
  return false;
}

}  // namespace

std::string fileNameHeader(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = ' ';
  }
  return out;
}

void uploadFile(Server& s, Request& r, Response& w) {
  zk::wire::File file;
  file.Name = r.Query("name");
  if (file.Name.empty()) {
    writeError(w, 400, "name is required");
    return;
  }
  httpd::SharePlace place;
  if (!enterUpload(s, r, w, place)) return;
  file.TaskID = r.Query("task");
  file.Kind = r.Query("kind");
  file.Src = r.Query("src");
  auto writer = zk::store::InlineFileWriter::Begin(*s.StoreFor(r), file);
  if (!writer) return writeFailure(w, writer.error());
  // Each piece goes to disk as it arrives; the body is never held whole.
  base::Error write_err;
  const bool whole = r.ReadBody([&](const char* data, std::size_t n) {
    if (auto res = (*writer)->Write(data, n); !res) {
      write_err = res.error();
      return false;
    }
    return true;
  });
  if (write_err) return writeFailure(w, write_err);
  if (!whole) {
    writeError(w, 500, base::Errorf("write blob: %w", errBodyBrokeOff()).Message());
    return;
  }
  auto stored = (*writer)->Commit(r.ctx);
  if (!stored) return writeFailure(w, stored.error());
  writeJSON(w, 200, *stored);
}

void refFile(Server& s, Request& r, Response& w) {
  zk::wire::File file;
  if (!readJSONBody(r, w, file)) return;
  auto stored = zk::store::PutDirectFile(*s.StoreFor(r), r.ctx, file);
  if (!stored) return writeFailure(w, stored.error(), {}, {400});
  writeJSON(w, 200, *stored);
}

void downloadFile(Server& s, Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  if (!taskTokenFileAllowed(s, w, r, id)) return;
  auto opened = zk::store::OpenInlineContent(*s.StoreFor(r), r.ctx, id);
  if (!opened) return writeFailure(w, opened.error(), {notFound("no such file")}, {409});
  const zk::wire::File& f = opened->Record;
  w.SetHeader("X-File-Name", fileNameHeader(f.Name));
  w.SetHeader("X-File-Sha256", f.SHA256);
  // Sent from the open file as the reader takes it, so a reader that never
  // reads holds no copy of it; a blob shorter than its record ends the
  // connection.
  auto file = std::make_shared<base::UniqueFd>(std::move(opened->File));
  const int fd = file->Get();
  w.Raw().SetFile(static_cast<std::uint64_t>(std::max<int64_t>(0, f.Size)), "application/octet-stream", fd, 0,
                  std::move(file));
  w.SetStatus(200);
}

void fileMeta(Server& s, Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  if (!taskTokenFileAllowed(s, w, r, id)) return;
  auto f = zk::store::GetFile(*s.StoreFor(r), r.ctx, id);
  if (!f) return writeFailure(w, f.error(), {}, {404, "no such file"});
  writeJSON(w, 200, *f);
}

void listTaskFiles(Server& s, Request& r, Response& w) {
  auto files = zk::store::ListTaskFiles(*s.StoreFor(r), r.ctx, r.PathValue("id"), r.Query("kind"));
  if (!files) return writeFailure(w, files.error());
  writeJSON(w, 200, *files);
}

}  // namespace zk::api
