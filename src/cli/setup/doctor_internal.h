// The doctor's report, self-update, diag and stats: the pieces their tests
// reach one by one.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/frame.h"
#include "cli/seat/presence.h"
#include "wire/fleet.h"
#include "wire/task.h"

namespace zk::cli {

// A worker is live while its last heartbeat is at most this old.
inline constexpr int64_t kDoctorLiveSec = 120;
// Whether the worker takes work now, as the coordinator sees it: live, and
// neither paused (its runner holds claims while its local model server does
// not answer) nor offline (stopped, or unheard for the stale setting).
bool claimsNow(const wire::Worker& w, int64_t now);
// Why a worker does not take work now: "paused", "offline", "never heard
// from" or "silent for 5m0s"; empty when it does.
std::string notClaimingWhy(const wire::Worker& w, int64_t now);
// A staffed role whose oldest queued task is this old is stalled; the
// misdirected-heartbeat test uses the same window on both sides.
inline constexpr int64_t kRoleStallSec = 300;
// An active pipeline unchanged this long, with no stage waiting for or held
// by a worker, is stalled.
inline constexpr int64_t kPipelineStallSec = 7200;
// Reviews need a model of at least this tier.
inline constexpr int64_t kReviewTier = 60;
// Queued reviews checked one by one; the rest are only counted.
inline constexpr size_t kReviewScan = 20;
// Commits read for the drift note.
inline constexpr int kCommitLogDepth = 50;
// Version and error cells longer than this many code points are cut.
inline constexpr size_t kDoctorCellMax = 60;
inline constexpr size_t kDoctorCellCut = 57;

struct CommitEntry {
  std::string SHA;
  std::string Subject;
};
// The newest n commits, newest first.
using commitLogSource = std::function<base::Result<std::vector<CommitEntry>>(const base::Context&, int n)>;

// The whole report; log null: gitCommitLog.
base::Result<> doctorWithOpts(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io, commitLogSource log);

// --- versions, channel and pins ---

struct component {
  std::string name;
  std::string endpoint;
  std::string version;
  int64_t lastHeartbeat = 0;
  base::Error err;
  int64_t pin = 0;
  std::string source;
  std::string binary;
  bool coordinator = false;
  std::string refused;
};

enum class pinKind { None, Own, Coordinator };

struct pinProbeResult {
  bool published = false;
  bool notPublished = false;
  std::string detail;
};

// Each probe URL is asked at most once a run.
class pinProbes {
 public:
  pinProbeResult get(const base::Context& ctx, const Client& c, const std::string& url, bool authenticated,
                     std::chrono::nanoseconds timeout);

