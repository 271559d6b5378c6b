// A run a guard ends gives nothing: the first reason stands, and the stop
// is made once, whichever guard or thread comes first.
#include "contain/run_end.h"

namespace zk::contain {

RunEnd::RunEnd(std::function<void()> stop) : stop_(std::move(stop)) {}

bool RunEnd::End(EndReason reason, const std::string& why) {
  bool first_told = false;
  return end(reason, why, first_told);
}

bool RunEnd::Tell(const std::string& what) {
  bool first_told = false;
  end(EndReason::Appeared, what, first_told);
  return first_told;
}

bool RunEnd::end(EndReason reason, const std::string& why, bool& first_told) {
  std::function<void()> stop;
  {
    const std::lock_guard lock(mu_);
    if (reason == EndReason::None) reason = EndReason::Appeared;
    const std::string said = why.empty() ? std::string("ended by a guard") : why;
    if (reason == EndReason::Appeared && appeared_.empty()) {
      appeared_ = said;
      first_told = true;
    }
    if (reason_ != EndReason::None) return false;
    reason_ = reason;
    why_ = said;
    stop = std::move(stop_);
  }
  if (stop) stop();
  return true;
}

EndReason RunEnd::Reason() const {
  const std::lock_guard lock(mu_);
  return reason_;
}

std::string RunEnd::Why() const {
  const std::lock_guard lock(mu_);
  return why_;
}

std::string RunEnd::Appeared() const {
  const std::lock_guard lock(mu_);
  return appeared_;
}

std::string AppearedWhileItRan(const std::string& what) {
  return "what no command may see appeared in a shown folder while it ran (" + what + ")";
}

}  // namespace zk::contain
