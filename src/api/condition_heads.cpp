/*
 * Serves the list of heads recorded on a review and takes in new ones. Both handlers hand the
 * request to package land and turn its result into an answer: a store error first, then a refusal
 * with its own status and text, then the JSON view.
 */
#include <string>
#include <vector>

#include "api/evidence_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "land/land.h"
#include "wire/evidence.h"

namespace zk::api {

void listConditionHeads(Server& s, Request& r, Response& w) {
  land::ConditionHeadsResult res = land::ConditionHeads(*s.StoreFor(r), r.ctx, r.PathValue("id"));
  if (res.StoreError) return writeFailure(w, res.StoreError, {missingRow()});
  if (res.Status != 200) return writeError(w, res.Status, res.Text);
  writeJSON(
      w, 200,
      zk::wire::ConditionHeadsView{res.ReviewTask, res.Verdict, res.ReviewedSHA, std::move(res.Heads), res.LandingSHA});
}

void recordConditionHead(Server& s, Request& r, Response& w) {
  zk::wire::ConditionHeadPost body;
  if (!readJSONBody(r, w, body)) return;
  const zk::wire::Principal p = PrincipalFrom(r);
  // With authentication off the seat is passed as empty, whatever name the principal has, and the
  // recording is refused with 403. A token without a name ends the same way.
  land::ConditionHeadResult res = land::RecordConditionHead(*s.StoreFor(r), r.ctx,
                                                            {.ReviewTask = r.PathValue("id"),
                                                             .From = body.From,
                                                             .Head = body.Head,
                                                             .Commits = body.Commits,
                                                             .Diffstat = body.Diffstat,
                                                             .Seat = s.Options().AuthEnabled ? p.Name : ""});
  // The store error is tested before Status, so a failed read or write is not reported through the
  // refusal text.
  if (res.StoreError) return writeFailure(w, res.StoreError, {missingRow()});
  if (res.Status != 201) return writeError(w, res.Status, res.Text);
  writeJSON(w, 201, res.Head);
}

}  // namespace zk::api
