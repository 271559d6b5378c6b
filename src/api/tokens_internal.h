// Token administration: minting, listing, revoking, the session-seat mark
// and privileged capability grants.
#pragma once

#include "api/http.h"

namespace zk::api {

void createToken(Server& s, Request& r, Response& w);
void listTokens(Server& s, Request& r, Response& w);
void revokeToken(Server& s, Request& r, Response& w);
void setTokenSession(Server& s, Request& r, Response& w);
void grantTokenCaps(Server& s, Request& r, Response& w);

}  // namespace zk::api
