// The update channel and its client. A channel is a base URL B: B/manifest
// names the offered executable ({"version","sha256","url"}) and B/binary
// serves its bytes; B/v/N is the channel of exactly build N. Planning reads a
// channel and decides what an update would install; applying downloads the
// executable beside the running one, verifies it by hash and by the build it
// reports, and renames it over the old one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zk::selfupdate {

using base::Error;
using base::Result;

struct Manifest {
  std::string Version;
  std::string SHA256;
  std::string URL;
};

template <class Io>
void JSONFields(Io& io, Manifest& m) {
  io.Field("version", m.Version);
  io.Field("sha256", m.SHA256);
  io.Field("url", m.URL, base::json::OmitEmpty);
}

// What a check found; the values are part of the protocol.
using Status = std::string;
inline const Status kUnconfigured = "unconfigured";
inline const Status kUpToDate = "up-to-date";
inline const Status kAvailable = "available";
inline const Status kUnknown = "unknown";
inline const Status kHeld = "held";
inline const Status kPinNotPublished = "pin-not-published";
inline const Status kPinUnverified = "pin-unverified";
inline const Status kRefused = "refused";

struct Plan {
  selfupdate::Status Status = kUpToDate;
  selfupdate::Manifest Manifest{};
  int64_t Target = 0;    // the build to install or compared with; 0 when none
  std::string BinURL{};  // set only when available
  std::string Note{};
  bool Downgrade = false;        // the running build is known and Target is not above it
  bool PinnedDowngrade = false;  // a downgrade to exactly the pin from above it
  bool UnknownInstall = false;   // the running build is not known
};

// The update interval of a program not told one (--update-interval): a
// host runs at most a day behind its channel, which each host asks once a
// day.
inline constexpr std::chrono::hours kDefaultUpdateInterval{24};

struct Options {
  std::string BaseURL{};  // empty disables everything
  std::chrono::nanoseconds Interval{0};
  int64_t LocalVersion = 0;  // the running build; 0 or less: unknown
  std::function<void(const std::string&)> Logf{};
  bool Frozen = false;  // report an available update, never apply it
  bool Force = false;   // install the channel's build even when it is not newer
  bool NoExec = false;
  int64_t Pin = 0;
  bool StoreBacked = false;  // a downgrade could break the program's database
  int64_t DowngradeSameSchema = 0;
  // Runs before an install that is not an upgrade of a known build; an error
  // stops the install.
  std::function<base::Result<>(const base::Context&, int64_t from, int64_t to)> BeforeReplace{};
  // Every background check's plan and error.
  std::function<void(const Plan&, const Error&)> OnCheck{};
  // After the background check installed a build (a restart, say).
  std::function<void(const Plan&)> AfterReplace{};
};

// A channel answer other than 200 and 404: "status %d".
class HTTPStatusError final : public base::ErrorImpl {
 public:
  explicit HTTPStatusError(int code) : Code(code) {}
  std::string Message() const override;
  int Code;
};

// An update refused by policy; reads as, and unwraps to, its cause.
class RefusedError final : public base::ErrorImpl {
 public:
  explicit RefusedError(Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  std::vector<Error> Unwrap() const override { return {Err}; }
  Error Err;
};

// "update channel not published by this server": the channel answered 404.
const Error& ErrNotPublished();

// The largest manifest body read; a channel is not trusted to bound it.
inline constexpr int64_t kMaxManifestBytes = int64_t{1} << 20;

Result<Manifest> FetchManifest(const base::Context& ctx, std::string_view base);

// Downloads url into dest while hashing it; dest is executable only once the
// hash matched, and no file named dest remains after a failure.
Result<> DownloadVerify(const base::Context& ctx, std::string_view url, std::string_view want_sha,
                        const std::string& dest);

struct SelfHash {
  std::string SHA256;
  std::string Path;
};
// The running executable's hash and path.
Result<SelfHash> SelfSHA256();

// The staging file of an executable swap (the executable's path + ".new"),
// open for writing with exactly mode. Whatever entry holds the name is
// removed first (a link itself, never its target); the file is then created
// exclusively without following links, so a link or file planted after the
// removal fails the create ("open <path>: file exists") instead of
// receiving the new bytes.
Result<int> CreateSwapFile(const std::string& path, mode_t mode);
// Flushes the file's bytes to disk and closes fd (on every path), so that
// the rename that follows cannot publish a file a crash would leave empty.
Result<> SyncClose(int fd, const std::string& path);

// Flushes dir's entries to disk, so that a rename into it survives a crash.
// A failure is ignored: the rename has happened either way.
void SyncDir(const std::string& dir);

// What the executable at path prints for "--version", trimmed; "" when it
// cannot say within 5 seconds. It runs with only PATH in its environment,
// stdin from /dev/null and no descriptor of ours: a download is not trusted
// with them before it is installed.
std::string RunVersion(const std::string& path);

// base without trailing "/" + "/v/" + n.
std::string PinBase(std::string_view base, int64_t n);

// The update pin a seat program runs with: the flag's text when given (a
// build setting, "0" removing a configured pin), else the configured pin.
// A flag that is no build number and a negative configured pin are refused.
Result<int64_t> ResolveUpdatePin(std::string_view flag_text, int64_t configured);

// u with any user information replaced by the user "REDACTED"; a text that
// does not parse as a URL comes back unchanged.
std::string RedactURL(std::string_view u);

// A plan with the error that goes with it ("up-to-date" when there is one).
struct CheckResult {
  selfupdate::Plan Plan;
  Error Err;
};
CheckResult CheckPlan(const base::Context& ctx, const Options& opts);

// Installs an available plan over exe_path: downloads to exe_path + ".new",
// keeps it only when it reports the planned build, keeps exe_path + ".bak"
// and renames the new file in. Frozen options install nothing.
Result<> Apply(const base::Context& ctx, const Options& opts, const Plan& plan, const std::string& exe_path);

// One background check of the running executable: CheckPlan, Apply when
// available, OnCheck, then AfterReplace after an install; the check's or the
// install's error.
base::Result<> RunOnce(const base::Context& ctx, const Options& opts);

// The background poller on the periodic loop: a check every Interval until
// ctx ends, a failed one logged as "self-update: <error>"; returns at once
// without a base URL or with an interval of zero or less.
void Run(const base::Context& ctx, const Options& opts);

}  // namespace zk::selfupdate
