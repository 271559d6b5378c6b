// Work entering the coordinator and workers claiming, giving back, failing
// and billing it.
#pragma once

#include "api/http.h"

namespace zk::api {

void createTask(Server& s, Request& r, Response& w);
void listTasks(Server& s, Request& r, Response& w);
void next(Server& s, Request& r, Response& w);
void releaseTask(Server& s, Request& r, Response& w);
void failTask(Server& s, Request& r, Response& w);
void addLedger(Server& s, Request& r, Response& w);

// Whether a new task would run the agentic executor; a shared host refuses
// such tasks, and does so also when the definitions cannot be read.
bool isExecutorTaskFor(Server& s, Request& r, const zk::wire::Task& t);

}  // namespace zk::api
