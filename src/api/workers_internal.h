// The fleet registry: worker seats and the model endpoints they offer.
#pragma once

#include "api/http.h"

namespace zk::api {

// Request handlers for registering, updating, listing and removing workers and the endpoints
// linked to them. They share one signature: server state comes in through s, the call through r,
// and the outcome, refusals included, goes out through w.
void registerWorker(Server& s, Request& r, Response& w);
void setWorkerMetadata(Server& s, Request& r, Response& w);
void workerHeartbeat(Server& s, Request& r, Response& w);
void listWorkers(Server& s, Request& r, Response& w);
void deleteWorker(Server& s, Request& r, Response& w);
void addEndpoint(Server& s, Request& r, Response& w);
void listEndpoints(Server& s, Request& r, Response& w);
void deleteEndpoint(Server& s, Request& r, Response& w);
void setEndpointAvailable(Server& s, Request& r, Response& w);
void setEndpointHosted(Server& s, Request& r, Response& w);
void clearEndpointHosted(Server& s, Request& r, Response& w);

}  // namespace zk::api
