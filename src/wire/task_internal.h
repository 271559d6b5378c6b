// Egress judgements on tasks that the store also makes on its own.
#pragma once

#include <string>
#include <string_view>

namespace zk::wire {

// Why a model is hosted by default ("-cloud" and ":cloud" names); "" when
// it is not.
std::string hostedModelName(std::string_view model);

}  // namespace zk::wire
