/*
 * Sends task, pipeline and metrics calls to the coordinator over HTTP and turns the answers into
 * wire types. A function builds a path, fills a body struct where one is needed and hands both to
 * doJSON with the one status that counts as success; ListTasksOrNull uses c.transfer instead, and
 * GetTask goes through ListTasks. Some errors gain a prefix naming the operation while others pass
 * through as they come. The state shared between calls here is the task list that GetTask keeps in
 * the client. Ids go through client::Segment except in ClaimTask, CompleteTask and ListTaskFiles.
 */
#include "cli/routes_tasks.h"

#include "base/url.h"
#include "cli/client_internal.h"

namespace zk::cli {

Result<std::string> CreateTask(const Client& c, const base::Context& ctx, const wire::Task& task) {
  wire::Created out;
  if (auto r = doJSON(c, ctx, "POST", "/tasks", &task, &out, 200); !r)
    return base::Fail(prefixed("create task", r.error()));
  return out.ID;
}

Result<std::vector<wire::Task>> ListTasks(const Client& c, const base::Context& ctx, const std::string& status,
                                          const std::string& project) {
  // Encode sorts by key, so the order of the Set calls has no effect: status "queued" with project
  // "web app" gives project=web+app&status=queued.
  base::Values q;
  if (!project.empty()) q.Set("project", project);
  if (!status.empty()) q.Set("status", status);
  std::vector<wire::Task> out;
  // withQuery adds the question mark only when a query follows, so a call without filters asks for
  // plain /tasks.
  if (auto r = doJSON(c, ctx, "GET", "/tasks" + withQuery(q.Encode()), kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("list tasks", r.error()));
  }
  return out;
}

Result<std::optional<std::vector<wire::Task>>> ListTasksOrNull(const Client& c, const base::Context& ctx,
                                                               const std::string& status, const std::string& project) {
  base::Values q;
  if (!project.empty()) q.Set("project", project);
  if (!status.empty()) q.Set("status", status);
  // Takes the raw body from the client rather than going through doJSON, so that the decoding
  // below can choose its own target type and read options.
  auto body = c.transfer(ctx, "GET", "/tasks" + withQuery(q.Encode()), std::nullopt, 200);
  if (!body) return base::Fail(base::Errorf("list tasks: %w", body.error()));
  // Two layers keep three outcomes apart: the Result carries a failure, an empty optional stands
  // for a JSON null, and a body of [] gives an optional holding an empty vector.
  std::optional<std::vector<wire::Task>> out;
  if (auto r = base::json::Unmarshal(*body, out, base::json::ReadOptions::Lenient()); !r) {
    return base::Fail(base::Errorf("list tasks: %w", r.error()));
  }
  return out;
}

Result<wire::Task> GetTask(const Client& c, const base::Context& ctx, const std::string& id) {
  // A list already kept by the client is searched as it is, without a request, so several lookups
  // can share one listing.
  auto tasks = c.keptTasks();
  if (!tasks) {
    auto listed = ListTasks(c, ctx, "", "");
    // Returning before keepTasks means a failed listing leaves nothing behind for later lookups.
    // The error already has its prefix from ListTasks, so none is added.
    if (!listed) return base::Fail(listed.error());
    // The vector is moved into a shared pointer to const, so the list is handed to the client and
    // still scanned below without copying the tasks.
    tasks = std::make_shared<const std::vector<wire::Task>>(std::move(*listed));
    c.keepTasks(tasks);
  }
  // A linear scan on the exact id; the first match is returned as a copy, so the caller's task
  // does not depend on the kept list.
  for (const auto& t : *tasks) {
    if (t.ID == id) return t;
  }
  return base::Fail(base::Errorf("task %s not found", id));
}

Result<WouldClaimAnswer> WouldClaim(const Client& c, const base::Context& ctx, const std::string& task_id,
                                    const std::string& worker) {
  WouldClaimAnswer out;
  // The two values need different escaping: in the path a/b becomes a%2Fb, while in the query a
  // space becomes a plus. The worker key is sent even when its value is empty.
  const std::string path = "/tasks/" + client::Segment(task_id) + "/would-claim?worker=" + base::QueryEscape(worker);
  if (auto r = doJSON(c, ctx, "GET", path, kNoBody, &out, 200); !r) {
    return base::Fail(base::Errorf("would-claim task %q for worker %q: %w", task_id, worker, r.error()));
  }
  return out;
}

Result<> ClaimTask(const Client& c, const base::Context& ctx, const std::string& task_id, const std::string& worker) {
  // The second field stays empty and is then absent from the JSON: worker W1 sends
  // {"worker":"W1"}.
  const wire::TaskClaim body{worker, ""};
  // The id is joined as given, so a/b yields /tasks/a/b/claim. The route tests fix this form, and
  // adding Segment here would change the request target.
  return doJSON(c, ctx, "POST", "/tasks/" + task_id + "/claim", &body, kNoAnswer, 204);
}

Result<> CompleteTask(const Client& c, const base::Context& ctx, const std::string& task_id,
                      const std::string& result_ref, const std::string& lessons) {
  // Fields are filled by position. The nullopt and the last empty string do not appear in the
  // JSON, whereas an empty lessons is still sent as a key.
  const wire::TaskCompletion body{result_ref, std::nullopt, lessons, ""};
  return doJSON(c, ctx, "POST", "/tasks/" + task_id + "/complete", &body, kNoAnswer, 204);
}

Result<> ReviewTaskWithSHA(const Client& c, const base::Context& ctx, const std::string& task_id,
                           const std::string& verdict, const std::string& reviewed_sha, const std::string& lessons) {
  // All three values are strings filled by position, so a swapped pair would still compile and
  // travel under the wrong key.
  const wire::TaskVerdict body{verdict, reviewed_sha, lessons};
  return doJSON(c, ctx, "POST", "/tasks/" + client::Segment(task_id) + "/review", &body, kNoAnswer, 204);
}

Result<> SetTaskProject(const Client& c, const base::Context& ctx, const std::string& task_id,
                        const std::string& project) {
  const wire::TaskProjectChange body{project};
  return doJSON(c, ctx, "POST", "/tasks/" + client::Segment(task_id) + "/project", &body, kNoAnswer, 204);
}

Result<wire::LandAnswer> LandTask(const Client& c, const base::Context& ctx, const std::string& task_id,
                                  const std::string& branch, const std::string& base, const std::string& head_sha,
                                  bool force, bool squash) {
  wire::LandAnswer out;
  const std::string path = "/tasks/" + client::Segment(task_id) + "/land";
  // Each option has to be at its default to take the bodiless way. Setting just one, such as
  // squash, sends the full body with the others as empty strings or false.
  if (branch.empty() && base.empty() && head_sha.empty() && !force && !squash) {
    if (auto r = doJSON(c, ctx, "POST", path, kNoBody, &out, 200); !r) return base::Fail(r.error());
    return out;
  }
  // The field order differs from the parameter order: force and squash come before head_sha. The
  // trailing false does not show up in the JSON, which then has five keys.
  const wire::LandPost body{branch, base, force, squash, head_sha, false};
  if (auto r = doJSON(c, ctx, "POST", path, &body, &out, 200); !r) return base::Fail(r.error());
  return out;
}

Result<wire::PipelineCancel> CancelPipeline(const Client& c, const base::Context& ctx, const std::string& task_id) {
  wire::PipelineCancel out;
  if (auto r = doJSON(c, ctx, "POST", "/tasks/" + client::Segment(task_id) + "/cancel", kNoBody, &out, 200); !r) {
    return base::Fail(r.error());
  }
  return out;
}

Result<wire::Revalidation> RevalidateTask(const Client& c, const base::Context& ctx, const std::string& task_id) {
  wire::Revalidation out;
  if (auto r = doJSON(c, ctx, "POST", "/tasks/" + client::Segment(task_id) + "/revalidate", kNoBody, &out, 200); !r) {
    return base::Fail(base::Errorf("revalidate task %s: %w", task_id, r.error()));
  }
  return out;
}

Result<wire::LandApproval> ApproveForLand(const Client& c, const base::Context& ctx, const std::string& parent_id,
                                          const std::string& sha) {
  wire::LandApproval out;
  const wire::LandApprovalPost body{sha};
  if (auto r = doJSON(c, ctx, "POST", "/tasks/" + client::Segment(parent_id) + "/approve", &body, &out, 200); !r) {
    return base::Fail(prefixed("approve", r.error()));
  }
  return out;
}

Result<wire::StallRecovery> RecoverStalled(const Client& c, const base::Context& ctx, const std::string& parent_id,
                                           bool dry_run) {
  wire::StallRecovery out;
  std::string path = "/tasks/" + client::Segment(parent_id) + "/recover-stalled";
  // Without a dry run the key is left out altogether rather than sent as false.
  if (dry_run) path += "?dryRun=true";
  if (auto r = doJSON(c, ctx, "POST", path, kNoBody, &out, 200); !r) {
    return base::Fail(base::Errorf("recover stalled %s: %w", parent_id, r.error()));
  }
  return out;
}

Result<wire::RepairResult> RepairResultRef(const Client& c, const base::Context& ctx, const std::string& task_id,
                                           const std::string& ref, const std::string& reason, const std::string& by) {
  wire::RepairResult out;
  const wire::RepairRequest body{ref, reason, by};
  if (auto r = doJSON(c, ctx, "POST", "/tasks/" + client::Segment(task_id) + "/repair-ref", &body, &out, 200); !r) {
    return base::Fail(base::Errorf("repair result ref %s: %w", task_id, r.error()));
  }
  return out;
}

base::WithError<wire::ConditionHeadsView> ConditionHeads(const Client& c, const base::Context& ctx,
                                                         const std::string& review_task_id) {
  // Value and error travel together here: on failure Err is set and the object is still returned,
  // so Err has to be checked before Value is used.
  base::WithError<wire::ConditionHeadsView> out;
  if (auto r = doJSON(c, ctx, "GET", "/tasks/" + client::Segment(review_task_id) + "/condition-heads", kNoBody,
                      &out.Value, 200);
      !r) {
    out.Err = r.error();
  }
  return out;
}

base::WithError<wire::ConditionHead> RecordConditionHead(const Client& c, const base::Context& ctx,
                                                         const std::string& review_task_id, const std::string& from,
                                                         const std::string& head, int64_t commits,
                                                         const std::string& diffstat) {
  base::WithError<wire::ConditionHead> out;
  const wire::ConditionHeadPost body{from, head, commits, diffstat};
  // Success here is 201, not 200. A 200 with a well-formed body still ends up in Err.
  if (auto r = doJSON(c, ctx, "POST", "/tasks/" + client::Segment(review_task_id) + "/condition-heads", &body,
                      &out.Value, 201);
      !r) {
    out.Err = r.error();
  }
  return out;
}

base::WithError<playbook::Result> TaskPlaybook(const Client& c, const base::Context& ctx, const std::string& task_id,
                                               const std::string& stage, const std::string& role, int64_t max_bytes) {
  base::Values q;
  // The stage is always set, even when empty, so the query is never blank and the question mark
  // can be written into the path below.
  q.Set("stage", stage);
  if (!role.empty()) q.Set("role", role);
  // Only zero means unset; a negative number would be sent. With stage "review", role "lead" and
  // 100 the sorted query is max-bytes=100&role=lead&stage=review.
  if (max_bytes != 0) q.Set("max-bytes", std::to_string(max_bytes));
  base::WithError<playbook::Result> out;
  if (auto r = doJSON(c, ctx, "GET", "/tasks/" + client::Segment(task_id) + "/playbook?" + q.Encode(), kNoBody,
                      &out.Value, 200);
      !r) {
    out.Err = r.error();
  }
  return out;
}

Result<std::vector<wire::File>> ListTaskFiles(const Client& c, const base::Context& ctx, const std::string& task_id) {
  std::vector<wire::File> out;
  if (auto r = doJSON(c, ctx, "GET", "/tasks/" + task_id + "/files", kNoBody, &out, 200); !r) {
    return base::Fail(r.error());
  }
  return out;
}

Result<std::vector<wire::Pipeline>> ListPipelines(const Client& c, const base::Context& ctx,
                                                  const std::string& status) {
  std::vector<wire::Pipeline> out;
  // There is no check for an empty status: it goes out as status= with no value, unlike the
  // optional filter in ListTasks.
  if (auto r = doJSON(c, ctx, "GET", "/pipelines?status=" + base::QueryEscape(status), kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("list pipelines", r.error()));
  }
  return out;
}

Result<wire::Pipeline> PipelineByTaskID(const Client& c, const base::Context& ctx, const std::string& task_id) {
  wire::Pipeline out;
  if (auto r = doJSON(c, ctx, "GET", "/pipelines/by-task/" + client::Segment(task_id), kNoBody, &out, 200); !r) {
    return base::Fail(base::Errorf("pipeline by task %s: %w", task_id, r.error()));
  }
  return out;
}

Result<wire::CostSummary> Cost(const Client& c, const base::Context& ctx, int64_t since) {
  wire::CostSummary out;
  // since is sent whatever its value, so 0 gives since=0; Runs leaves it out instead.
  if (auto r = doJSON(c, ctx, "GET", "/cost?since=" + std::to_string(since), kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("get cost", r.error()));
  }
  return out;
}

Result<std::vector<wire::RunRow>> Runs(const Client& c, const base::Context& ctx, const std::string& project,
                                       const std::string& task, int64_t since) {
  base::Values q;
  if (!project.empty()) q.Set("project", project);
  if (!task.empty()) q.Set("task", task);
  // Zero and negative values both count as unset and drop the key.
  if (since > 0) q.Set("since", std::to_string(since));
  std::vector<wire::RunRow> out;
  if (auto r = doJSON(c, ctx, "GET", "/runs" + withQuery(q.Encode()), kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("get runs", r.error()));
  }
  return out;
}

Result<std::vector<wire::WorkerStats>> Stats(const Client& c, const base::Context& ctx, int64_t since,
                                             const std::string& project, const std::string& worker) {
  std::vector<wire::WorkerStats> out;
  // Written by hand because the keys keep the order since, project, worker and are sent even when
  // empty; base::Values would sort project first.
  const std::string path = base::Sprintf("/stats?since=%d&project=%s&worker=%s", since, base::QueryEscape(project),
                                         base::QueryEscape(worker));
  if (auto r = doJSON(c, ctx, "GET", path, kNoBody, &out, 200); !r) return base::Fail(r.error());
  return out;
}

}  // namespace zk::cli
