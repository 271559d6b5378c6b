#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"

namespace zk::base {
namespace {

using namespace std::chrono_literals;

RunOptions bash(std::string script) { return RunOptions{.Argv = {"bash", "-c", std::move(script)}}; }

TEST(ProcessTest, ExitStatusAndCapture) {
  struct Case {
    std::string script;
    std::string out, err;
    int code;
    bool signaled;
    std::string err_text;
  };
  // clang-format off
  const Case cases[] = {
      {"echo hello; echo oops >&2", "hello\n", "oops\n", 0, false, ""},
      {"printf 'a\\0b'; exit 3", std::string("a\0b", 3), "", 3, false, "exit status 3"},
      {"kill -TERM $$", "", "", -1, true, "signal: terminated"},
      {"kill -KILL $$", "", "", -1, true, "signal: killed"},
      {"exit 255", "", "", 255, false, "exit status 255"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = RunProgram(bash(c.script));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Stdout, c.out) << c.script;
    EXPECT_EQ(r->Stderr, c.err) << c.script;
    EXPECT_EQ(r->ExitCode, c.code) << c.script;
    EXPECT_EQ(r->Signaled, c.signaled) << c.script;
    EXPECT_EQ(r->Ok(), c.code == 0) << c.script;
    EXPECT_EQ(r->Err().Message(), c.err_text) << c.script;
    EXPECT_FALSE(r->TimedOut);
  }
}

TEST(ProcessTest, LargeOutputOnBothStreamsAndStdin) {
  // Big enough to fill every pipe buffer at once: reading must not deadlock.
  std::string input(1 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 100) input[i] = '\n';
  RunOptions o = bash("cat; head -c 300000 /dev/zero >&2; cat /dev/null");
  o.StdinText = input;
  auto r = RunProgram(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stdout, input);
  EXPECT_EQ(r->Stderr.size(), 300000u);
  EXPECT_EQ(r->ExitCode, 0);

  // A program that never reads its input still ends normally.
  o = bash("exit 0");
  o.StdinText = input;
  r = RunProgram(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Ok());

  // Without stdin text the program reads an empty input.
  r = RunProgram(bash("wc -c"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "0\n");
}

// The program reads the file itself from the offset on; a file that cannot
// be opened is a start failure.
TEST(ProcessTest, StdinFromAFileAtAnOffset) {
  char tmpl[] = "/tmp/zkproc-stdin-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string path = tmpl;
  std::string body(200000, 'b');
  std::ofstream(path, std::ios::binary) << "header\n\n" << body;

  RunOptions o = bash("cat");
  o.StdinFile = path;
  o.StdinOffset = 8;
  auto r = RunProgram(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stdout, body);

  o.StdinOffset = 0;
  o.StdinText = "text wins";
  r = RunProgram(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stdout, "text wins");

  unlink(tmpl);
  o = bash("cat");
  o.StdinFile = path;
  r = RunProgram(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist())) << r.error().Message();
}

TEST(ProcessTest, Environment) {
  setenv("ZK_PROCESS_TEST_PARENT", "inherited", 1);
  RunOptions o{.Argv = {"env"}};
  o.Env = {"ZK_A=1", "ZK_PROCESS_TEST_PARENT=replaced", "ZK_A=2"};
  auto r = RunProgram(o);
  ASSERT_TRUE(r);
  EXPECT_NE(r->Stdout.find("ZK_A=2\n"), std::string::npos);
  EXPECT_EQ(r->Stdout.find("ZK_A=1\n"), std::string::npos);
  EXPECT_NE(r->Stdout.find("ZK_PROCESS_TEST_PARENT=replaced\n"), std::string::npos);
  EXPECT_EQ(r->Stdout.find("inherited"), std::string::npos);
  EXPECT_NE(r->Stdout.find("PATH="), std::string::npos);

  o.InheritEnv = false;
  o.Env = {"ONLY=this", "X=a=b"};
  r = RunProgram(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "ONLY=this\nX=a=b\n");
  unsetenv("ZK_PROCESS_TEST_PARENT");
}

TEST(ProcessTest, WorkingDirectoryAndArgumentsAreNotShellText) {
  char tmpl[] = "/tmp/zkproc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  RunOptions o{.Argv = {"pwd"}, .Dir = dir};
  auto r = RunProgram(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, dir + "\n");

  // Arguments reach the program as they are, with no shell in between.
  r = RunProgram(RunOptions{.Argv = {"printf", "%s|", "$(id)", "a b", "'q'", "*"}, .Dir = dir});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "$(id)|a b|'q'|*|");

