// The land of an approved pipeline: the gates in their order, the merge on
// the project's forge (or the record of a merge made by hand), and the
// records that complete the pipeline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/error.h"

namespace zk::api {

// POST /tasks/{id}/land
void landTask(Server& s, Request& r, Response& w);

// The value of the first white-space-separated field of text, anywhere in
// it, that begins "branch="; "" when none does.
std::string branchFromResult(std::string_view text);

// How long a land's own work may run once it no longer follows the client:
// the forge merge, and the records written after it.
struct landDeadlines {
  std::chrono::nanoseconds merge = std::chrono::minutes(5);
  std::chrono::nanoseconds records = std::chrono::seconds(30);
};
// Process-wide; tests shorten them.
landDeadlines& landTimeouts();

// The note a failed merge carries when its own deadline ran out: whether the
// forge merged is then unknown.
std::string mergeDeadlineNote(std::chrono::nanoseconds deadline, const base::Error& err);

}  // namespace zk::api
