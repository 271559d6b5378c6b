/*
 * Carries out the land and approve commands. Both parse their flags, turn the given id into a full
 * one with resolveTaskID, and only then send the request to the coordinator. When a land fails in
 * a way that leaves its outcome open, the task's row is read back so that the error also says what
 * is known of the land. A land that succeeds is reported either as a merge or as the record of one
 * made by hand, told apart by the coordinator's result text.
 */
#include <ostream>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "cli/routes_tasks.h"
#include "cli/task/check_internal.h"
#include "cli/task/taskid_internal.h"
#include "cli/task/work_internal.h"
#include "httpc/httpc.h"

namespace zk::cli {

namespace {

// The request never left: the coordinator cannot have landed anything.
bool isDialFailure(const base::Error& err) {
  // A refused connection or a failed name lookup happens before a request can be sent. Other
  // transport reasons, such as a connection lost halfway, do not qualify.
  const auto* t = base::As<httpc::TransportError>(err);
  return t != nullptr && (t->Why() == httpc::Reason::ConnectionRefused || t->Why() == httpc::Reason::DNS);
}

// Whether the land recorded a merge made by hand: the coordinator's result
// then carries its "merged externally by" line.
bool recordedExternalMerge(std::string_view result) {
  constexpr std::string_view kLine = "merged externally by ";
  // The phrase counts only at the start of the text or right after a newline. In "note: merged
  // externally by x" the first hit stands at offset 6 after a blank, so the search goes on from
  // offset 7.
  for (size_t at = result.find(kLine); at != std::string_view::npos; at = result.find(kLine, at + 1)) {
    if (at == 0 || result[at - 1] == '\n') return true;
  }
  return false;
}

// A failure in transit, after which the land may still have happened.
bool failedInTransit(const base::Error& err) {
  return base::As<httpc::TransportError>(err) != nullptr || base::Is(err, base::ErrDeadlineExceeded());
}

}  // namespace

// Builds the line appended to a failed land's error. MERGED needs a row that reads done, and NOT
// MERGED needs both an approved row and a request that never left; whatever else is read gives
// UNKNOWN, so that nobody retries on a guess.
std::string landStateAfterError(const base::Context&, Client& c, const std::string& task_id,
                                const base::Error& land_err) {
  const bool dial = isDialFailure(land_err);
  // The reads do not inherit the command's context: a land that timed out
  // there must still be read back.
  base::Result<wire::Pipeline> last = base::Fail(base::NewError("not read"));
  for (int i = 0; i < kLandStateReads; ++i) {
    if (i > 0) std::this_thread::sleep_for(kLandStatePause);
    auto read = base::WithTimeout(base::Context::Background(), kLandStateReadLimit);
    last = PipelineByTaskID(c, read.ctx, task_id);
    read.Cancel();
    // A status other than approved ends the loop at once. An approved row may still change and a
    // failed read may succeed next time, so both are tried again after a pause. Only the last read
    // is judged: approved followed by a failed final read is reported as unreadable.
    if (last && last->Status != "approved") break;
  }
  if (!last) {
    return base::Sprintf("land state: UNKNOWN (the row could not be read: %v); check before retrying", last.error());
  }
  const std::string& status = last->Status;
  if (status == "done") return base::Sprintf("land state: MERGED (the row reads %s)", status);
  // Since the request never reached the coordinator, an approved row is conclusive here, while
  // after any other failure the same row may belong to a land still running.
  if (status == "approved" && dial) return base::Sprintf("land state: NOT MERGED (the row reads %s)", status);
  if (status == "approved") {
    return base::Sprintf(
        "land state: UNKNOWN (the row still reads %s after %d reads, and the coordinator may still be landing it); "
        "check before retrying",
        status, kLandStateReads);
  }
  return base::Sprintf("land state: UNKNOWN (the row reads %s, which is not a land); check before retrying", status);
}

base::Result<> CmdLand(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  constexpr std::string_view usage =
      "usage: zelto land <task-id> [--branch b] [--base b] [--head-sha s] [--force] [--squash]";
  if (args.empty()) return base::Fail(base::NewError(std::string(usage)));
  base::FlagSet fs("land");
  std::string* branch = fs.String("branch", "", "branch to auto-merge into the project's forge (create+merge a PR)");
  std::string* base_ref = fs.String("base", "",
                                    "base branch to merge into (default: the pipeline's execute_config base_ref, e.g. "
                                    "bench/main for a bench row; else the project's base; else main)");
  bool* force = fs.Bool("force", false, "force land even if execute reported passed=false");
  bool* squash = fs.Bool("squash", false, "land as a single squashed commit instead of a merge commit");
  std::string* head_sha =
      fs.String("head-sha", "", "the merged head sha, required when the project's land effect is 'manual'");
  fs.SetOutput(&io.Err);
  // In help mode the help flag stands where the task id would.
  const bool help_first = isHelpFlag(args.front());
  const std::string given = args.front();
  // With a help flag in front nothing is skipped, so the parser sees the flag itself; otherwise
  // the first word is the task id and parsing starts after it.
  const std::vector<std::string> rest(args.begin() + (help_first ? 0 : 1), args.end());
  if (auto parsed = fs.Parse(rest); !parsed) {
    if (base::Is(parsed.error(), base::ErrHelp())) return {};
    return base::Fail(parsed.error());
  }
  // Reached when the parser did not report help itself; without this stop the help flag would go
  // on as a task id.
  if (help_first) return {};
  if (base::Error flag = refuseFlagAsID(usage, given)) return base::Fail(flag);
  if (base::Error extra = rejectLeftoverArgs("zelto land <task-id> [--branch b] [--base b] [--force] [--squash]",
                                             "land takes exactly one task id; put every flag after it", fs.Args())) {
    return base::Fail(extra);
  }
  // The land compares the head with the one the review approved, in full:
  // a short or symbolic name would read as a branch that moved.
  if (!head_sha->empty() && !isHex40(*head_sha)) {
    return base::Fail(base::Errorf(
        "--head-sha %q is not a full commit id (40 lowercase hex digits): give the one `git rev-parse %s` prints",
        *head_sha, *head_sha));
  }
  auto full = resolveTaskID(ctx, c, given);
  if (!full) return base::Fail(full.error());
  const std::string& id = *full;
  auto landed = LandTask(c, ctx, id, *branch, *base_ref, *head_sha, *force, *squash);
  if (!landed) {
    // Any other error is passed on as it is, without reading the row back.
    if (!failedInTransit(landed.error())) return base::Fail(landed.error());
    const std::string state = landStateAfterError(ctx, c, id, landed.error());
    // The land's own error is wrapped with %w, so callers can still test for its kind behind the
    // added state line.
    return base::Fail(base::Errorf("%w\n%s", landed.error(), state));
  }
  // A hand merge (land effect manual) involves no forge: "landed" would
  // read as if something had been merged just now.
  const bool by_hand = landed->Merged.empty() && recordedExternalMerge(landed->Result);
  if (by_hand) {
    io.Out << base::Sprintf(
        "recorded the merge made by hand for %s: nothing was merged here, and the origin was not checked for the "
        "head named below\n%s\n",
        id, landed->Result);
    return {};
  }
  io.Out << base::Sprintf("landed %s\n%s\n", id, landed->Result);
  if (!landed->Merged.empty()) {
    // A branch was asked for but no forge merge came back, so the output says so although the land
    // itself succeeded.
    io.Out << base::Sprintf("merged via forge: %s\n", landed->Merged);
  } else if (!branch->empty()) {
    io.Out << base::Sprintf("(forge auto-merge did not complete — see coordinator logs; is %s pushed to the forge?)\n",
                            *branch);
  }
  return {};
}

base::Result<> CmdApprove(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  std::vector<std::string> rest = args;
  std::string parent;
  // The id may stand before or after the flags: "approve T --sha S" takes T here, and "approve
  // --sha S T" leaves it to be picked up as the first positional argument after parsing.
  if (!rest.empty() && !rest.front().starts_with("-")) {
    parent = rest.front();
    rest.erase(rest.begin());
  }
  base::FlagSet fs("approve");
  std::string* sha = fs.String("sha", "", "the full 40-character commit the land will merge");
  fs.SetOutput(&io.Err);
  if (auto parsed = fs.Parse(rest); !parsed) {
    if (base::Is(parsed.error(), base::ErrHelp())) return {};
    return base::Fail(parsed.error());
  }
  if (parent.empty()) parent = fs.Arg(0);
  // Trimmed before the check, so a sha of blanks alone gets the usage error just as a missing one
  // does.
  const std::string commit = base::TrimSpace(*sha);
  constexpr std::string_view usage = "usage: zelto approve <parent-id> --sha <commit>";
  if (parent.empty() || commit.empty()) return base::Fail(base::NewError(std::string(usage)));
  if (base::Error flag = refuseFlagAsID(usage, parent)) return base::Fail(flag);
  auto full = resolveTaskID(ctx, c, parent);
  if (!full) return base::Fail(full.error());
  auto r = ApproveForLand(c, ctx, *full, commit);
  if (!r) return base::Fail(r.error());
  io.Out << base::Sprintf(
      "approved %s for land\n  approver:  %s\n  commit:    %s\n  approvals: %d counting for this commit\n", r->Parent,
      r->Approver, r->SHA, r->Approvals);
  return {};
}

}  // namespace zk::cli
