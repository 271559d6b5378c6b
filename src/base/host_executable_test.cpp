// Executable() in a process whose own file was removed or replaced after it
// started: a copy of this test program, run on its own, does that to itself
// and writes what Executable() answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/host.h"

extern char** environ;

namespace zk::base {
namespace {

constexpr char kProbeMode[] = "ZK_EXECUTABLE_PROBE";
constexpr char kProbeOut[] = "ZK_EXECUTABLE_PROBE_OUT";

// Runs only in the copy the tests below start: removes or replaces the
// copy's own file as told, then records "ok <path>" or "err <message>".
TEST(ExecutableProbe, InACopy) {
  const char* mode = ::getenv(kProbeMode);
  const char* out = ::getenv(kProbeOut);
  if (mode == nullptr || out == nullptr) return;
  auto self = Executable();
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  const std::string m = mode;
  if (m == "remove") {
    ASSERT_EQ(::unlink(self->c_str()), 0);
  } else if (m == "replace") {
    const std::string other = *self + ".other";
    std::ofstream(other) << "#!/bin/sh\n";
    ASSERT_EQ(::rename(other.c_str(), self->c_str()), 0);
  } else if (m == "impostor") {
    // Removed, and another file put where the kernel's name points.
    ASSERT_EQ(::unlink(self->c_str()), 0);
    std::ofstream(*self + " (deleted)") << "#!/bin/sh\n";
  }
  auto got = Executable();
  std::ofstream(out) << (got ? "ok " + *got : "err " + got.error().Message());
}

class ExecutableGone : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkexe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Copies this program to name in the test's directory, runs the probe
  // there in mode and answers what it recorded.
  std::string Probe(const std::string& name, const std::string& mode) {
    const std::string copy = dir_ + "/" + name;
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    const std::string out = dir_ + "/answer";
    std::vector<std::string> args = {copy, "--gtest_filter=ExecutableProbe.InACopy"};
    std::vector<std::string> env = {std::string(kProbeMode) + "=" + mode, std::string(kProbeOut) + "=" + out};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_ + "/probe.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, copy.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return "spawn failed";
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out), probe_log(log);
    std::string answer((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << std::string((std::istreambuf_iterator<char>(probe_log)), {});
    return answer;
  }
  std::string dir_;
};

TEST_F(ExecutableGone, ARemovedOrReplacedFileIsRefused) {
  for (const std::string mode : {"remove", "replace", "impostor"}) {
    EXPECT_EQ(Probe("prog-" + mode, mode), "err executable " + dir_ + "/prog-" + mode +
                                               " (deleted) was replaced or removed since this process started")
        << mode;
  }
  // A copy whose own name ends so, removed: the kernel adds one more.
  EXPECT_EQ(Probe("named (deleted)", "remove"), "err executable " + dir_ +
                                                    "/named (deleted) (deleted) was replaced or removed since this "
                                                    "process started");
}

TEST_F(ExecutableGone, AFileNamedSoThatIsThisProgramIsTaken) {
  EXPECT_EQ(Probe("really (deleted)", "stay"), "ok " + dir_ + "/really (deleted)");
  EXPECT_EQ(Probe("plain", "stay"), "ok " + dir_ + "/plain");
}

}  // namespace
}  // namespace zk::base
