// The coordinator's side of the channels: the executables it serves, their
// version labels and hashes, held pinned builds filled on demand from the
// upstream channel, the refresh of the served executables, and the line that
// reports the last refusal of its own update.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/group.h"
#include "selfupdate/selfupdate.h"

namespace zk::selfupdate {

using Logf = std::function<void(const std::string&)>;

// ---- version labels and hashes ----

// What path prints for "--version", cached by path and modification time; ""
// when it cannot say (cached too, so a silent executable is not run again
// until it changes).
std::string BinaryVersion(const std::string& path);
void ForgetBinaryVersion(const std::string& path);

// An executable opened once for serving: its hash is of these very bytes,
// whatever is renamed over the path meanwhile.
struct ServedFile {
  int Fd = -1;
  std::string SHA256;
  int64_t Size = 0;
  int64_t ModUnix = 0;  // modification time, seconds
  ServedFile() = default;
  ServedFile(const ServedFile&) = delete;
  ServedFile& operator=(const ServedFile&) = delete;
  ~ServedFile();
};
// Errors are those of opening and reading (ErrNotExist for a missing file).
// Hashes are remembered by device, inode, size and modification time.
Result<std::shared_ptr<ServedFile>> OpenServed(const std::string& path);

// The build an executable reports: an absent file is build 0, found; one
// that prints no positive build is not found.
struct ServedBuildInfo {
  int64_t Build = 0;
  bool Found = false;
};
ServedBuildInfo ServedBuild(const std::string& path);

// A positive decimal written exactly as its integer: no sign, no leading
// zero, no blanks.
std::optional<int64_t> CanonicalBuild(std::string_view text);
// The same rule for a build setting given on a command line or in the
// environment, where "0" (no pin, no assertion) is allowed too.
std::optional<int64_t> CanonicalBuildSetting(std::string_view text);

// X.v/N/binary.
std::string PinnedBuildPath(const std::string& x, int64_t n);
// Keeps source as held build n of x unless one is held already.
Result<> StoreServedBuild(const std::string& x, int64_t n, const std::string& source);
// Removes all held builds of x but the pin and the three newest.
void PruneServedBuilds(const std::string& x, int64_t pin);
// Copies source over target (created 0755).
Result<> CopyFile(const std::string& source, const std::string& target);

// ---- pinned builds ----

// An executable served with pinned builds.
struct ServedExe {
  std::string Name;  // "zelto-runner"
  std::string Sub;   // its sub-channel upstream: "runner"
  std::string Path;  // the served file; "" when not served
};

struct FillResult {
  std::string Path;
  int Code = 200;
  std::string Why;
};

// One fill downloads at most kMaxFillBytes (below): two minutes carry that
// over a link of about 2 MiB/s, and a stalled fill gives its place among
// the kMaxFills back.
inline constexpr std::chrono::seconds kFillDeadline{120};

struct FillConfig {
  std::string UpdateURL;  // upstream channel; "" when none
  int64_t Pin = 0;
  // How long a build the channel lacks is answered 404 without asking it
  // again: the server's update interval, as the channel is not expected to
  // change sooner than the server looks.
  std::chrono::nanoseconds AbsentTTL{kDefaultUpdateInterval};
  std::chrono::nanoseconds Deadline{kFillDeadline};
};

inline constexpr int64_t kMaxFillBytes = int64_t{256} << 20;
inline constexpr int kMaxFills = 2;
inline constexpr std::size_t kMaxAbsent = 1024;

// The fills of pinned builds that requests wait for: one per executable and
// build, at most two at once, each with its own deadline, tied to no
// request. They run in a group of their own until RunIn names another.
class PinFills {
 public:
  explicit PinFills(const base::Clock& clock = base::SystemClock());
  ~PinFills();
  PinFills(const PinFills&) = delete;
  PinFills& operator=(const PinFills&) = delete;

  // Fills from now on run in group, under its context; the group must stop
  // before this is destroyed. Set before the first fill.
  void RunIn(base::Group& group);

  // Build n of exe, from what is held, the live file, or a fill.
  FillResult PinnedFile(const base::Context& ctx, const ServedExe& exe, int64_t n, const FillConfig& cfg);
  FillResult Fill(const base::Context& ctx, const ServedExe& exe, int64_t n, const FillConfig& cfg);
  // Answers every waiting request and refuses new fills; stops and joins
  // the fills of the own group (those of RunIn's end with that group).
  void Stop();
  // How many requests wait on the running fill of build n of exe, 0 when
  // none runs: requests of one build share one fill.
  int Waiting(const ServedExe& exe, int64_t n);

 private:
  struct FillKey {
    std::string sub;
    int64_t build;
    auto operator<=>(const FillKey&) const = default;
  };
  FillResult fill(const base::Context& ctx, const ServedExe& exe, int64_t n, const FillConfig& cfg, bool unless_held);

  struct FillCall {
    bool done = false;
    int waiting = 0;
    FillResult res;
  };
  const base::Clock& clock_;
  std::mutex mu_;  // guards running_ (each call's fields too), absent_ and stopped_
  std::condition_variable_any cv_;
  std::map<FillKey, std::shared_ptr<FillCall>> running_;
  std::map<FillKey, std::chrono::system_clock::time_point> absent_;
  bool stopped_ = false;
  base::Group own_;
  base::Group* group_ = &own_;
};

// The fill itself, beside the requests.
FillResult FillBuild(const base::Context& ctx, const ServedExe& exe, int64_t n, const FillConfig& cfg);

// ---- refresh of the served executables ----

// Each served executable from upstream's sub-channels, honouring the pin.
void RefreshServed(const base::Context& ctx, const std::string& update_url, int64_t pin,
                   const std::vector<ServedExe>& served, const Logf& logf);
// Whether x was replaced.
Result<bool> RefreshServedBinaryPinned(const base::Context& ctx, const std::string& channel, const std::string& x,
                                       const std::string& name, int64_t pin, const Logf& logf);

// ---- refusal line ----

// One safe line for a refusal text: first line, "update: " dropped, words
// with "/", "\" or "@" redacted, at most 300 code points; "" is "refused".
std::string RefusalLine(std::string_view text);

// The last refusal of the coordinator's own update.
class UpdateRefusal {
 public:
  // The OnCheck hook: a refusal sets the line, a clean check clears it, a
  // plain error leaves it.
  void Record(const Plan& plan, const Error& err);
  std::string Line() const;

 private:
  mutable std::mutex mu_;  // guards line_
  std::string line_;
};

}  // namespace zk::selfupdate
