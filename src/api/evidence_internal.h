// The evidence endpoints: check reports a check task posts with its logs,
// and the heads a reviewing seat records as meeting its condition.
#pragma once

#include "api/http.h"
#include "base/error.h"

namespace zk::api {

void postCheckReport(Server& s, Request& r, Response& w);
void getCheckReport(Server& s, Request& r, Response& w);
void getCheckLog(Server& s, Request& r, Response& w);
// The status a refused post answers with.
int checkReportStatus(const base::Error& err);

void listConditionHeads(Server& s, Request& r, Response& w);
void recordConditionHead(Server& s, Request& r, Response& w);

}  // namespace zk::api
