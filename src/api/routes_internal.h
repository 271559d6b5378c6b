// The route table: every pattern of the API and its handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/http.h"

namespace zk::api {

// A body the handler streams to disk as it comes, holding none of it.
inline constexpr std::size_t kUncappedBody = SIZE_MAX;
// What the routes open to anyone before they know who calls take: a name,
// a password (72 bytes at most) and a display name, with room for escapes.
inline constexpr std::size_t kSignInBodyCap = 4 * 1024;

struct RouteEntry {
  std::string pattern;  // "METHOD /path"
  HandlerFunc handler;
  std::size_t body_cap = kJSONBodyCap;  // what the route takes; more is refused with 413
  bool json_body = true;                // false: the body is raw bytes or a form
};
// Every route of the API, in registration order.
const std::vector<RouteEntry>& routeEntries();

}  // namespace zk::api
