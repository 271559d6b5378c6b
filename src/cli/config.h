// The command line's configuration: which coordinator, with which token, as
// which registered seat and for which project. Read afresh by every caller
// from the configuration directory's config.json and the environment;
// written back by the commands that register or switch identity.
#pragma once

#include <sys/types.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zk::cli {

inline constexpr std::string_view kDefaultCoordinator = "http://localhost:7000";
inline constexpr std::string_view kDefaultProject = "default";

struct Config {
  std::string Coordinator{kDefaultCoordinator};  // used as configured: no slash is trimmed
  std::string Token;
  std::string Worker;  // the registered worker's id; empty: no session
  std::string WorkerName;
  std::string Project{kDefaultProject};
  int Source = 0;                     // a configSource code (configdir_internal.h)
  std::string Dir;                    // empty when none could be chosen
  std::vector<std::string> RoleDirs;  // the discovered and the ambiguous sources only
  bool CoordinatorDefaulted = true;
  // Where Coordinator and Token were read: the environment variable's name
  // or the configuration file's path; empty for the default and for no token.
  std::string CoordinatorFrom;
  std::string TokenFrom;
  // The uid kept for a coordinator on this machine that another user runs
  // ("coordinatorUid", ZELTO_COORDINATOR_UID over it): its loopback port
  // is sent the token (client/peer.h). Unset when unparsable.
  std::optional<uid_t> CoordinatorUid;

  // Why the configuration cannot be trusted (nothing found, unparsable,
  // several seats' directories); nil for the usable sources.
  base::Error ConfigProblem() const;
  // For a command that needs a registered session and found none.
  base::Error MissingSessionError() const;
  // The warning for a guessed directory, written at most once a process.
  void warnIfDiscovered(std::ostream& err) const;
};

// Never fails: problems are recorded in Source. The discovery warning goes
// to err.
Config LoadConfig(std::ostream& err);

// Writes config.json in the configuration directory (made 0700 when
// missing) with these five keys, keeping any other key the file holds.
// A uid as config.json and ZELTO_COORDINATOR_UID give it: decimal digits;
// nullopt for anything else.
std::optional<uid_t> ParseUid(std::string_view text);

base::Result<> SaveCLIConfigFull(const std::string& coordinator, const std::string& token, const std::string& worker,
                                 const std::string& worker_name, const std::string& project);

}  // namespace zk::cli
