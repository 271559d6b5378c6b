#include "store/tasks.h"

#include <algorithm>

#include "api/audit_internal.h"
#include "api/auth_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "api/tasks_internal.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/definition.h"
#include "config/tags.h"
#include "store/capabilities.h"
#include "store/claim.h"
#include "store/events.h"
#include "store/pipelines.h"
#include "store/projects.h"
#include "store/store.h"
#include "wire/spend.h"

namespace zk::api {

namespace json = base::json;
using zk::wire::StrList;
using zk::wire::Task;

namespace {

// Failure classes a runner may report, in the order refusals list them.
const StrList& failClasses() {
  static const StrList classes = {"push", "claim", "runner_config", "provider", "limit"};
  return classes;
}

struct failTaskRequest {
  std::string Reason;
  std::string FailClass;
};

template <class Io>
void JSONFields(Io& io, failTaskRequest& f) {
  io.Field("reason", f.Reason);
  io.Field("failClass", f.FailClass);
}

// The claimed task's keys, then its token.
struct nextResponse {
  Task Claimed;
  std::string TaskToken;
};

template <class Io>
void JSONFields(Io& io, nextResponse& n) {
  zk::wire::JSONFields(io, n.Claimed);
  io.Field("taskToken", n.TaskToken, json::OmitEmpty);
}

bool shippedTemplateIsExecuteShaped(std::string_view name) {
  auto d = config::ForTemplate(name);
  return d && !d->Stages.empty() && d->Stages.front().Name == "execute" && d->Stages.front().RunsOnExecuteHost;
}

bool isShippedTemplate(std::string_view name) { return config::ForTemplate(name).has_value(); }

// Fields whose values only the coordinator writes.
std::string coordinatorOwnedField(const Task& t) {
  if (!t.AssignedWorker.empty()) return "assignedWorker";
  if (!t.ResultRef.empty()) return "resultRef";
  if (!t.Status.empty() && t.Status != "queued") return "status";
  return "";
}

// The texts of a new task that the store keeps as given.
bool taskTextsFit(Response& w, const Task& t) {
  return textFits(w, "id", t.ID) && textFits(w, "brief", t.Brief) && textFits(w, "type", t.Type) &&
         textFits(w, "assignedWorker", t.AssignedWorker) && textFits(w, "resultRef", t.ResultRef) &&
         textFits(w, "contextRefs", t.ContextRefs) && textFits(w, "deps", t.Deps) &&
         textFits(w, "avoidWorker", t.AvoidWorker);
}

}  // namespace

bool isExecutorTaskFor(Server& s, Request& r, const Task& t) {
  if (t.Type == "execute" || t.Type == "review") return true;
  if (shippedTemplateIsExecuteShaped(t.Pipeline)) return true;
  if (t.Pipeline.empty()) return false;
  auto& st = *s.StoreFor(r);
  // Definitions that cannot be read refuse: a ban that opens when its input
  // is unreadable is no ban.
  if (isShippedTemplate(t.Pipeline)) {
    auto stored = zk::store::StoredPipelineDefinitions(st, r.ctx);
    if (!stored) {
      base::Logf(
          "create task: pipeline %q: stored definitions could not be read (%v); refusing it on the shared "
          "host",
          t.Pipeline, stored.error());
      return true;
    }
    bool overridden =
        std::any_of(stored->begin(), stored->end(), [&](const auto& row) { return row.Name == t.Pipeline; });
    if (!overridden) return false;
  }
  auto set = zk::store::PipelineSet(st, r.ctx);
  if (!set) {
    base::Logf("create task: pipeline %q: the definition set could not be read (%v); refusing it on the shared host",
               t.Pipeline, set.error());
    return true;
  }
  auto d = set->Lookup(t.Pipeline);
  if (!d) return false;
  return std::any_of(d->Stages.begin(), d->Stages.end(), [](const auto& stage) { return stage.Name == "execute"; });
}

void createTask(Server& s, Request& r, Response& w) {
  Task t;
  if (!readJSONBody(r, w, t)) return;
  if (!taskTextsFit(w, t)) return;
  if (!callerIsAdmin(s, r)) {
    if (std::string field = coordinatorOwnedField(t); !field.empty()) {
      writeError(w, 400, base::Sprintf("%s is set by the coordinator, not by whoever creates a task", field));
      return;
    }
  }
  auto& st = *s.StoreFor(r);
  if (!t.Pipeline.empty() && !zk::store::IsDispatchableTemplate(st, r.ctx, t.Pipeline)) {
    writeError(w, 400,
               base::Sprintf("pipeline %q is not a template this coordinator can dispatch -- known templates: %s (or "
                             "empty for a plain task)",
                             t.Pipeline, base::JoinStrings(zk::store::DispatchableTemplates(st, r.ctx), ", ")));
    return;
  }
  if (!t.Tags.empty()) {
    auto tags = config::ValidateTags(t.Tags);
    if (!tags) {
      writeError(w, 400, tags.error().Message());
      return;
    }
    t.Tags = std::move(*tags);
  }
  if (!t.Project.empty()) {
    auto project = zk::store::GetProject(st, r.ctx, t.Project);
    if (!project) return writeFailure(w, project.error());
    if (!*project) {
      auto all = zk::store::ListProjects(st, r.ctx);
      if (!all || all->empty()) {
        writeError(w, 400, base::Sprintf("project %q does not exist", t.Project));
        return;
      }
      StrList names;
      for (const auto& p : *all) names.push_back(p.Name);
      std::sort(names.begin(), names.end());
      writeError(
          w, 400,
          base::Sprintf("project %q does not exist -- known projects: %s", t.Project, base::JoinStrings(names, ", ")));
      return;
    }
    if ((*project)->Status == "retired") {
      writeError(w, 409, base::Sprintf("project %q is retired \u2014 reactivate it before adding work", t.Project));
      return;
    }
  }
  if (s.Options().SharedHost && isExecutorTaskFor(s, r, t)) {
    writeError(w, 403, "the agentic executor is not available on the shared host \u2014 self-host to run code");
    return;
  }
  t.SpawnedFrom.clear();
  auto id = zk::store::CreateTask(st, r.ctx, t, auditRowFor(r, 200));
  if (!id) {
    // A capability nobody can hold is the caller's mistake, not the store's.
    writeError(w, base::Is(id.error(), zk::store::ErrUnknownCapability()) ? 400 : 500, id.error().Message());
    return;
  }
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("id", *id); });
}

