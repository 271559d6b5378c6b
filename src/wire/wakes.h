// The wake log: what each wake of a role's seat decided.
#pragma once

#include <cstdint>
#include <string>

#include "wire/common.h"

namespace zk::wire {

// A wake's decision: "fired", "skipped-busy", "skipped-nothing-claimable"
// or "failed".
using WakeDecision = std::string;
// What a role wakes on: "board", "schedule" or "inbox".
using TriggerClass = std::string;

// Its JSON keys are the field names themselves.
struct WakeRecord {
  std::string Role;
  int64_t Ts = 0;
  WakeDecision Decision;
  std::string Detail;
};

template <class Io>
void JSONFields(Io& io, WakeRecord& w) {
  io.Field("Role", w.Role);
  io.Field("Ts", w.Ts);
  io.Field("Decision", w.Decision);
  io.Field("Detail", w.Detail);
}

// Role "" is every role; Since and Until (inclusive) unbounded at 0 or
// less; Limit 0 or less means 200.
struct WakeFilter {
  std::string Role;
  int64_t Since = 0;
  int64_t Until = 0;
  int64_t Limit = 0;
};

}  // namespace zk::wire
