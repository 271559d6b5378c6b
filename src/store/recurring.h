// Recurring task templates: stored, read back, and their instances counted.
#pragma once

#include <chrono>
#include <string_view>

#include "store/store.h"
#include "store/wire_names.h"
#include "wire/recurring.h"

namespace zk::store {

// "@hourly", "@daily", "HH:MM daily" or "every <N>h", any letter case.
Result<std::chrono::hours> CadenceDuration(std::string_view cadence);

}  // namespace zk::store
