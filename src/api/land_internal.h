// The administrator's land endpoints: approving the commit a land will
// merge, the capability land tasks need, and each project's land policy.
#pragma once

#include "api/http.h"

namespace zk::api {

void approveForLand(Server& s, Request& r, Response& w);
void getLandCapability(Server& s, Request& r, Response& w);
void setLandCapability(Server& s, Request& r, Response& w);
void setLandPolicy(Server& s, Request& r, Response& w);
void setLandEffect(Server& s, Request& r, Response& w);
void getLandPolicy(Server& s, Request& r, Response& w);
void deleteLandPolicy(Server& s, Request& r, Response& w);

}  // namespace zk::api
