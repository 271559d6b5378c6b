// Recurring task templates: a task described once and minted at a cadence.
#pragma once

#include <cstdint>
#include <string>

#include "wire/common.h"

namespace zk::wire {

struct RecurringEntry {
  std::string ID;
  std::string Brief;
  std::string Type;
  std::string Project;
  int64_t Priority = 0;
  StrList RequiredCaps;
  int64_t Complexity = 0;
  bool TierStrict = false;
  std::string Schedule;
  std::string Cadence;       // "@hourly", "@daily", "HH:MM daily" or "every <N>h"
  std::string PileupPolicy;  // skip, queue or replace
  int64_t LastMinted = 0;    // 0: never
  bool Enabled = false;
};

template <class Io>
void JSONFields(Io& io, RecurringEntry& e) {
  io.Field("id", e.ID);
  io.Field("brief", e.Brief);
  io.Field("type", e.Type);
  io.Field("project", e.Project);
  io.Field("priority", e.Priority);
  io.Field("requiredCaps", e.RequiredCaps);
  io.Field("complexity", e.Complexity);
  io.Field("tierStrict", e.TierStrict);
  io.Field("schedule", e.Schedule, json::OmitEmpty);
  io.Field("cadence", e.Cadence);
  io.Field("pileupPolicy", e.PileupPolicy);
  io.Field("lastMinted", e.LastMinted);
  io.Field("enabled", e.Enabled);
}

}  // namespace zk::wire
