// What the work commands share about the seat: relative ages and the
// registered session name of the configured worker.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/client.h"

namespace zk::cli {

// A Unix time relative to clock's now: "never" for 0, "just now" for the
// future, else "<n>s ago", "<n>m ago", "<n>h ago" or "<n>d ago".
std::string ago(int64_t unix_seconds, const base::Clock& clock = base::SystemClock());

// The registered name of the worker with this id.
base::Result<std::string> resolveSessionName(const base::Context& ctx, const Client& c, const std::string& worker_id);

}  // namespace zk::cli
