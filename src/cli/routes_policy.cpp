/*
 * Turns each policy operation into one call on the given client and keeps no state between calls.
 * Operations that hand back data go through answerOf, which gets the answer type and a label.
 * Operations that only succeed or fail go through doJSON with kNoAnswer and the status that counts
 * as success, and put their label on the error with prefixed. Reads and deletions that concern a
 * project name it in the query string, while writes carry a JSON body.
 */
#include "cli/routes_policy.h"

#include "base/url.h"
#include "cli/client_internal.h"

namespace zk::cli {

namespace {

// Private shape of the deny-list answer: DeniedIdentities unwraps it, so callers see a plain
// vector and not the object around it.
struct deniedAnswer {
  std::vector<std::string> Denied;
};
// Must stay in the same namespace as deniedAnswer, because an unqualified call from a template can
// then find it by argument-dependent lookup.
template <class Io>
void JSONFields(Io& io, deniedAnswer& r) {
  io.Field("denied", r.Denied);
}

}  // namespace

Result<wire::FrontierInfo> GetFrontier(const Client& c, const base::Context& ctx) {
  return answerOf<wire::FrontierInfo>(c, ctx, "GET", "/frontier", kNoBody, "get frontier");
}

// The POST is answered with a FrontierInfo, the same type GetFrontier reads, so a caller gets the
// resulting state without a second request.
Result<wire::FrontierInfo> SetFrontier(const Client& c, const base::Context& ctx, const std::string& mode) {
  auto body = jsonObject([&](base::json::ObjectWriter& o) { o.Field("mode", mode); });
  return answerOf<wire::FrontierInfo>(c, ctx, "POST", "/frontier", &body, "set frontier");
}

Result<wire::LandCapability> GetLandCapability(const Client& c, const base::Context& ctx) {
  return answerOf<wire::LandCapability>(c, ctx, "GET", "/land-capability", kNoBody, "get land-capability");
}

Result<wire::LandCapability> SetLandCapability(const Client& c, const base::Context& ctx,
                                               const std::string& capability) {
  const wire::LandCapabilityPost body{capability};
  return answerOf<wire::LandCapability>(c, ctx, "POST", "/land-capability", &body, "set land-capability");
}

Result<wire::PolicyView> GetPolicy(const Client& c, const base::Context& ctx, const std::string& project) {
  return answerOf<wire::PolicyView>(c, ctx, "GET", "/policy" + projectQuery(project), kNoBody, "get policy");
}

Result<> SetPolicy(const Client& c, const base::Context& ctx, const wire::ProjectPolicy& policy) {
  // The answer's content is not wanted, so success is judged by the status alone: 200 here,
  // against 204 in DeletePolicy.
  if (auto r = doJSON(c, ctx, "POST", "/policy", &policy, kNoAnswer, 200); !r) {
    return base::Fail(prefixed("set policy", r.error()));
  }
  return {};
}

Result<> DeletePolicy(const Client& c, const base::Context& ctx, const std::string& project) {
  if (auto r = doJSON(c, ctx, "DELETE", "/policy" + projectQuery(project), kNoBody, kNoAnswer, 204); !r) {
    return base::Fail(prefixed("delete policy", r.error()));
  }
  return {};
}

Result<wire::LandPolicyView> GetLandPolicy(const Client& c, const base::Context& ctx, const std::string& project) {
  return answerOf<wire::LandPolicyView>(c, ctx, "GET", "/land-policy" + projectQuery(project), kNoBody,
                                        "get land policy");
}

Result<> SetLandPolicy(const Client& c, const base::Context& ctx, const wire::LandPolicy& policy) {
  if (auto r = doJSON(c, ctx, "POST", "/land-policy", &policy, kNoAnswer, 200); !r) {
    return base::Fail(prefixed("set land policy", r.error()));
  }
  return {};
}

Result<> SetLandEffect(const Client& c, const base::Context& ctx, const std::string& project,
                       const std::string& effect) {
  // Filled by position with two strings, project first; swapped arguments would still compile and
  // send the wrong fields.
  const wire::LandEffect body{project, effect};
  if (auto r = doJSON(c, ctx, "POST", "/land-policy/effect", &body, kNoAnswer, 200); !r) {
    return base::Fail(prefixed("set land effect", r.error()));
  }
  return {};
}

Result<> DeleteLandPolicy(const Client& c, const base::Context& ctx, const std::string& project) {
  if (auto r = doJSON(c, ctx, "DELETE", "/land-policy" + projectQuery(project), kNoBody, kNoAnswer, 204); !r) {
    return base::Fail(prefixed("delete land policy", r.error()));
  }
  return {};
}

Result<> AddDeniedIdentity(const Client& c, const base::Context& ctx, const std::string& project,
                           const std::string& email) {
  // Project first, then email; as in SetLandEffect, the compiler would not notice a swap.
  const wire::DeniedIdentity body{project, email};
  if (auto r = doJSON(c, ctx, "POST", "/land-policy/deny-identity", &body, kNoAnswer, 200); !r) {
    return base::Fail(prefixed("add denied identity", r.error()));
  }
  return {};
}

Result<> RemoveDeniedIdentity(const Client& c, const base::Context& ctx, const std::string& project,
                              const std::string& email) {
  const std::string path = "/land-policy/deny-identity" + projectQuery(project) + "&email=" + base::QueryEscape(email);
  // Expects 200, unlike DeletePolicy and DeleteLandPolicy, which expect 204, so the status can't
  // be copied from one deletion to another.
  if (auto r = doJSON(c, ctx, "DELETE", path, kNoBody, kNoAnswer, 200); !r) {
    return base::Fail(prefixed("remove denied identity", r.error()));
  }
  return {};
}

Result<std::vector<std::string>> DeniedIdentities(const Client& c, const base::Context& ctx,
                                                  const std::string& project) {
  auto got = answerOf<deniedAnswer>(c, ctx, "GET", "/land-policy/deny-identity" + projectQuery(project), kNoBody,
                                    "denied identities");
  // answerOf was already given the label, so the error is passed on as it is; calling prefixed
  // here as well would name the operation twice.
  if (!got) return base::Fail(got.error());
  return got->Denied;
}

}  // namespace zk::cli
