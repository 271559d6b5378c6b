// The egress rule at the moment a tenant stores an address its calls will
// go to: what can be judged then is refused then, with the reason.
#pragma once

#include <string_view>

#include "api/http.h"

namespace zk::api {

// Whether url may be stored as an address calls will go to: a refusal of the
// egress rule the request carries (a shared host's tenants only) is answered
// 400 with the address and why. The rule holds again at every call.
bool storableAddress(const Request& r, Response& w, std::string_view url);

}  // namespace zk::api
