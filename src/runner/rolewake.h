// The role-wake payload as a seat sees it at start: the files an operator
// installed are refreshed to this build's copies, never installed. A seat
// runs the wake package's payload; tests script their own, in the wake
// package's terms.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "wake/wake.h"

namespace zk::runner {

class RoleWake {
 public:
  virtual ~RoleWake() = default;
  // The options of a converge for the user's home and this build's version.
  virtual wake::ConvergeOptions DefaultOptions(const std::string& home, const std::string& version) const = 0;
  // Whether any payload file is present on this seat.
  virtual bool InstalledHere(const wake::ConvergeOptions& options) const = 0;
  // One result per payload file and one for the settings wiring, sorted by
  // name; an error when the converge could not run at all.
  virtual base::Result<std::vector<wake::Result>> Converge(const wake::ConvergeOptions& options) const = 0;
  // One line per result: name, outcome and detail.
  virtual std::string Report(const std::vector<wake::Result>& results) const = 0;
};

// A payload that is installed nowhere.
std::shared_ptr<const RoleWake> NoRoleWake();
// The payload this build carries (package wake): what a new seat uses.
std::shared_ptr<const RoleWake> PayloadRoleWake();

}  // namespace zk::runner
