// Roadmap internals: slice normalisation, the dependency cycle search and
// the brief of a started item.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "store/store.h"
#include "store/wire_names.h"

namespace zk::store {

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

}  // namespace zk::store
