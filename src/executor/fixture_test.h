// What the executor's tests share: a scratch directory and small file
// helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zk::executor::testing {

// A directory of its own under the system's temp dir, removed with
// everything in it at the end.
class ScratchDir {
 public:
  // Under base when given: a sandbox covers the temp dir with one of its
  // own, so what a sandboxed command must not see lives elsewhere.
  explicit ScratchDir(const std::string& base = "") {
    std::string parent = base.empty() ? std::filesystem::temp_directory_path().string() : base;
    std::string tmpl = parent + "/zk-executor-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // Resolved, so that paths compare with what the tools resolve.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether a live process has arg among its arguments (a zombie has none:
// it is dead, only not yet waited for).
inline bool ProcessWithArgAlive(const std::string& arg) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadText(entry.path().string() + "/cmdline");
    std::stringstream ss(cmdline);
    for (std::string a; std::getline(ss, a, '\0');) {
      if (a == arg) return true;
    }
  }
  return false;
}

// Waits for a condition that the test itself brings about (a file a
// command writes); false when it did not come within a generous bound, so
// that a broken test fails instead of hanging.
template <class F>
bool Eventually(F&& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An argument no other process has: `sleep <UniqueSleep()>` marks a process
// the test can look for.
inline std::string UniqueSleep() {
  static int n = 0;
  return "300." + std::to_string(::getpid()) + std::to_string(++n);
}

}  // namespace zk::executor::testing
