#include <string>
#include <vector>

#include "api/evidence_internal.h"
#include "api/land_gates_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "store/land.h"
#include "store/store.h"
#include "store/tasks.h"

namespace zk::api {

namespace json = base::json;

namespace {

struct conditionHeadRequest {
  std::string From;
  std::string Head;
  int64_t Commits = 0;
  std::string Diffstat;
};

template <class Io>
void JSONFields(Io& io, conditionHeadRequest& c) {
  io.Field("from", c.From);
  io.Field("head", c.Head);
  io.Field("commits", c.Commits);
  io.Field("diffstat", c.Diffstat);
}

struct conditionHeadsView {
  std::string ReviewTask;
  std::string Verdict;
  std::string ReviewedSHA;
  std::vector<zk::wire::ConditionHead> Heads;  // written as [] when empty
  std::string LandingSHA;
};

template <class Io>
void JSONFields(Io& io, conditionHeadsView& v) {
  io.Field("reviewTask", v.ReviewTask);
  io.Field("verdict", v.Verdict);
  io.Field("reviewedSha", v.ReviewedSHA);
  io.Field("heads", v.Heads);
  io.Field("landingSha", v.LandingSHA);
}

}  // namespace

void listConditionHeads(Server& s, Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  auto& st = *s.StoreFor(r);
  auto task = zk::store::GetTask(st, r.ctx, id);
  if (!task) {
    writeNoContentOr404(w, task.error());
    return;
  }
  auto heads = zk::store::ConditionHeads(st, r.ctx, id);
  if (!heads) {
    writeError(w, 500, heads.error().Message());
    return;
  }
  auto landing = zk::store::LandingSHA(st, r.ctx, id, task->ReviewedSHA);
  if (!landing) {
    writeError(w, 500, landing.error().Message());
    return;
  }
  writeJSON(w, 200, conditionHeadsView{id, task->ResultRef, task->ReviewedSHA, std::move(*heads), *landing});
}

void recordConditionHead(Server& s, Request& r, Response& w) {
  conditionHeadRequest body;
  if (!readJSONBody(r, w, body)) return;
  const zk::wire::Principal p = PrincipalFrom(r);
  if (!s.Options().auth_enabled || base::TrimSpace(p.Name).empty()) {
    writeError(w, 403,
               "only the reviewing seat can record a head that meets the condition, and this request carries no "
               "authenticated identity (auth is off, or the token has no name), so no seat can be established. "
               "Nothing was recorded.");
    return;
  }
  const std::string id = r.PathValue("id");
  zk::wire::ConditionHead in;
  in.ReviewTask = id;
  in.From = base::TrimSpace(body.From);
  in.Head = base::TrimSpace(body.Head);
  in.Commits = body.Commits;
  in.Diffstat = body.Diffstat;
  auto head = zk::store::RecordConditionHead(*s.StoreFor(r), r.ctx, in, p.Name);
  if (!head) {
    const base::Error& e = head.error();
    if (base::Is(e, base::ErrNoRows())) {
      writeStoreError(w, e);
    } else if (base::Is(e, zk::store::ErrNotReviewingSeat())) {
      writeError(w, 403, e.Message());
    } else if (base::Is(e, zk::store::ErrNotConditionalApproval())) {
      writeError(w, 409,
                 e.Message() +
                     ".\n\u21d2 A plain approve is about one commit; a branch that moved after it needs a "
                     "fresh review.");
    } else if (base::Is(e, zk::store::ErrNotFromLatestHead())) {
      writeError(w, 409,
                 e.Message() + ".\n\u21d2 Read the delta from the latest recorded head (GET /tasks/" + id +
                     "/condition-heads) and record from there.");
    } else if (base::Is(e, zk::store::ErrConditionNoReviewedCommit())) {
      writeError(w, 409, e.Message());
    } else {
      writeError(w, 400, e.Message());
    }
    return;
  }
  base::Logf("review %s: condition head %d recorded by %q (worker %s): %s..%s, %d commit(s)", id, head->Seq, p.Name,
             head->Reviewer, sha12(head->From), sha12(head->Head), head->Commits);
  writeJSON(w, 201, *head);
}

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

std::string conditionDescentRefusal(std::string_view base, std::string_view head, std::string_view reviewed,
                                    const std::vector<forge::Commit>& commits) {
  for (const forge::Commit& c : commits) {
    if (base::EqualFold(c.SHA, reviewed)) return "";
  }
  return base::Sprintf(
      "land refused: the condition head %s does not descend from the reviewed commit %s: the forge lists %d "
      "commit(s) in %s...%s and %s is not among them. A head recorded as meeting the condition must build on the "
      "commit that was reviewed; a rewritten branch needs a fresh review. Nothing was merged.",
      sha12(head), sha12(reviewed), commits.size(), base, sha12(head), sha12(reviewed));
}

std::string conditionHeadPinNote(std::string_view parent, std::string_view reviewed, std::string_view landing) {
  return base::Sprintf("land %s: pinned to condition head %s (the verdict is about %s)", parent, sha12(landing),
                       sha12(reviewed));
}

}  // namespace zk::api
