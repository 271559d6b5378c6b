#include "contain/disk_usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "contain/fixture_test.h"

namespace zk::contain {
namespace {

using testing::ScratchDir;
using testing::WriteText;

uint64_t allocated(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

TEST(DiskUsage, WhatTheMeasureCounts) {
  ScratchDir dir;
  const std::string top = dir / "top";
  std::filesystem::create_directories(top + "/a/b");
  WriteText(top + "/a/b/data", std::string(1 << 20, 'x'));
  // A link to a file outside counts the link, not what it names.
  WriteText(dir / "outside", std::string(4 << 20, 'o'));
  std::filesystem::create_symlink(dir / "outside", top + "/link");
  // A sparse file counts what it holds, not its size.
  const std::string sparse = top + "/sparse";
  WriteText(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 30), 0);
  const uint64_t want = allocated(top) + allocated(top + "/a") + allocated(top + "/a/b") +
                        allocated(top + "/a/b/data") + allocated(top + "/link") + allocated(sparse);
  EXPECT_LT(allocated(sparse), uint64_t{1} << 20);
  DiskUsage use = MeasureDisk({top}, 100, 8);
  EXPECT_EQ(use.Bytes, want);
  EXPECT_EQ(use.Entries, 5u);
  EXPECT_FALSE(use.TooDeep);
  // Two trees add up; a missing one adds nothing.
  EXPECT_EQ(MeasureDisk({top, dir / "none", top + "/a"}, 100, 8).Bytes,
            want + allocated(top + "/a") + allocated(top + "/a/b") + allocated(top + "/a/b/data"));
  // Past the measure's own bounds.
  EXPECT_GT(MeasureDisk({top}, 2, 8).Entries, 2u);
  EXPECT_FALSE(MeasureDisk({top}, 100, 3).TooDeep);
  EXPECT_TRUE(MeasureDisk({top}, 100, 2).TooDeep);
}

// What a walk run as uid found, told through a pipe from a child that
// is that user.
struct seen {
  uint64_t bytes = 0;
  std::string unseen;
  int err = 0;
};
seen measureAs(uid_t uid, const std::string& tree) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != ::geteuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(2);
    const DiskUsage use = MeasureDisk({tree}, 100, 8);
    const std::string text = std::to_string(use.Bytes) + " " + std::to_string(use.UnseenErr) + " " + use.Unseen;
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  seen s;
  const auto a = text.find(' '), b = text.find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos) return s;
  s.bytes = std::stoull(text.substr(0, a));
  s.err = std::stoi(text.substr(a + 1, b - a - 1));
  s.unseen = text.substr(b + 1);
  return s;
}

