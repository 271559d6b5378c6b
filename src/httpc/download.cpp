/*
 * Streams an accepted answer into a temporary file beside the destination and renames it into
 * place once the body is whole and its SHA-256 matches. DownloadToFile hooks partFile::Write in as
 * the request's sink, then checks the transport, the status and the body before it calls Keep. Any
 * earlier return destroys the partFile, which removes the temporary file, so the destination name
 * never shows a partial download.
 */
#include "httpc/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"

namespace zk::httpc {

namespace {

// Names tried for the temporary file before giving up: each is random, so
// a clash means something else is wrong.
constexpr int kTempNameAttempts = 16;

// The download in progress: a temporary file made on the first byte (or at
// the end of an empty body) and removed unless it was renamed.
class partFile {
 public:
  partFile(const std::string& dest, const DownloadOptions& options) : dest_(dest), options_(options) {}
  ~partFile() { drop(); }
  partFile(const partFile&) = delete;
  partFile& operator=(const partFile&) = delete;

  Result<> Write(std::string_view chunk) {
    if (auto r = open(); !r) return r;
    // Hashed before the loop, which eats the chunk up as it writes.
    hash_.Update(chunk);
    bytes_ += static_cast<int64_t>(chunk.size());
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::MakePathError("write", path_, errno));
      }
      // A write may take less than it was given: of 10 bytes with 4 taken, the loop goes on with
      // the other 6.
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Closes the file and gives it the destination's name.
  Result<Downloaded> Keep(const std::string& named_sha) {
    // With an empty body Write may never have run, so the file is made here to have something to
    // rename.
    if (auto r = open(); !r) return base::Fail(r.error());
    Downloaded out{bytes_, hash_.HexFinal()};
    // Both digests are checked when both are given; an empty one is skipped.
    for (const std::string* want : {&named_sha, &options_.WantSHA256}) {
      if (!want->empty() && base::ToLower(*want) != out.SHA256) {
        return base::Fail(base::MakeError<DigestMismatchError>(out.SHA256, *want));
      }
    }
    const int fd = fd_;
    // Cleared before closing so that drop cannot close the number a second time, when it might
    // already belong to another file.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return base::Fail(base::MakePathError("close", path_, errno));
    if (::rename(path_.c_str(), dest_.c_str()) != 0) return base::Fail(base::MakePathError("rename", dest_, errno));
    // An empty path tells drop that there is nothing left to unlink.
    path_.clear();
    return out;
  }

 private:
  Result<> open() {
    if (fd_ >= 0) return {};
    const std::string dir = base::DirPath(dest_);
    if (auto r = base::MkdirAll(dir, options_.DirMode); !r) return r;
    std::random_device rd;
    for (int i = 0; i < kTempNameAttempts; ++i) {
      // In the destination's own directory, so the rename stays within one file system and
      // replaces the file in one step.
      std::string candidate = base::JoinPath(
          {dir, "." + base::BasePath(dest_) + ".part-" + base::Sprintf("%08x", static_cast<uint32_t>(rd()))});
      // O_EXCL with the wanted mode: the umask applies as it would to dest.
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options_.Mode);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(candidate);
        return {};
      }
      // Only a name clash is worth another try.
      if (errno != EEXIST) return base::Fail(base::MakePathError("open", candidate, errno));
    }
    return base::Fail(base::MakePathError("open", dest_, EEXIST));
  }

  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  // Both are references, so the caller's path and options must outlive this object.
  const std::string& dest_;
  const DownloadOptions& options_;
  int fd_ = -1;
  std::string path_;
  base::Sha256 hash_;
  int64_t bytes_ = 0;
};

}  // namespace

std::string DigestMismatchError::Message() const {
  return base::Sprintf("sha256 mismatch (got %s, want %s)", got_, want_);
}

Result<Downloaded> DownloadToFile(const base::Context& ctx, const Client& client, Request req, const std::string& dest,
                                  std::string_view what, const DownloadOptions& options) {
  auto accepted = [&options](int status) {
    return options.Call.Accept ? options.Call.Accept(status) : IsSuccess(status);
  };
  partFile part(dest, options);
  // A refused answer's body bypasses the file and stays in the Response, where CheckStatus takes
  // its snippet.
  req.SinkIf = accepted;
  req.Sink = [&part](std::string_view chunk) { return part.Write(chunk); };
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(WithoutURLSecrets(resp.error()));
  if (auto judged = CheckStatus(*resp, what, options.Call); !judged) return base::Fail(judged.error());
  if (resp->BodyError) return base::Fail(WithoutURLSecrets(resp->BodyError));
  std::string want;
  if (!options.DigestHeader.empty()) want = resp->Get(options.DigestHeader);
  return part.Keep(want);
}

}  // namespace zk::httpc
