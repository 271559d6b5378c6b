// A project's outward integrations (its code forge, the default forge,
// notification targets and issue tracker) and the feedback reports mirrored
// to the forge. Stored tokens never leave in an answer; a target's URL is
// shown as its scheme and host only.
#pragma once

#include <string>

#include "api/http.h"

namespace zk::api {

// The project a settings or report route acts on: "" is "default".
std::string settingsProject(std::string project);

// ---- forge ----

void setForge(Server& s, Request& r, Response& w);
// Also GET /integrations/github.
void getForge(Server& s, Request& r, Response& w);
void checkForgeToken(Server& s, Request& r, Response& w);
void deleteForge(Server& s, Request& r, Response& w);
void setForgeDefault(Server& s, Request& r, Response& w);
void getForgeDefault(Server& s, Request& r, Response& w);
void setGitHub(Server& s, Request& r, Response& w);

// ---- notification targets and tracker ----

void setNotify(Server& s, Request& r, Response& w);
void getNotify(Server& s, Request& r, Response& w);
void deleteNotify(Server& s, Request& r, Response& w);
void testNotify(Server& s, Request& r, Response& w);
void setTracker(Server& s, Request& r, Response& w);
void getTracker(Server& s, Request& r, Response& w);
void deleteTracker(Server& s, Request& r, Response& w);

// ---- feedback reports ----

void createReport(Server& s, Request& r, Response& w);
void listReports(Server& s, Request& r, Response& w);
void setReportStatus(Server& s, Request& r, Response& w);

}  // namespace zk::api
