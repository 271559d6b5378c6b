// The project endpoints: create, list, retire, reactivate and delete
// projects, their repository settings and delivery, and each project's
// protocol text. "default" always exists and is never retired or deleted.
#pragma once

#include "api/http.h"

namespace zk::api {

// POST /projects
void createProject(Server& s, Request& r, Response& w);
// GET /projects
void listProjects(Server& s, Request& r, Response& w);
// POST /projects/{name}/retire
void retireProject(Server& s, Request& r, Response& w);
// POST /projects/{name}/reactivate
void reactivateProject(Server& s, Request& r, Response& w);
// DELETE /projects/{name}: only a retired project, with its data.
void deleteProject(Server& s, Request& r, Response& w);
// GET and POST /projects/{name}/config
void getProjectConfig(Server& s, Request& r, Response& w);
void setProjectConfig(Server& s, Request& r, Response& w);
// GET and PUT /protocol?project=
void getProtocol(Server& s, Request& r, Response& w);
void setProtocol(Server& s, Request& r, Response& w);

}  // namespace zk::api
