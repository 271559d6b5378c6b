/*
 * Wraps POSIX file calls so that each failure becomes a PathError holding the operation, the path
 * and errno, which Is can match against the three sentinels. Reads go through one capped loop and
 * writes through one loop that finishes short writes, both retrying on EINTR. The writers carry
 * the first error through their remaining steps, so the descriptor is closed on every path and
 * later steps are skipped after a failure.
 */
#include "base/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/path.h"
#include "base/scope.h"

namespace zk::base {

namespace {

// Retries a call interrupted by a signal.
template <class F>
auto retryEINTR(F f) {
  // Only a negative result makes errno meaningful, so it is tested first; f runs again from the
  // start on each interruption.
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

Result<> writeAll(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than offered, so the view shrinks by what was written until it is
  // empty. Empty data makes no call at all.
  while (!data.empty()) {
    ssize_t n = retryEINTR([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Fail(MakePathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "f" gives ".", "/f" gives "/" and "/a/f" gives "/a", so the result can always be opened as a
  // directory.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

ZK_FIXED_ERROR(ErrNotExist, "file does not exist")
ZK_FIXED_ERROR(ErrExist, "file already exists")
ZK_FIXED_ERROR(ErrPermission, "permission denied")

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text (possibly not in buf).
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers only the first letter, and not when a second capital follows: "No such file" becomes
  // "no such file", while a text that opens with an acronym stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string PathError::Message() const { return Op + " " + Path + ": " + ErrnoText(Err); }

// Lets one PathError match a sentinel it does not wrap. ENOTEMPTY counts as existing too, so a
// caller testing for ErrExist also catches a directory that still has content.
bool PathError::IsTarget(const Error& target) const {
  if (target == ErrNotExist()) return Err == ENOENT;
  if (target == ErrExist()) return Err == EEXIST || Err == ENOTEMPTY;
  if (target == ErrPermission()) return Err == EACCES || Err == EPERM;
  return false;
}

Error MakePathError(std::string_view op, std::string_view path, int err) {
  return MakeError<PathError>(std::string(op), std::string(path), err);
}

Result<std::string> ReadUpTo(int fd, size_t cap, std::string_view path) {
  std::string out;
  char buf[65536];
  while (out.size() < cap) {
    // The request never exceeds what is left under the cap: with a cap of 70000, a full first read
    // of 65536 leaves 4464 to ask for.
    const ssize_t n = retryEINTR([&] { return ::read(fd, buf, std::min(sizeof buf, cap - out.size())); });
    if (n < 0) return Fail(MakePathError("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = retryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  // Closes on both outcomes of the read, since the result is built before the guard runs.
  const ScopeGuard closing([fd] { ::close(fd); });
  return ReadUpTo(fd, std::numeric_limits<size_t>::max(), path);
}

Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = dirOf(path);
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits beside the target because rename cannot cross file systems. "/a/f"
  // gives "/a/.f.tmp-XXXXXX" and plain "f" gives "./.f.tmp-XXXXXX"; mkostemp fills in the X's in
  // place, so tmp then holds the real name.
  std::string tmp = (dir == "/" ? "/" : dir + "/") + "." + base + ".tmp-XXXXXX";
  int fd = retryEINTR([&] { return ::mkostemp(tmp.data(), O_CLOEXEC); });
  if (fd < 0) return Fail(MakePathError("create temporary file", tmp, errno));

  Error err;
  if (auto w = writeAll(fd, data, tmp); !w) err = w.error();
  // mkostemp creates the file as 0600; fchmod sets the requested bits without the umask narrowing
  // them.
  if (!err && ::fchmod(fd, mode) != 0) err = MakePathError("chmod", tmp, errno);
  // The content must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (!err && retryEINTR([&] { return ::fsync(fd); }) != 0) err = MakePathError("sync", tmp, errno);
  // Close runs even after an earlier error, which it must not replace. EINTR is not retried,
  // because on Linux the descriptor is already gone by then.
  if (::close(fd) != 0 && !err && errno != EINTR) err = MakePathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = MakePathError("rename", path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  // Make the rename itself durable; a failure here leaves a complete file.
  int dfd = retryEINTR([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dfd >= 0) {
    retryEINTR([&] { return ::fsync(dfd); });
    ::close(dfd);
  }
  return {};
}

Result<> WriteFileMode(const std::string& path, std::string_view data, mode_t mode) {
  int fd = retryEINTR([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); });
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  // The mode is set before the content goes in, so a secret is never readable
  // by others even for a moment when an existing file had a wider mode.
  Error err;
  // The mode given to open counts only for a new file and is cut by the umask, so it is set again
  // here.
  if (::fchmod(fd, mode) != 0) err = MakePathError("chmod", path, errno);
  if (!err) {
    if (auto w = writeAll(fd, data, path); !w) err = w.error();
  }
  if (!err && retryEINTR([&] { return ::fsync(fd); }) != 0) err = MakePathError("sync", path, errno);
  if (::close(fd) != 0 && !err && errno != EINTR) err = MakePathError("close", path, errno);
  if (err) return Fail(err);
  return {};
}

Result<> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // An existing path ends the recursion: a directory is success, anything else is reported as
  // ENOTDIR under its own name.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(MakePathError("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Trailing slashes are skipped when looking for the parent: "/a/b/c/" recurses into "/a/b". A
  // slash at position 0 stops the climb, since the root needs no creation.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(MakePathError("mkdir", path, e));
  }
  return {};
}

std::string TempDirectory() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix) {
  std::string tmpl = JoinPath({parent, std::string(prefix) + "XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(MakePathError("mkdtemp", tmpl, errno));
  return tmpl;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TempDir::~TempDir() {
  // An empty path means Make never succeeded, so there is nothing to remove.
  if (!path_.empty()) RemoveTree(path_);
}

Result<std::string> TempDir::Make(std::string_view prefix) {
  auto made = MakeTempDir(TempDirectory(), prefix);
  if (!made) return Fail(made.error());
  path_ = *made;
  return path_;
}

}  // namespace zk::base
