// Work entering the coordinator and workers claiming, giving back, failing
// and billing it.
#pragma once

#include "admit/admit.h"
#include "api/http.h"

namespace zk::api {

void createTask(Server& s, Request& r, Response& w);
void listTasks(Server& s, Request& r, Response& w);
void next(Server& s, Request& r, Response& w);
void releaseTask(Server& s, Request& r, Response& w);
void failTask(Server& s, Request& r, Response& w);
void addLedger(Server& s, Request& r, Response& w);

// What a rule of task intake or of the direct claim refused with; nothing
// when the caller's own check answered already.
void writeAdmitRefusal(Response& w, const zk::admit::Answer& a);

}  // namespace zk::api
