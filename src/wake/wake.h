// The seat's shell payload (tooling/: the role-wake check, its delivery into
// tmux and its systemd timer, the session-start hook), compiled in byte for
// byte and converged onto a seat by `zelto role-wake` and zelto-runner's wake
// flags.
//
// The role-wake payload on a seat: the options every converge and status run
// is filled from (install directories, receipt, version to stamp), the
// outcome of each payload file, and the converge's quiet outcome note that
// keeps a converge run from a timer silent on standard error until
// something changes. The catalogue, the converge itself and its status
// report build on these.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zk::wake {

// Where a payload file is installed; a value other than 1 or 2 resolves like
// DirBin. The values are fixed.
enum Dir : int {
  DirBin = 0,         // ConvergeOptions::BinDir
  DirUserUnits = 1,   // ConvergeOptions::UnitDir
  DirAgentHooks = 2,  // ConvergeOptions::HookDir: the session-start hook alone
};

// One payload file as this build carries it.
struct File {
  std::string Name;      // catalogue name: the receipt's key, the sort key
  std::string RepoPath;  // its source in the repository
  ::zk::wake::Dir Dir = DirBin;
  std::string Base;       // file name under the install directory
  unsigned Mode = 0644;   // applied when a converge writes it
  std::string_view Data;  // the embedded bytes, unstamped
  bool Stampable = true;  // every installed copy is stamped

  // SHA256 of Data.
  std::string SourceDigest() const;
};

// The six payload files, sorted by Name; a fresh list on every call.
std::vector<File> Files();

// The SHA-256 of data as 64 lower-case hex digits.
std::string SHA256(std::string_view data);

// What a converge did, or would do, to one payload file (or to the hook's
// wiring into the agent tool's settings). The values are fixed.
enum class Outcome : int {
  Absent = 0,           // not on this seat; nothing is installed
  UpToDate = 1,         // already what this build ships
  Written = 2,          // refreshed (in a dry run: would be)
  LocallyModified = 3,  // not a copy this project shipped; left untouched
  Failed = 4,           // reading or writing failed
  Withheld = 5,         // refused: it would change how the seat registers
};

// The report text: "ABSENT", "up-to-date", "written", "LOCALLY MODIFIED",
// "ERROR", "WITHHELD"; "ERROR" for any other value.
std::string_view OutcomeText(Outcome o);

// One line of a converge.
struct Result {
  std::string Name;  // catalogue name, or "settings.json:hooks.SessionStart"
  std::string Path;  // the installed file's path, or the settings path
  ::zk::wake::Outcome Outcome = Outcome::Absent;
  std::string Detail;  // why; empty for an up-to-date file
};

// The name of the settings wiring's result.
inline constexpr std::string_view kSettingsResultName = "settings.json:hooks.SessionStart";

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// How long one resolve-only run of the session-start hook may take. The hook
// reads only local files, so 20 s is generous on a working seat; a seat whose
// machine takes seconds to start python3 sets ZELTO_HOOK_RESOLVE_TIMEOUT (a
// duration such as "2m") rather than having every refresh withheld.
inline constexpr std::chrono::seconds kHookResolveTimeout{20};
inline constexpr std::string_view kHookResolveTimeoutEnv = "ZELTO_HOOK_RESOLVE_TIMEOUT";

// The settings of one converge or status run.
struct ConvergeOptions {
  std::string BinDir;                                                 // the scripts
  std::string UnitDir;                                                // the user systemd units
  std::string HookDir;                                                // the agent tool's hooks
  std::string Settings;                                               // the agent tool's settings JSON
  std::vector<std::string> Scope;                                     // the seat's pipeline scope
  std::string ReceiptPath;                                            // empty: no receipt is written
  std::string Version;                                                // stamped into every written file
  bool DryRun = false;                                                // decide and report, write nothing
  NowFunc Now;                                                        // unset: the system clock
  std::optional<std::vector<std::string>> Env;                        // NAME=VALUE for the hook; unset: this process's
  std::chrono::nanoseconds HookResolveTimeout = kHookResolveTimeout;  // each resolve-only run of the hook
};

// The options for the home directory home, stamping version; the hook's
// resolve time-out from ZELTO_HOOK_RESOLVE_TIMEOUT when that holds a positive
// duration.
ConvergeOptions DefaultOptions(const std::string& home, const std::string& version);

// Refreshes the payload copies installed on this seat from this build's
// bytes and wires the session-start hook into the agent tool's settings: one
// result per catalogue file and one for the wiring, sorted by name. Never
// installs a missing file nor overwrites a copy it cannot show to be ours.
// An error: the converge refused to run, or its receipt could not be saved.
base::Result<std::vector<Result>> Converge(const ConvergeOptions& opts);

// "  role-wake %-26s %-16s %s\n" per result: name, outcome text, detail.
std::string Report(const std::vector<Result>& results);

// Whether anything exists at the install path of some catalogue file.
bool InstalledHere(const ConvergeOptions& opts);

// One payload file as a status run sees it.
struct StatusLine {
  std::string Name;
  std::string Path;
  bool Present = false;  // the installed file could be read
  std::string Version;   // from its stamp; empty when it has none
  std::string State;     // "absent", "locally modified", "shipped" or "unstamped prior release"
};

// Each catalogue file's state on this seat, sorted by name.
std::vector<StatusLine> Status(const ConvergeOptions& opts);

// "  %-26s %-18s %-24s %s\n" per line: name, version (or "-"), state, path.
std::string StatusReport(const std::vector<StatusLine>& lines);

// "role-wake converge (<version>): N written, N up-to-date, N absent, N
// locally modified, N failed, N withheld".
std::string OutcomeLine(const std::string& version, const std::vector<Result>& results);
// The line, " | ", and the problem results ("<OUTCOME>:<name>") in byte
// order joined with ",": what changes whenever a converge has news.
std::string OutcomeKey(const std::string& version, const std::vector<Result>& results);
// Whether a problem would persist without anyone acting on it: a local edit
// or a withheld change.
bool Sticky(const std::vector<Result>& results);

// "role-wake.converge.last" beside the receipt; empty without a receipt.
std::string OutcomePath(const ConvergeOptions& opts);

// How long an unchanged sticky problem stays quiet before it is reported
// again: once a day is enough to be seen without flooding the journal of
// a timer that converges every few minutes.
inline constexpr std::chrono::hours kStickyReminder{24};

struct NoteResult {
  bool News = false;
  base::Error Err;  // the note could not be written (News still holds)
};
// Whether the outcome key is news against the note at path, recording it
// there (when path is not empty) when it is.
NoteResult NoteOutcome(const std::string& path, const std::string& key, bool sticky,
                       std::chrono::system_clock::time_point now, std::chrono::nanoseconds interval);

// The payload's status, converge and report, as the command line's
// role-wake verb and zelto-runner's wake flags reach them; every member is
// set (Binding), and tests set their own.
struct Ops {
  std::function<std::vector<StatusLine>(const ConvergeOptions&)> Status;
  std::function<base::Result<std::vector<Result>>(const ConvergeOptions&)> Converge;
  std::function<std::string(const std::vector<Result>&)> Report;
};

// The operations both programs use.
Ops Binding();

}  // namespace zk::wake
