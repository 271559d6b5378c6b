// The coordinator's own state: health, status and metrics.
#pragma once

#include "api/http.h"

namespace zk::api {

// GET /healthz: public, and never touches a store.
void healthz(Server& s, Request& r, Response& w);

}  // namespace zk::api