// A folder its owner closed after filling it is read all the same and
// left as closed as it was; one this user cannot open is named, never
// taken for empty.
TEST(DiskUsage, AFolderTheWalkCannotReadIsOpenedOrNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can walk as a user of its own and make a folder of another";
  constexpr uid_t kUser = 65534;
  struct row {
    std::string name;
    mode_t mode;
    bool others;  // the closed folder is root's, not the walking user's
    bool top;     // the tree's own root is closed, not a folder in it
  };
  const std::vector<row> rows = {
      {"its own folder closed to reading and searching (0000)", 0000, false, false},
      {"its own folder closed to searching (0400)", 0400, false, false},
      {"its own folder closed to reading (0100)", 0100, false, false},
      {"its own tree closed (0000)", 0000, false, true},
      {"another user's closed folder (0000)", 0000, true, false},
      {"another user's folder others may read, not search (0744)", 0744, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string top = dir / "top", closed = r.top ? top : top + "/a/d";
    std::filesystem::create_directories(top + "/a/d/e");
    WriteText(top + "/a/d/e/fill", std::string(1 << 20, 'f'));
    for (const auto& p : {top, top + "/a", top + "/a/d", top + "/a/d/e", top + "/a/d/e/fill"}) {
      ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0);
    }
    if (r.others) {
      ASSERT_EQ(::lchown(closed.c_str(), 0, 0), 0);
    }
    ::chmod(closed.c_str(), 0755);
    const uint64_t whole = MeasureDisk({top}, 100, 8).Bytes;
    ASSERT_GE(whole, uint64_t{1} << 20);
    ASSERT_EQ(::chmod(closed.c_str(), r.mode), 0);
    const seen s = measureAs(kUser, top);
    if (r.others) {
      EXPECT_EQ(s.unseen, r.mode == 0744 ? closed + "/e" : closed);
      EXPECT_EQ(s.err, EACCES);
    } else {
      EXPECT_EQ(s.unseen, "");
      EXPECT_EQ(s.bytes, whole);
    }
    struct stat st;
    ASSERT_EQ(::lstat(closed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, r.mode) << "the folder's mode was not put back";
  }
}

constexpr off_t kHeld = off_t{8} << 20;

// A file with no name left, kHeld allocated, open at fd: unlinked after
// its open, or made so.
int unnamedFile(const char* dir, const char* name, bool tmpfile) {
  const int fd = tmpfile ? ::open(dir, O_TMPFILE | O_RDWR, 0600) : ::open(name, O_CREAT | O_RDWR, 0600);
  if (fd < 0 || (!tmpfile && ::unlink(name) != 0) || ::posix_fallocate(fd, 0, kHeld) != 0) ::_exit(2);
  return fd;
}

// A child process that runs make (syscalls only: it is a fork), says so
// and holds what it made until released.
class holder {
 public:
  explicit holder(const std::function<void()>& make) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the test process's: a descriptor an earlier test's
      // thread still holds, to a file since removed, would count as held.
      const unsigned a = static_cast<unsigned>(std::min(ready[1], release[0]));
      const unsigned b = static_cast<unsigned>(std::max(ready[1], release[0]));
      ::close_range(3, a - 1, 0);
      ::close_range(a + 1, b - 1, 0);
      ::close_range(b + 1, ~0U, 0);
      make();
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c;
    ready_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~holder() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

// A thread of this process that takes a descriptor table of its own,
// writes a byte to the descriptor arg points to, and waits for the process
// to end. Raw system calls alone: it runs on a bare stack.
int ownTableThread(void* arg) {
  ::syscall(SYS_unshare, CLONE_FILES);
  const char c = 't';
  ::syscall(SYS_write, *static_cast<int*>(arg), &c, 1);
  for (;;) ::syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);
}

TEST(DiskUsage, WhatTheListedCommandsHoldWithoutAName) {
  ScratchDir dir;
  const std::string top = dir / "top";
  std::filesystem::create_directories(top);
  const std::string named = top + "/named", unlinked = top + "/unlinked";
  const std::string shm = "/dev/shm/zk-held-" + std::to_string(::getpid());
  // Root follows another process's mappings and reads a non-dumpable
  // process's descriptors; any other user can do neither, and says so.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void()> make;
    uint64_t want;
    bool listed = true;
    size_t unmeasured = 0, unreadable = 0;
    // Whether a process below the listed one keeps a socket or ring open.
    bool carries = false;
  };
  // A child that keeps what make opened, as a command's processes do below
  // the shepherd.
  auto inChild = [](const std::function<void()>& make) {
    make();
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == parent) ::pause();
      ::_exit(0);
    }
    if (child < 0) ::_exit(2);
  };
  const std::vector<Case> cases = {
      {"a file unlinked while open", [&] { unnamedFile(top.c_str(), unlinked.c_str(), false); }, kHeld},
      {"a file made without a name", [&] { unnamedFile(top.c_str(), nullptr, true); }, kHeld},
      {"a file mapped once its descriptor closed",
       [&] {
         const int fd = unnamedFile(top.c_str(), unlinked.c_str(), false);
         if (::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) ::_exit(2);
         ::close(fd);
       },
       root ? uint64_t{kHeld} : 0, true, root ? 0u : 1u},
      {"a file only a child that made itself non-dumpable holds",
       [&] {
         const int fd = unnamedFile(top.c_str(), unlinked.c_str(), false);
         int made[2];
         if (::pipe(made) != 0) ::_exit(2);
         const pid_t parent = ::getpid();
         const pid_t child = ::fork();
         if (child == 0) {
           ::prctl(PR_SET_PDEATHSIG, SIGKILL);
           ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
           (void)!::write(made[1], "x", 1);
           if (::getppid() == parent) ::pause();
           ::_exit(0);
         }
         char c;
         if (child < 0 || ::read(made[0], &c, 1) != 1) ::_exit(2);
         ::close(fd);
       },
       root ? uint64_t{kHeld} : 0, true, 0, root ? 0u : 1u},
      // Listed under the thread alone: the process's own table lists
      // nothing of it.
      {"a file only a thread's own descriptor table holds",
       [&] {
         const int fd = unnamedFile(top.c_str(), unlinked.c_str(), false);
         static int took[2];
         static char stack[64 << 10];
         if (::pipe(took) != 0) ::_exit(2);
         if (::clone(ownTableThread, stack + sizeof stack,
                     CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM, &took[1]) < 0) {
           ::_exit(2);
         }
         char c;
         if (::read(took[0], &c, 1) != 1) ::_exit(2);
         ::close(fd);
       },
       kHeld},
      // Counted once, whoever holds it.
      {"a file a child process holds too", [&] { inChild([&] { unnamedFile(top.c_str(), unlinked.c_str(), false); }); },
       kHeld},
      {"a file with a name (the walk counts it)",
       [&] {
         const int fd = ::open(named.c_str(), O_CREAT | O_RDWR, 0600);
         if (fd < 0 || ::posix_fallocate(fd, 0, kHeld) != 0) ::_exit(2);
       },
       0},
      {"a file on another file system", [&] { unnamedFile("/dev/shm", shm.c_str(), false); }, 0},
      {"a process not listed", [&] { unnamedFile(top.c_str(), unlinked.c_str(), false); }, 0, false},
      // What a descriptor in flight or a registered file holds shows in no
      // process's descriptors: the sockets and rings that may hold one are
      // counted.
      {.name = "a socket pair a child keeps",
       .make =
           [&] {
             inChild([] {
               int s[2];
               if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, s) != 0) ::_exit(2);
             });
           },
       .want = 0,
       .carries = true},
      {.name = "an io_uring a child keeps",
       .make =
           [&] {
             inChild([] {
               io_uring_params p{};
               if (::syscall(__NR_io_uring_setup, 4, &p) < 0) ::_exit(2);
             });
           },
       .want = 0,
       .carries = true},
      {.name = "a pipe a child keeps",
       .make =
           [&] {
             inChild([] {
               int p[2];
               if (::pipe(p) != 0) ::_exit(2);
             });
           },
       .want = 0},
  };
  // Where rings are turned off (a sysctl or a filter), their row cannot be
  // made.
  io_uring_params probe{};
  const int ring = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &probe));
  const int ring_err = errno;
  if (ring >= 0) ::close(ring);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (ring < 0 && c.name.find("io_uring") != std::string::npos) {
      std::printf("skipped: %s (io_uring_setup: %s)\n", c.name.c_str(), std::strerror(ring_err));
      continue;
    }
    holder h(c.make), idle([] {});
    ASSERT_TRUE(h.ready());
    ASSERT_TRUE(idle.ready());
    CommandTally tally;
    tally.Add(c.listed ? h.pid() : idle.pid());
    const HeldUsage held = tally.HeldUnnamed({top});
    EXPECT_GE(held.Bytes, c.want);
    EXPECT_LT(held.Bytes, c.want + (64 << 10));
    EXPECT_EQ(held.Files, c.want > 0 ? 1u : 0u);
    EXPECT_EQ(held.Unmeasured, c.unmeasured);
    EXPECT_EQ(held.Unreadable.size(), c.unreadable);
    EXPECT_EQ(held.Carriers > 0, c.carries) << held.Carriers;
    // A command that has ended is no longer listed.
    tally.Remove(c.listed ? h.pid() : idle.pid());
    EXPECT_EQ(tally.HeldUnnamed({top}).Bytes, 0u);
  }
}

}  // namespace
}  // namespace zk::contain
