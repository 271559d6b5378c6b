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
bool enterUpload(Server& s, Request& r, Response& w, std::optional<callerPlace>& place) {
  if (!r.Principal) return true;
  std::string caller = gatewayCaller(r);
  auto refuse = [&](int status, std::string_view why) {
    w.SetHeader("Retry-After", std::to_string(kUploadRetryAfter.count()));
    writeErrorAndClose(w, status, why);
    return false;
  };
  switch (s.AcquireUpload(caller, r.TenantID)) {
    case Server::StreamPlace::Taken:
      place.emplace(s, &Server::ReleaseUpload, std::move(caller), r.TenantID);
      return true;
    case Server::StreamPlace::CallerFull:
      return refuse(429, "too many of your uploads are in progress; retry when one has ended");
    case Server::StreamPlace::TenantFull:
      return refuse(429, "too many of this tenant's uploads are in progress; retry when one has ended");
    case Server::StreamPlace::Full:
      break;
  }
  return refuse(503, "too many uploads are in progress; retry later");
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
  std::optional<callerPlace> place;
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
  std::shared_ptr<std::istream> in = std::move(opened->Stream);
  // A failure once the bytes flow cannot change the answer: the stream ends.
  w.Raw().SetSource(
      static_cast<std::uint64_t>(f.Size), "application/octet-stream",
      [in, buf = std::make_shared<std::string>(64 * 1024, '\0')](std::uint64_t, std::size_t length, httpd::Sink& sink) {
        in->read(buf->data(), static_cast<std::streamsize>(std::min(length, buf->size())));
        const auto got = static_cast<std::size_t>(in->gcount());
        if (got == 0) return false;
        return sink.Write(std::string_view(buf->data(), got));
      });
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
