/*
 * Shapes ids and times for the HTML pages, reads the tasks they list and sends the finished page.
 * tasksWithStatuses makes one store read for each status and charges them all to the caller's
 * answerRoom, so one budget can span several reads for a page.
 */
#include <algorithm>

#include "api/pages_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "store/store.h"
#include "store/tasks/tasks.h"

namespace zk::api {

std::string shortID(std::string_view id) { return std::string(id.size() > 8 ? id.substr(0, 8) : id); }

std::string ago(int64_t unix_seconds, int64_t now) {
  // Zero means no time was recorded, so it is caught before it could pass for an age of decades.
  if (unix_seconds == 0) return "\u2014";
  int64_t d = now - unix_seconds;
  if (d < 0) return "just now";
  // Each unit runs up to the next one's start: 3599 seconds is "59m ago" and 3600 is "1h ago".
  if (d < 60) return base::Sprintf("%ds ago", d);
  if (d < 3600) return base::Sprintf("%dm ago", d / 60);
  if (d < 86400) return base::Sprintf("%dh ago", d / 3600);
  return base::Sprintf("%dd ago", d / 86400);
}

base::Result<std::vector<zk::wire::Task>> tasksWithStatuses(Server& s, Request& r,
                                                            const std::vector<std::string>& statuses,
                                                            answerRoom& room) {
  std::vector<zk::wire::Task> out;
  for (const std::string& status : statuses) {
    // Hold is given a total, not an increase, so each read counts on top of what was reserved
    // before it.
    const std::uint64_t before = room.Reserved();
    auto some = zk::store::ListTasks(*s.StoreFor(r), r.ctx, zk::wire::TaskFilter{status, "", ""},
                                     [&](std::uint64_t bytes) { return room.Hold(before + bytes); });
    if (!some) return base::Fail(some.error());
    out.insert(out.end(), std::make_move_iterator(some->begin()), std::make_move_iterator(some->end()));
  }
  if (statuses.size() > 1) {
    // The reads come one status after another, so several need merging: lower Priority first, then
    // earlier Created, with ties left in the order of statuses. A single status keeps the order
    // ListTasks gave.
    std::stable_sort(out.begin(), out.end(), [](const zk::wire::Task& a, const zk::wire::Task& b) {
      return a.Priority != b.Priority ? a.Priority < b.Priority : a.Created < b.Created;
    });
  }
  return out;
}

void writeHTML(Response& w, std::string page) {
  w.SetContent(std::move(page), "text/html; charset=utf-8");
  w.SetStatus(200);
}

}  // namespace zk::api
