/*
 * Maps the roadmap operations onto HTTP calls, all of them through answerOf, which decodes the
 * answer into the named wire type. Listing and adding items go through the roadmap's id, but once
 * an item exists it is addressed by its own id under /roadmaps/items. A caller therefore keeps the
 * id from AddRoadmapItem or ListRoadmapItems to set a slice or start a task, and no longer needs
 * the roadmap's id.
 */
#include "cli/routes_roadmaps.h"

#include "base/url.h"
#include "cli/client_internal.h"

namespace zk::cli {

Result<wire::Roadmap> CreateRoadmap(const Client& c, const base::Context& ctx, const std::string& project,
                                    const std::string& title) {
  // Filled by position; both values are strings, so a swapped project and title would still
  // compile.
  const wire::RoadmapCreation body{project, title};
  return answerOf<wire::Roadmap>(c, ctx, "POST", "/roadmaps", &body, "create roadmap");
}

Result<std::vector<wire::Roadmap>> ListRoadmaps(const Client& c, const base::Context& ctx, const std::string& project) {
  return answerOf<std::vector<wire::Roadmap>>(c, ctx, "GET", "/roadmaps" + projectQuery(project), kNoBody,
                                              "list roadmaps");
}

Result<std::vector<wire::RoadmapItem>> ListRoadmapItems(const Client& c, const base::Context& ctx,
                                                        const std::string& roadmap_id) {
  return answerOf<std::vector<wire::RoadmapItem>>(c, ctx, "GET", "/roadmaps/" + client::Segment(roadmap_id) + "/items",
                                                  kNoBody, "list roadmap items");
}

Result<wire::RoadmapItem> AddRoadmapItem(const Client& c, const base::Context& ctx, const std::string& roadmap_id,
                                         const std::string& title, const std::string& intent, int64_t priority) {
  // Members are set in declaration order, title before intent. A member inserted in the middle of
  // RoadmapItemPost would shift these values, so this line must change along with it.
  const wire::RoadmapItemPost body{title, intent, priority, ""};
  return answerOf<wire::RoadmapItem>(c, ctx, "POST", "/roadmaps/" + client::Segment(roadmap_id) + "/items", &body,
                                     "add roadmap item");
}

Result<wire::RoadmapItem> SetRoadmapItemSlice(const Client& c, const base::Context& ctx, const std::string& item_id,
                                              const wire::Slice& slice) {
  // The label contains the item's id, so when slices are set on several items in a row the error
  // tells which one failed.
  return answerOf<wire::RoadmapItem>(c, ctx, "PUT", "/roadmaps/items/" + client::Segment(item_id) + "/slice", &slice,
                                     base::Sprintf("set slice on item %s", item_id));
}

Result<std::string> CreateTaskFromRoadmapItem(const Client& c, const base::Context& ctx, const std::string& item_id,
                                              const std::optional<std::vector<std::string>>& required_caps) {
  // The optional is handed over as it is, which keeps an unset list distinct from a list that is
  // set but empty. Callers should not turn one into the other.
  const wire::RoadmapItemStart body{required_caps};
  auto got = answerOf<wire::RoadmapItemTask>(c, ctx, "POST", "/roadmaps/items/" + client::Segment(item_id) + "/task",
                                             &body, base::Sprintf("create task from item %s", item_id));
  if (!got) return base::Fail(got.error());
  // Only the id is kept from the answer; a caller who needs more of the task has to fetch it
  // separately.
  return got->TaskID;
}

}  // namespace zk::cli
