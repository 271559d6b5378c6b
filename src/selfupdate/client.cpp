#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/url.h"
#include "httpc/call.h"
#include "httpc/httpc.h"
#include "selfupdate/selfupdate_internal.h"

namespace zk::selfupdate {

using base::Errorf;
using base::Fail;

ZK_FIXED_ERROR(ErrNotPublished, "update channel not published by this server")

std::string HTTPStatusError::Message() const { return base::Sprintf("status %d", Code); }

std::string PinBase(std::string_view base, int64_t n) { return base::TrimRight(base, '/') + "/v/" + std::to_string(n); }

std::string RedactURL(std::string_view u) {
  auto parsed = base::ParseURL(u);
  if (!parsed) return std::string(u);
  if (!parsed->User) return parsed->String();
  base::Userinfo who;
  who.Username = "REDACTED";
  parsed->User = who;
  return parsed->String();
}

Result<channelURL> splitCredentials(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return Fail(u.error());
  channelURL out;
  if (u->User) {
    out.Authorization = "Basic " + base::Base64Encode(u->User->Username + ":" + u->User->Password);
    u->User.reset();
  }
  out.URL = u->String();
  return out;
}

namespace {

// A channel answers a manifest or a binary with 200; anything else, even
// another 2xx, is no answer.
bool onlyOK(int status) { return status == 200; }

// A manifest is small; a channel that has not sent one in this time is down.
constexpr std::chrono::seconds kManifestTimeout{20};
// A download is bounded by its caller's context, never by the client.
constexpr std::chrono::milliseconds kNoTimeout{0};
// A verified download's own bound: a release binary of some tens of MB on a
// slow link; a download still going after this is stuck.
constexpr std::chrono::minutes kDownloadTimeout{5};

// A GET of url with the channel's credentials, if it carries any.
Result<httpc::Request> channelGet(std::string_view url) {
  auto split = splitCredentials(url);
  if (!split) return Fail(split.error());
  auto req = httpc::NewRequest("GET", split->URL);
  if (!req) return Fail(req.error());
  if (!split->Authorization.empty()) req->Header.push_back({"Authorization", split->Authorization});
  return req;
}

Result<> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::MakePathError("write", "", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<Manifest> FetchManifest(const base::Context& ctx, std::string_view base) {
  const std::string url = base::TrimRight(base, '/') + "/manifest";
  auto fail = [&](const Error& e) { return Fail(Errorf("fetch manifest from %s: %w", RedactURL(url), e)); };
  auto req = channelGet(url);
  if (!req) return fail(req.error());
  req->MaxBody = kMaxManifestBytes;
  auto body = httpc::Call(ctx, httpc::SharedClient(kManifestTimeout), *req, "", {.Accept = onlyOK});
  if (!body) {
    const auto* refused = base::As<httpc::StatusError>(body.error());
    if (!refused) return fail(body.error());
    if (refused->Status() == 404) return fail(ErrNotPublished());
    return fail(base::MakeError<HTTPStatusError>(refused->Status()));
  }
  base::json::Decoder dec(*body, base::json::ReadOptions::Lenient());
  Manifest m;
  if (auto r = dec.Decode(m); !r) return fail(r.error());
  return m;
}

Result<downloadResult> downloadInto(const base::Context& ctx, std::string_view url, int fd, int64_t limit) {
  auto req = channelGet(url);
  if (!req) return Fail(req.error());
  req->MaxBody = 64 << 10;  // only an error page is buffered
  downloadResult out;
  base::Sha256 hash;
  req->SinkIf = onlyOK;
  req->Sink = [&](std::string_view chunk) -> Result<> {
    if (limit > 0 && out.Bytes + static_cast<int64_t>(chunk.size()) > limit) {
      chunk = chunk.substr(0, static_cast<std::size_t>(limit + 1 - out.Bytes));
      out.OverLimit = true;
    }
    hash.Update(chunk);
    out.Bytes += static_cast<int64_t>(chunk.size());
    if (auto r = writeAll(fd, chunk); !r) return r;
    if (out.OverLimit) return Fail(base::NewError("over the size limit"));
    return {};
  };
  auto resp = httpc::SharedClient(kNoTimeout).Do(ctx, *req);
  if (!resp) return Fail(resp.error());
  out.Status = resp->Status;
  if (out.Status == 200 && !out.OverLimit && resp->BodyError) return Fail(resp->BodyError);
  out.SHA256 = hash.HexFinal();
  return out;
}

Result<> DownloadVerify(const base::Context& ctx, std::string_view url, std::string_view want_sha,
                        const std::string& dest) {
  auto [dctx, cancel] = base::WithTimeout(ctx, kDownloadTimeout);
  const base::ScopeGuard guard([&cancel] { cancel(); });
  const std::string shown = RedactURL(url);
  auto wrapped = [&](const Error& e) { return Fail(Errorf("download verify from %s: %w", shown, e)); };

  // The file is made only once a 200 begins, so a refused download leaves
  // whatever was at dest alone. It is a swap's staging file: whatever held
  // the name is removed and the file created exclusively, never through a
  // link, and not executable until its hash matched.
  int fd = -1;
  auto open_dest = [&]() -> Result<> {
    if (fd >= 0) return {};
    auto made = CreateSwapFile(dest, 0600);
    if (!made) return Fail(made.error());
    fd = *made;
    return {};
  };
  auto drop = [&]() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(dest.c_str());
  };

  auto req = channelGet(url);
  if (!req) return wrapped(req.error());
  req->MaxBody = 64 << 10;
  base::Sha256 hash;
  req->SinkIf = onlyOK;
  req->Sink = [&](std::string_view chunk) -> Result<> {
    if (auto r = open_dest(); !r) return r;
    hash.Update(chunk);
    return writeAll(fd, chunk);
  };
  // A streamed body: its failure and the file it went to are judged here, so
  // the Response itself is kept rather than Call's body.
  auto resp = httpc::SharedClient(kNoTimeout).Do(dctx, *req);
  if (!resp) {
    if (fd >= 0) drop();
    return wrapped(resp.error());
  }
  if (!onlyOK(resp->Status)) return Fail(Errorf("download verify from %s: status %d", shown, resp->Status));
  if (resp->BodyError) {
    drop();
    return wrapped(resp->BodyError);
  }
  if (auto r = open_dest(); !r) return wrapped(r.error());
  // On disk before anyone renames it in: a crash after the rename must not
  // leave an empty executable.
  auto synced = SyncClose(fd, dest);
  fd = -1;
  if (!synced) {
    drop();
    return wrapped(synced.error());
  }
  std::string got = hash.HexFinal();
  if (!base::EqualFold(got, want_sha)) {
    drop();
    return Fail(Errorf("checksum mismatch for %s: got %s want %s", shown, got, want_sha));
  }
  if (::chmod(dest.c_str(), 0755) != 0) {
    int err = errno;
    drop();
    return wrapped(base::MakePathError("chmod", dest, err));
  }
  return {};
}

Result<SelfHash> SelfSHA256() {
  auto fail = [](const Error& e) { return Fail(Errorf("self sha256: %w", e)); };
  auto located = base::Executable();
  if (!located) return fail(located.error());
  const std::string& path = *located;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(base::MakePathError("open", path, errno));
  base::Sha256 hash;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      return fail(base::MakePathError("read", path, err));
    }
    if (r == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<std::size_t>(r)));
  }
  ::close(fd);
  return SelfHash{.SHA256 = hash.HexFinal(), .Path = path};
}

}  // namespace zk::selfupdate
