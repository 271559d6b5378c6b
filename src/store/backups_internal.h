// The check every snapshot passes before it counts as written.
#pragma once

#include <string>

#include "base/error.h"

namespace zk::store {

using base::Result;

// The file opens as a database whose integrity_check reads "ok".
Result<> verifySnapshot(const std::string& path);

}  // namespace zk::store
