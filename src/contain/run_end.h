// How a run a guard ends is ended: once, with the first guard's reason, by
// whichever guard or thread comes first (the view guard, the disk guard, a
// check's time bound, the runner's stop).
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace zk::contain {

// Why a run was ended.
enum class EndReason {
  None,
  Appeared,  // what no command may see appeared in a shown folder
  Disk,      // its folders went past what they may hold
  TimedOut,  // its time bound passed
  Stopping,  // the runner stops
};

// Ends a run once a guard finds it must not go on: the first reason is
// kept, stop is called once, and from then on what the run gave is
// withheld (Why is not empty).
class RunEnd {
 public:
  explicit RunEnd(std::function<void()> stop = {});
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;
  // Whether this call ended it (the first reason).
  bool End(EndReason reason, const std::string& why);
  // Ended for what appeared in a shown folder.
  bool End(const std::string& why) { return End(EndReason::Appeared, why); }
  EndReason Reason() const;
  std::string Why() const;
  // What first appeared in a shown folder while it ran, "" when nothing
  // did: kept even when another guard ended it first, for what the run
  // gave may hold it all the same.
  std::string Appeared() const;
  // Ends it for what appeared, when it has not ended yet, and keeps what
  // appeared; whether this call was the first to tell what appeared.
  bool Tell(const std::string& what);

 private:
  bool end(EndReason reason, const std::string& why, bool& first_told);

  mutable std::mutex mu_;  // guards reason_, why_ and appeared_
  EndReason reason_ = EndReason::None;
  std::string why_;
  std::string appeared_;
  std::function<void()> stop_;
};

// The text a withheld run's result says: "what no command may see appeared
// in a shown folder while it ran (<what>)".
std::string AppearedWhileItRan(const std::string& what);

}  // namespace zk::contain
