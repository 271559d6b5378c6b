// The coordinator's update options and the one-shot run of --update-now.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "selfupdate/selfupdate.h"

namespace zk::coordinator {

using LogLine = std::function<void(const std::string&)>;

// The options of this executable's own channel; DowngradeSameSchema,
// BeforeReplace and OnCheck are left for start-up to fill.
selfupdate::Options coordinatorUpdateOptions(const std::string& base_url, std::chrono::nanoseconds interval,
                                             bool frozen, int64_t pin, LogLine logf);

// Checks the channel once and installs a newer build over exe_path unless
// frozen. Success for every outcome that ends the run normally; the refusal or
// failure otherwise, reading as the line start-up ends with after "update: ".
base::Result<> runUpdateNow(const base::Context& ctx, selfupdate::Options opts, const LogLine& logf,
                            const std::string& exe_path);

}  // namespace zk::coordinator
