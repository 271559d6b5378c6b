// A run a guard ends gives nothing: the first reason stands, and the stop
// is made once, whichever guard or thread comes first.
#include "contain/run_guard.h"

namespace zk::contain {

RunEnd::RunEnd(std::function<void()> stop) : stop_(std::move(stop)) {}

bool RunEnd::End(const std::string& why) {
  std::function<void()> stop;
  {
    const std::lock_guard lock(mu_);
    if (!why_.empty()) return false;
    why_ = why.empty() ? std::string("ended by a guard") : why;
    stop = std::move(stop_);
  }
  if (stop) stop();
  return true;
}

std::string RunEnd::Why() const {
  const std::lock_guard lock(mu_);
  return why_;
}

std::string AppearedWhileItRan(const std::string& what) {
  return "what no command may see appeared in a shown folder while it ran (" + what + ")";
}

}  // namespace zk::contain
