// What seats working side by side share: path claims, facts, the jobs
// registry, diagnostics and the wake log; and the fleet-wide settings and
// spend views operators read.
#pragma once

#include <cstdint>
#include <string>

#include "api/http.h"

namespace zk::api {

// ---- coordination records (coordination.cpp) ----

void createClaim(Server& s, Request& r, Response& w);
void listClaims(Server& s, Request& r, Response& w);
void releaseClaim(Server& s, Request& r, Response& w);
void setFact(Server& s, Request& r, Response& w);
void getFacts(Server& s, Request& r, Response& w);
void setJob(Server& s, Request& r, Response& w);
void listJobs(Server& s, Request& r, Response& w);
void deleteJob(Server& s, Request& r, Response& w);
void ingestDiag(Server& s, Request& r, Response& w);
void listDiag(Server& s, Request& r, Response& w);
void listWakes(Server& s, Request& r, Response& w);

// A positive decimal query value; 0 when absent, unparsable or not above 0.
int64_t positiveQuery(const Request& r, const std::string& name);

// ---- settings and spend views (settings.cpp) ----

void getFrontier(Server& s, Request& r, Response& w);
void setFrontier(Server& s, Request& r, Response& w);
void getEnroll(Server& s, Request& r, Response& w);
void putEnroll(Server& s, Request& r, Response& w);
void cost(Server& s, Request& r, Response& w);
void runs(Server& s, Request& r, Response& w);

}  // namespace zk::api
