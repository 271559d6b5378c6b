// The roadmap endpoints: roadmaps of a project, their ordered items, each
// item's slice, and starting an item as its one task. Ordering, slice
// checks and the task itself are the store's.
#pragma once

#include "api/http.h"

namespace zk::api {

// POST /roadmaps
void createRoadmap(Server& s, Request& r, Response& w);
// GET /roadmaps?project=
void listRoadmaps(Server& s, Request& r, Response& w);
// GET /roadmaps/{id}
void getRoadmap(Server& s, Request& r, Response& w);
// DELETE /roadmaps/{id}: the roadmap and its items.
void removeRoadmap(Server& s, Request& r, Response& w);
// POST and GET /roadmaps/{id}/items
void addRoadmapItem(Server& s, Request& r, Response& w);
void listRoadmapItems(Server& s, Request& r, Response& w);
// PATCH and DELETE /roadmaps/items/{id}
void updateRoadmapItem(Server& s, Request& r, Response& w);
void removeRoadmapItem(Server& s, Request& r, Response& w);
// POST /roadmaps/items/{id}/move
void moveRoadmapItem(Server& s, Request& r, Response& w);
// PUT /roadmaps/items/{id}/slice
void setRoadmapItemSlice(Server& s, Request& r, Response& w);
// POST /roadmaps/items/{id}/task
void createTaskFromRoadmapItem(Server& s, Request& r, Response& w);

}  // namespace zk::api
