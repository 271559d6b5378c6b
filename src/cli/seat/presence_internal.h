#pragma once

#include <cstdint>
#include <string>

namespace zk::cli {

// "59s", "59m", "23h", "1d": the largest whole unit, rounded down.
std::string shortAge(int64_t seconds);

}  // namespace zk::cli
