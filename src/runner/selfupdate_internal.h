// The seat's self-update: the executable kept at the build the coordinator
// serves, or at the pinned one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/group.h"
#include "client/client.h"
#include "seat/config.h"

namespace zk::runner {

using base::Result;

class seatIdentity;
namespace testing {
struct partsAccess;
}  // namespace testing

// A restarted seat looks for a newer build only after it settled: 30 s after
// start, then once each interval.
inline constexpr std::chrono::seconds kSelfUpdateFirstWait{30};

// One self-update check's decision: the served executable (Pin 0) or the
// held build Pin. Build is the build the download must report itself as.
struct selfUpdatePlan {
  bool Apply = false;
  int64_t Pin = 0;
  std::string SHA256;
  std::string Note;
  int64_t Build = 0;
};

// The seat's self-update: the executable kept at the build the coordinator
// serves, or at the pinned one.
class selfUpdater {
 public:
  explicit selfUpdater(const seatIdentity& id);

  // The wait before the first check, where the running executable is and
  // its build, and how the process ends after a replacement.
  void setFirstWaitForTest(std::chrono::nanoseconds d) { firstWait_ = d; }
  void setLocateExecutableForTest(std::function<Result<std::string>()> f) { locateExecutable_ = std::move(f); }
  void setLocalBuildForTest(std::function<int64_t()> f) { localBuild_ = std::move(f); }
  void setExitAfterReplaceForTest(std::function<void()> f) { exitAfterReplace_ = std::move(f); }

  // Starts loop in the seat's group.
  void start(base::Group& group);
  using logFunc = std::function<void(const std::string&)>;

 private:
  friend struct testing::partsAccess;

  void loop(const base::Context& ctx);
  void check(const base::Context& ctx);
  bool once(const base::Context& ctx, const std::string& exe, int64_t local, const logFunc& logf);
  selfUpdatePlan planUpdate(const base::Context& ctx, int64_t local, int64_t pin);
  base::Result<> downloadAndInstall(const base::Context& ctx, int64_t pin, const std::string& exe,
                                    const std::string& sha256, int64_t build, const std::string& tmp);

  // Set when made, read-only after.
  const seat::Config& cfg_;
  ::zk::client::Client* const client_;

  // Set during start-up, read-only after.
  std::chrono::nanoseconds firstWait_{kSelfUpdateFirstWait};
  std::function<Result<std::string>()> locateExecutable_;  // unset: base::Executable
  std::function<int64_t()> localBuild_;                    // unset: version::Build
  std::function<void()> exitAfterReplace_;                 // unset: flush stdio and _exit(0)
};

}  // namespace zk::runner
