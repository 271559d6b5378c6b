// The doctor's fleet checks on work that does not move (unroutable,
// stranded, awaiting land, stalled), role health, and the permissions of
// the local configuration.
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/text.h"
#include "cli/routes_tasks.h"
#include "cli/setup/doctor_internal.h"
#include "cli/task/work_internal.h"
#include "mail/configdir.h"

namespace zk::cli {

namespace {

// Asks the coordinator for tasks and pipelines and prints advice on work that looks stuck, often
// with the command that would move it. The fleet checks return nothing: when their first fetch
// fails they say so and stop. Whether a worker can take a task is settled in two steps: holdsAll
// tests its capabilities, with an empty requirement met by everyone, and notClaimingWhy tests
// whether it is claiming at present. Role health is split between gatherRoleHealth, which computes
// from lists it is given, and checkRoleHealth, which fetches and prints. Only the local permission
// check hands its findings back for the verdict.
bool holdsAll(const wire::Worker& w, const std::vector<std::string>& caps) {
  return std::all_of(caps.begin(), caps.end(),
                     [&](const std::string& cap) { return wire::Contains(w.Capabilities, cap); });
}

// "[a b]": the items between brackets, separated by a blank.
std::string bracketList(const std::vector<std::string>& items) { return "[" + base::JoinStrings(items, " ") + "]"; }

}  // namespace

bool claimsNow(const wire::Worker& w, int64_t now) { return notClaimingWhy(w, now).empty(); }

// An empty result means the worker is claiming. Status comes first, so a paused worker that still
// sends heartbeats is reported as paused. A zero heartbeat is caught before the subtraction, which
// would otherwise report a silence as long as the Unix clock. A silence of exactly kDoctorLiveSec
// still counts as live.
std::string notClaimingWhy(const wire::Worker& w, int64_t now) {
  if (w.Status == "paused" || w.Status == "offline") return w.Status;
  if (w.LastHeartbeat == 0) return "never heard from";
  if (now - w.LastHeartbeat > kDoctorLiveSec) {
    return "silent for " + base::FormatDuration(std::chrono::seconds(now - w.LastHeartbeat));
  }
  return "";
}

void checkUnroutableTasks(const base::Context& ctx, const Client& c, const workerList& workers, std::ostream& out,
                          int64_t now) {
  // A list that could not be fetched and an empty list get different lines, as only the second
  // says something about the fleet.
  if (!workers) {
    out << "queued-task routing not checked: the worker list is unavailable\n";
    return;
  }
  if (workers->empty()) {
    out << "queued-task routing not checked: no workers are registered\n";
    return;
  }
  auto queued = ListTasks(c, ctx, "queued", "");
  if (!queued) {
    out << base::Sprintf("warning: could not fetch queued tasks: %v", queued.error()) << "\n";
    return;
  }
  // The highest tier over all registered workers, including paused and silent ones; whether they
  // are claiming is looked at separately further down.
  int64_t max_tier = 0;
  for (const auto& w : *workers) max_tier = std::max(max_tier, w.MaxTier);
  bool any = false;
  for (const auto& t : *queued) {
    // A complexity of 0 or less makes no demand on the tier. There is no continue here, so a task
    // of complexity 4 in a fleet whose best tier is 3 can also get a capability or waiting line.
    if (t.Complexity > 0 && t.Complexity > max_tier) {
      out << base::Sprintf("unroutable  %s  complexity %d > fleet max tier %d %s", t.ID, t.Complexity, max_tier,
                           t.TierStrict ? "(strict: will never run)" : "(will run after the 120s grace window)")
          << "\n";
      any = true;
    }
    if (!t.RequiredCaps.empty() && std::none_of(workers->begin(), workers->end(),
                                                [&](const wire::Worker& w) { return holdsAll(w, t.RequiredCaps); })) {
      out << base::Sprintf("unroutable  %s  required caps %s not held by any worker", t.ID, bracketList(t.RequiredCaps))
          << "\n";
      any = true;
      // No worker holds the capabilities, so there is nobody whose return the task could be
      // waiting for.
      continue;
    }
    // Routable to the fleet, yet the workers that could take it may all be
    // paused or gone: then nothing claims it until one is back.
    const bool strict = t.TierStrict && t.Complexity > 0;
    std::vector<std::string> idle;
    bool taken = false;
    for (const auto& w : *workers) {
      // The tier rules a worker out only for a strict task: at complexity 3, a tier 2 worker is
      // skipped if the task is strict and considered if it is not.
      if (!holdsAll(w, t.RequiredCaps) || (strict && w.MaxTier < t.Complexity)) continue;
      const std::string why = notClaimingWhy(w, now);
      if (why.empty()) {
        // One claiming worker is enough, so the search ends and the idle reasons collected so far
        // go unused.
        taken = true;
        break;
      }
      idle.push_back(base::Sprintf("%q %s", w.Name, why));
    }
    // Waiting means that at least one worker qualifies and none of those is claiming. Without the
    // test for an empty list, the line could be printed with no worker named in it.
    if (!taken && !idle.empty()) {
      out << base::Sprintf(
                 "waiting  %s  every worker that could take it is paused or offline (%s), so nothing claims it until "
                 "one is back; a paused runner's local model server does not answer (its log says so)",
                 t.ID, base::JoinStrings(idle, ", "))
          << "\n";
      any = true;
    }
  }
  if (!any) out << "all queued tasks are routable to the current fleet\n";
}

// Gathers the dependencies of all queued tasks, fetches the failed tasks once and matches the two,
// which avoids a request per dependency. A task with two failed dependencies gets two lines.
void checkStrandedTasks(const base::Context& ctx, const Client& c, std::ostream& out) {
  auto queued = ListTasks(c, ctx, "queued", "");
  if (!queued) {
    out << base::Sprintf("warning: could not fetch queued tasks for dependency check: %v", queued.error()) << "\n";
    return;
  }
  std::set<std::string> deps;
  for (const auto& t : *queued) deps.insert(t.Deps.begin(), t.Deps.end());
  std::map<std::string, std::string> failed;
  bool fetched = true;
  if (auto f = ListTasks(c, ctx, "failed", ""); !f) {
    out << base::Sprintf("warning: could not fetch %s tasks for dependency check: %v", "failed", f.error()) << "\n";
    // Remembers that the failed tasks are unknown. The all-clear at the end is then held back,
    // since finding no match would prove nothing.
    fetched = false;
  } else {
    for (const auto& t : *f) {
      if (deps.contains(t.ID)) failed[t.ID] = t.Status;
    }
  }
  bool printed = false;
  for (const auto& t : *queued) {
    for (const auto& d : t.Deps) {
      auto it = failed.find(d);
      if (it == failed.end()) continue;
      out << base::Sprintf(
                 "stranded  %s  blocked by %s (%s) — land or complete the dependency, or mark it done if its work is "
                 "already on main",
                 t.ID, d, it->second)
          << "\n";
      printed = true;
    }
  }
  if (!printed && fetched) out << "no queued tasks are blocked by failed dependencies\n";
}

// Lists approved pipelines whose parent task is not finished yet, each with the command to run
// next, and closes with a count.
void checkAwaitingLandPipelines(const base::Context& ctx, const Client& c, std::ostream& out) {
  auto approved = ListPipelines(c, ctx, "approved");
  if (!approved) {
    out << base::Sprintf("warning: could not fetch approved pipelines: %v", approved.error()) << "\n";
    return;
  }
  int64_t counted = 0;
  for (const auto& p : *approved) {
    const std::string branch = branchFromDraftVerdict(p.DraftVerdict);
    auto parent = GetTask(c, ctx, p.ParentTask);
    // If the parent cannot be fetched, the pipeline is still listed and counted, marked as having
    // an unknown status, rather than dropped. It gets the plain land command, because landWaitFor
    // is not consulted on this path.
    if (!parent) {
      if (!branch.empty()) {
        out << base::Sprintf("awaiting-land  %s  on branch %s (parent status unavailable) — run: zelto land %s",
                             p.ParentTask, branch, p.ParentTask)
            << "\n";
      } else {
        out << base::Sprintf("awaiting-land  %s  (parent status unavailable) — run: zelto land %s", p.ParentTask,
                             p.ParentTask)
            << "\n";
      }
      ++counted;
      continue;
    }
    // A pipeline can still read as approved after its parent has ended; nothing is left to land
    // then.
    if (parent->Status == "done" || parent->Status == "failed") continue;
    // A project that lands by hand takes a merge first and a land that names
    // it: the advice task show gives.
    const landWait wait = landWaitFor(ctx, c, p);
    const std::string run = wait.Manual ? wait.Run : "zelto land " + p.ParentTask;
    if (!branch.empty()) {
      out << base::Sprintf("awaiting-land  %s  on branch %s — run: %s", p.ParentTask, branch, run) << "\n";
    } else {
      out << base::Sprintf("awaiting-land  %s  — run: %s", p.ParentTask, run) << "\n";
    }
    ++counted;
  }
  if (counted == 0) {
    out << "no pipelines are approved and awaiting land\n";
  } else {
    out << base::Sprintf("%d pipeline%s %s approved and awaiting land", counted, counted == 1 ? "" : "s",
                         counted == 1 ? "is" : "are")
        << "\n";
  }
}

// A pipeline is stalled when it has gone without an update for at least kPipelineStallSec and none
// of its stages is queued or claimed.
void checkStalledPipelines(const base::Context& ctx, const Client& c, std::ostream& out, int64_t now) {
  auto active = ListPipelines(c, ctx, "active");
  if (!active) {
    out << base::Sprintf("warning: could not fetch active pipelines: %v", active.error()) << "\n";
    return;
  }
  bool printed = false;
  for (const auto& p : *active) {
    // An update time of 0 gives no age to measure. Testing the age first also spares fresh
    // pipelines the request per stage made below.
    if (p.Updated == 0 || now - p.Updated < kPipelineStallSec) continue;
    std::vector<std::string> stages;
    if (!p.DraftTask.empty()) stages.push_back(p.DraftTask);
    if (!p.ReviewTask.empty()) stages.push_back(p.ReviewTask);
    stages.insert(stages.end(), p.Subtasks.begin(), p.Subtasks.end());
    std::vector<std::string> statuses;
    bool moving = false;
    for (const auto& id : stages) {
      auto t = GetTask(c, ctx, id);
      // A stage that cannot be fetched does not count as moving, so the pipeline may still be
      // reported, with "(unresolved)" in its place in the stage list.
      const std::string status = t ? t->Status : "(unresolved)";
      if (status == "queued" || status == "claimed") {
        moving = true;
        break;
      }
      statuses.push_back(status);
    }
    if (moving) continue;
    out << base::Sprintf("stalled  %s  stalled for %s — stages: [%s]", p.ParentTask, humanAge(p.Updated, now),
                         base::JoinStrings(statuses, ", "))
        << "\n";
    printed = true;
  }
  if (!printed) out << "no active pipelines are stalled\n";
}

std::string configPermProblem::String() const {
  // The mask drops the file type bits, so a regular file's 0100644 is printed as 0644.
  return base::Sprintf("%s %s is mode %04o — readable beyond its owner (want %04o or tighter); run: chmod %s %s", kind,
                       path, static_cast<int64_t>(mode & 0777), static_cast<int64_t>(wantMode()), chmodArg(), path);
}

// Prints each problem and returns them all. The directory goes in first, so it is the path the
// caller names when several are open.
std::vector<configPermProblem> checkConfigPermissions(std::ostream& out) {
  auto dir = mail::ConfigDir();
  if (!dir) {
    out << base::Sprintf("warning: could not resolve the config directory for a permission check: %v", dir.error())
        << "\n";
    return {};
  }
  // lstat does not follow links, so a symbolic link is treated like a missing file.
  auto regular = [](const std::string& path, struct stat& st) {
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  const std::string config = base::JoinPath({*dir, "config.json"});
  const std::string runner = base::JoinPath({*dir, "runner.json"});
  struct stat config_st {
  }, runner_st{}, dir_st{};
  const bool has_config = regular(config, config_st);
  const bool has_runner = regular(runner, runner_st);
  // Without either file there is nothing to protect, and the directory's own mode is not judged.
  if (!has_config && !has_runner) return {};
  std::vector<configPermProblem> problems;
  // 0077 covers the group and other bits. A directory at 0755 leaves 0055 and is reported, while
  // 0700 leaves 0. Any such bit counts, not just read.
  if (::stat(dir->c_str(), &dir_st) == 0 && S_ISDIR(dir_st.st_mode) && (dir_st.st_mode & 0077) != 0) {
    problems.push_back({*dir, dir_st.st_mode, "directory"});
  }
  if (has_config && (config_st.st_mode & 0077) != 0) problems.push_back({config, config_st.st_mode, "file"});
  if (has_runner && (runner_st.st_mode & 0077) != 0) problems.push_back({runner, runner_st.st_mode, "file"});
  for (const auto& p : problems) out << "insecure config permissions: " << p.String() << "\n";
  return problems;
}

// Takes its own copy so that sorting leaves the task untouched. Requirements listed as b, a and as
// a, b both become "a,b" and share one queue.
std::string roleKey(std::vector<std::string> caps) {
  if (caps.empty()) return "(no required caps)";
  std::sort(caps.begin(), caps.end());
  return base::JoinStrings(caps, ",");
}

// Splits at the last colon, so "x:y:review" gives "review". A name with no colon, or with nothing
// after it, gives an empty string.
std::string roleSuffix(std::string_view name) {
  const size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return "";
  return std::string(name.substr(colon + 1));
}

// Makes no requests and reads no clock; everything it uses is passed in. Every role with queued
// work gets an entry in both queues and staffed.
roleHealth gatherRoleHealth(const std::vector<wire::Task>& tasks, const std::vector<wire::Worker>& workers, int64_t now,
                            int64_t live_window) {
  roleHealth h;
  std::map<std::string, std::vector<std::string>> caps_of;
  for (const auto& t : tasks) {
    if (t.Status != "queued") continue;
    const std::string key = roleKey(t.RequiredCaps);
    QueueSnapshot& q = h.queues[key];
    q.QueuedItems++;
    // The inner max keeps a task stamped slightly in the future, by a clock that runs ahead, from
    // having a negative age.
    q.OldestItemAge = std::max(q.OldestItemAge, std::max<int64_t>(0, now - t.Created));
    // A later task under the same key replaces the list. That is harmless while no capability
    // contains a comma, since the lists then differ only in order, which holdsAll ignores.
    caps_of[key] = t.RequiredCaps;
  }
  for (const auto& [key, caps] : caps_of) {
    std::vector<Lease> leases;
    for (const auto& w : workers) {
      // A paused or offline seat heartbeats but claims nothing: it staffs no role.
      if (w.Status == "paused" || w.Status == "offline") continue;
      // The extra second makes the later test Expiry > now include the edge, as notClaimingWhy
      // does. With a heartbeat at 100 and a window of 60 the lease expires at 161, so the worker
      // is live at 160 and not at 161.
      if (holdsAll(w, caps)) leases.push_back({key, w.Name, w.LastHeartbeat + live_window + 1});
    }
    h.staffed[key] = std::any_of(leases.begin(), leases.end(), [&](const Lease& l) { return l.Expiry > now; });
  }
  return h;
}

// Looks for pairs with the same name suffix: one worker without capabilities that was heard from
// recently, and one with capabilities that has gone silent. That pattern suggests a host is
// sending heartbeats under the wrong id, but it is only a hint.
void reportMisdirectedHeartbeats(const std::vector<wire::Worker>& workers, int64_t now, std::ostream& out) {
  for (const auto& a : workers) {
    const std::string suffix = roleSuffix(a.Name);
    // Workers without a suffix are left out, or all names lacking a colon would match each other.
    if (!a.Capabilities.empty() || now - a.LastHeartbeat > kRoleStallSec || suffix.empty()) continue;
    for (const auto& b : workers) {
      if (b.ID == a.ID || b.Capabilities.empty() || now - b.LastHeartbeat <= kRoleStallSec) continue;
      if (roleSuffix(b.Name) != suffix) continue;
      out << base::Sprintf(
                 "role %s: LOOKS LIKE a misdirected heartbeat — worker %q (id %s) has no capabilities but was "
                 "heartbeated %ds ago, while %q (id %s), which holds %s, has not been seen for %ds. The id that should "
                 "be in that host's config is %s. doctor reads the coordinator, not the host, so it cannot confirm "
                 "the config contents: run `zelto session register` on that host, or compare its worker id against "
                 "this one.",
                 suffix, a.Name, a.ID, now - a.LastHeartbeat, b.Name, b.ID, base::JoinStrings(b.Capabilities, ","),
                 now - b.LastHeartbeat, b.ID)
          << "\n";
    }
  }
}

void checkRoleHealth(const base::Context& ctx, const Client& c, const workerList& workers, std::ostream& out,
                     int64_t now) {
  // Stays quiet because checkUnroutableTasks, which doctor runs earlier with the same list, has
  // already said that it is unavailable.
  if (!workers) return;
  auto queued = ListTasks(c, ctx, "queued", "");
  if (!queued) {
    out << base::Sprintf("role health not checked: could not fetch queued tasks: %v", queued.error()) << "\n";
    return;
  }
  const roleHealth h = gatherRoleHealth(*queued, *workers, now, kDoctorLiveSec);
  // Two limits are at work: kDoctorLiveSec decided above whether a role is staffed, and
  // kRoleStallSec is the stall limit handed to the classification.
  const auto lines = RenderReport(ClassifyAll(h.queues, h.staffed, kRoleStallSec));
  if (lines.empty()) {
    out << "role health: no queued work to classify\n";
    // With no queued work the search for misdirected heartbeats is skipped as well.
    return;
  }
  for (const auto& l : lines) out << "role " << l << "\n";
  reportMisdirectedHeartbeats(*workers, now, out);
}

}  // namespace zk::cli
