// Roadmap internals: positions inside a move's transaction, slice
// normalisation, the dependency cycle search and the brief of a started item.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.h"
#include "store/store.h"
#include "wire/roadmaps.h"

namespace zk::store {

// ---- positions, on the move's transaction (roadmaps.cpp) ----

// The slot right after after_pos, leaving the moving item out of the search
// for the next neighbour; ErrRoadmapGapExhausted when there is no room.
Result<int64_t> roadmapSlotAfter(Querier& q, std::string_view roadmap_id, std::string_view moving_id,
                                 int64_t after_pos);
// 1000, 2000, ... in the current order, through temporaries below every
// position so the unique constraint never trips.
Result<> renumberRoadmapItems(Querier& q, std::string_view roadmap_id);
Result<> setRoadmapItemPosition(Querier& q, std::string_view id, int64_t position);

// ---- slices (roadmaps_slices.cpp) ----

// Bare risk values, de-duplicated and sorted; every unknown flag is one
// problem of the refusal.
Result<StrList> canonicalRiskFlags(const StrList& flags);
// Trimmed, empty entries and later duplicates dropped, order kept.
StrList dedupeNonEmpty(const StrList& list);
// Trimmed, empty entries dropped, order and duplicates kept.
StrList trimNonEmpty(const StrList& list);
// A cycle reachable from start, written from the node it closes on back to
// that node; a node missing from the graph has no dependencies.
std::optional<StrList> findDepCycle(const std::map<std::string, StrList>& graph, const std::string& start);
// The title, the intent and the done checks, separated by blank lines.
std::string sliceBrief(const RoadmapItem& item);
// Refuses dependencies outside the item's roadmap, on the item itself, or
// closing a cycle with the stored ones.
Result<> checkSliceDeps(Store& s, const base::Context& ctx, const StrList& proposed, const RoadmapItem& item);

// ---- starting an item (roadmaps_slices.cpp) ----

// What a linked task id names: no task (missing), a task that has not
// failed (live; done counts), or a failed task.
enum class linkState { missing, live, failed };
Result<linkState> resolveLink(Store& s, const base::Context& ctx, std::string_view task_id);
// One try at starting an item: the task id, and whether the caller should
// wait and try again (another start holds the link, or a failed task was
// just unlinked).
struct startTry {
  std::string task_id;
  bool try_again = false;
};
Result<startTry> createTaskFromRoadmapItemOnce(Store& s, const base::Context& ctx, std::string_view item_id,
                                               const StrList& required_caps, AuditEntry* audit);

}  // namespace zk::store
