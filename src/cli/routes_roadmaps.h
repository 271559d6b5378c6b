// Roadmaps, their items and slices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/client.h"
#include "wire/roadmaps.h"

namespace zk::cli {

Result<wire::Roadmap> CreateRoadmap(const Client& c, const base::Context& ctx, const std::string& project,
                                    const std::string& title);
Result<std::vector<wire::Roadmap>> ListRoadmaps(const Client& c, const base::Context& ctx, const std::string& project);
Result<std::vector<wire::RoadmapItem>> ListRoadmapItems(const Client& c, const base::Context& ctx,
                                                        const std::string& roadmap_id);
Result<wire::RoadmapItem> AddRoadmapItem(const Client& c, const base::Context& ctx, const std::string& roadmap_id,
                                         const std::string& title, const std::string& intent, int64_t priority);
// The whole slice replaces the item's: a field left empty is cleared.
Result<wire::RoadmapItem> SetRoadmapItemSlice(const Client& c, const base::Context& ctx, const std::string& item_id,
                                              const wire::Slice& slice);
// The task's id (the same one on a second start). No list is sent as null.
Result<std::string> CreateTaskFromRoadmapItem(const Client& c, const base::Context& ctx, const std::string& item_id,
                                              const std::optional<std::vector<std::string>>& required_caps);

}  // namespace zk::cli
