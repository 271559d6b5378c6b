// The role-wake payload as a seat sees it at start: the files an operator
// installed are refreshed to this build's copies, never installed. A seat
// runs the wake package's payload; tests script their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace zk::runner {

struct WakeOptions {
  std::string Home;
  std::string Version;
  bool DryRun = false;
};

// clang-format off
enum class WakeOutcome {
  Absent = 0,
  UpToDate = 1,
  Written = 2,
  LocallyModified = 3,
  Failed = 4,
  Withheld = 5,
};
// clang-format on

struct WakeResult {
  std::string Name;
  std::string Path;
  WakeOutcome Outcome = WakeOutcome::Absent;
  std::string Detail;
};

class RoleWake {
 public:
  virtual ~RoleWake() = default;
  // The options of a converge for the user's home and this build's version.
  virtual WakeOptions DefaultOptions(const std::string& home, const std::string& version) const = 0;
  // Whether any payload file is present on this seat.
  virtual bool InstalledHere(const WakeOptions& options) const = 0;
  // One result per payload file and one for the settings wiring, sorted by
  // name; an error when the converge could not run at all.
  virtual base::Result<std::vector<WakeResult>> Converge(const WakeOptions& options) const = 0;
  // One line per result: name, outcome and detail.
  virtual std::string Report(const std::vector<WakeResult>& results) const = 0;
};

// A payload that is installed nowhere.
std::shared_ptr<const RoleWake> NoRoleWake();
// The payload this build carries (package wake): what a new seat uses.
std::shared_ptr<const RoleWake> PayloadRoleWake();

}  // namespace zk::runner
