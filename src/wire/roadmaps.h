// Roadmaps: per-project ordered items, each with the slice that turns it
// into a task.
#pragma once

#include <cstdint>
#include <string>

#include "wire/common.h"

namespace zk::wire {

struct Roadmap {
  std::string ID;
  std::string Project;
  std::string Title;
  int64_t Created = 0;
};

template <class Io>
void JSONFields(Io& io, Roadmap& r) {
  io.Field("id", r.ID);
  io.Field("project", r.Project);
  io.Field("title", r.Title);
  io.Field("created", r.Created);
}

// Everything needed to start an item as a task without asking again.
struct Slice {
  std::string Pipeline;
  int64_t Difficulty = 0;  // 0 any worker; 1-100 the minimum capability tier
  bool Strict = false;
  StrList Deps;  // items of the same roadmap
  StrList Files;
  StrList DoneChecks;
  StrList RiskFlags;  // bare risk values
  StrList Tags;       // canonical "dimension:value"
};

template <class Io>
void JSONFields(Io& io, Slice& s) {
  io.Field("pipeline", s.Pipeline, json::OmitEmpty);
  io.Field("difficulty", s.Difficulty, json::OmitEmpty);
  io.Field("strict", s.Strict, json::OmitEmpty);
  io.Field("deps", s.Deps, json::OmitEmpty);
  io.Field("files", s.Files, json::OmitEmpty);
  io.Field("doneChecks", s.DoneChecks, json::OmitEmpty);
  io.Field("riskFlags", s.RiskFlags, json::OmitEmpty);
  io.Field("tags", s.Tags, json::OmitEmpty);
}

struct RoadmapItem {
  std::string ID;
  std::string RoadmapID;
  std::string Title;
  std::string Intent;
  int64_t Priority = 0;
  std::string Status;    // planned, in_progress or done
  int64_t Position = 0;  // lower is earlier; may be negative
  std::string TaskID;    // the task started from the item; "" when none
  int64_t Created = 0;
  ::zk::wire::Slice Slice;
};

// The slice's keys sit at the item's top level.
template <class Io>
void JSONFields(Io& io, RoadmapItem& i) {
  io.Field("id", i.ID);
  io.Field("roadmapId", i.RoadmapID);
  io.Field("title", i.Title);
  io.Field("intent", i.Intent);
  io.Field("priority", i.Priority);
  io.Field("status", i.Status);
  io.Field("position", i.Position);
  io.Field("taskId", i.TaskID);
  io.Field("created", i.Created);
  JSONFields(io, i.Slice);
}

}  // namespace zk::wire
