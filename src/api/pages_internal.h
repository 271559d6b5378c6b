// What the coordinator's HTML pages share: the display helpers and the
// reads of live work that serve both the status page and the personal view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/respond_internal.h"
#include "base/error.h"
#include "wire/task.h"

namespace zk::api {

// The first 8 bytes of a longer text, else the text.
std::string shortID(std::string_view id);
// The age of unix_seconds at now: "—" for 0, "just now" for the future,
// then seconds, minutes, hours or days, each cut to a whole.
std::string ago(int64_t unix_seconds, int64_t now);

// The tasks of the given statuses, by priority then age, each status read
// through the status index, counted in room beside what it holds already;
// with no room, an error, and room's refusal written.
base::Result<std::vector<zk::wire::Task>> tasksWithStatuses(Server& s, Request& r,
                                                            const std::vector<std::string>& statuses, answerRoom& room);

// An HTML page answered 200 in one piece.
void writeHTML(Response& w, std::string page);

}  // namespace zk::api
