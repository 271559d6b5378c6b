// The file row itself, written once its content is in place.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/store.h"

namespace zk::store {

Result<> insertFile(Store& s, const base::Context& ctx, std::string_view id, std::string_view task_id,
                    std::string_view name, std::string_view sha256, int64_t size, std::string_view mode,
                    std::string_view src, std::string_view kind, int64_t created);

}  // namespace zk::store
