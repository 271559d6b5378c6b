// Whole-file reads and the two ways the system writes files: atomically
// (temporary file in the same directory, then rename) and in place with an
// explicit mode (0600 for files that hold secrets); a temporary directory
// that removes itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zk::base {

// Sentinels that path errors match through Is, by errno.
const Error& ErrNotExist();    // "file does not exist" (ENOENT)
const Error& ErrExist();       // "file already exists" (EEXIST)
const Error& ErrPermission();  // "permission denied" (EACCES, EPERM)

// A failed file-system call: "<op> <path>: <errno text>", e.g.
// "open /x/y: no such file or directory".
class PathError final : public ErrorImpl {
 public:
  PathError(std::string op, std::string path, int err) : Op(std::move(op)), Path(std::move(path)), Err(err) {}
  std::string Message() const override;
  bool IsTarget(const Error& target) const override;

  std::string Op;
  std::string Path;
  int Err;
};

Error MakePathError(std::string_view op, std::string_view path, int err);
// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int err);

Result<std::string> ReadFile(const std::string& path);
// At most cap bytes of fd, read up to its end; path names it in an error.
Result<std::string> ReadUpTo(int fd, size_t cap, std::string_view path);

// Replaces path's content all at once: readers see the old file or the new
// one, never a part. The file gets exactly the given mode; on any failure the
// temporary file is removed and the old content stays.
Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes path in place (created or truncated) and sets exactly the given mode,
// also on an existing file.
Result<> WriteFileMode(const std::string& path, std::string_view data, mode_t mode);

// Creates a directory and any missing parents with the given mode; an existing
// directory is not an error.
Result<> MkdirAll(const std::string& path, mode_t mode);

// $TMPDIR, else /tmp.
std::string TempDirectory();
// A fresh directory "<parent>/<prefix>XXXXXX", mode 0700; its path.
Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix);
// Removes dir and everything under it; what cannot be removed stays.
void RemoveTree(const std::string& dir);

// A directory of its own under TempDirectory(), removed with everything in
// it when this goes.
class TempDir {
 public:
  TempDir() = default;
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Creates "<temporary directory>/<prefix>XXXXXX" (mode 0700) and returns
  // its path; call once.
  Result<std::string> Make(std::string_view prefix);
  // "" until Make succeeds.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zk::base
