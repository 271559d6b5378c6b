// The guards a contained run of a seat's view runs under, whatever runs
// (an attempt's command, a check, a read): the watch of the shown folders
// (view_guard.h) and the rule that ends a run and withholds what it gave
// (run_end.cpp). Each is written once; the callers only say what ran.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "contain/contain.h"
#include "contain/view_guard.h"

namespace zk::contain {

// Ends a run once a guard finds it must not go on: the first reason is
// kept, stop is called once, and from then on what the run gave is
// withheld (Why is not empty).
class RunEnd {
 public:
  explicit RunEnd(std::function<void()> stop = {});
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;
  // Whether this call ended it (the first reason).
  bool End(const std::string& why);
  std::string Why() const;

 private:
  mutable std::mutex mu_;
  std::string why_;
  std::function<void()> stop_;
};

// The text a withheld run's result says: "what no command may see appeared
// in a shown folder while it ran (<what>)".
std::string AppearedWhileItRan(const std::string& what);

}  // namespace zk::contain
