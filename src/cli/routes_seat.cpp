/*
 * Implements claims, jobs, facts and wakes as calls on the given client, with no state of its own.
 * The list calls share one pattern: optional filters go into base::Values, empty or non-positive
 * ones are left out, and the answer is decoded into a local vector that is returned only on
 * success. Writes that return nothing expect 204, while CreateClaim expects 200 because it reads
 * the new id from the answer. Reads and CreateClaim label their errors; the other calls pass them
 * on as received.
 */
#include "cli/routes_seat.h"

#include "base/url.h"
#include "cli/client_internal.h"

namespace zk::cli {

Result<std::string> CreateClaim(const Client& c, const base::Context& ctx, const wire::Claim& claim) {
  wire::Created out;
  if (auto r = doJSON(c, ctx, "POST", "/claims", &claim, &out, 200); !r) {
    return base::Fail(prefixed("create claim", r.error()));
  }
  return out.ID;
}

Result<std::vector<wire::Claim>> ListClaims(const Client& c, const base::Context& ctx, const std::string& project) {
  base::Values q;
  // An empty project adds no filter to the request; it is not sent as a project with an empty
  // name.
  if (!project.empty()) q.Set("project", project);
  std::vector<wire::Claim> out;
  if (auto r = doJSON(c, ctx, "GET", "/claims" + withQuery(q.Encode()), kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("list claims", r.error()));
  }
  return out;
}

// The claim is named in the path and the worker in the query. The worker parameter is always sent,
// even when it is empty.
Result<> ReleaseClaim(const Client& c, const base::Context& ctx, const std::string& claim_id,
                      const std::string& worker) {
  return doJSON(c, ctx, "DELETE", "/claims/" + client::Segment(claim_id) + "?worker=" + base::QueryEscape(worker),
                kNoBody, kNoAnswer, 204);
}

Result<std::vector<wire::Job>> ListJobs(const Client& c, const base::Context& ctx, const std::string& host,
                                        const std::string& project) {
  base::Values q;
  // The two filters are independent: host a1 with no project sends host=a1 alone.
  if (!host.empty()) q.Set("host", host);
  if (!project.empty()) q.Set("project", project);
  std::vector<wire::Job> out;
  if (auto r = doJSON(c, ctx, "GET", "/jobs" + withQuery(q.Encode()), kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("list jobs", r.error()));
  }
  return out;
}

Result<> SetJob(const Client& c, const base::Context& ctx, const wire::Job& job) {
  // Encodes the job itself and hands the text to transfer, where the other writes leave encoding
  // to doJSON. A job that can't be encoded fails here, before anything is sent.
  auto body = base::json::Marshal(job);
  if (!body) return base::Fail(body.error());
  if (auto r = c.transfer(ctx, "POST", "/jobs", *body, 204); !r) return base::Fail(r.error());
  return {};
}

Result<> DeleteJob(const Client& c, const base::Context& ctx, const std::string& name) {
  return doJSON(c, ctx, "DELETE", "/jobs/" + client::Segment(name), kNoBody, kNoAnswer, 204);
}

Result<> SetFact(const Client& c, const base::Context& ctx, const std::string& project, const std::string& key,
                 const std::string& value) {
  // All three fields are always written, so an empty project is sent as an empty string, whereas
  // GetFact leaves the key out of its query.
  auto body = jsonObject(
      [&](base::json::ObjectWriter& o) { o.Field("project", project).Field("key", key).Field("value", value); });
  return doJSON(c, ctx, "PUT", "/facts", &body, kNoAnswer, 204);
}

Result<std::string> GetFact(const Client& c, const base::Context& ctx, const std::string& project,
                            const std::string& key) {
  base::Values q;
  // The key is set unconditionally, so the query is never empty and the question mark can be
  // written straight into the path below, without withQuery.
  q.Set("key", key);
  if (!project.empty()) q.Set("project", project);
  wire::FactValue out;
  if (auto r = doJSON(c, ctx, "GET", "/facts?" + q.Encode(), kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("get fact", r.error()));
  }
  return out.Value;
}

// Uses the same path as GetFact but sends no key, and reads a list where GetFact reads a single
// FactValue.
Result<std::vector<wire::Fact>> ListFacts(const Client& c, const base::Context& ctx, const std::string& project) {
  base::Values q;
  if (!project.empty()) q.Set("project", project);
  std::vector<wire::Fact> out;
  if (auto r = doJSON(c, ctx, "GET", "/facts" + withQuery(q.Encode()), kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("list facts", r.error()));
  }
  return out;
}

Result<std::vector<wire::WakeRecord>> ListWakes(const Client& c, const base::Context& ctx, const std::string& role,
                                                int64_t since, int64_t until, int64_t limit) {
  base::Values q;
  if (!role.empty()) q.Set("role", role);
  // Since 100, until 0 and limit 20 send since=100 and limit=20, leaving the end of the range
  // open. Nothing here checks that since comes before until.
  if (since > 0) q.Set("since", std::to_string(since));
  if (until > 0) q.Set("until", std::to_string(until));
  if (limit > 0) q.Set("limit", std::to_string(limit));
  std::vector<wire::WakeRecord> out;
  if (auto r = doJSON(c, ctx, "GET", "/wakes" + withQuery(q.Encode()), kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("list wakes", r.error()));
  }
  return out;
}

}  // namespace zk::cli
