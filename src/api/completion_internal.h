// Finishing a task: the completion a runner or seat posts, and the verdict
// recorded on a review; both guard the evidence a land relies on.
#pragma once

#include <string>

#include "api/http.h"
#include "base/error.h"

namespace zk::api {

void completeTask(Server& s, Request& r, Response& w);
void reviewTask(Server& s, Request& r, Response& w);

// Answers 409 for a check task, which completes only through its report;
// any other task (or one that cannot be read) reaches next.
HandlerFunc refuseCheckTask(HandlerFunc next);

// A full commit id, trimmed and lower-cased; "" for an empty input.
base::Result<std::string> parseReviewedSHA(std::string_view input);

}  // namespace zk::api
