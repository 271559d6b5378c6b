#pragma once

#include <string_view>

#include "base/error.h"

namespace zk::api {

// "invalid tenant id %q" unless every dot-separated label is a DNS label.
base::Error validTenantID(std::string_view id);

}  // namespace zk::api
