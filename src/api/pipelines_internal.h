// The pipeline endpoints: listing rows, the pipeline of a task, the
// runner's cancel probe, cancel, moving a task to a project, re-recording a
// draft's verdict and recovering a stalled pipeline.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/http.h"
#include "config/definition.h"

namespace zk::api {

// GET /pipelines?status=
void listPipelines(Server& s, Request& r, Response& w);
// GET /pipelines/by-task/{id}
void pipelineByTaskID(Server& s, Request& r, Response& w);
// GET /tasks/{id}/cancelled
void taskCancelled(Server& s, Request& r, Response& w);
// POST /tasks/{id}/cancel
void cancelPipeline(Server& s, Request& r, Response& w);
// POST /tasks/{id}/project
void setTaskProject(Server& s, Request& r, Response& w);
// POST /tasks/{id}/revalidate
void revalidateTask(Server& s, Request& r, Response& w);
// POST /tasks/{id}/recover-stalled?dryRun=true
void recoverStalled(Server& s, Request& r, Response& w);

// The attempt cap a served pipeline record reports: the position of the
// first "fail" or "handoff" rung of the template's work ladder (its length
// + 1 when none ends it), else server_limit when there is no set, no such
// template or no failure policy.
int64_t reportedMaxAttempts(int64_t server_limit, const config::Set* set, std::string_view template_name);

}  // namespace zk::api
