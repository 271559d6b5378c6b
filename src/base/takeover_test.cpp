/*
 * Exercises the take-over in a forked child, because a successful exec would replace the test
 * program itself. The child execs either a shell script that writes down its pid, arguments,
 * blocked signals and whether an inherited descriptor is still open, or a path that does not
 * exist. The parent waits for the child to end, then compares the files it left in a temporary
 * directory.
 */
#include "base/takeover.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/file.h"

namespace zk::base {
namespace {

namespace fs = std::filesystem;

class TakeOver : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so dir_ is set only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "zktakeover-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Runs the take-over in a child that blocked the stop signals and holds
  // an extra descriptor, as the coordinator does; the child's pid and its
  // exit status.
  std::pair<pid_t, int> TakeOverInChild(const std::string& path, const std::vector<std::string>& args, int* held) {
    // Opened before the fork so that the child inherits it.
    const int fd = ::open((dir_ + "/held").c_str(), O_WRONLY | O_CREAT, 0600);
    *held = fd;
    pid_t pid = fork();
    if (pid == 0) {
      // Descriptor 2 is kept by the take-over, so the logged failure and the script's own errors
      // both land in this file.
      int log = ::open((dir_ + "/child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 2);
      ::close(log);
      // Must precede the block below: saved afterwards, the mask would hold SIGTERM and SIGINT,
      // and the script would report a nonzero SigBlk.
      SaveStartupSignalMask();
      sigset_t stop;
      sigemptyset(&stop);
      sigaddset(&stop, SIGTERM);
      sigaddset(&stop, SIGINT);
      pthread_sigmask(SIG_BLOCK, &stop, nullptr);
      ExecTakeOver(path, args);
      // Reached only when the exec failed; _exit skips the exit handlers and buffered output
      // copied from the parent.
      _exit(1);
    }
    ::close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit codes run from 0 to 255, so -1 marks a child ended by a signal.
    return {pid, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
  std::string dir_;
};

TEST_F(TakeOver, TheNewBuildRunsInThisProcessWithItsArguments) {
  const std::string out = dir_ + "/out";
  int held = -1;
  const std::string script = dir_ + "/zelto-coordinator";
  // $$ of the shell is the pid the new image runs under.
  ASSERT_TRUE(WriteFileMode(script,
                            "#!/bin/sh\n"
                            "printf '%s' \"$$\" > " +
                                out +
                                "\n"
                                "printf ' [%s]' \"$@\" >> " +
                                out +
                                "\n"
                                "echo >> " +
                                out +
                                "\n"
                                // Read by the shell itself: while it forks a
                                // reader it blocks every signal for a moment.
                                "while read -r k v; do [ \"$k\" = SigBlk: ] && printf 'SigBlk:\\t%s\\n' "
                                "\"$v\" >> " +
                                out +
                                "; done < /proc/$$/status\n"
                                "if [ -e /proc/$$/fd/$HELD ]; then echo held >> " +
                                out + "; else echo closed >> " + out + "; fi\n",
                            0755));
  // The descriptor number travels in the environment, which the new image keeps.
  const int probe = ::open("/dev/null", O_RDONLY);
  ::close(probe);
  // open returns the lowest free number, so the held file should get the one probe just gave up.
  setenv("HELD", std::to_string(probe).c_str(), 1);
  auto [pid, code] = TakeOverInChild(script, {script, "-db", "a b.db", "-addr", ":0"}, &held);
  unsetenv("HELD");
  EXPECT_EQ(held, probe);
  EXPECT_EQ(code, 0) << Read(dir_ + "/child.log");
  // The shell's "$@" leaves out the script path, and printf repeats its format per argument, so "a
  // b.db" stays within one pair of brackets.
  EXPECT_EQ(Read(out), std::to_string(pid) +
                           " [-db] [a b.db] [-addr] [:0]\n"
                           "SigBlk:\t0000000000000000\n"
                           "closed\n");
}

TEST_F(TakeOver, AFailedExecIsLogged) {
  int held = -1;
  auto [pid, code] = TakeOverInChild(dir_ + "/missing", {dir_ + "/missing"}, &held);
  EXPECT_EQ(code, 1);
  EXPECT_THAT(Read(dir_ + "/child.log"),
              ::testing::HasSubstr("self-update: restart into " + dir_ + "/missing failed: exec " + dir_ +
                                   "/missing: no such file or directory\n"));
}

}  // namespace
}  // namespace zk::base