void listTasks(Server& s, Request& r, Response& w) {
  static const StrList kAccepted = {"project", "status", "worker"};
  for (const std::string& name : kAccepted) {
    if (r.QueryCount(name) > 0 && base::TrimSpace(r.Query(name)).empty()) {
      writeError(w, 400,
                 base::Sprintf("%s query parameter is present but empty; omit it to match every %s", name, name));
      return;
    }
  }
  for (const std::string& key : r.QueryKeys()) {
    if (!zk::wire::Contains(kAccepted, key)) {
      writeError(w, 400, base::Sprintf("unknown query parameter %q \u2014 accepted: project, status, worker", key));
      return;
    }
  }
  auto& st = *s.StoreFor(r);
  zk::wire::TaskFilter filter{r.Query("status"), r.Query("worker"), r.Query("project")};
  if (!filter.Project.empty()) {
    // One project by its key, not the whole list.
    auto project = zk::store::GetProject(st, r.ctx, filter.Project);
    if (!project) return writeFailure(w, base::Errorf("list projects: %w", project.error()));
    if (!*project) return writeError(w, 404, base::Sprintf("unknown project %q", filter.Project));
  }
  auto tasks = zk::store::ListTasks(st, r.ctx, filter);
  if (!tasks) return writeFailure(w, tasks.error());
  writeJSON(w, 200, *tasks);
}

