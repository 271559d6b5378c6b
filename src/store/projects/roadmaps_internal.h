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
#include "wire/audit.h"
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
Result<wire::StrList> canonicalRiskFlags(const wire::StrList& flags);
// Trimmed, empty entries and later duplicates dropped, order kept.
wire::StrList dedupeNonEmpty(const wire::StrList& list);
// Trimmed, empty entries dropped, order and duplicates kept.
wire::StrList trimNonEmpty(const wire::StrList& list);
// A cycle reachable from start, written from the node it closes on back to
// that node; a node missing from the graph has no dependencies.
std::optional<wire::StrList> findDepCycle(const std::map<std::string, wire::StrList>& graph, const std::string& start);
// The title, the intent and the done checks, separated by blank lines.
std::string sliceBrief(const wire::RoadmapItem& item);
// Refuses dependencies outside the item's roadmap, on the item itself, or
// closing a cycle with the stored ones.
Result<> checkSliceDeps(Store& s, const base::Context& ctx, const wire::StrList& proposed,
                        const wire::RoadmapItem& item);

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
                                               const wire::StrList& required_caps, wire::AuditEntry* audit);

}  // namespace zk::store