 private:
  std::map<std::string, pinProbeResult> seen_;
};

struct pinProbe {
  std::string url;  // empty: no probe
  bool authenticated = false;
  std::string skip;
};
pinProbe pinProbeURL(const Client& c, bool coordinator_row, std::string_view source, std::string_view binary,
                     std::string_view coordinator_update_url, int64_t pin);
pinProbeResult probePin(const base::Context& ctx, const Client& c, const std::string& url, bool authenticated,
                        std::chrono::nanoseconds timeout);

struct pinJudgement {
  std::string note;
  std::string problem;
  std::string warning;
  std::string info;
  bool behind = false;
};
// One row of the versions table held against its pin.
struct pinRow {
  // The row's name, which starts its problems, warnings and notices.
  std::string_view name;
  int64_t build = 0;
  int64_t pin = 0;
  // Whose pin holds the row: its own or the coordinator's.
  pinKind kind = pinKind::None;
  // Where the pin's publication is asked, or why it is not.
  pinProbe probe;
  // The bound of that question: the doctor's timeout (0: the caller's
  // context alone).
  std::chrono::nanoseconds probeTimeout{0};
  // The channel's build, when channelKnown.
  int64_t channelBuild = 0;
  bool channelKnown = false;
};
// The row's note, and what it adds to the problems, warnings and notices;
// its probe is asked through cache, at most once a run.
pinJudgement judgeAgainstPin(const base::Context& ctx, const Client& c, pinProbes& cache, const pinRow& row);
std::string pinStateNote(int64_t build, int64_t pin, pinKind kind, int64_t channel_build, bool channel_known);

std::string driftNote(std::string_view version, int64_t newest);
std::string driftNoteWithConsequence(const base::Context& ctx, std::string_view version, int64_t newest,
                                     const commitLogSource& log);
base::Result<std::vector<CommitEntry>> gitCommitLog(const base::Context& ctx, int n);
std::string ParseCommit(std::string_view version);
std::vector<int64_t> IssueRefs(std::string_view text);
std::string trimTrailingIssueRefs(std::string_view text);
std::string humanAge(int64_t t, int64_t now);
// The first 57 code points and "..." for a text of more than 60.
std::string doctorCell(std::string_view text);

base::Result<std::string> fetchChannelManifest(const base::Context& ctx, const std::string& url,
                                               std::chrono::nanoseconds timeout);

struct servedState {
  std::string version;
  std::string state;
  std::string detail;
  bool answered = false;  // false: 404, the executable is not served
};
servedState servedBinaryState(const base::Context& ctx, const Client& c, std::string_view binary);

struct servedFindings {
  std::vector<std::string> unreadable;
  std::vector<std::string> notReported;
  std::vector<std::string> unknownVersion;
};
servedFindings checkServedBinaries(const base::Context& ctx, const Client& c, std::ostream& out,
                                   int64_t coordinator_pin, int64_t channel_build, bool channel_known);

struct versionFindings {
  std::vector<std::string> pinProblems;
  bool stranded = false;
  bool drift = false;
  int64_t coordinatorPin = 0;
  int64_t channelBuild = 0;
  bool channelKnown = false;
  base::Result<std::vector<wire::Worker>> workers{std::vector<wire::Worker>{}};
};
struct componentOptions {
  std::string channel;
  std::chrono::nanoseconds timeout{0};
  commitLogSource log;
  int64_t now = 0;
};
// Fails only when the table cannot be written.
base::Result<versionFindings> componentTable(const base::Context& ctx, const Client& c, std::ostream& out,
                                             const componentOptions& opts);

// --- queue, pipeline and permission checks ---

using workerList = base::Result<std::vector<wire::Worker>>;

void checkUnroutableTasks(const base::Context& ctx, const Client& c, const workerList& workers, std::ostream& out,
                          int64_t now);
void checkStrandedTasks(const base::Context& ctx, const Client& c, std::ostream& out);
void checkAwaitingLandPipelines(const base::Context& ctx, const Client& c, std::ostream& out);
void checkStalledPipelines(const base::Context& ctx, const Client& c, std::ostream& out, int64_t now);

struct configPermProblem {
  std::string path;
  mode_t mode = 0;
  std::string kind;  // "directory" or "file"
  mode_t wantMode() const { return kind == "directory" ? 0700 : 0600; }
  std::string chmodArg() const { return kind == "directory" ? "700" : "600"; }
  std::string String() const;
};
std::vector<configPermProblem> checkConfigPermissions(std::ostream& out);

// --- role health ---

struct roleHealth {
  std::map<std::string, QueueSnapshot> queues;
  std::map<std::string, bool> staffed;
};
roleHealth gatherRoleHealth(const std::vector<wire::Task>& tasks, const std::vector<wire::Worker>& workers, int64_t now,
                            int64_t live_window);
std::string roleKey(std::vector<std::string> caps);
std::string roleSuffix(std::string_view name);
void reportMisdirectedHeartbeats(const std::vector<wire::Worker>& workers, int64_t now, std::ostream& out);
void checkRoleHealth(const base::Context& ctx, const Client& c, const workerList& workers, std::ostream& out,
                     int64_t now);

// --- reviewer and seat setup ---

struct soloEndpoint {
  std::string model;
  int64_t tier = 0;
};
struct soloExecutor {
  std::string repoDir;
  std::string buildTest;
  std::map<std::string, std::string> projects;  // raw JSON per project
};
struct soloWorkConfig {
  std::string Name;
  std::map<std::string, std::string> ModelByType;
  std::vector<soloEndpoint> Endpoints;
  std::vector<std::string> Capabilities;
  std::optional<soloExecutor> Executor;
  bool ReviewOnly = false;
  // Which file it is, as the advice names it, and how that seat restarts.
  std::string File;
  std::string Restart;
};
// The local worker configuration, leniently: zelto-work's ~/.zelto/work.json,
// else the ~/.zelto/runner.json that runner join writes for zelto-runner;
// nothing when neither is readable, of this shape and names a worker.
std::optional<soloWorkConfig> readSoloWorkConfig();
std::optional<soloWorkConfig> localExecutingWorker(const workerList& workers, int64_t now);
// An address whose host is this machine (or cannot be told).
bool localHost(std::string_view address);

void checkReviewerStaffing(const base::Context& ctx, const Client& c, const workerList& workers, std::ostream& out,
                           int64_t now);
void checkPairReviewerCanExecute(const workerList& workers, std::ostream& out, int64_t now);
void checkSoloSetup(const base::Context& ctx, const Client& c, const workerList& workers, std::ostream& out,
                    int64_t now);
void checkExecutorRepo(const workerList& workers, std::ostream& out, int64_t now);
void checkExecutorBuildTest(const workerList& workers, std::ostream& out, int64_t now);

// --- self-update ---

// What self-update takes for the running build, in place of the build text
// as a decimal integer; an empty source puts that back.
void setRunningBuildForTest(std::function<base::Result<int64_t>()> source);
// What self-update replaces, in place of this executable; an empty source
// puts that back.
void setSelfUpdateTargetForTest(std::function<base::Result<std::string>()> source);

base::Result<> CmdSelfUpdate(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                             const Streams& io);
void warnIfMirrorDisagrees(const base::Context& ctx, const std::string& channel, const std::string& mirror,
                           std::ostream& err);

// --- diag and stats ---

base::Result<> CmdDiag(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdStats(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
std::string exportDir();
// 100 × approved / (approved + rejected), half to even, with "%"; "-"
// without any verdict.
std::string passRate(int64_t approved, int64_t rejected);

}  // namespace zk::cli
