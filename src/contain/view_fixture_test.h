// What the tests of a view and its guard share: why a path is masked, and
// what a watcher was told, awaited.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/path.h"
#include "contain/contain.h"

namespace zk::contain::testing {

// Why path is masked in masks ("" when it is not).
inline std::string MaskedWhy(const std::vector<Masked>& masks, const std::string& path) {
  for (const auto& m : masks) {
    if (base::Within(m.Path, path)) return m.Why;
  }
  return "";
}

// What a watcher is told, one call a line, awaited.
class Told {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(mu_);
    all_.push_back(what);
    cv_.notify_all();
  }
  // The n-th call (from 0) once it came; "" when none came within the bound.
  std::string Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return all_.size() > n; });
    return all_.size() > n ? all_[n] : "";
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return all_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
};

}  // namespace zk::contain::testing
