// Internals of the loops that take work in from outside (tracker sync,
// brief poll, feedback triage), exposed to their tests.
#pragma once

#include <string>
#include <string_view>

#include "tracker/tracker.h"

namespace zk::coord {

// What the tracker hears about a task in a status.
struct trackerReport {
  bool report = false;  // false: say nothing, and record nothing
  std::string comment;
  std::string status;  // the tracker status to move to; "" leaves it
};
// Queued says nothing; a status it does not know is logged and says
// nothing.
trackerReport trackerReportFor(std::string_view task_status, const tracker::Config& cfg);

// body with each "<" that opens "<report" or "</report" (ASCII letter case
// ignored) written "&lt;", so that a report cannot close its own fence.
std::string fenceReportBody(std::string_view body);

}  // namespace zk::coord
