// The repair of a draft stranded by an unreviewable result ref.
#pragma once

#include "api/http.h"

namespace zk::api {

// POST /tasks/{id}/repair-ref {"ref", "reason", "by"}
void repairResultRef(Server& s, Request& r, Response& w);

}  // namespace zk::api
