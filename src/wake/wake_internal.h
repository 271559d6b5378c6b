#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wake/wake.h"

namespace zk::wake {

// The start of a stamp's first line; the version follows up to a blank.
inline constexpr std::string_view kStampMarker = "# zelto-role-wake: version ";
inline constexpr std::string_view kOutcomeNoteName = "role-wake.converge.last";

// ZELTO_SESSION_PIPELINES when not blank, else ZELTO_PIPELINES: split at
// commas, trimmed, empty pieces dropped.
std::vector<std::string> scopeFromEnv();

// The version in a stamp: the text after the marker up to the first blank or
// line feed; empty without a marker or without either after it.
std::string stampedVersion(std::string_view data);

// Replaces path whole by renaming a temporary file (".role-wake-*.tmp" in the
// same directory) written with data and mode over it. A failure leaves the
// target as it was and no temporary file; errors are the platform's.
base::Result<> writeAtomic(const std::string& path, std::string_view data, mode_t mode);

// ---- Catalogue, stamp and receipt

// The install path of f under opts.
std::string destOf(const File& f, const ConvergeOptions& opts);

// data with the four stamp lines under its shebang line (or in front of it
// when it has none, or the shebang line has no line feed).
std::string stamp(std::string_view data, std::string_view version);
// data without its first stamp; unchanged when there is none or it is cut
// short.
std::string unstamp(std::string_view data);

// What the last converge that wrote a receipt recorded.
struct receipt {
  std::string Version;
  std::optional<std::chrono::system_clock::time_point> Written;  // none: the zero time
  std::map<std::string, std::string> Files;                      // name -> sha256 of the stamped bytes
};
// Never fails: a file that cannot be read or decoded, or has no "files", is
// an empty receipt.
receipt loadReceipt(const std::string& path);
// Nothing for an empty path. Directories 0700, the file 0600.
base::Result<> saveReceipt(const std::string& path, const std::string& version,
                           std::chrono::system_clock::time_point written,
                           const std::map<std::string, std::string>& files);

// Catalogue name -> digests of the unstamped copies earlier releases
// shipped.
using digestTable = std::map<std::string, std::vector<std::string>>;
const digestTable& knownDigests();
bool knownDigest(const std::string& name, const std::string& digest, const digestTable& table);

// ---- Converge

// The commit of a version "<semver>+<build>.<commit>" (see the .cpp).
std::string commitSegment(std::string_view version);
// Empty, or built without a commit ("unknown"): nothing may be stamped with it.
bool unidentifiableVersion(std::string_view version);

// Whether installed is a copy this project shipped: the receipt names its
// digest, or unstamped it is this build's or an earlier release's content.
bool isOurs(const File& f, std::string_view installed, const receipt& r, const digestTable& known);

// Converge over the given catalogue and table of earlier releases.
base::Result<std::vector<Result>> convergeWith(const std::vector<File>& files, const ConvergeOptions& opts,
                                               const digestTable& known);

// ---- Session-start hook: resolution and withholding

inline constexpr std::string_view kResolveOnlyMarker = "# zelto-session-start: resolve-only v1";

// errPredatesResolveOnly: a copy without the marker, never run.
const base::Error& errPredatesResolveOnly();

// What one copy of the hook would register the seat as.
struct hookResolution {
  std::string coordinator;
  std::string role;
  std::string caps;

  // The names of the fields that differ from other, in table order.
  std::vector<std::string> differingFields(const hookResolution& other) const;
  // "%s %q -> %q" (name, this value, other's) for each of them.
  std::vector<std::string> differences(const hookResolution& other) const;
};

// How long a resolution's output may stay open after it ended or was
// killed: 2 s of held output after the end is a child left behind.
inline constexpr std::chrono::seconds kHookResolveWaitDelay{2};

// How long a resolution may run (kHookResolveTimeout), and how long its
// output may stay open after it ended or was killed (kHookResolveWaitDelay).
struct resolveLimits {
  std::chrono::nanoseconds timeout = kHookResolveTimeout;
  std::chrono::nanoseconds waitDelay = kHookResolveWaitDelay;
};

// Runs a temporary copy of bytes as "bash <copy> --resolve-only" under
// exactly env and reads its three lines.
base::Result<hookResolution> resolveHookScript(std::string_view bytes, const std::vector<std::string>& env,
                                               const resolveLimits& limits = {});

// The value the override file at path states for key, if it states one.
std::optional<std::string> overrideStated(const std::string& path, std::string_view key);
// One value as the override file's reader takes it: quotes, then comments.
std::string overrideValueOf(std::string_view text);
// ~/.zelto/session-start.env under the last HOME of env; empty without one.
std::string fleetOverridePath(const std::vector<std::string>& env);

struct overrideField {
  std::string_view name;
  std::string_view envKey;
  bool mayBeEmpty;
  std::string hookResolution::*get;
};
const std::vector<overrideField>& overrideFields();

// Why the override file does not vouch for field's new value; empty when it
// does.
std::string unvouchedBecause(const std::string& path, bool usable, const overrideField& field,
                             const hookResolution& next);

struct withholding {
  std::string reason;
  bool withheld = false;
};
// Whether refreshing the installed hook would change how the seat registers
// without the fleet override file stating the new values. Only the
// DirAgentHooks file is ever withheld.
withholding hookRefreshWithheld(const File& f, std::string_view installed, const ConvergeOptions& opts,
                                std::string_view next);

// ---- Session-start hook: wiring

// Why the installed hook may not be wired; empty when nothing blocks.
std::string staleHookBlocksWiring(const File& hook, Outcome outcome, const std::string& path,
                                  const ConvergeOptions& opts, const digestTable& known);
Result wireIfTheHookIsCurrent(const File& hook, const Result& hookResult, const ConvergeOptions& opts,
                              const digestTable& known);
Result wireSessionStart(const std::string& hookPath, const ConvergeOptions& opts);

std::string scopeValue(const std::vector<std::string>& scope);
// The scope in the settings' "env" (its raw JSON text; empty: absent).
base::Result<std::string> recordedScope(const std::optional<std::string>& envJSON);
struct scopedEnv {
  bool changed = false;
  std::string json;
};
base::Result<scopedEnv> withScope(const std::optional<std::string>& envJSON, const std::string& scope);
// The file path finally names, every symbolic link resolved; path itself
// when it is not a link.
base::Result<std::string> writeTargetOf(const std::string& path);

}  // namespace zk::wake
