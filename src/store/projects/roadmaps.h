// Roadmaps: per-project ordered lists of items, each with the slice that
// turns it into a task. Positions are spaced 1000 apart so that an add or a
// move writes one row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "wire/audit.h"
#include "wire/roadmaps.h"

namespace zk::store {

const Error& ErrRoadmapGapExhausted();  // "roadmap position gap exhausted"

Result<wire::Roadmap> CreateRoadmap(Store& s, const base::Context& ctx, std::string_view project,
                                    std::string_view title);
// The project's roadmaps, oldest first.
Result<std::vector<wire::Roadmap>> ListRoadmaps(Store& s, const base::Context& ctx, std::string_view project);
Result<std::optional<wire::Roadmap>> GetRoadmap(Store& s, const base::Context& ctx, std::string_view id);

// Appends an item 1000 after the roadmap's last, with priority and status as
// given. Not one transaction: a racing add to the same roadmap fails on the
// unique position and is not retried.
Result<wire::RoadmapItem> AddRoadmapItem(Store& s, const base::Context& ctx, std::string_view roadmap_id,
                                         std::string_view title, std::string_view intent, int64_t priority,
                                         std::string_view status);
// By position.
Result<std::vector<wire::RoadmapItem>> ListRoadmapItems(Store& s, const base::Context& ctx,
                                                        std::string_view roadmap_id);
Result<std::optional<wire::RoadmapItem>> GetRoadmapItem(Store& s, const base::Context& ctx, std::string_view id);
// Places the item right after after_id ("" for the front), renumbering the
// roadmap when the gap is used up; all or nothing.
Result<> MoveRoadmapItem(Store& s, const base::Context& ctx, std::string_view id, std::string_view after_id);

// What UpdateRoadmapItem sets: empty texts and a priority of 0 or less are
// left alone; ClearTask empties the task link and wins over TaskID.
struct RoadmapItemUpdate {
  std::string Title;
  std::string Intent;
  std::string Status;
  std::string TaskID;
  int64_t Priority = 0;
  bool ClearTask = false;
};
// Nothing to set succeeds, whether or not the item exists.
Result<> UpdateRoadmapItem(Store& s, const base::Context& ctx, std::string_view id, const RoadmapItemUpdate& update);
// Dependencies naming it and a task started from it stay.
Result<> RemoveRoadmapItem(Store& s, const base::Context& ctx, std::string_view id);
// The roadmap and its items, or nothing when it has no row.
Result<> RemoveRoadmap(Store& s, const base::Context& ctx, std::string_view id);

// ---- slices and starting an item (roadmaps_slices.cpp) ----

// The normalised slice, or every problem found, in a fixed order. Pure: the
// pipeline and the dependencies are checked when the slice is stored.
Result<wire::Slice> ValidateSlice(wire::Slice slice);
// Replaces the item's whole slice with the normalised one, once its pipeline
// is defined and its dependencies are items of the same roadmap without a
// cycle; a refused slice changes nothing.
Result<> SetRoadmapItemSlice(Store& s, const base::Context& ctx, std::string_view item_id, const wire::Slice& slice);
// The id of the item's task: its live task, or one created now for it.
// Concurrent starts of one item create one task. A link to a task that never
// appears fails after eight tries over 127 ms; ctx ending stops the waits.
// With audit, a task created now is written with that row, as CreateTask
// writes it.
Result<std::string> CreateTaskFromRoadmapItem(Store& s, const base::Context& ctx, std::string_view item_id,
                                              const wire::StrList& required_caps, wire::AuditEntry* audit = nullptr);

}  // namespace zk::store
