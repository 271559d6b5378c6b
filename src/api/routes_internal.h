// The route table: every pattern of the API and its handler.
#pragma once

#include <string>
#include <vector>

#include "api/http.h"

namespace zk::api {

struct RouteEntry {
  std::string pattern;  // "METHOD /path"
  HandlerFunc handler;
};
// Every route of the API, in registration order.
const std::vector<RouteEntry>& routeEntries();
// Answers 501 "not implemented yet"; the routes of handlers still to come.
void notImplemented(Server&, Request&, Response& w);

}  // namespace zk::api
