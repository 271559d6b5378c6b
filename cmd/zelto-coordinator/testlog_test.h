// The process log, captured without timestamps while a value lives.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace zk::coordinator::testing {

// Points the process-wide log at a buffer of its own and, when destroyed, puts back the default
// output and timestamps. Because those settings are global, two values must not overlap: the first
// to go ends the capture for both.
class CapturedLog {
 public:
  CapturedLog() {
    base::SetLogTimestamps(false);
    base::SetLogOutput(&out_);
  }
  ~CapturedLog() {
    base::SetLogOutput(nullptr);
    base::SetLogTimestamps(true);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace zk::coordinator::testing
