// The work commands: task add with its guards, task done and the result
// reference it writes, task inspection and upkeep, land and approve, and the
// review commands with their condition heads.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/frame_internal.h"
#include "wire/pipeline.h"
#include "wire/stall.h"
#include "wire/task.h"

namespace zk::cli {

// ---- task add ----

// The grace window after which a non-strict row with a complexity falls
// back to any worker, as stated to the operator.
inline constexpr int kComplexityGraceSeconds = 120;
// One limit for every git step of the deliverable check: a guard must not
// hold up the filing of a task for long.
inline constexpr std::chrono::seconds kDeliverableDeadline{20};
// How many commits and branch tips the deliverable report lists.
inline constexpr size_t kDeliverableHitsMax = 10;

struct taskAddOpts {
  std::string taskType;
  int64_t priority = 3;
  std::string pipeline;
  bool noPipeline = false;
  std::string caps;
  std::string files;
  std::string project;
  int64_t complexity = 0;
  bool tierStrict = false;
  std::string schedule;
  std::string fileFlag;
  std::string target;
  bool targetStrict = false;
  std::string deliverable;
  bool deliverableStrict = false;
  std::string deliverableRepo;
  std::string deps;
  std::string tags;
};
std::unique_ptr<base::FlagSet> taskAddFlagSet(taskAddOpts& opts, std::ostream& err);

// The one listing the open-task check needs; a null list (the board gave
// none at all) is nullopt.
class taskLister {
 public:
  virtual ~taskLister() = default;
  virtual base::Result<std::optional<std::vector<wire::Task>>> ListTasks(const base::Context& ctx,
                                                                         const std::string& status,
                                                                         const std::string& project) = 0;
};

struct OpenTaskMatch {
  std::string ID;
  std::string Status;
  std::chrono::seconds Age{0};
};

struct OpenTaskResult {
  std::string Target;
  bool Ran = false;
  std::string Reason;
  std::vector<OpenTaskMatch> Matches;
  int Open = 0;
  int Untargeted = 0;
  bool Found() const { return !Matches.empty(); }
};

OpenTaskResult CheckOpenTasks(const base::Context& ctx, taskLister& lister, const std::string& project,
                              const std::string& target, std::chrono::system_clock::time_point now);
bool reportOpenTasks(std::ostream& w, const OpenTaskResult& r, bool strict);

struct DeliverableResult {
  std::string Symbol;
  bool Ran = false;
  std::string Reason;
  std::vector<std::string> Commits;
  std::vector<std::string> BranchHits;
  bool Truncated = false;
  int RefsSearched = 0;
  bool Inconclusive = false;
  std::string Caveat;
  bool Found() const { return !Commits.empty() || !BranchHits.empty(); }
};

DeliverableResult CheckDeliverable(const base::Context& ctx, const std::string& repo, const std::string& symbol);
bool reportDeliverable(std::ostream& w, bool strict, const DeliverableResult& r);
std::string deliverableSymbolAdvice(std::string_view symbol);

std::vector<std::string> routingWarnings(const std::string& brief, int64_t complexity, bool strict);
void warnUnrecordableReview(std::ostream& w, const std::string& type, const std::string& caps);

base::Result<> CmdTaskAdd(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

// ---- task done ----

std::string resultRefFor(const std::string& branch, bool committed, bool passed, const std::string& pr,
                         const std::string& note);
base::Result<> CmdTaskDone(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io);

// ---- task inspection and upkeep ----

std::string annotateStatus(const std::string& status, const std::string& result_ref);
std::string attemptsLine(const wire::Pipeline* p);
std::string attemptsCell(const wire::Pipeline* p);
void printBriefOn(std::ostream& w, const std::string& brief);
void showPipelineInfo(const base::Context& ctx, Client& c, const std::string& id, std::ostream& w);
void renderStallRecovery(std::ostream& w, const wire::StallRecovery& r, bool dry_run);

base::Result<> taskShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> runBoard(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdTaskClaim(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io);
base::Result<> CmdTaskCancel(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                             const Streams& io);
base::Result<> CmdTaskProject(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io);
base::Result<> CmdTaskRevalidate(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                 const Streams& io);
base::Result<> CmdTaskRecoverStalled(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                     const Streams& io);
base::Result<> CmdTaskRepairRef(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                const Streams& io);
base::Result<> cmdTaskRepairRef(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                const std::string& worker, std::ostream& out);
// What an approved pipeline waits for: the branch and head its land names
// ("" when unknown) and the command that lands it under the project's land
// effect (Manual when that is "manual").
struct landWait {
  std::string Branch, Head, Run;
  bool Manual = false;
};
landWait landWaitFor(const base::Context& ctx, const Client& c, const wire::Pipeline& p);
// The claim of task_id by the configured seat's session: "claimed %s".
base::Result<> claimAsSession(const base::Context& ctx, Client& c, const std::string& task_id, const Streams& io);

// ---- land and approve ----

// The land-state poll: three reads, each limited, with a pause before each
// read after the first; a poll takes at most 9 seconds.
inline constexpr int kLandStateReads = 3;
inline constexpr std::chrono::seconds kLandStateReadLimit{2};
inline constexpr std::chrono::milliseconds kLandStatePause{1500};

std::string landStateAfterError(const base::Context& ctx, Client& c, const std::string& task_id,
                                const base::Error& land_err);
base::Result<> CmdLand(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdApprove(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

// ---- review ----

enum class reviewMode { read, write };

std::string branchFromDraftVerdict(std::string_view verdict);
base::Result<wire::Task> findReviewTask(const base::Context& ctx, Client& c, const std::string& prefix,
                                        reviewMode mode);

struct reviewedSHA {
  std::string SHA;
  std::vector<std::string> Rest;
};
base::Result<reviewedSHA> takeReviewedSHA(const std::vector<std::string>& args);

struct verdictLesson {
  std::string Text;  // resolved
  std::string Lessons;
  std::string LessonsFile;
  std::string Slug;
  std::vector<std::string> Rest;
};
base::Result<verdictLesson> takeLessons(const std::vector<std::string>& args);
base::Result<verdictLesson> verdictLessons(const std::vector<std::string>& args, std::istream& in);
void appendVerdictLesson(const verdictLesson& l, const Streams& io);
std::vector<std::string> draftCaveats(std::string_view text);

base::Result<> CmdReview(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> cmdReviewListWithOutput(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                       const Streams& io);
base::Result<> cmdReviewConditionMet(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                     const Streams& io);

// Whether ancestor is an ancestor of descendant in dir's repository.
base::Result<bool> isAncestor(const base::Context& ctx, const std::string& dir, const std::string& ancestor,
                              const std::string& descendant);

}  // namespace zk::cli
