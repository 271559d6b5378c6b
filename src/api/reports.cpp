// Feedback reports: filing, listing and status changes, each mirrored to an
// issue on the project's forge when it has one. A forge that fails never
// fails the request; the cause goes to the log.
#include <string>
#include <vector>

#include "api/auth_internal.h"
#include "api/integrations_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "forge/forge.h"
#include "store/projects/facts.h"
#include "store/projects/projects.h"
#include "store/projects/reports.h"
#include "store/secrets.h"
#include "store/store.h"
#include "wire/reports.h"

namespace zk::api {

namespace json = base::json;

namespace {

bool knownReportStatus(const std::string& status) {
  return status == "open" || status == "triaged" || status == "done" || status == "wontfix";
}

// The project's forge settings with the token opened for a send; nullopt
// when there are none or they cannot be read.
base::Result<std::optional<forge::Config>> forgeForSend(Server& s, Request& r, const std::string& project) {
  auto& st = *s.StoreFor(r);
  auto cfg = zk::store::GetForgeConfig(st, r.ctx, project);
  if (!cfg || !*cfg) return std::optional<forge::Config>();
  forge::Config c = **cfg;
  auto token = zk::store::OpenSecretForUse(st, c.Token, base::Sprintf("forge config of project %q", project));
  if (!token) return base::Fail(token.error());
  c.Token = std::move(*token);
  return std::optional<forge::Config>(std::move(c));
}

// The issue URL of a mirrored report, or "" (the failure logged).
std::string mirrorReport(Server& s, Request& r, const zk::wire::Report& rep) {
  auto cfg = forgeForSend(s, r, rep.Project);
  if (!cfg) {
    base::Logf("forge mirror for report %s: %v", rep.ID, cfg.error());
    return "";
  }
  if (!*cfg) return "";
  const std::string title = "[" + rep.Kind + "] " + rep.Title;
  const std::string body = rep.Body + "\n\n\u2014 filed via ZeltoKorva (report `" + rep.ID +
                           "`, reporter: " + (rep.Reporter.empty() ? std::string("anonymous") : rep.Reporter) + ")";
  auto url = forge::CreateIssue(r.ctx, **cfg, title, body, {rep.Kind});
  if (!url) {
    base::Logf("forge mirror for report %s: %v", rep.ID, url.error());
    return "";
  }
  if (auto linked = zk::store::SetReportGitHubURL(*s.StoreFor(r), r.ctx, rep.ID, *url); !linked)
    base::Logf("link report %s to forge issue: %v", rep.ID, linked.error());
  return *url;
}

// The issue URL when the mirrored issue took the new status, else "" (a
// failure logged).
std::string syncReportToGitHub(Server& s, Request& r, const std::string& id, const std::string& status) {
  auto rep = zk::store::GetReport(*s.StoreFor(r), r.ctx, id);
  if (!rep || rep->GHURL.empty()) return "";
  auto cfg = forgeForSend(s, r, rep->Project);
  if (!cfg) {
    base::Logf("sync report %s -> forge issue: %v", id, cfg.error());
    return "";
  }
  if (!*cfg) return "";
  std::string state = "open", reason = "reopened";
  if (status == "done") state = "closed", reason = "completed";
  if (status == "wontfix") state = "closed", reason = "not_planned";
  if (auto set = forge::SetIssueState(r.ctx, **cfg, rep->GHURL, state, reason); !set) {
    base::Logf("sync report %s -> forge issue: %v", id, set.error());
    return "";
  }
  return rep->GHURL;
}

}  // namespace

void createReport(Server& s, Request& r, Response& w) {
  zk::wire::Report rep;
  if (!readStoredTextBody(r, w, rep)) return;
  if (const std::string name = PrincipalFrom(r).Name; !name.empty()) rep.Reporter = name;
  rep.Project = settingsProject(rep.Project);
  // A report is filed, and mirrored with the forge's token, only for a
  // project there is: the default forge would take any repository name.
  auto project = zk::store::GetProject(*s.StoreFor(r), r.ctx, rep.Project);
  if (!project) return writeFailure(w, base::Errorf("list projects: %w", project.error()));
  if (!*project) return writeError(w, 404, base::Sprintf("unknown project %q", rep.Project));
  // Only an admin sets a status (as the status route requires); anyone
  // else files an open report.
  if (!callerIsAdmin(s, r)) {
    rep.Status = "open";
  } else if (!rep.Status.empty() && !knownReportStatus(rep.Status)) {
    writeError(w, 400, base::Sprintf("invalid status %q (want open|triaged|done|wontfix)", rep.Status));
    return;
  }
  auto id = zk::store::CreateReport(*s.StoreFor(r), r.ctx, rep);
  if (!id) return writeFailure(w, id.error(), {}, {400});
  rep.ID = *id;
  const std::string url = mirrorReport(s, r, rep);
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("id", rep.ID).Field("ghUrl", url); });
}

void listReports(Server& s, Request& r, Response& w) {
  auto reports = zk::store::ListReports(*s.StoreFor(r), r.ctx, r.Query("kind"), r.Query("status"), r.Query("project"));
  if (!reports) return writeFailure(w, reports.error());
  writeJSON(w, 200, *reports);
}

void setReportStatus(Server& s, Request& r, Response& w) {
  zk::wire::ReportStatus body;
  if (!readJSONBody(r, w, body)) return;
  const std::string id = r.PathValue("id");
  if (auto res = zk::store::SetReportStatus(*s.StoreFor(r), r.ctx, id, body.Status); !res) {
    return writeFailure(w, res.error(), {notFound("no such report")}, {400});
  }
  const std::string synced = syncReportToGitHub(s, r, id, body.Status);
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("status", body.Status).Field("ghSynced", synced); });
}

}  // namespace zk::api
