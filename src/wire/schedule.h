// Dispatch windows: a daily time range, optionally limited to weekdays,
// outside which no worker may claim a task. Depends only on base, so the
// command-line client validates windows with the same parser.
//
// Format: "HH:MM-HH:MM" then, optionally, weekdays ("mon,wed fri", "fri-mon").
// The start is inclusive, the end exclusive; a start after the end runs
// overnight, and the hours after midnight belong to the evening before.
#pragma once

#include <chrono>
#include <ctime>
#include <set>
#include <string_view>

#include "base/error.h"

namespace zk::wire {

struct ScheduleWindow {
  int Start = 0;         // minutes after midnight, 0..1439
  int End = 0;           // first minute after the window; never equal to Start
  std::set<int> Days;    // Sunday 0 .. Saturday 6; empty means every day
  bool Defined = false;  // false only for the empty window, which allows all

  bool Wraps() const { return End < Start; }
  // Whether the window allows a moment given in its own local time.
  bool Allows(const std::tm& local) const;
  // The same for an instant read in the host's local time.
  bool Allows(std::chrono::system_clock::time_point t) const;
};

// An empty or blank text is the undefined window, without error.
base::Result<ScheduleWindow> ParseSchedule(std::string_view text);
// A text that is empty or does not parse allows every instant.
bool ScheduleAllows(std::string_view text, const std::tm& local);
bool ScheduleAllows(std::string_view text, std::chrono::system_clock::time_point t);

}  // namespace zk::wire
