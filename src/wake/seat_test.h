// A temporary seat for the wake tests: a home directory with the install
// directories, options pointing there, and fixture copies of the hook.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include "base/path.h"
#include "wake/wake_internal.h"

namespace zk::wake::seat {

namespace fs = std::filesystem;

// A hook that supports resolve-only and answers from its environment.
inline constexpr std::string_view kEnvHook =
    "#!/usr/bin/env bash\n"
    "# zelto-session-start: resolve-only v1\n"
    "if [ \"$1\" = --resolve-only ]; then\n"
    "  printf 'coordinator=%s\\nrole=%s\\ncaps=%s\\n' \"$HOOK_COORD\" \"$HOOK_ROLE\" \"$HOOK_CAPS\"\n"
    "  exit 0\n"
    "fi\n";

// A hook resolving to fixed values (marker included).
inline std::string fixedHook(const std::string& coord, const std::string& role, const std::string& caps) {
  return "#!/usr/bin/env bash\n# zelto-session-start: resolve-only v1\nprintf 'coordinator=" + coord +
         "\\nrole=" + role + "\\ncaps=" + caps + "\\n'\n";
}

inline const File& Named(const std::vector<File>& files, std::string_view name) {
  for (const File& f : files) {
    if (f.Name == name) return f;
  }
  throw std::runtime_error("no such file");
}

class Seat : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zkseat-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    opts_ = DefaultOptions(home_, "0.1.0+42.abc1234");
    opts_.Scope = {"solo", "bench"};
    opts_.Env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin"};
    opts_.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1746100801)); };
    // A loaded machine starts a hook's processes slowly; no case here is
    // about the time-out.
    opts_.HookResolveTimeout = std::chrono::minutes(2);
    for (const auto& d : {opts_.BinDir, opts_.UnitDir, opts_.HookDir}) fs::create_directories(d);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  static std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<none>"); }
  static void Write(const std::string& path, std::string_view data, mode_t mode = 0644) {
    fs::create_directories(base::DirPath(path));
    ASSERT_TRUE(base::WriteFileMode(path, data, mode));
  }
  // The catalogue with the hook's bytes replaced.
  static std::vector<File> WithHook(std::string_view hookData) {
    std::vector<File> files = Files();
    for (File& f : files) {
      if (f.Dir == DirAgentHooks) f.Data = hookData;
    }
    return files;
  }
  std::string Path(const std::vector<File>& files, std::string_view name) const {
    return destOf(Named(files, name), opts_);
  }
  std::string home_;
  ConvergeOptions opts_;
};

// Runs fn in a child whose files may not grow past limit bytes (root ignores
// modes, not this limit) and returns what it wrote to its pipe.
inline std::string InSmallFileChild(rlim_t limit, const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    const std::string out = fn();
    [[maybe_unused]] auto n = write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

}  // namespace zk::wake::seat
