#include "store/dblock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/file.h"
#include "base/format.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

ZK_FIXED_ERROR(ErrDatabaseHeld, "another coordinator holds it")

std::string LockPathFor(const std::string& db_path) { return db_path + ".lock"; }

namespace {

// The pid a holder wrote into the lock file; 0 when there is none to read
// (a holder that has only just taken the lock, or a foreign file).
long holderPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
  return pid;
}

}  // namespace

Result<std::unique_ptr<DatabaseLock>> DatabaseLock::Acquire(const std::string& db_path) {
  const std::string path = LockPathFor(db_path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("lock database %s: %w", db_path, base::MakePathError("open", path, errno)));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const long pid = holderPid(fd);
      ::close(fd);
      if (pid > 0) return Fail(Errorf("database %s: %w (pid %d)", db_path, ErrDatabaseHeld(), pid));
      return Fail(Errorf("database %s: %w", db_path, ErrDatabaseHeld()));
    }
    ::close(fd);
    return Fail(Errorf("lock database %s: %w", db_path, base::MakePathError("flock", path, err)));
  }
  // The pid only helps the operator find the holder; the lock is what counts,
  // so a failed write is not a refusal.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::unique_ptr<DatabaseLock>(new DatabaseLock(fd));
}

DatabaseLock::~DatabaseLock() { Release(); }

void DatabaseLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace zk::store
