/*
 * Answers the roadmap endpoints by turning each request into a call on the store and the result
 * into JSON, a bare 204 or an error. A handler reads its body first, and when the reader returns
 * false it simply returns, because the answer has been written by then. It then picks the store
 * for the request and passes failures to writeFailure, where the kinds or fallback it names decide
 * between 404, 400 and 500. The rules for positions, slices and tasks are applied by the store, so
 * a handler checks little itself.
 */
#include "store/projects/roadmaps.h"
#include "api/audit_internal.h"
#include "api/respond_internal.h"
#include "api/roadmaps_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "store/store.h"

namespace zk::api {

namespace json = base::json;

namespace {

// A new item's priority when none is given.
constexpr int64_t kDefaultItemPriority = 3;

// Wraps the store's update so that the JSON names of its fields can be set here, without tying the
// store's type to the wire.
struct updateItemRequest {
  zk::store::RoadmapItemUpdate Update;
};

template <class Io>
void JSONFields(Io& io, updateItemRequest& u) {
  io.Field("title", u.Update.Title);
  io.Field("intent", u.Update.Intent);
  io.Field("status", u.Update.Status);
  io.Field("priority", u.Update.Priority);
  io.Field("taskId", u.Update.TaskID);
  io.Field("taskIdClear", u.Update.ClearTask);
}

// An empty string, or a priority of 0 or less, means the field was not given. An update therefore
// cannot blank a title or set priority 0, and dropping the task link needs its own flag,
// taskIdClear.
bool changesNothing(const zk::store::RoadmapItemUpdate& u) {
  return u.Title.empty() && u.Intent.empty() && u.Status.empty() && u.TaskID.empty() && u.Priority <= 0 && !u.ClearTask;
}

struct moveRequest {
  std::string AfterID;
};

template <class Io>
void JSONFields(Io& io, moveRequest& m) {
  io.Field("afterId", m.AfterID);
}

// Whether the request says it has a body: a length other than 0, or a
// chunked one.
bool declaresBody(const Request& r) {
  // Compared in lower case and as a substring, so "Chunked" and "gzip, chunked" both count.
  if (base::ToLower(r.Header("Transfer-Encoding")).find("chunked") != std::string::npos) return true;
  const std::string length = base::TrimSpace(r.Header("Content-Length"));
  if (length.empty()) return false;
  auto n = base::Atoi(length);
  // A length that is no number counts as a body, which leaves the complaint to the body reader:
  // "0" gives false, "12" and "abc" give true.
  return !n || *n != 0;
}

}  // namespace

void createRoadmap(Server& s, Request& r, Response& w) {
  zk::wire::RoadmapCreation body;
  if (!readStoredTextBody(r, w, body)) return;
  auto roadmap = zk::store::CreateRoadmap(*s.StoreFor(r), r.ctx, body.Project, body.Title);
  // No kinds are named, and the last argument replaces the default 500 with 400: an error that the
  // store's table does not know is put down to the request.
  if (!roadmap) return writeFailure(w, roadmap.error(), {}, {400});
  writeJSON(w, 200, *roadmap);
}

void listRoadmaps(Server& s, Request& r, Response& w) {
  const std::string project = r.Query("project");
  if (project.empty()) return writeError(w, 400, "project is required");
  auto roadmaps = zk::store::ListRoadmaps(*s.StoreFor(r), r.ctx, project);
  if (!roadmaps) return writeFailure(w, roadmaps.error());
  writeJSON(w, 200, *roadmaps);
}

void getRoadmap(Server& s, Request& r, Response& w) {
  auto roadmap = zk::store::GetRoadmap(*s.StoreFor(r), r.ctx, r.PathValue("id"));
  if (const auto* found = foundOr404(w, roadmap, "roadmap not found")) writeJSON(w, 200, *found);
}

void removeRoadmap(Server& s, Request& r, Response& w) {
  auto res = zk::store::RemoveRoadmap(*s.StoreFor(r), r.ctx, r.PathValue("id"));
  // Here the missing row is named, so removing an unknown id is a 404, while any error outside the
  // store's table stays a 500.
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void addRoadmapItem(Server& s, Request& r, Response& w) {
  zk::wire::RoadmapItemPost body;
  if (!readStoredTextBody(r, w, body)) return;
  // A priority sent as 0 cannot be told from one left out, so both become 3.
  if (body.Priority == 0) body.Priority = kDefaultItemPriority;
  if (body.Status.empty()) body.Status = "planned";
  auto item = zk::store::AddRoadmapItem(*s.StoreFor(r), r.ctx, r.PathValue("id"), body.Title, body.Intent,
                                        body.Priority, body.Status);
  if (!item) return writeFailure(w, item.error(), {}, {400});
  writeJSON(w, 200, *item);
}

void listRoadmapItems(Server& s, Request& r, Response& w) {
  auto items = zk::store::ListRoadmapItems(*s.StoreFor(r), r.ctx, r.PathValue("id"));
  if (!items) return writeFailure(w, items.error());
  writeJSON(w, 200, *items);
}

void updateRoadmapItem(Server& s, Request& r, Response& w) {
  updateItemRequest body;
  if (!readStoredTextBody(r, w, body)) return;
  // Nothing to change answers at once, whether or not the item exists.
  if (!changesNothing(body.Update)) {
    if (auto res = zk::store::UpdateRoadmapItem(*s.StoreFor(r), r.ctx, r.PathValue("id"), body.Update); !res) {
      return writeFailure(w, res.error(), {}, {400});
    }
  }
  w.SetStatus(204);
}

void removeRoadmapItem(Server& s, Request& r, Response& w) {
  auto res = zk::store::RemoveRoadmapItem(*s.StoreFor(r), r.ctx, r.PathValue("id"));
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void moveRoadmapItem(Server& s, Request& r, Response& w) {
  moveRequest body;
  if (!readJSONBody(r, w, body)) return;
  if (auto res = zk::store::MoveRoadmapItem(*s.StoreFor(r), r.ctx, r.PathValue("id"), body.AfterID); !res) {
    return writeFailure(w, res.error(), {}, {400});
  }
  w.SetStatus(204);
}

void setRoadmapItemSlice(Server& s, Request& r, Response& w) {
  zk::wire::Slice body;
  if (!readStoredTextBody(r, w, body)) return;
  const std::string id = r.PathValue("id");
  // One reference serves both the write and the read after it, so the answer comes from the store
  // that was just changed.
  zk::store::Store& st = *s.StoreFor(r);
  if (auto res = zk::store::SetRoadmapItemSlice(st, r.ctx, id, body); !res) {
    return writeFailure(w, res.error(), {}, {400});
  }
  // Read back so the caller sees the item as stored. The item can be removed between the two
  // calls, and that ends in a 404.
  auto item = zk::store::GetRoadmapItem(st, r.ctx, id);
  if (const auto* found = foundOr404(w, item, "roadmap item not found")) writeJSON(w, 200, *found);
}

void createTaskFromRoadmapItem(Server& s, Request& r, Response& w) {
  zk::wire::RoadmapItemStart body;
  // The body is optional. Without a declared one the reader is skipped, since it would refuse
  // empty input, and the item starts with no required capabilities.
  if (declaresBody(r) && !readJSONBody(r, w, body)) return;
  // The audit row is made for status 200 before the outcome is known and goes to the store with
  // the call; on failure the handler answers with the error instead.
  auto task = zk::store::CreateTaskFromRoadmapItem(
      *s.StoreFor(r), r.ctx, r.PathValue("id"), body.RequiredCaps.value_or(zk::wire::StrList{}), auditRowFor(r, 200));
  if (!task) return writeFailure(w, task.error(), {}, {400});
  writeJSON(w, 200, zk::wire::RoadmapItemTask{*task});
}

}  // namespace zk::api
