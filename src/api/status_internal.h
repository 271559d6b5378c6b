// The coordinator's own state: health, the status page and the event
// stream.
#pragma once

#include "api/http.h"

namespace zk::api {

// GET /healthz: public, and never touches a store.
void healthz(Server& s, Request& r, Response& w);
// GET / and GET /status: the fleet dashboard.
void statusPage(Server& s, Request& r, Response& w);
// GET /events: the store's events from the moment of connection.
void events(Server& s, Request& r, Response& w);

}  // namespace zk::api
