// The metrics exposition: every figure is read from the store at the
// scrape and the whole text is built before a byte is sent; nothing is
// counted in memory.
#include <algorithm>
#include <chrono>
#include <map>

#include "api/metrics_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/text.h"
#include "store/access/tokens.h"
#include "store/fleet/jobs.h"
#include "store/fleet/workers.h"
#include "store/metrics.h"
#include "store/store.h"
#include "version/version.h"

namespace zk::api {

namespace {

// The exposition being built.
class expoWriter {
 public:
  // Writes the HELP and TYPE lines that open a family. The samples of that name have to follow
  // before the next call, since the text format keeps a family's lines together. The help is
  // escaped here, but name and type go out as given.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += escapeHelp(help);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // Label values are escaped here and label names are not. An empty list leaves out the braces.
  // Labels project and status holding p"q and done, with the value 2, give
  // {project="p\"q",status="done"} 2 after the name.
  void sample(std::string_view name, const std::vector<std::pair<std::string_view, std::string_view>>& labels,
              int64_t value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      bool first = true;
      for (const auto& [label, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += label;
        out_ += "=\"";
        out_ += escapeLabelValue(v);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += std::to_string(value);
    out_ += '\n';
  }
  // Moves the text out, so this has to be the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

constexpr std::string_view kLandsHelp =
    "Lands by project: parent tasks with a land record, either the pipeline.landed event a land writes with the "
    "completion or a land task marked done (not one the cancel path retired); a land with both counts once. Counts "
    "lands recorded since the coordinator version that added the pipeline.landed event; earlier default-config lands "
    "are not counted.";

// Tries the cheapest grounds first: the public option, then a principal with a role, and last the
// bearer token, which costs a lookup in the store. A principal with an empty role is not enough by
// itself and falls through to the token.
bool metricsAuthorized(Server& s, Request& r) {
  if (s.Options().MetricsPublic) return true;
  if (r.Principal && !r.Principal->Role.empty()) return true;
  const std::string credential = bearerToken(r);
  if (credential.empty()) return false;
  // Every outcome without a value counts as no access, so the scraper gets the 401 and not a store
  // failure.
  return zk::store::Authenticate(*s.StoreFor(r), r.ctx, credential).has_value();
}

}  // namespace

// Replaces invalid bytes before escaping, so the run \xFF\xFE becomes one U+FFFD. The loop can
// then go byte by byte, because no byte of a multi-byte UTF-8 character equals a backslash, a
// quote or a newline.
std::string escapeLabelValue(std::string_view v) {
  const std::string valid = base::ToValidUTF8Runs(v, "\xEF\xBF\xBD");
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Does not repair UTF-8: invalid bytes pass through unchanged, unlike in a label value.
std::string escapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes rows in the order the snapshot holds them, without sorting or merging, so two rows with
// equal labels would come out as two samples.
std::string renderMetrics(const zk::wire::MetricsSnapshot& snap, const std::vector<zk::wire::Worker>& workers,
                          int64_t now, std::string_view version) {
  expoWriter e;
  e.family("zelto_tasks", "gauge", "Tasks by project and status.");
  for (const auto& t : snap.TasksByProjectStatus)
    e.sample("zelto_tasks", {{"project", t.Project}, {"status", t.Status}}, t.N);

  e.family("zelto_queue_depth", "gauge", "Queued tasks by priority (1 is the top priority).");
  for (const auto& q : snap.QueuedByPriority) {
    // The label list holds views, so this string has to live until sample returns.
    const std::string priority = std::to_string(q.Priority);
    e.sample("zelto_queue_depth", {{"priority", priority}}, q.N);
  }

  e.family("zelto_workers", "gauge", "Workers by state, after the heartbeat staleness check GET /workers applies.");
  // The zeros give the four usual states a sample even without workers. Another status adds its
  // own: "turn 3/40" becomes a fifth state with the count 1. The map makes the output
  // alphabetical.
  std::map<std::string, int64_t> states = {{"idle", 0}, {"working", 0}, {"paused", 0}, {"offline", 0}};
  for (const auto& w : workers) ++states[w.Status];
  for (const auto& [state, n] : states) e.sample("zelto_workers", {{"state", state}}, n);

  e.family("zelto_worker_heartbeat_age_seconds", "gauge",
           "Seconds since each worker's last heartbeat. A worker that has never sent one is omitted.");
  for (const auto& w : workers) {
    if (w.LastHeartbeat <= 0) continue;
    // A heartbeat later than now counts as age 0: with now at 1000, a heartbeat at 990 gives 10
    // and one at 1200 gives 0. The id keeps workers of the same name apart.
    e.sample("zelto_worker_heartbeat_age_seconds", {{"worker", w.Name}, {"id", w.ID}},
             std::max<int64_t>(0, now - w.LastHeartbeat));
  }

  e.family("zelto_ledger_tokens_in_total", "counter", "Input tokens recorded in the ledger, by project and stage.");
  for (const auto& l : snap.LedgerTokens) {
    e.sample("zelto_ledger_tokens_in_total", {{"project", l.Project}, {"stage", l.Stage}}, l.In);
  }
  e.family("zelto_ledger_tokens_out_total", "counter", "Output tokens recorded in the ledger, by project and stage.");
  // A second pass over the same rows, since the samples of both families may not be interleaved.
  for (const auto& l : snap.LedgerTokens) {
    e.sample("zelto_ledger_tokens_out_total", {{"project", l.Project}, {"stage", l.Stage}}, l.Out);
  }

  e.family("zelto_pipeline_outcomes_total", "counter",
           "Pipelines by finished status (every status except active and approved).");
  for (const auto& p : snap.PipelineOutcomes) e.sample("zelto_pipeline_outcomes_total", {{"result", p.Label}}, p.N);

  e.family("zelto_lands_total", "counter", kLandsHelp);
  for (const auto& l : snap.LandsByProject) e.sample("zelto_lands_total", {{"project", l.Label}}, l.N);

  e.family("zelto_build_info", "gauge", "The running coordinator build; the value is always 1.");
  e.sample("zelto_build_info", {{"version", version}}, 1);
  return e.take();
}

// Checks access before it reads any figures, and sets the status only after both reads have
// succeeded, so a failed read yields an error and no partial exposition.
void metrics(Server& s, Request& r, Response& w) {
  if (!metricsAuthorized(s, r)) {
    return writeError(w, 401, "unauthorized: bearer token required (or start the coordinator with --metrics-public)");
  }
  zk::store::Store& st = *s.StoreFor(r);
  auto snap = zk::store::MetricsSnapshot(st, r.ctx);
  if (!snap) return writeFailure(w, snap.error());
  auto workers = zk::store::ListWorkers(st, r.ctx);
  if (!workers) return writeFailure(w, workers.error());
  // Takes the time from the store's clock and not the system's, so a store opened on a fixed clock
  // gives repeatable ages.
  const int64_t now = std::chrono::floor<std::chrono::seconds>(st.Now()).time_since_epoch().count();
  w.SetStatus(200);
  w.SetContent(renderMetrics(*snap, *workers, now, version::Text()), "text/plain; version=0.0.4; charset=utf-8");
}

// A since that does not parse becomes 0 and is not refused, so "yesterday" and "0" ask for the
// same rows.
void stats(Server& s, Request& r, Response& w) {
  auto since = base::Atoi(r.Query("since"));
  auto rows = zk::store::StatsSince(*s.StoreFor(r), r.ctx, r.Query("project"), since.value_or(0), r.Query("worker"));
  if (!rows) return writeFailure(w, rows.error());
  writeJSON(w, 200, *rows);
}

}  // namespace zk::api
