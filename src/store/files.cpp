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
#include "store/files.h"
#include "store/files_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

namespace {

// The upload's temporary file: closed and removed on every way out unless
// it was renamed into place.
class tempBlob {
 public:
  // Takes ownership of the descriptor and of the file at path.
  tempBlob(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A descriptor of -1 or an empty path marks something already dealt with, so neither is released
  // twice.
  ~tempBlob() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor and remove the same file a second time.
  tempBlob(const tempBlob&) = delete;
  tempBlob& operator=(const tempBlob&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes early so that a write error reported only at close reaches the caller. The descriptor
  // is forgotten first: even after a failed close the destructor must not close that number again,
  // since it may by then belong to another file.
  Error Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::MakePathError("close", path_, errno);
    return Error();
  }
  // Call only after the rename has succeeded; from then on the destructor has no file to remove.
  void Renamed() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

// write may accept only part of the data, so the loop moves on by what was taken: of 32768 bytes
// with 20000 accepted, 12768 remain for the next turn. A call interrupted by a signal is repeated.
Error writeAll(int fd, const std::string& path, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::MakePathError("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

// Reads up to n bytes; a stream whose buffer throws reports that failure.
Result<size_t> readSome(std::istream& in, char* buf, size_t n) {
  // The caller's exception mask is put back before returning, whatever happens in between.
  auto mask = in.exceptions();
  Error err;
  size_t got = 0;
  try {
    // With badbit in the mask, an exception from the stream's buffer is rethrown with its own
    // message instead of just setting a flag. End of input sets other bits, so a short last read
    // does not throw.
    in.exceptions(std::ios::badbit);
    in.read(buf, static_cast<std::streamsize>(n));
    got = static_cast<size_t>(in.gcount());
  } catch (const std::exception& e) {
    err = base::NewError(std::string("read content: ") + e.what());
  }
  // Restoring the mask throws at once if the stream is already in a state the mask covers. That is
  // swallowed, because the failure is reported from err or bad() below.
  try {
    in.exceptions(mask);
  } catch (const std::exception&) {
  }
  if (err) return Fail(err);
  if (in.bad()) return Fail(base::NewError("read content: stream failed"));
  return got;
}

// Frees the digest context on every return path; the free call accepts null, so a failed
// allocation needs no special case.
struct mdCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~mdCtx() { EVP_MD_CTX_free(p); }
};

// scanFile reads these columns by position, so the two must change together. NULL columns arrive
// as empty text or 0.
constexpr const char* kFileColumns =
    "SELECT id, COALESCE(task_id, ''), COALESCE(name, ''), COALESCE(sha256, ''), COALESCE(size, 0), "
    "COALESCE(mode, ''), COALESCE(src, ''), COALESCE(kind, ''), COALESCE(created, 0) FROM files";

// Braced initialisation evaluates left to right, which keeps the reads in column order. Errors met
// on the way surface in Done.
Result<File> scanFile(const Row& row) {
  RowReader c(row);
  File f{c.Text(), c.Text(), c.Text(), c.Text(), c.Int(), c.Text(), c.Text(), c.Text(), c.Int()};
  return c.Done(std::move(f));
}

}  // namespace

Result<> insertFile(Store& s, const Ctx& ctx, std::string_view id, std::string_view task_id, std::string_view name,
                    std::string_view sha256, int64_t size, std::string_view mode, std::string_view src,
                    std::string_view kind) {
  if (Error e = ctx.Err()) return Fail(Errorf("insert file: %w", e));
  // An empty kind is stored as input, so a listing filtered on input finds these rows too.
  if (kind.empty()) kind = "input";
  auto r = db(s).Exec(
      "INSERT INTO files (id, task_id, name, sha256, size, mode, src, kind, created) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, task_id, name, sha256, size, mode, src, kind, unixNow(s)});
  if (!r) return Fail(Errorf("insert file: %w", r.error()));
  return {};
}

Result<File> PutInlineFile(Store& s, const Ctx& ctx, const File& file, std::istream& content) {
  if (blobDir(s).empty()) return Fail(base::NewError("blob dir not configured"));
  // The temporary file lives in the blob directory itself, so the later rename stays within one
  // directory and readers never see a half-written blob under its final name.
  std::string tmpl = base::JoinPath({blobDir(s), ".upload-XXXXXX"});
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Errorf("temp blob: %w", base::MakePathError("open", tmpl, errno)));
  // mkstemp has replaced the X characters in tmpl by now, so this is the real path.
  tempBlob tmp(fd, tmpl);

  // One pass: every chunk goes to the file and the hash together.
  mdCtx md;
  if (md.p == nullptr || EVP_DigestInit_ex(md.p, EVP_sha256(), nullptr) != 1)
    return Fail(base::NewError("write blob: sha256 unavailable"));
  int64_t size = 0;
  Error copy_err;
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto got = readSome(content, buf.data(), buf.size());
    if (!got) {
      copy_err = got.error();
      break;
    }
    // A read of 0 bytes is the end of the content. Empty content is valid too: it gives a size of
    // 0 and the hash of no bytes.
    if (*got == 0) break;
    if (Error e = writeAll(tmp.fd(), tmp.path(), buf.data(), *got)) {
      copy_err = e;
      break;
    }
    EVP_DigestUpdate(md.p, buf.data(), *got);
    size += static_cast<int64_t>(*got);
  }
  // Closed before either error is looked at; a copy failure, being the earlier one, is the one
  // reported.
  Error close_err = tmp.Close();
  if (copy_err) return Fail(Errorf("write blob: %w", copy_err));
  if (close_err) return Fail(Errorf("write blob: %w", close_err));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(md.p, digest, &digest_len);
  std::string hash = LowerHex(digest, digest_len);

  // Same name, same content: replacing an existing blob is harmless.
  std::string dst = base::JoinPath({blobDir(s), hash});
  if (::rename(tmp.path().c_str(), dst.c_str()) != 0)
    return Fail(Errorf("store blob: %w", base::MakePathError("rename", tmp.path() + " " + dst, errno)));
  tmp.Renamed();

  // The caller's ID, hash, size and mode are overwritten with what was generated or measured here;
  // the other fields pass through.
  File out = file;
  out.ID = genID();
  out.SHA256 = hash;
  out.Size = size;
  out.Mode = "inline";
  // The row comes after the rename, so it never names a blob that has yet to be put in place.
  if (auto r = insertFile(s, ctx, out.ID, out.TaskID, out.Name, out.SHA256, out.Size, out.Mode, out.Src, out.Kind); !r)
    return Fail(r.error());
  return out;
}

// Records a file whose content stays at Src. Nothing is opened or hashed here: SHA256 and Size are
// stored as the caller gave them.
Result<File> PutDirectFile(Store& s, const Ctx& ctx, const File& file) {
  if (file.Src.empty()) return Fail(base::NewError("direct file requires src"));
  File out = file;
  out.ID = genID();
  out.Mode = "direct";
  if (auto r = insertFile(s, ctx, out.ID, out.TaskID, out.Name, out.SHA256, out.Size, out.Mode, out.Src, out.Kind); !r)
    return Fail(r.error());
  return out;
}

Result<File> GetFile(Store& s, const Ctx& ctx, std::string_view id) {
  if (Error e = ctx.Err()) return Fail(e);
  auto row = db(s).QueryRow(std::string(kFileColumns) + " WHERE id = ?", {id});
  if (!row) return Fail(row.error());
  return scanFile(*row);
}

Result<InlineContent> OpenInlineContent(Store& s, const Ctx& ctx, std::string_view id) {
  auto f = GetFile(s, ctx, id);
  if (!f) return Fail(f.error());
  // Files stored in direct mode have no blob, so they are refused before a path is built.
  if (f->Mode != "inline") return Fail(Errorf("file %s is %s, not inline", f->ID, f->Mode));
  // Without a blob directory the hash would name a file in the working
  // directory.
  if (blobDir(s).empty()) return Fail(base::NewError("blob dir not configured"));
  std::string path = base::JoinPath({blobDir(s), f->SHA256});
  // open(2) first for an error that names the cause.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open blob: %w", base::MakePathError("open", path, errno)));
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  // Saved before the close below, which may change errno.
  int open_errno = errno;
  ::close(fd);
  if (!in->is_open()) return Fail(Errorf("open blob: %w", base::MakePathError("open", path, open_errno)));
  return InlineContent{std::move(in), std::move(*f)};
}

Result<std::vector<File>> ListTaskFiles(Store& s, const Ctx& ctx, std::string_view task_id, std::string_view kind) {
  if (Error e = ctx.Err()) return Fail(Errorf("list task files: %w", e));
  // kind is bound twice: an empty one makes the first test true for every row, any other has to
  // equal the column.
  auto rows = db(s).Query(std::string(kFileColumns) + " WHERE task_id = ? AND (? = '' OR kind = ?) ORDER BY created",
                          {task_id, kind, kind});
  if (!rows) return Fail(Errorf("list task files: %w", rows.error()));
  std::vector<File> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto f = scanFile(row);
    // One unreadable row fails the whole listing rather than being left out.
    if (!f) return Fail(Errorf("list task files: %w", f.error()));
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace zk::store
