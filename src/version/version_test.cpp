/*
 * Checks the parsing of build numbers and the handling of version requests. One table feeds each
 * input to both parsing functions. A version request ends the process, so those tests run the call
 * in a forked child and compare its exit code and the output captured through a pipe.
 */
#include "version/version.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace zk::version {
namespace {

TEST(ParseBuildNum, Table) {
  struct Case {
    std::string in;
    // Kept apart from build because the two functions differ on negatives: "0.1.0+-4.x" parses to
    // -4, but BuildOf reports {0, false}.
    int64_t parse;
    int64_t build;
    bool found;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"0.1.0+3550.abc123", 3550, 3550, true},
      {"0.1.0+3550", 3550, 3550, true},
      {"0.1.0+ 12 .x", 12, 12, true},
      {"0.1.0", 0, 0, false},
      {"0.1.0+abc.1", 0, 0, false},
      {"0.1.0+0.1", 0, 0, false},
      {"0.1.0+-4.x", -4, 0, false},
      {"", 0, 0, false},
      {"0.1.0+12.3+4", 12, 12, true},
      {"0.1.0+99999999999999999999999.x", 0, 0, false},
      {"0.1.0+\u00a07\t.x", 7, 7, true},
      {"0.1.0++5.x", 5, 5, true},
      {"0.1.0++-4.x", 0, 0, false},
      {"0.1.0+.x", 0, 0, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(ParseBuildNum(c.in), c.parse) << c.in;
    auto [n, ok] = BuildOf(c.in);
    EXPECT_EQ(n, c.build) << c.in;
    EXPECT_EQ(ok, c.found) << c.in;
  }
}

TEST(Text, HasSemverBuildAndCommit) {
  std::string t = Text();
  EXPECT_EQ(t.rfind("0.1.0+", 0), 0u) << t;
  EXPECT_EQ(ParseBuildNum(t), Build());
}

// Runs MaybePrint in a child and reports (exit status, stdout), or exit -1
// when the call returned.
std::pair<int, std::string> runMaybePrint(std::vector<std::string_view> args) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Text still buffered at the fork would be copied into the child, whose exit would flush it into
  // the pipe and spoil the comparison.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    MaybePrint(std::span<const std::string_view>(args));
    // Reached only if MaybePrint returned. 99 marks that case, and _exit skips the exit handlers
    // and stdio buffers inherited from the test process.
    _exit(99);
  }
  // While the parent holds a write end open, read never reports end of file and the loop below
  // would hang.
  close(fds[1]);
  std::string out;
  std::array<char, 256> buf;
  ssize_t n;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) out.append(buf.data(), n);
  close(fds[0]);
  // The wait comes after the pipe is drained; a child blocked on a full pipe would otherwise never
  // exit.
  int status = 0;
  waitpid(pid, &status, 0);
  // -2 stands for a child that did not exit normally, distinct from the -1 for a plain return.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  return {code == 99 ? -1 : code, out};
}

TEST(MaybePrint, VersionRequests) {
  for (std::string_view a : {"version", "-version", "--version"}) {
    auto [code, out] = runMaybePrint({a, "ignored", "-x"});
    EXPECT_EQ(code, 0) << a;
    EXPECT_EQ(out, Text() + "\n") << a;
  }
}

TEST(MaybePrint, NotVersionRequests) {
  std::vector<std::vector<std::string_view>> cases = {
      {}, {"-v"}, {"--Version"}, {"VERSION"}, {"serve", "--version"}, {"--version=1"}};
  for (const auto& args : cases) {
    auto [code, out] = runMaybePrint(args);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace zk::version