  r = RunProgram(RunOptions{.Argv = {"pwd"}, .Dir = dir + "/missing"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "chdir " + dir + "/missing: no such file or directory");
  rmdir(dir.c_str());
}

TEST(ProcessTest, StartFailures) {
  auto r = RunProgram(RunOptions{.Argv = {"zk-no-such-program-xyz"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exec: \"zk-no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_TRUE(Is(r.error(), ErrExecNotFound()));

  r = RunProgram(RunOptions{.Argv = {"/nonexistent/prog"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exec: \"/nonexistent/prog\": stat /nonexistent/prog: no such file or directory");
  EXPECT_TRUE(Is(r.error(), ErrNotExist()));

  char plain[] = "/tmp/zkproc-plain-XXXXXX";
  int fd = mkstemp(plain);
  ASSERT_GE(fd, 0);
  close(fd);
  r = RunProgram(RunOptions{.Argv = {plain}});
  unlink(plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exec: \"" + std::string(plain) + "\": permission denied");
  EXPECT_TRUE(Is(r.error(), ErrPermission()));

  r = RunProgram(RunOptions{});
  ASSERT_FALSE(r);
}

// A program written just now may still be open for writing in a child that
// another thread is starting; its start waits that moment out.
TEST(ProcessTest, AProgramBusyForAMomentStillStarts) {
  char prog[] = "/tmp/zkproc-busy-XXXXXX";
  int fd = mkstemp(prog);
  ASSERT_GE(fd, 0);
  const std::string text = "#!/bin/sh\necho started\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  fchmod(fd, 0755);
  std::thread closer([fd] {
    std::this_thread::sleep_for(100ms);
    close(fd);
  });
  auto r = RunProgram(RunOptions{.Argv = {prog}});
  closer.join();
  unlink(prog);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stdout, "started\n");
}

// The PATH search on its own: the first executable file wins, files
// without an execute bit and directories are passed over, a name with a
// slash is not searched, and an empty PATH entry (the working directory)
// never hands back a relative path.
TEST(ProcessTest, LookPath) {
  char tmpl[] = "/tmp/zklook-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  for (const char* d : {"/a", "/b", "/c", "/c/zk-tool"}) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
  auto put = [&](const std::string& rel, mode_t mode) {
    const std::string p = root + rel;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  put("/a/zk-tool", 0644);  // not executable
  put("/b/zk-tool", 0755);
  const char* old = getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", (root + "/c:" + root + "/a:" + root + "/b").c_str(), 1);
  auto found = LookPath("zk-tool");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(*found, root + "/b/zk-tool");
  auto direct = LookPath(root + "/a/zk-tool");
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(Is(direct.error(), ErrPermission()));
  EXPECT_EQ(LookPath(root + "/b/zk-tool").value_or(""), root + "/b/zk-tool");
  EXPECT_TRUE(Is(LookPath(root + "/no/such").error(), ErrNotExist()));
  setenv("PATH", (root + "/a").c_str(), 1);
  auto missing = LookPath("zk-tool");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrExecNotFound()));
  EXPECT_EQ(missing.error().Message(), "exec: \"zk-tool\": executable file not found in $PATH");
  setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(root);
}

bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // A zombie has ended; only its parent's bookkeeping is left.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

TEST(ProcessTest, DeadlineKillsTheWholeGroup) {
  RunOptions o = bash("sleep 100 & echo $!; sleep 100");
  // The deadline must fall after the shell started its child: a loaded
  // machine may take longer than the first one to get there.
  Result<RunResult> r;
  for (auto timeout : {300ms, 2000ms, 10000ms}) {
    o.Timeout = timeout;
    r = RunProgram(o);
    if (!r || !r->Stdout.empty()) break;
  }
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_FALSE(r->Stdout.empty()) << "the shell never started its child";
  EXPECT_TRUE(r->TimedOut);
  EXPECT_TRUE(r->Signaled);
  EXPECT_EQ(r->Signal, SIGKILL);
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_EQ(r->Err().Message(), "signal: killed");
  pid_t grandchild = std::stoi(r->Stdout);
  ASSERT_GT(grandchild, 1);
  // The kill is sent before RunProgram returns; the kernel may still be
  // tearing the process down for a moment after its pipes closed.
  bool gone = false;
  for (int i = 0; i < 1000 && !(gone = processGone(grandchild)); ++i) usleep(10000);
  EXPECT_TRUE(gone) << grandchild;
}

TEST(ProcessTest, WaitDelayClosesOutputHeldAfterTheEnd) {
  // The program ends at once; its background child keeps stdout open.
  RunOptions o = bash("sleep 100 & echo $!");
  o.WaitDelay = 200ms;
  auto r = RunProgram(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->WaitDelayPassed);
  EXPECT_FALSE(r->TimedOut);
  EXPECT_EQ(r->ExitCode, 0);
  pid_t grandchild = std::stoi(r->Stdout);
  ASSERT_GT(grandchild, 1);
  bool gone = false;
  for (int i = 0; i < 1000 && !(gone = processGone(grandchild)); ++i) usleep(10000);
  EXPECT_TRUE(gone) << grandchild;

  // Output that closes with the program never trips it, however late a
  // loaded machine reads its end.
  o = bash("echo done");
  o.WaitDelay = 10s;
  r = RunProgram(o);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->WaitDelayPassed);
  EXPECT_EQ(r->Stdout, "done\n");
}

TEST(ProcessTest, StopRequestKills) {
  std::stop_source source;
  RunOptions o = bash("echo started; exec sleep 100");
  o.Stop = source.get_token();
  o.StdoutMode = OutputMode::Stream;
  o.OnStdout = [&](std::string_view chunk) {
    if (chunk.find("started") != std::string_view::npos) source.request_stop();
  };
  auto r = RunProgram(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Stopped);
  EXPECT_FALSE(r->TimedOut);
  EXPECT_TRUE(r->Signaled);
  EXPECT_EQ(r->Stdout, "");  // streamed, not captured
}

TEST(ProcessTest, OutputModes) {
  RunOptions o = bash("echo out; echo err >&2");
  o.MergeStderr = true;
  auto r = RunProgram(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "out\nerr\n");
  EXPECT_EQ(r->Stderr, "");

  o = bash("echo out; echo err >&2");
  o.StdoutMode = OutputMode::Discard;
  std::string streamed;
  o.StderrMode = OutputMode::Stream;
  o.OnStderr = [&](std::string_view chunk) { streamed += chunk; };
  r = RunProgram(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "");
  EXPECT_EQ(r->Stderr, "");
  EXPECT_EQ(streamed, "err\n");
}

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(ProcessTest, EveryEndingLeavesNoDescriptorOrChildBehind) {
  std::stop_source stopped;
  stopped.request_stop();
  // clang-format off
  const std::vector<RunOptions> runs = {
      RunOptions{.Argv = {"true"}},
      RunOptions{.Argv = {"zk-no-such-program-xyz"}},
      RunOptions{.Argv = {"true"}, .Dir = "/nonexistent-dir"},
      RunOptions{.Argv = {"head", "-c1"}, .StdinText = std::string(1 << 20, 'x')},
      RunOptions{.Argv = {"head", "-c1"}, .StdinFile = "/proc/self/exe", .StdinOffset = 4},
      RunOptions{.Argv = {"true"}, .StdinFile = "/nonexistent-stdin"},
      RunOptions{.Argv = {"sleep", "5"}, .Timeout = 10ms},
      RunOptions{.Argv = {"sleep", "5"}, .Stop = stopped.get_token()},
      RunOptions{.Argv = {"bash", "-c", "echo x; echo y >&2"},
                 .StdoutMode = OutputMode::Discard,
                 .MergeStderr = true},
  };
  // clang-format on
  int before = openDescriptors();
  for (int round = 0; round < 3; ++round) {
    for (const RunOptions& o : runs) (void)RunProgram(o);
  }
  EXPECT_EQ(openDescriptors(), before);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<std::string> outs(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([i, &outs] {
      auto r = RunProgram(RunOptions{.Argv = {"bash", "-c", "sleep 0.05; echo $1", "x", std::to_string(i)}});
      if (r) outs[i] = r->Stdout;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(outs[i], std::to_string(i) + "\n");
}

TEST(ProcessTest, SetNotDumpableHidesTheProcess) {
  // In a child: the flag cannot be taken back in this test process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SetNotDumpable();
    ::_exit(::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zk::base
