// The staging file of an executable swap: made so that nothing planted at
// its name receives the new bytes, and flushed before it is renamed in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "selfupdate/selfupdate.h"

namespace zk::selfupdate {

Result<int> CreateSwapFile(const std::string& path, mode_t mode) {
  // unlink removes a link itself, never what it points at. An entry it
  // cannot remove (a directory) is left for the exclusive create to refuse.
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::MakePathError("open", path, errno));
  // The create's mode passed through the umask; the swap needs it exactly.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(base::MakePathError("chmod", path, err));
  }
  return fd;
}

Result<> SyncClose(int fd, const std::string& path) {
  int err = 0;
  const char* op = "sync";
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    break;
  }
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    op = "close";
  }
  if (err != 0) return base::Fail(base::MakePathError(op, path, err));
  return {};
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace zk::selfupdate
