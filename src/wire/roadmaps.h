// Roadmaps: per-project ordered items, each with the slice that turns it
// into a task.
#pragma once

#include <cstdint>
#include <optional>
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

// Decode errors of the bodies below name each record as the side that reads
// it always has.

// The body that creates a roadmap.
struct RoadmapCreation {
  std::string Project;
  std::string Title;
};

template <class Io>
void JSONFields(Io& io, RoadmapCreation& c) {
  io.Field("project", c.Project);
  io.Field("title", c.Title);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const RoadmapCreation*) { return "api.(anonymous namespace).createRoadmapRequest"; }

// The body that adds an item; no status is sent for a planned one.
struct RoadmapItemPost {
  std::string Title;
  std::string Intent;
  int64_t Priority = 0;
  std::string Status;
};

template <class Io>
void JSONFields(Io& io, RoadmapItemPost& a) {
  io.Field("title", a.Title);
  io.Field("intent", a.Intent);
  io.Field("priority", a.Priority);
  io.Field("status", a.Status, json::OmitEmpty);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const RoadmapItemPost*) { return "api.(anonymous namespace).addItemRequest"; }

// The body that starts a task from an item (null: the item's own
// capabilities), and the answer naming the task.
struct RoadmapItemStart {
  std::optional<StrList> RequiredCaps;
};

template <class Io>
void JSONFields(Io& io, RoadmapItemStart& s) {
  io.Field("requiredCaps", s.RequiredCaps);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const RoadmapItemStart*) { return "api.(anonymous namespace).startRequest"; }

struct RoadmapItemTask {
  std::string TaskID;
};

template <class Io>
void JSONFields(Io& io, RoadmapItemTask& t) {
  io.Field("taskId", t.TaskID);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const RoadmapItemTask*) { return "cli.(anonymous namespace).taskIDAnswer"; }

}  // namespace zk::wire
