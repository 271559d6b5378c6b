// Finishing a task: the completion a runner or seat posts, and the verdict
// recorded on a review; what they decide is in package land.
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

}  // namespace zk::api
