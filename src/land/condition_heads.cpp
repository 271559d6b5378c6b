// The heads a reviewing seat records as meeting its condition, and the
// descent a land of one is checked for.
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "land/gates_internal.h"
#include "land/land.h"
#include "store/land/land.h"
#include "store/store.h"
#include "store/tasks/tasks.h"

namespace zk::land {

// Does three reads and fills in the answer only when all have succeeded, so a failed call never
// returns half a record. An unreadable task is passed on in StoreError, while the later failures
// become 500 with their text.
ConditionHeadsResult ConditionHeads(zk::store::Store& st, const base::Context& ctx, std::string_view review_task) {
  ConditionHeadsResult out;
  const std::string id(review_task);
  auto task = zk::store::GetTask(st, ctx, id);
  if (!task) {
    out.StoreError = task.error();
    return out;
  }
  auto heads = zk::store::ConditionHeads(st, ctx, id);
  if (!heads) {
    out.Status = 500;
    out.Text = heads.error().Message();
    return out;
  }
  // The reviewed commit from the task goes in as an argument, so the task must be read before this
  // call.
  auto landing = zk::store::LandingSHA(st, ctx, id, task->ReviewedSHA);
  if (!landing) {
    out.Status = 500;
    out.Text = landing.error().Message();
    return out;
  }
  out.ReviewTask = id;
  out.Verdict = task->ResultRef;
  out.ReviewedSHA = task->ReviewedSHA;
  out.Heads = std::move(*heads);
  out.LandingSHA = *landing;
  return out;
}

ConditionHeadResult RecordConditionHead(zk::store::Store& st, const base::Context& ctx,
                                        const ConditionHeadRequest& req) {
  ConditionHeadResult out;
  // Fills the shared result and returns a copy, so each refusal below is a single return.
  auto refuse = [&](int status, std::string text) {
    out.Status = status;
    out.Text = std::move(text);
    return out;
  };
  // Comes before any store access. A name made only of spaces counts as no identity.
  if (base::TrimSpace(req.Seat).empty()) {
    return refuse(403,
                  "only the reviewing seat can record a head that meets the condition, and this request carries no "
                  "authenticated identity (auth is off, or the token has no name), so no seat can be established. "
                  "Nothing was recorded.");
  }
  const std::string& id = req.ReviewTask;
  // From and Head are only trimmed here. Whether they fit the recorded chain is for the store to
  // decide, and its errors are turned into statuses below.
  zk::wire::ConditionHead in;
  in.ReviewTask = id;
  in.From = base::TrimSpace(req.From);
  in.Head = base::TrimSpace(req.Head);
  in.Commits = req.Commits;
  in.Diffstat = req.Diffstat;
  auto head = zk::store::RecordConditionHead(st, ctx, in, req.Seat);
  if (!head) {
    const base::Error& e = head.error();
    // A missing row is left to the caller through StoreError; the other failures get their status
    // here.
    if (base::Is(e, base::ErrNoRows())) {
      out.StoreError = e;
      return out;
    }
    if (base::Is(e, zk::store::ErrNotReviewingSeat())) return refuse(403, e.Message());
    if (base::Is(e, zk::store::ErrNotConditionalApproval())) {
      return refuse(409, e.Message() +
                             ".\n\u21d2 A plain approve is about one commit; a branch that moved after it needs a "
                             "fresh review.");
    }
    if (base::Is(e, zk::store::ErrNotFromLatestHead())) {
      return refuse(409, e.Message() + ".\n\u21d2 Read the delta from the latest recorded head (GET /tasks/" + id +
                             "/condition-heads) and record from there.");
    }
    if (base::Is(e, zk::store::ErrConditionNoReviewedCommit())) return refuse(409, e.Message());
    // Anything not recognised above is treated as a bad request and answered with the store's own
    // message.
    return refuse(400, e.Message());
  }
  // Has to run before the move below, which empties the head this line reads from.
  base::Logf("review %s: condition head %d recorded by %q (worker %s): %s..%s, %d commit(s)", id, head->Seq, req.Seat,
             head->Reviewer, sha12(head->From), sha12(head->Head), head->Commits);
  out.Head = std::move(*head);
  return out;
}

// Fetches the commits and leaves the decision to conditionDescentRefusal. If they cannot be
// listed, the land is refused, since descent was not shown. An empty refusal means the gate
// passes.
GateRefusal conditionDescentGate(const base::Context& ctx, const forge::Config& cfg, std::string_view base,
                                 std::string_view head, std::string_view reviewed) {
  auto commits = forge::ListCommits(ctx, cfg, base, head);
  if (!commits) {
    return {409, base::Sprintf("land refused: the condition head %s is landed only if it descends from the reviewed "
                               "commit %s, and the forge could not list the commits %s...%s to check it (%s). "
                               "Nothing was merged.",
                               sha12(head), sha12(reviewed), base, sha12(head), commits.error())};
  }
  std::string text = conditionDescentRefusal(base, head, reviewed, *commits);
  if (text.empty()) return {};
  return {409, std::move(text)};
}

// Works on the list alone and needs no forge. With reviewed commit R and head H, a list of R, X, H
// gives an empty text and passes; after a rewrite the list may hold only Q and H, and the refusal
// is returned. An empty list refuses as well.
std::string conditionDescentRefusal(std::string_view base, std::string_view head, std::string_view reviewed,
                                    const std::vector<forge::Commit>& commits) {
  for (const forge::Commit& c : commits) {
    // Ignores case, so a sha written in capitals still matches the forge's spelling.
    if (base::EqualFold(c.SHA, reviewed)) return "";
  }
  return base::Sprintf(
      "land refused: the condition head %s does not descend from the reviewed commit %s: the forge lists %d "
      "commit(s) in %s...%s and %s is not among them. A head recorded as meeting the condition must build on the "
      "commit that was reviewed; a rewritten branch needs a fresh review. Nothing was merged.",
      sha12(head), sha12(reviewed), commits.size(), base, sha12(head), sha12(reviewed));
}

// Names both commits because the one being landed is not the one the verdict was given on.
std::string conditionHeadPinNote(std::string_view parent, std::string_view reviewed, std::string_view landing) {
  return base::Sprintf("land %s: pinned to condition head %s (the verdict is about %s)", parent, sha12(landing),
                       sha12(reviewed));
}

}  // namespace zk::land
