// Per-project policies as operators set them and runners read them, the
// commit identities a land must never merge, and a task's playbook
// lessons.
#pragma once

#include "api/http.h"

namespace zk::api {

// POST, GET and DELETE /policy (project "default" when none is named).
void setPolicy(Server& s, Request& r, Response& w);
void getPolicy(Server& s, Request& r, Response& w);
void deletePolicy(Server& s, Request& r, Response& w);
// GET /runner/policy?project=: the command part only; permissive when the
// project has no policy.
void runnerPolicy(Server& s, Request& r, Response& w);

// POST, GET and DELETE /land-policy/deny-identity.
void setDeniedIdentity(Server& s, Request& r, Response& w);
void getDeniedIdentities(Server& s, Request& r, Response& w);
void deleteDeniedIdentity(Server& s, Request& r, Response& w);

// GET /tasks/{id}/playbook?stage=&role=&max-bytes=: the corpus is loaded
// afresh on every request, so edited lessons show at once.
void taskPlaybook(Server& s, Request& r, Response& w);

}  // namespace zk::api