void next(Server& s, Request& r, Response& w) {
  const std::string worker = r.Query("worker");
  if (worker.empty()) {
    writeError(w, 400, "missing worker");
    return;
  }
  if (!callerActsForWorker(s, r, w, worker, "GET /next")) return;
  auto& st = *s.StoreFor(r);
  auto claimed = zk::store::ClaimNext(st, r.ctx, worker, r.Query("project"));
  if (!claimed) return writeFailure(w, claimed.error(), {notFound("unknown worker")});
  if (*claimed) {
    if (!s.Options().TaskTokens) {
      writeJSON(w, 200, **claimed);
      return;
    }
    nextResponse out{std::move(**claimed), ""};
    out.TaskToken = issueTaskToken(s, r, out.Claimed, worker);
    writeJSON(w, 200, out);
    return;
  }
  if (auto refusal = zk::store::ClaimRefusal(st, r.ctx, worker); refusal && !refusal->empty()) {
    w.SetHeader("X-Zelto-Claim-Refusal", *refusal);
  }
  w.SetStatus(204);
}

void releaseTask(Server& s, Request& r, Response& w) {
  const std::string worker = r.Query("worker");
  if (worker.empty()) {
    writeError(w, 400, "missing worker");
    return;
  }
  constexpr std::string_view kRoute = "POST /tasks/{id}/release";
  const std::string id = r.PathValue("id");
  auto& st = *s.StoreFor(r);
  if (!callerIsAdmin(s, r)) {
    // Naming the task's holder takes the holder's binding, also when the
    // holder is no longer registered; any other worker releases nothing.
    auto task = zk::store::GetTaskSummary(st, r.ctx, id);  // the holder, not the texts
    const bool holder = task && task->AssignedWorker == worker;
    if (holder ? !callerActsForHolder(s, r, w, worker, "task " + id + " is assigned to", kRoute)
               : !callerActsForWorker(s, r, w, worker, kRoute)) {
      return;
    }
  }
  auto res = zk::store::Release(st, r.ctx, id, worker, auditRowFor(r, 204));
  if (!res && base::Is(res.error(), zk::store::ErrTaskTerminal())) {
    writeError(w, 409, res.error().Message());
    return;
  }
  writeNoContentOr404(w, res);
}

void failTask(Server& s, Request& r, Response& w) {
  failTaskRequest body;
  if (!readJSONBody(r, w, body)) return;
  if (!textFits(w, "reason", body.Reason)) return;
  if (!body.FailClass.empty() && !zk::wire::Contains(failClasses(), body.FailClass)) {
    writeError(
        w, 400,
        base::Sprintf("unknown failClass %q; this coordinator accepts %v (or none)", body.FailClass, failClasses()));
    return;
  }
  const std::string id = r.PathValue("id");
  auto& st = *s.StoreFor(r);
  if (!callerIsAdmin(s, r)) {
    // A queued or blocked task (a pipeline's parent included) is held by no
    // worker, so no runner token acts for it.
    auto task = zk::store::GetTaskSummary(st, r.ctx, id);  // the holder, not the texts
    if (task && !callerActsForHolder(s, r, w, task->AssignedWorker, "task " + id + " is assigned to",
                                     "POST /tasks/{id}/fail")) {
      return;
    }
  }
  // A done task is the store's plain failure here: 500, not 409.
  auto res = zk::store::FailTaskWithClass(st, r.ctx, id, body.Reason, body.FailClass);
  writeNoContentOr404(w, res);
}

void addLedger(Server& s, Request& r, Response& w) {
  zk::wire::LedgerEntry entry;
  if (!readStoredTextBody(r, w, entry)) return;
  if (auto ok = zk::wire::ValidateLedgerSpend(entry); !ok) return writeError(w, 400, ok.error().Message());
  if (auto res = zk::store::AddLedger(*s.StoreFor(r), r.ctx, entry); !res) return writeFailure(w, res.error());
  w.SetStatus(204);
}

}  // namespace zk::api
