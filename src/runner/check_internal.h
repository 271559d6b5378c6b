// The pre-review check stage: the check brief and its verification, the
// plan a gate expands into, and the isolated run of each check (git without
// the worker's settings, worktrees proven untouched, a fixed environment,
// a loopback-only network, bounds on time and scratch disk).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "config/check_gate.h"
#include "contain/isolation.h"
#include "seat/config.h"
#include "wire/pipeline.h"
#include "wire/task.h"

namespace zk::runner {

using base::Error;
using base::Result;

// ---- the brief ----

struct checkBrief {
  std::string ParentTask;
  int64_t Attempt = 0;
  std::string DraftTask;
  std::string Branch;
  std::string BaseSHA;
  std::string HeadSHA;
  std::string BriefSHA256;
  std::string GateSHA256;
  std::string Definition;
  std::string Deadline;
  config::CheckGate Gate;
  std::vector<std::string> IDs;
};

// The brief read and checked against the task's refs.
Result<checkBrief> parseCheckBrief(const wire::Task& task);

// ---- the plan ----

struct checkSpec {
  std::string id;
  config::CheckItem item;
  std::string toolchain;  // empty unless the id names one
};

// The most checks one task runs. Each is run one after another on a
// worktree of its own, up to its own bound: a gate of every kind for a few
// toolchains and a handful of make targets stays well under it, while a
// gate past it is one task holding the seat and its scratch for longer
// than any deadline allows. A brief whose gate expands to more is refused.
inline constexpr size_t kMaxChecksPerTask = 64;
// The gate's checks in gate order; their ids are config::CheckIDs(gate).
std::vector<checkSpec> expandGate(const config::CheckGate& gate);
// Where a kind sorts in the run order (0 for a kind not known here).
int checkKindRank(std::string_view kind);
// "reviewer" for red-green and mutants, else "executor".
std::string checkKindRoutes(std::string_view kind);
// fmt, vet, build, test and make.
bool checkKindRunsHere(std::string_view kind);
// The command an item runs: "make <target>" for make, else its own command,
// else its kind's default.
std::string checkCommand(const config::CheckItem& item);
// A result before the check ran.
wire::CheckResult initialCheckResult(const checkSpec& spec);

// A check's log bytes by log reference.
using checkLogs = std::map<std::string, std::string>;

// What a check task leaves for its report: the report, the logs it names
// and the task's scratch directory ("" when none was made).
struct checkRun {
  wire::CheckReportBody report;
  checkLogs logs;
  std::string taskDir;
};

// The project's fetch source: the check block's repos entry, else the
// executor's repoDir for it.
Result<std::string> checkSource(const seat::Config& cfg, const std::string& project);
// Runs the brief's gate for task and closes the report; never fails: what
// goes wrong ends in the checks' states.
checkRun runCheckTask(const base::Context& ctx, const seat::Config& cfg, const std::string& worker_id,
                      const wire::Task& task, const checkBrief& brief);

// ---- the check block's derived values ----

inline constexpr double kGiBytes = 1073741824.0;
int64_t cpuBudget(const seat::CheckConfig& c);
int64_t minFreeBytes(const seat::CheckConfig& c);
int64_t maxScratchBytes(const seat::CheckConfig& c);
// The Go build cache of one check and toolchain, in the check's own folder
// and gone with it: no check builds on what the code of an earlier one put
// there, and nothing an earlier one left there (folders nested past any
// walk, entries past any measure) decides whether the next one's launch is
// built or its scratch measured.
std::string checkBuildCache(const std::string& check_dir, const std::string& toolchain);

// ---- scratch ----

// Bytes available to this user on the file system that holds dir.
Result<int64_t> freeSpace(const std::string& dir);

// ---- isolated git ----

inline constexpr std::chrono::seconds kCheckGitTimeout{120};
inline constexpr std::chrono::seconds kCheckFetchTimeout{600};
inline constexpr std::chrono::seconds kCheckGitOutputGrace{5};

// git in repo with a fresh empty home, no system or global configuration,
// no hooks, no prompt; bounded by 120 s (600 s for fetch).
base::Result<> isolatedGit(const base::Context& ctx, const std::string& repo, const std::vector<std::string>& args);
// A bare repository at repo holding exactly the two commits fetched from source.
base::Result<> fetchBySHA(const base::Context& ctx, const std::string& repo, const std::string& source,
                          const std::string& base_sha, const std::string& head_sha);

struct checkWorktree {
  std::string dir, wt, home, tmp, digest;
};
// c<position> in task_dir with a detached worktree of head and its digest.
Result<checkWorktree> makeCheckWorktree(const base::Context& ctx, const std::string& repo, const std::string& task_dir,
                                        const std::string& head_sha, int position);
// Over every entry's path, mode, size or link target, and file contents.
Result<std::string> treeDigest(const std::string& dir);

// ---- one check ----

// The gate's first toolchain the block names, else the block's first name.
std::string defaultToolchain(const seat::CheckConfig& c, const std::vector<std::string>& gate_toolchains);
// The check's whole environment, 16 entries.
std::vector<std::string> checkEnv(const seat::CheckConfig& c, const std::string& toolchain,
                                  const std::string& toolchain_path, const checkWorktree& w);

// What a check's host hides from it: the worker's home and configuration.
struct checkHost {
  std::string home;
  std::string configPath;
  // What each check's view is made from, just before it runs: its masks
  // and sanitised copies hide the seat's git credentials.
  contain::ViewSettings view;
};
// One check to run, and what it shares with the task's other checks; each
// field is the caller's and outlives the run.
struct oneCheck {
  // The seat's check block: its toolchains, module cache and budgets.
  const seat::CheckConfig& config;
  const checkHost& host;
  // The gate's toolchains in its order, for a check that names none.
  const std::vector<std::string>& gateToolchains;
  // The task's scratch directory: its build caches, and what the scratch
  // limit measures.
  const std::string& taskDir;
  // The task's fetched repository, which the check may read.
  const std::string& repo;
  const checkSpec& spec;
  // The check's own worktree, removed once it has run.
  const checkWorktree& worktree;
};
// Runs one check isolated and bounded into result (made by
// initialCheckResult), its log into logs; never fails: what goes wrong ends
// in the result's state.
void runOneCheck(const base::Context& ctx, const oneCheck& check, wire::CheckResult& result, checkLogs& logs);

// ---- a check's result ----

inline constexpr size_t kCheckLogTail = 4096;
inline constexpr int64_t kDigestFileBound = 1073741824;

void fillCheckResult(wire::CheckResult& result, const contain::BoundedOutcome& outcome, checkLogs& logs);
std::string newLogRef();

// ---- the stage ----

class seatIdentity;
class taskReports;

// One check task's gate run on this machine, and its report, sent through
// reports.
class checkStage {
 public:
  checkStage(const seatIdentity& id, taskReports& reports);

  void handle(const base::Context& ctx, const wire::Task& task);

 private:
  taskReports& reports_;
  const seatIdentity& id_;
  const seat::Config& cfg_;
  ::zk::client::Client& client_;
};

}  // namespace zk::runner
