#include <algorithm>
#include <initializer_list>

#include "api/auth_internal.h"
#include "api/server.h"
#include "directory/directory.h"

namespace zk::api {

namespace {

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
bool beginsAny(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view p) { return s.starts_with(p); });
}
bool endsAny(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view p) { return s.ends_with(p); });
}

}  // namespace

// The order of the rules matters: earlier rules shadow later ones (DELETE
// /workers/x/heartbeat is admin by the DELETE rule, not runner).
RoleRule requiredRoleWithSignal(std::string_view m, std::string_view p) {
  const std::string public_, user = "user", runner = "runner", admin = "admin";
  if (p == "/metrics" || p == "/healthz") return {public_};
  if (isOneOf(p, {"/app", "/manifest.webmanifest", "/sw.js", "/apple-touch-icon.png", "/login", "/signup", "/logout",
                  "/session", "/my", "/sso/login", "/sso/callback", "/saml/login", "/saml/acs", "/saml/metadata"}) ||
      p.starts_with("/icon")) {
    return {public_};
  }
  if (p == "/update/check") return {admin};
  if (p.starts_with("/update/") || p == "/install-work.sh" || p == "/install.sh") return {public_};
  if (p.starts_with("/accounts") || (p == "/enroll" && m != "GET")) return {admin};
  // A joining runner reads its enrolment profile with the runner token it was given.
  if (p == "/enroll") return {runner};
  if (beginsAny(p, {"/tokens", "/integrations", "/scim/", "/budget", "/policy", "/land-policy", "/pipeline-config"}) ||
      isOneOf(p, {"/frontier", "/sso/config", "/saml/config"})) {
    return {admin};
  }
  if (m == "DELETE" && beginsAny(p, {"/projects/", "/workers/"})) return {admin};
  if ((p.starts_with("/endpoints/") && p.ends_with("/hosted")) || (m == "DELETE" && p.starts_with("/endpoints/"))) {
    return {admin};
  }
  if (m == "POST" && p.ends_with("/land")) return {admin};
  if ((p.starts_with("/tasks/") && endsAny(p, {"/approve", "/recover-stalled", "/repair-ref"})) ||
      p == "/land-capability") {
    return {admin};
  }
  if (m == "POST" && ((p.starts_with("/tasks/") && p.ends_with("/revalidate")) ||
                      (p.starts_with("/reports/") && p.ends_with("/status")))) {
    return {admin};
  }
  if (p == "/cost" || p.starts_with("/audit")) return {admin};
  if (p == "/diag") return {m == "POST" ? runner : admin};
  if (m == "POST" && isOneOf(p, {"/models/capability", "/workers/register"})) return {runner};
  // A signed-in person keeps the seat of their own name alive from /app;
  // the handler holds everyone else to a runner's binding.
  if (m == "POST" && p.starts_with("/workers/") && p.ends_with("/heartbeat")) return {user};
  if (p.starts_with("/workers/") && endsAny(p, {"/heartbeat", "/metadata"})) return {runner};
  if (m == "POST" && (p == "/endpoints" || (p.starts_with("/endpoints/") && p.ends_with("/available")))) {
    return {runner};
  }
  if (p == "/next") return {runner};
  // A signed-in person finishes what the worker of their own name holds
  // (Done on /app); the handler holds everyone else to a runner's binding.
  if (m == "POST" && p.starts_with("/tasks/") && p.ends_with("/complete")) return {user};
  if ((m == "POST" && p.starts_with("/tasks/") && endsAny(p, {"/fail", "/review", "/condition-heads"})) ||
      (p.starts_with("/tasks/") && p.ends_with("/check-report"))) {
    return {runner};
  }
  if (beginsAny(p, {"/check-reports/", "/check-logs/"})) return {user};
  if ((m == "POST" && p == "/ledger") || p.starts_with("/runner/")) return {runner};
  return {user, false};
}

std::string computedProposal(const std::string& required_role, const std::vector<std::string>& caller_roles) {
  if (required_role.empty()) return "allow";
  directory::Requirement req;
  req.Roles = {required_role};
  return directory::Allows(caller_roles, &req) ? "allow" : "deny";
}

void BoundedShadowRecorder::Record(std::shared_ptr<const ShadowObservation> o) {
  std::lock_guard lock(mu_);
  ++total_;
  if (o->Agree) {
    ++agree_;
  } else {
    ++disagree_;
    if (disagrees_.size() >= kKept) disagrees_.pop_front();
    disagrees_.push_back(o);
  }
  if (o->Unmapped) ++unmapped_;
}

ShadowSnapshot BoundedShadowRecorder::Snapshot() const {
  std::lock_guard lock(mu_);
  ShadowSnapshot s;
  s.Total = total_;
  s.Agree = agree_;
  s.Disagree = disagree_;
  s.Unmapped = unmapped_;
  s.Disagreements.assign(disagrees_.begin(), disagrees_.end());
  return s;
}

}  // namespace zk::api
