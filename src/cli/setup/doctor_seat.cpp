// The doctor's reviewer and seat-setup checks: can reviews happen at all,
// and can the worker set up on this machine do its work.

#include <algorithm>
#include <ostream>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "cli/routes_tasks.h"
#include "cli/routes_workers.h"
#include "cli/setup/doctor_internal.h"
#include "wire/common.h"

namespace zk::cli {

namespace {

// Works out from the registered workers, their endpoints, the queued reviews and this machine's
// worker JSON whether reviews and execute work can happen, and writes advice to a stream. The file
// structs below mirror that JSON; readSoloWorkConfig decodes into them and copies the result into
// soloWorkConfig, and localExecutingWorker ties it to a live registered worker for the two
// executor checks. The checks return nothing, so a failed coordinator query shows up as a "not
// checked" line. The staffing and solo checks collect their findings first and print "ok" only
// when there are none. No state is kept between checks: the configuration is read afresh each time
// it is needed.
struct workEndpointFile {
  std::string Model;
  int64_t Tier = 0;
};
template <class Io>
void JSONFields(Io& io, workEndpointFile& e) {
  io.Field("model", e.Model);
  io.Field("tier", e.Tier);
}

struct workExecutorFile {
  std::string RepoDir;
  std::string BuildTest;
  // Kept as raw JSON, because only checkExecutorBuildTest looks inside a project, and it decodes
  // each one on its own.
  std::map<std::string, base::json::RawMessage> Projects;
};
template <class Io>
void JSONFields(Io& io, workExecutorFile& e) {
  io.Field("repoDir", e.RepoDir);
  io.Field("buildTest", e.BuildTest);
  io.Field("projects", e.Projects);
}

struct workConfigFile {
  std::string Name;
  std::map<std::string, std::string> ModelByType;
  std::vector<workEndpointFile> Endpoints;
  std::vector<std::string> Capabilities;
  // An absent block stays distinct from an empty one: checkExecutorRepo reports a missing
  // executor, while checkExecutorBuildTest stays silent about it.
  std::optional<workExecutorFile> Executor;
  bool ReviewOnly = false;
};
template <class Io>
void JSONFields(Io& io, workConfigFile& f) {
  io.Field("name", f.Name);
  io.Field("modelByType", f.ModelByType);
  io.Field("endpoints", f.Endpoints);
  io.Field("capabilities", f.Capabilities);
  io.Field("executor", f.Executor);
  io.Field("reviewOnly", f.ReviewOnly);
}

// The one key that checkExecutorBuildTest needs out of a project's raw JSON.
struct projectBuildTest {
  std::string BuildTest;
};
template <class Io>
void JSONFields(Io& io, projectBuildTest& p) {
  io.Field("buildTest", p.BuildTest);
}

// Goes by heartbeat age alone: 120 seconds old is live, 121 is not. A paused worker that still
// reports is therefore live here although claimsNow refuses it, and the staffing check relies on
// that difference.
bool isLive(const wire::Worker& w, int64_t now) { return now - w.LastHeartbeat <= kDoctorLiveSec; }

bool holds(const wire::Worker& w, std::string_view cap) { return wire::Contains(w.Capabilities, cap); }

}  // namespace

bool localHost(std::string_view address) {
  auto u = base::ParseURL(address);
  if (!u) return true;
  const std::string host = u->Hostname();
  if (host.empty() || base::EqualFold(host, "localhost")) return true;
  auto addr = base::ParseIP(host);
  return addr && addr->IsLoopback();
}

namespace {

// The seats a machine can have, in the order the doctor looks for them.
struct seatKind {
  const char* file;
  const char* restart;
};
// The order matters: readSoloWorkConfig stops at the first file it can read, so a readable
// work.json hides runner.json.
constexpr seatKind kSeatKinds[] = {
    {"work.json", "systemctl --user restart zelto-work.service"},
    {"runner.json", "systemctl --user restart zelto-runner (or restart zelto-runner by hand)"},
};

}  // namespace

// The first readable file decides alone. If it does not decode or has no name, the result is
// nothing, without falling back to the next kind.
std::optional<soloWorkConfig> readSoloWorkConfig() {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return std::nullopt;
  // Set only together with a successful read, so it is not null once the check on text after the
  // loop has passed.
  const seatKind* kind = nullptr;
  base::Result<std::string> text = base::Fail(base::NewError("no worker configuration"));
  for (const seatKind& k : kSeatKinds) {
    text = base::ReadFile(base::JoinPath({*home, ".zelto", k.file}));
    if (text) {
      kind = &k;
      break;
    }
  }
  if (!text) return std::nullopt;
  workConfigFile f;
  if (!base::json::Unmarshal(*text, f, base::json::ReadOptions::Lenient())) return std::nullopt;
  // A name of only spaces counts as missing, but a usable name is stored untrimmed, since callers
  // compare it exactly with the registered worker's name.
  if (base::TrimSpace(f.Name).empty()) return std::nullopt;
  soloWorkConfig out;
  out.File = std::string("~/.zelto/") + kind->file;
  out.Restart = kind->restart;
  out.Name = f.Name;
  out.ModelByType = f.ModelByType;
  for (const auto& e : f.Endpoints) out.Endpoints.push_back({e.Model, e.Tier});
  out.Capabilities = f.Capabilities;
  if (f.Executor) {
    soloExecutor ex{f.Executor->RepoDir, f.Executor->BuildTest, {}};
    for (const auto& [name, raw] : f.Executor->Projects) ex.projects[name] = raw.Text;
    out.Executor = ex;
  }
  out.ReviewOnly = f.ReviewOnly;
  return out;
}

// Both sides must agree: the file has to list can-execute without reviewOnly, and a live worker of
// exactly the same name has to be registered with can-execute. Until the registered entry shows
// the capability too, the executor checks print nothing.
std::optional<soloWorkConfig> localExecutingWorker(const workerList& workers, int64_t now) {
  if (!workers || workers->empty()) return std::nullopt;
  auto cfg = readSoloWorkConfig();
  if (!cfg || cfg->ReviewOnly || !wire::Contains(cfg->Capabilities, "can-execute")) return std::nullopt;
  for (const auto& w : *workers) {
    if (isLive(w, now) && w.Name == cfg->Name && holds(w, "can-execute")) return cfg;
  }
  return std::nullopt;
}

namespace {

// Why a queued review task will wait, asked of the coordinator for the
// online workers that could take it; none when one of them can claim it.
base::Result<std::optional<std::string>> reviewTaskWait(const base::Context& ctx, const Client& c,
                                                        const std::vector<wire::Worker>& workers, const wire::Task& t,
                                                        int64_t now) {
  // The task's complexity raised to the review floor: complexity 40 needs tier 60, complexity 75
  // needs tier 75.
  const int64_t need = std::max(t.Complexity, kReviewTier);
  std::vector<const wire::Worker*> candidates;
  for (const auto& w : workers) {
    // Filters on the list already at hand, because each remaining candidate costs a question to
    // the coordinator. claimsNow rather than isLive keeps paused workers out.
    if (claimsNow(w, now) && w.MaxTier >= need &&
        std::all_of(t.RequiredCaps.begin(), t.RequiredCaps.end(),
                    [&](const std::string& cap) { return holds(w, cap); })) {
      candidates.push_back(&w);
    }
  }
  if (!candidates.empty()) {
    std::vector<std::string> reasons;
    bool claimable = false;
    for (const wire::Worker* w : candidates) {
      auto answer = WouldClaim(c, ctx, t.ID, w->Name);
      // One failed question ends the whole staffing check, as the caller turns this error into its
      // "not checked" line.
      if (!answer) return base::Fail(answer.error());
      // One worker that can claim is enough, so the reasons gathered from earlier candidates are
      // dropped.
      if (answer->OK) {
        claimable = true;
        break;
      }
      reasons.push_back(w->Name + ": " + answer->Reason);
    }
    if (!claimable) {
      return base::Sprintf(
          "review staffing: review task %s cannot be claimed by any online reviewer. %s. (advisory: asked of the "
          "coordinator at this moment)",
          t.ID, base::JoinStrings(reasons, "; "));
    }
    return std::nullopt;
  }
  // No worker passed the filter, so the coordinator is not asked. can-review is left out of the
  // named capabilities; a task requiring nothing else gets the shorter text that names the tier
  // alone.
  std::vector<std::string> others;
  for (const auto& cap : t.RequiredCaps) {
    if (cap != "can-review") others.push_back(cap);
  }
  if (!others.empty()) {
    return base::Sprintf(
        "review staffing: review task %s needs tier %d and %s, and no online worker has both, so it will wait. "
        "(advisory)",
        t.ID, need, base::JoinStrings(others, ", "));
  }
  return base::Sprintf(
      "review staffing: review task %s needs tier %d, and no online worker has it, so it will wait. (advisory)", t.ID,
      need);
}

}  // namespace

// Looks first for a worker that could review at all, then asks about the queued reviews one by
// one. Without workers or a task list it says "not checked", so that "ok" stands only for a
// completed check.
void checkReviewerStaffing(const base::Context& ctx, const Client& c, const workerList& workers, std::ostream& out,
                           int64_t now) {
  if (!workers) {
    out << "review staffing not checked: the worker list is unavailable\n";
    return;
  }
  if (workers->empty()) {
    out << "review staffing not checked: no workers are registered\n";
    return;
  }
  auto queued = ListTasks(c, ctx, "queued", "");
  if (!queued) {
    out << base::Sprintf("review staffing not checked: %v", queued.error()) << "\n";
    return;
  }
  // Held back until the scan is over: a failed question returns before these are printed, leaving
  // just the "not checked" line.
  std::vector<std::string> lines;
  const auto qualifies = [](const wire::Worker& w) { return w.MaxTier >= kReviewTier && holds(w, "can-review"); };
  const bool reviewer = std::any_of(workers->begin(), workers->end(),
                                    [&](const wire::Worker& w) { return claimsNow(w, now) && qualifies(w); });
  // Reviewers that are there but hold their claims need no new seat, only
  // the one they have back.
  std::vector<std::string> held;
  // Collects workers heard from within 120 seconds that would qualify but are not claiming. They
  // matter only when no other reviewer claims, and then they replace the advice to add a new seat.
  for (const auto& w : *workers) {
    if (isLive(w, now) && qualifies(w) && !claimsNow(w, now)) held.push_back(base::Sprintf("%q %s", w.Name, w.Status));
  }
  if (!reviewer && !held.empty()) {
    lines.push_back(base::Sprintf(
        "review staffing: NO REVIEWER CLAIMING. Every online worker that holds can-review at tier 60 or higher is "
        "paused or offline (%s), so every review stage waits until one claims again. A paused runner holds its "
        "claims while its local model server does not answer; its log says when it resumes.",
        base::JoinStrings(held, ", ")));
  } else if (!reviewer) {
    lines.push_back(
        "review staffing: NO REVIEWER. No online worker holds can-review at tier 60 or higher, so every review stage "
        "will wait and no pipeline can finish. A reviewer must (a) be a second worker, because the worker that "
        "drafted a change may not review it, (b) hold can-review, which an admin grants to its token (zelto token "
        "create --role runner --caps can-review), and (c) report tier 60 or higher: a worker reports the LOWEST tier "
        "among its endpoints, so a local endpoint on the same worker lowers it. To add one, on this machine or "
        "another: ZELTO_CONFIG_DIR=~/.zelto/reviewer zelto runner join <coordinator> --token - --name <a name no "
        "other seat has>, pasting that token when asked, writes ~/.zelto/reviewer/runner.json, which offers can-review "
        "at tier 60 and "
        "leaves a seat already joined here as it is; add \"executor\":{\"repoDir\":\"<absolute path of a clone>\"} "
        "and \"reviewOnly\": true to that file, then start zelto-runner --config ~/.zelto/reviewer/runner.json.");
  }
  size_t total = 0;
  for (const auto& t : *queued) {
    if (t.Type != "review") continue;
    // The count must rise before the comparison so that rows past the limit are still counted.
    // With 25 queued reviews, 20 are asked about and the closing line reports 5 not scanned.
    if (++total > kReviewScan) continue;
    auto wait = reviewTaskWait(ctx, c, *workers, t, now);
    if (!wait) {
      out << base::Sprintf("review staffing not checked: %v", wait.error()) << "\n";
      return;
    }
    // The outer value is the successful answer, the inner one the finding; an empty inner value
    // means some worker can claim the task.
    if (*wait) lines.push_back(std::move(**wait));
  }
  if (total > kReviewScan) {
    lines.push_back(base::Sprintf("review staffing: scanned the first %d of %d queued review rows; %d were not scanned",
                                  kReviewScan, total, total - kReviewScan));
  }
  if (lines.empty()) {
    out << "review staffing: ok\n";
    return;
  }
  for (const auto& l : lines) out << l << "\n";
}

void checkPairReviewerCanExecute(const workerList& workers, std::ostream& out, int64_t now) {
  if (!workers || workers->empty()) return;
  // With fewer than two live workers there is no pair to judge, so nothing is printed, not even
  // "ok".
  if (std::count_if(workers->begin(), workers->end(), [&](const wire::Worker& w) { return isLive(w, now); }) < 2)
    return;
  bool any = false;
  for (const auto& w : *workers) {
    // Judged by what the worker registered with the coordinator, since the reviewer may run on
    // another machine whose file cannot be read here.
    if (!isLive(w, now) || w.MaxTier < kReviewTier || !holds(w, "can-review") || !holds(w, "can-execute")) continue;
    out << base::Sprintf(
               "pair check: reviewer worker %q advertises can-execute, so it can claim the draft of an execute-review "
               "row and then be refused its review (the drafter may not review), which parks the pipeline. Its "
               "worker configuration (runner.json for zelto-runner, work.json for zelto-work) must carry "
               "\"reviewOnly\": true: add the key and restart the worker. A zelto-work seat can instead be "
               "reinstalled with ZELTO_WORKER_ROLE=reviewer after removing work.json, saving that file's contents "
               "first because it holds the join token and the review endpoint key; reinstalling over an existing "
               "work.json leaves it untouched. (advisory)",
               w.Name)
        << "\n";
    any = true;
  }
  if (!any) out << "pair check: ok\n";
}

namespace {

// The worker's usable endpoints: one at review tier, two different models,
// and a cost rate on each paid-looking review endpoint.
void soloEndpointFindings(const wire::Worker* w, const std::vector<wire::Endpoint>& endpoints,
                          std::vector<std::string>& lines) {
  // Points into the caller's endpoint list, which must outlive this call. An unavailable endpoint
  // or one with a blank model name counts for none of the findings below.
  std::vector<const wire::Endpoint*> usable;
  for (const auto& e : endpoints) {
    if (e.WorkerID == w->ID && e.Available && !base::TrimSpace(e.Model).empty()) usable.push_back(&e);
  }
  // Also true for an empty list, so a worker without usable endpoints gets this finding as well as
  // the one about too few models.
  if (std::none_of(usable.begin(), usable.end(),
                   [](const wire::Endpoint* e) { return e->CapabilityTier >= kReviewTier; })) {
    lines.push_back(base::Sprintf(
        "solo check: worker %q reaches no available endpoint at tier 60 or higher, so a solo review of its own "
        "draft cannot be claimed (advisory)",
        w->Name));
  }
  std::vector<std::string> models;
  for (const wire::Endpoint* e : usable) {
    // Compares with wire::SameModel instead of plain string equality, so two names it treats as
    // the same model count once. Endpoints serving A, A and B give two models and no finding.
    if (std::none_of(models.begin(), models.end(),
                     [&](const std::string& m) { return wire::SameModel(m, e->Model); })) {
      models.push_back(e->Model);
    }
  }
  if (models.size() < 2) {
    lines.push_back(base::Sprintf(
        "solo check: worker %q reaches fewer than two different models, so a review of its own draft on a `solo` "
        "pipeline would run on the draft's own model and be refused at completion; reviews of another worker's "
        "draft (execute-review) are not affected (advisory)",
        w->Name));
  }
  for (const wire::Endpoint* e : usable) {
    if (e->CapabilityTier < kReviewTier) continue;
    // Goes on only when both rates are present and both are 0. Rates of 0 and 3 are skipped, and
    // so is an endpoint with either rate absent.
    if (!e->CostInPerMtok || !e->CostOutPerMtok || *e->CostInPerMtok != 0 || *e->CostOutPerMtok != 0) continue;
    // Besides skipping this machine's own servers, this guards the message below: localHost
    // returns true for an address that does not parse, so the ParseURL result dereferenced there
    // holds a value.
    if (localHost(e->Address)) continue;
    lines.push_back(base::Sprintf(
        "solo check: worker %q reaches model %q at tier %d on %s with no cost rate recorded, so the paid-dispatch "
        "gate and budgets treat its dispatches as free. If that model is billed, set costInPerMtok and "
        "costOutPerMtok on its endpoint in that machine's worker configuration (~/.zelto/runner.json for "
        "zelto-runner, ~/.zelto/work.json for zelto-work, which its installer rebuilds with "
        "ZELTO_SOLO_REVIEW=frontier and both rate variables set once the file is removed), then restart the "
        "worker. If it is free (a server you own), ignore this. (advisory)",
        w->Name, e->Model, e->CapabilityTier, base::ParseURL(e->Address)->Hostname()));
  }
}

// This machine's seat: its review model is set, not empty, and served by
// one of its endpoints.
void soloReviewModelFinding(const wire::Worker* w, const soloWorkConfig& local, std::vector<std::string>& lines) {
  // Null means that no key was found, which is a different finding from a key whose value is
  // empty.
  const std::string* review = nullptr;
  // The first key present wins, even with an empty value: {"review": "", "default": "m"} stops at
  // "review" and ends in the empty-value branch.
  for (const char* key : {"review", "default", ""}) {
    if (auto it = local.ModelByType.find(key); it != local.ModelByType.end()) {
      review = &it->second;
      break;
    }
  }
  if (review == nullptr) {
    lines.push_back(base::Sprintf(
        "solo check: worker %q has no review model configured (modelByType has no \"review\" entry), so a review "
        "of its own draft on a `solo` pipeline would run on the draft's own model and be refused at completion. Edit "
        "%s on that machine to add "
        "\"modelByType\":{\"review\":\"<model>\"} and an endpoint that serves it, then run: %s. (advisory)",
        w->Name, local.File, local.Restart));
  } else if (review->empty()) {
    lines.push_back(base::Sprintf(
        "solo check: worker %q sets modelByType[\"review\"] to an EMPTY value, so a review of its own draft on a "
        "`solo` pipeline would run on the draft's own model and be refused at completion. An empty \"review\" also "
        "shadows any \"default\" entry, "
        "which the runner then never reads. Put a model name in it, or remove the \"review\" key, in %s on that "
        "machine, then run: %s. (advisory)",
        w->Name, local.File, local.Restart));
  } else {
    // A value of only spaces is not empty to the branch above, so it arrives here, trims to
    // nothing and is reported as not served. Case is ignored in the match, but the endpoint's own
    // model name is not trimmed.
    const std::string want = base::TrimSpace(*review);
    const bool served =
        !want.empty() && std::any_of(local.Endpoints.begin(), local.Endpoints.end(),
                                     [&](const soloEndpoint& e) { return base::EqualFold(e.model, want); });
    if (!served) {
      lines.push_back(base::Sprintf(
          "solo check: worker %q pins its review model to %q but no endpoint in %s serves it, so every review "
          "would be refused. Fix the pin or add the endpoint in that file, then run: %s. (advisory)",
          w->Name, *review, local.File, local.Restart));
    }
  }
}

}  // namespace

// Covers live workers registered with both can-execute and can-review; if there are none it prints
// nothing and leaves the endpoints unasked.
void checkSoloSetup(const base::Context& ctx, const Client& c, const workerList& workers, std::ostream& out,
                    int64_t now) {
  if (!workers || workers->empty()) return;
  std::vector<const wire::Worker*> solo;
  for (const auto& w : *workers) {
    if (isLive(w, now) && holds(w, "can-execute") && holds(w, "can-review")) solo.push_back(&w);
  }
  if (solo.empty()) return;
  auto endpoints = ListEndpoints(c, ctx);
  if (!endpoints) {
    out << base::Sprintf("solo check: not checked: %v", endpoints.error()) << "\n";
    return;
  }
  const auto local = readSoloWorkConfig();
  std::vector<std::string> lines;
  for (const wire::Worker* w : solo) {
    soloEndpointFindings(w, *endpoints, lines);
    // The endpoint findings come from the coordinator and apply to each such worker, but
    // modelByType is known only from this machine's file, so that check is limited to the worker
    // the file names.
    if (!local || local->Name != w->Name) continue;
    soloReviewModelFinding(w, *local, lines);
  }
  if (lines.empty()) {
    out << "solo check: ok\n";
    return;
  }
  for (const auto& l : lines) out << l << "\n";
}

void checkExecutorRepo(const workerList& workers, std::ostream& out, int64_t now) {
  auto cfg = localExecutingWorker(workers, now);
  if (!cfg) return;
  // Either a repoDir that is not blank or at least one project entry is enough; the contents of
  // the projects are not examined here.
  if (cfg->Executor && (!base::TrimSpace(cfg->Executor->repoDir).empty() || !cfg->Executor->projects.empty())) return;
  out << base::Sprintf(
             "executor check: worker %q advertises can-execute but %s has no executor repo, so every execute row "
             "(including solo and solo-human) fails with \"task requires an executor repo; this runner has none\". "
             "Add \"executor\":{\"repoDir\":\"<absolute path>\"} and run: %s. (advisory)",
             cfg->Name, cfg->File, cfg->Restart)
      << "\n";
}

// Reports only when a top-level repoDir is set and no build test is found, neither in the executor
// block nor in a project. A missing repoDir is left to checkExecutorRepo.
void checkExecutorBuildTest(const workerList& workers, std::ostream& out, int64_t now) {
  auto cfg = localExecutingWorker(workers, now);
  if (!cfg || !cfg->Executor || base::TrimSpace(cfg->Executor->repoDir).empty()) return;
  if (!base::TrimSpace(cfg->Executor->buildTest).empty()) return;
  // One project with a build test silences the advice: {"a": {}} is reported, {"a": {}, "b":
  // {"buildTest": "make"}} is not. A project that does not decode also ends the check, since it
  // cannot be told whether it has one.
  for (const auto& [name, raw] : cfg->Executor->projects) {
    projectBuildTest p;
    if (!base::json::Unmarshal(raw, p, base::json::ReadOptions::Lenient())) return;
    if (!base::TrimSpace(p.BuildTest).empty()) return;
  }
  out << base::Sprintf(
             "verification check: worker %q advertises can-execute and has an executor repo, but %s has no "
             "executor.buildTest, so every draft reads passed=false and a solo review rejects \"build/test did not "
             "pass\" (solo-human rows spend extra continuation drafts). Add \"buildTest\" inside the executor block "
             "and run: %s. If your pipeline states execute_config.build_test on the coordinator, ignore this. "
             "(advisory)",
             cfg->Name, cfg->File, cfg->Restart)
      << "\n";
}

}  // namespace zk::cli
