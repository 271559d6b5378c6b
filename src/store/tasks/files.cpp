// Task files: records in the files table, inline content in the blob
// directory under its SHA-256.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "store/store_internal.h"
#include "store/tasks/files.h"
#include "store/tasks/files_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::File;

// Named rather than anonymous: InlineFileWriter::state, which has external
// linkage, holds them.
namespace files_internal {

// The upload's temporary file: closed and removed on every way out unless
// it was renamed into place.
class tempBlob {
 public:
  // Takes over an open descriptor and the path it was created under. From here on the destructor
  // decides what stays on disk, so neither may be closed or unlinked elsewhere.
  tempBlob(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~tempBlob() {
    // A negative fd_ means Close() has run and an empty path_ means Renamed() has. The two are
    // checked apart, so a file that was closed but could not be renamed is still unlinked.
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  tempBlob(const tempBlob&) = delete;
  tempBlob& operator=(const tempBlob&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Result<> Close() {
    int fd = fd_;
    // Cleared before the result is known, so a failed close is not repeated by the destructor on a
    // number that may since belong to another file. path_ stays set, so the file is still removed.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(base::MakePathError("close", path_, errno));
    return {};
  }
  // Call only after the rename has succeeded: it gives up the old name, which leaves the
  // destructor nothing to unlink.
  void Renamed() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

// Owns the digest context. The allocation can yield null, which Begin checks before use;
// EVP_MD_CTX_free accepts null.
struct mdCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~mdCtx() { EVP_MD_CTX_free(p); }
};

}  // namespace files_internal

namespace {

// write() may take fewer bytes than asked, so data and n advance by what was taken until nothing
// is left. A call interrupted by a signal is simply repeated, and n 0 makes no call.
Result<> writeAll(int fd, const std::string& path, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(base::MakePathError("write", path, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Reads up to n bytes; a stream whose buffer throws reports that failure.
Result<size_t> readSome(std::istream& in, char* buf, size_t n) {
  auto mask = in.exceptions();
  Error err;
  size_t got = 0;
  try {
    // With only badbit in the mask, an exception from the stream buffer is rethrown with its own
    // message, while the eofbit and failbit set by a short last read do not throw. Content of 5
    // bytes thus gives 5, then 0 on the next call.
    in.exceptions(std::ios::badbit);
    in.read(buf, static_cast<std::streamsize>(n));
    got = static_cast<size_t>(in.gcount());
  } catch (const std::exception& e) {
    err = base::NewError(std::string("read content: ") + e.what());
  }
  try {
    // Putting the mask back throws at once if the stream's state already matches it, such as
    // failbit after the end of the content. That is no read failure, so it is swallowed.
    in.exceptions(mask);
  } catch (const std::exception&) {
  }
  if (err) return Fail(err);
  if (in.bad()) return Fail(base::NewError("read content: stream failed"));
  return got;
}

// scanFile reads these by position, so the order here must stay the order of its reads. Text
// columns that are NULL come back as "" and numbers as 0.
constexpr const char* kFileColumns =
    "SELECT id, COALESCE(task_id, ''), COALESCE(name, ''), COALESCE(sha256, ''), COALESCE(size, 0), "
    "COALESCE(mode, ''), COALESCE(src, ''), COALESCE(kind, ''), COALESCE(created, 0) FROM files";

Result<File> scanFile(const Row& row) {
  RowReader c(row);
  // Braces evaluate their initializers left to right, which ties each read to its column;
  // parentheses would not promise that order.
  File f{c.Text(), c.Text(), c.Text(), c.Text(), c.Int(), c.Text(), c.Text(), c.Text(), c.Int()};
  return c.Done(std::move(f));
}

}  // namespace

Result<> insertFile(Store& s, const base::Context& ctx, const File& f) {
  if (Error e = ctx.Err()) return Fail(Errorf("insert file: %w", e));
  // Only a view is defaulted and f stays untouched, so a caller that returns f must fill in Kind
  // itself to match the row, as Commit and PutDirectFile do.
  std::string_view kind = f.Kind;
  if (kind.empty()) kind = "input";
  auto r = db(s).Exec(
      "INSERT INTO files (id, task_id, name, sha256, size, mode, src, kind, created) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {f.ID, f.TaskID, f.Name, f.SHA256, f.Size, f.Mode, f.Src, kind, f.Created});
  if (!r) return Fail(Errorf("insert file: %w", r.error()));
  return {};
}

struct InlineFileWriter::state {
  Store& s;
  File file;
  files_internal::tempBlob tmp;
  files_internal::mdCtx md;
  int64_t size = 0;
  // Pieces arrive as small as the network hands them; they reach the disk
  // in writes of this size.
  std::string pending;
  // PutInlineFile's 32 KiB pieces fill this after eight; the ninth makes Write flush first.
  static constexpr size_t kWriteSize = 256 * 1024;
  state(Store& st, File f, int fd, std::string path) : s(st), file(std::move(f)), tmp(fd, std::move(path)) {
    pending.reserve(kWriteSize);
  }
  // Empties pending even when the write fails. Since the bytes are then gone, the upload cannot be
  // resumed after an error, only dropped.
  Result<> Flush() {
    auto written = writeAll(tmp.fd(), tmp.path(), pending.data(), pending.size());
    pending.clear();
    return written;
  }
};

InlineFileWriter::InlineFileWriter(std::unique_ptr<state> st) : st_(std::move(st)) {}
// Defined here because unique_ptr needs the complete state type to destroy it, and the header only
// declares that type.
InlineFileWriter::~InlineFileWriter() = default;

Result<std::unique_ptr<InlineFileWriter>> InlineFileWriter::Begin(Store& s, File file) {
  if (blobDir(s).empty()) return Fail(base::NewError("blob dir not configured"));
  // The temporary file lies in the blob directory itself, so the later rename stays within one
  // directory and needs no copy. mkstemp replaces the X's in tmpl with the name it chose.
  std::string tmpl = base::JoinPath({blobDir(s), ".upload-XXXXXX"});
  // mkstemp creates the file 0600, a mode the blob keeps once renamed.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Errorf("temp blob: %w", base::MakePathError("open", tmpl, errno)));
  // The state now owns the descriptor and the path, so the failure below needs no clean-up of its
  // own.
  auto st = std::make_unique<state>(s, std::move(file), fd, tmpl);
  // One pass: every piece goes to the file and the hash together.
  if (st->md.p == nullptr || EVP_DigestInit_ex(st->md.p, EVP_sha256(), nullptr) != 1)
    return Fail(base::NewError("write blob: sha256 unavailable"));
  return std::unique_ptr<InlineFileWriter>(new InlineFileWriter(std::move(st)));
}

// Hashes and counts the piece at once, though its bytes may wait in pending; Flush must therefore
// not touch the digest or the size.
Result<> InlineFileWriter::Write(const char* data, size_t n) {
  EVP_DigestUpdate(st_->md.p, data, n);
  st_->size += static_cast<int64_t>(n);
  // Waiting bytes go out before the new piece, which keeps the file in the order it was hashed.
  // With 250 KiB waiting, a 10 KiB piece flushes the 250 and leaves 10, so pending never outgrows
  // its reserved space.
  if (st_->pending.size() + n > state::kWriteSize && !st_->pending.empty()) {
    if (auto flushed = st_->Flush(); !flushed) return Fail(Errorf("write blob: %w", flushed.error()));
  }
  // Such a piece goes straight to the file; pending is empty by now, either from the start or
  // through the flush above.
  if (n >= state::kWriteSize) {
    if (auto written = writeAll(st_->tmp.fd(), st_->tmp.path(), data, n); !written) {
      return Fail(Errorf("write blob: %w", written.error()));
    }
    return {};
  }
  st_->pending.append(data, n);
  return {};
}

// Ends the upload: the file is closed and the digest finished, so no Write may follow. The row is
// inserted after the rename, so it never names a blob that is not yet in place.
Result<File> InlineFileWriter::Commit(const base::Context& ctx) {
  if (auto flushed = st_->Flush(); !flushed) return Fail(Errorf("write blob: %w", flushed.error()));
  if (auto closed = st_->tmp.Close(); !closed) return Fail(Errorf("write blob: %w", closed.error()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(st_->md.p, digest, &digest_len);
  std::string hash = LowerHex(digest, digest_len);

  // Same name, same content: replacing an existing blob is harmless.
  std::string dst = base::JoinPath({blobDir(st_->s), hash});
  if (::rename(st_->tmp.path().c_str(), dst.c_str()) != 0)
    return Fail(Errorf("store blob: %w", base::MakePathError("rename", st_->tmp.path() + " " + dst, errno)));
  st_->tmp.Renamed();

  // ID, hash, size, mode and creation time are set here, whatever the caller put in the record.
  // Name, task and src are kept.
  File out = st_->file;
  out.ID = genID();
  out.SHA256 = hash;
  out.Size = st_->size;
  out.Mode = "inline";
  if (out.Kind.empty()) out.Kind = "input";
  out.Created = unixNow(st_->s);
  if (auto r = insertFile(st_->s, ctx, out); !r) return Fail(r.error());
  return out;
}

Result<File> PutInlineFile(Store& s, const base::Context& ctx, const File& file, std::istream& content) {
  auto w = InlineFileWriter::Begin(s, file);
  if (!w) return Fail(w.error());
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto got = readSome(content, buf.data(), buf.size());
    if (!got) return Fail(Errorf("write blob: %w", got.error()));
    if (*got == 0) break;
    if (auto r = (*w)->Write(buf.data(), *got); !r) return Fail(r.error());
  }
  return (*w)->Commit(ctx);
}

// Records only where the content lies and reads none of it, so SHA256 and Size are stored just as
// the caller gave them.
Result<File> PutDirectFile(Store& s, const base::Context& ctx, const File& file) {
  if (file.Src.empty()) return Fail(base::NewError("direct file requires src"));
  File out = file;
  out.ID = genID();
  out.Mode = "direct";
  if (out.Kind.empty()) out.Kind = "input";
  out.Created = unixNow(s);
  if (auto r = insertFile(s, ctx, out); !r) return Fail(r.error());
  return out;
}

Result<File> GetFile(Store& s, const base::Context& ctx, std::string_view id) {
  if (Error e = ctx.Err()) return Fail(e);
  auto row = db(s).QueryRow(std::string(kFileColumns) + " WHERE id = ?", {id});
  if (!row) return Fail(row.error());
  return scanFile(*row);
}

Result<InlineContent> OpenInlineContent(Store& s, const base::Context& ctx, std::string_view id) {
  auto f = GetFile(s, ctx, id);
  if (!f) return Fail(f.error());
  // Tested before a path is built, since the SHA256 of a direct row is the caller's own value and
  // need not name a blob.
  if (f->Mode != "inline") return Fail(Errorf("file %s is %s, not inline", f->ID, f->Mode));
  // Without a blob directory the hash would name a file in the working
  // directory.
  if (blobDir(s).empty()) return Fail(base::NewError("blob dir not configured"));
  std::string path = base::JoinPath({blobDir(s), f->SHA256});
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(Errorf("open blob: %w", base::MakePathError("open", path, errno)));
  return InlineContent{std::move(fd), std::move(*f)};
}

Result<std::vector<File>> ListTaskFiles(Store& s, const base::Context& ctx, std::string_view task_id,
                                        std::string_view kind) {
  if (Error e = ctx.Err()) return Fail(Errorf("list task files: %w", e));
  // kind is bound twice: an empty one makes the first test true for every row, another is compared
  // with the column. A row whose kind is NULL is therefore listed only for "".
  auto rows = db(s).Query(std::string(kFileColumns) + " WHERE task_id = ? AND (? = '' OR kind = ?) ORDER BY created",
                          {task_id, kind, kind});
  if (!rows) return Fail(Errorf("list task files: %w", rows.error()));
  std::vector<File> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto f = scanFile(row);
    if (!f) return Fail(Errorf("list task files: %w", f.error()));
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace zk::store
