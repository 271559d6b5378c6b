// Working the queue by hand: the personal work view, the manual claim and
// the would-claim probe.
#pragma once

#include "api/http.h"

namespace zk::api {

void myView(Server& s, Request& r, Response& w);
void claimTask(Server& s, Request& r, Response& w);
void wouldClaimTask(Server& s, Request& r, Response& w);

}  // namespace zk::api
