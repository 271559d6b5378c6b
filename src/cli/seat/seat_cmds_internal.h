#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "cli/frame_internal.h"
#include "cli/seat/seat_cmds.h"

namespace zk::cli {

// Every piece of s between the separators, empty ones too; one empty piece
// for an empty s.
std::vector<std::string> splitOn(std::string_view s, std::string_view sep);

// The warning for a build that cannot be compared with any other seat's
// (build "0" or commit "unknown"); "" for a versioned build.
std::string unversionedWarning(std::string_view build, std::string_view commit, std::string_view version_text);

// The commands that read the time, on a given clock.
base::Result<> sessionsAt(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io,
                          const base::Clock& clock);
base::Result<> addressesAt(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io,
                           const base::Clock& clock);
struct myViewOpts {
  const base::Clock* Clock = &base::SystemClock();  // when a task counts as stale
};
base::Result<> myViewWithOpts(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io, const myViewOpts& opts);
base::Result<> factsAt(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io,
                       const base::Clock& clock);
base::Result<> jobsAt(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io,
                      const base::Clock& clock);
// Times print in the process's local time zone.
base::Result<> wakesAt(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io,
                       const base::Clock& clock);

}  // namespace zk::cli
