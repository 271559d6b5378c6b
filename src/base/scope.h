// A cleanup that runs when the scope holding it ends, by any return.
#pragma once

#include <utility>

namespace zk::base {

// const base::ScopeGuard close_log([fd] { ::close(fd); });
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F cleanup) : cleanup_(std::move(cleanup)) {}
  ~ScopeGuard() { cleanup_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F cleanup_;
};

}  // namespace zk::base
