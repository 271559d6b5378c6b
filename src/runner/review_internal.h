// The review and session stages' own pieces: reading a draft's result
// reference, the review target and its diff, the verdict and its grounding
// in the diff.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/group.h"
#include "client/client.h"
#include "runner/cancel_internal.h"
#include "seat/config.h"
#include "wire/task.h"

namespace zk::runner {

class seatIdentity;
class modelEndpoints;
class stageRecords;
class taskReports;
class readingLists;

// ---- the review target ----

// How long fetching a draft's branch may take, and how long the output of
// an ended fetch or remote lookup may stay open.
inline constexpr std::chrono::seconds kReviewFetchTimeout{120};
inline constexpr std::chrono::seconds kReviewOutputGrace{5};
// The most of a diff a review model sees.
inline constexpr size_t kReviewDiffCap = 16384;

// Every URL's user information removed: "https://u:p@host/x" reads
// "https://host/x".
std::string redactURLUserinfo(std::string_view text);
// "git rev-parse %s: %w: %s" on failure.
base::Result<std::string> resolveBranchSHA(const base::Context& ctx, const std::string& checkout,
                                           const std::string& ref);
// (head commit, base ref): the local branch, else the branch fetched from
// origin (and the base with it unless it names a ref already).
base::Result<std::pair<std::string, std::string>> resolveReviewTarget(const base::Context& ctx,
                                                                      const std::string& checkout,
                                                                      const std::string& branch,
                                                                      const std::string& base_ref);
// The diff as the model sees it: at most kReviewDiffCap bytes, then a note
// when it was cut.
std::string capReviewDiff(std::string diff);
// The whole prompt: instructions, reading list, brief, diff, reply rule.
std::string reviewPrompt(const std::string& reading_list, const std::string& brief, const std::string& diff);

// ---- the verdict ----

std::string reviewVerdict(std::string_view answer);
// Whether the reason's code-like identifiers (longer than two characters,
// with "_" or an inner capital) occur in the diff; true when it has none.
bool RejectionCitesTheDiff(std::string_view reason, std::string_view diff);
// A rejection citing code absent from the diff, marked as such.
std::string annotateUngroundedRejection(const std::string& verdict, std::string_view diff);

// ---- the stage ----

struct reviewRun;

// One review task's verdict on a draft's pushed branch, and its report,
// sent through reports.
class reviewStage {
 public:
  reviewStage(const seatIdentity& id, modelEndpoints& models, const stageRecords& records, taskReports& reports,
              readingLists& lists);

  void handle(const base::Context& ctx, const wire::Task& task);

 private:
  // Reports a review that failed at err_class; its attempt is booked, at
  // nothing, on the endpoint asked.
  void failWith(const base::Context& ctx, const wire::Task& task, const std::string& model,
                std::chrono::steady_clock::time_point start, const std::string& err_class, const std::string& detail,
                const base::Error& err);
  // The review's end when an operator cancelled it: no verdict is recorded.
  void abortCancelled(const base::Context& ctx, const wire::Task& task, const std::string& model,
                      std::chrono::steady_clock::time_point start);
  // The executor settings the review reads its checkout and base from.
  base::Result<seat::ExecutorConfig> executorFor(const base::Context& ctx, const wire::Task& task);
  // The review proper: the branch's head and diff, the model's verdict, the
  // report. Reports everything itself.
  void reviewBranch(const reviewRun& run, const std::string& repo_dir, const std::string& branch,
                    const std::string& base_ref);

  modelEndpoints& models_;
  const stageRecords& records_;
  taskReports& reports_;
  readingLists& lists_;
  const seat::Config& cfg_;
  ::zk::client::Client& client_;
};

// ---- session ----

// How long a session has to acknowledge a delivered brief by default.
inline constexpr std::chrono::seconds kDefaultSessionAckTimeout{10};

// One session task's brief handed to the configured session's transport,
// and its report, sent through reports, once the session acknowledged that
// very task. A wait for the acknowledgement that outlasts the stage goes on
// in background.
class sessionStage {
 public:
  sessionStage(const seatIdentity& id, taskReports& reports, readingLists& lists, base::Group& background);

  void handle(const base::Context& ctx, const wire::Task& task);

 private:
  taskReports& reports_;
  readingLists& lists_;
  base::Group& background_;
  const seat::Config& cfg_;
  ::zk::client::Client& client_;
};

}  // namespace zk::runner
