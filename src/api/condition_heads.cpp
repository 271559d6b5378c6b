#include <string>
#include <vector>

#include "api/evidence_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "land/land.h"

namespace zk::api {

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
  land::ConditionHeadsResult res = land::ConditionHeads(*s.StoreFor(r), r.ctx, r.PathValue("id"));
  if (res.StoreError) return writeNoContentOr404(w, res.StoreError);
  if (res.Status != 200) return writeError(w, res.Status, res.Text);
  writeJSON(w, 200,
            conditionHeadsView{res.ReviewTask, res.Verdict, res.ReviewedSHA, std::move(res.Heads), res.LandingSHA});
}

void recordConditionHead(Server& s, Request& r, Response& w) {
  conditionHeadRequest body;
  if (!readJSONBody(r, w, body)) return;
  const zk::wire::Principal p = PrincipalFrom(r);
  land::ConditionHeadResult res = land::RecordConditionHead(*s.StoreFor(r), r.ctx,
                                                            {.ReviewTask = r.PathValue("id"),
                                                             .From = body.From,
                                                             .Head = body.Head,
                                                             .Commits = body.Commits,
                                                             .Diffstat = body.Diffstat,
                                                             .Seat = s.Options().AuthEnabled ? p.Name : ""});
  if (res.StoreError) return writeStoreError(w, res.StoreError);
  if (res.Status != 201) return writeError(w, res.Status, res.Text);
  writeJSON(w, 201, res.Head);
}

}  // namespace zk::api
