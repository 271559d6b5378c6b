// Where mail can go (addresses) and what waits for a role (myview): both
// read the worker registry; myview also reads tasks, pipelines and the
// role's inboxes, and prints nothing until every read is done.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>

#include "base/flag.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/routes_tasks.h"
#include "cli/routes_workers.h"
#include "cli/seat/seat_cmds_internal.h"
#include "cli/table.h"
#include "cli/terminal.h"
#include "wire/failure.h"

namespace zk::cli {

namespace {

// A seat whose heartbeat is this close to now, either side, is live.
constexpr int64_t kLiveWindowSeconds = 600;
// From an hour on, an age is shown in hours and a task counts as stale.
constexpr int64_t kHourSeconds = 3600;
// How much of a brief and of a message body a line shows, in characters.
constexpr size_t kBriefMax = 70;
constexpr size_t kBodyMax = 60;

std::string workerRole(const wire::Worker& w) {
  auto it = w.Metadata.find("role");
  return it == w.Metadata.end() ? std::string() : it->second;
}

bool seatIsLive(const wire::Worker& w, int64_t now) {
  return w.LastHeartbeat != 0 && std::llabs(now - w.LastHeartbeat) <= kLiveWindowSeconds;
}

int64_t seatAge(const wire::Worker& w, int64_t now) { return w.LastHeartbeat == 0 ? 0 : now - w.LastHeartbeat; }

// The first max-3 characters and "..." when s has more than max.
std::string cutRunes(std::string_view s, size_t max) {
  if (base::RuneCount(s) <= max) return std::string(s);
  std::string out;
  for (size_t n = 0; n < max - 3 && !s.empty(); ++n) {
    const auto r = base::DecodeRune(s);
    base::AppendRune(out, r.Rune);
    s.remove_prefix(r.Size);
  }
  return out + "...";
}

struct claimableTask {
  std::string ID;
  std::string Brief;
  int64_t Created = 0;
  bool ScopeUnknown = false;
};

}  // namespace

bool PipelineInScope(const std::vector<std::string>& scope, std::string_view template_name) {
  if (template_name.empty()) return true;
  if (!scope.empty()) return std::find(scope.begin(), scope.end(), template_name) != scope.end();
  return std::find(std::begin(kDefaultPipelineScope), std::end(kDefaultPipelineScope), template_name) !=
         std::end(kDefaultPipelineScope);
}

base::Result<> addressesAt(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io,
                           const base::Clock& clock) {
  base::FlagSet fs("addresses");
  if (base::Error exit = parseOrExit(fs, args, io)) return base::Fail(exit);
  auto workers = ListWorkers(c, ctx);
  if (!workers) return base::Fail(workers.error());
  const int64_t now = clock.NowUnix();

  // The first live worker holds a role; when none is live, the first one.
  std::map<std::string, const wire::Worker*> holders;
  for (const auto& w : *workers) {
    const std::string role = workerRole(w);
    if (role.empty()) continue;
    auto [it, fresh] = holders.emplace(role, &w);
    if (!fresh && !seatIsLive(*it->second, now) && seatIsLive(w, now)) it->second = &w;
  }

  TableWriter table;
  table.Add("ADDRESS\tKIND\tSTATE");
  for (const auto& [role, w] : holders) {
    const int64_t age = seatAge(*w, now);
    std::string state;
    if (seatIsLive(*w, now)) {
      state = base::Sprintf("live %ds ago", age);
    } else if (w->LastHeartbeat == 0) {
      state = "UNSTAFFED";
    } else if (age >= kHourSeconds) {
      state = base::Sprintf("STALE %.1fh", static_cast<double>(age) / kHourSeconds);
    } else {
      state = base::Sprintf("STALE %ds", age);
    }
    table.Add(base::Sprintf("%s\trole\t%s", role, state));
  }
  for (const auto& w : *workers) {
    const int64_t age = seatAge(w, now);
    std::string state;
    if (w.LastHeartbeat == 0) {
      state = "never";
    } else if (seatIsLive(w, now)) {
      state = base::Sprintf("live %ds ago", age);
    } else if (age >= kHourSeconds) {
      state = base::Sprintf("stale %.1fh", static_cast<double>(age) / kHourSeconds);
    } else {
      state = base::Sprintf("stale %ds", age);
    }
    table.Add(base::Sprintf("%s\tworker\t%s", w.Name, state));
  }
  table.Flush(io.Out);
  return {};
}

base::Result<> CmdAddresses(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io) {
  return addressesAt(ctx, c, args, io, base::SystemClock());
}

namespace {

// The tasks queued in project that the holder's capabilities and pipeline
// scope let it claim.
base::Result<std::vector<claimableTask>> claimableFor(const base::Context& ctx, Client& c, const wire::Worker& holder,
                                                      const std::string& project) {
  const auto& caps = holder.Capabilities;
  const auto& scope = holder.Pipelines;
  auto queued = ListTasks(c, ctx, "queued", project);
  if (!queued) return base::Fail(queued.error());
  std::vector<claimableTask> claimable;
  for (const auto& t : *queued) {
    const bool capable = std::all_of(t.RequiredCaps.begin(), t.RequiredCaps.end(), [&](const std::string& need) {
      return std::find(caps.begin(), caps.end(), need) != caps.end();
    });
    if (!capable) continue;
    auto pipeline = PipelineByTaskID(c, ctx, t.ID);
    if (!pipeline) {
      // A task outside any pipeline is in every scope; an unknown scope is
      // shown and marked rather than hidden.
      if (base::Is(pipeline.error(), ErrNotFound())) {
        claimable.push_back({t.ID, t.Brief, t.Created, false});
      } else {
        claimable.push_back({t.ID, t.Brief, t.Created, true});
      }
      continue;
    }
    if (PipelineInScope(scope, pipeline->Template)) claimable.push_back({t.ID, t.Brief, t.Created, false});
  }
  return claimable;
}

// The role's unacknowledged mail, newest first.
base::Result<std::vector<wire::Message>> roleMessages(const base::Context& ctx, Client& c,
                                                      const std::vector<wire::Worker>& workers, const std::string& role,
                                                      const std::string& project) {
  // The coordinator delivers a role-addressed message to the name of the
  // seat holding the role, so the role's mail is in its seats' inboxes as
  // much as in the bare role's.
  std::vector<std::string> recipients{role};
  for (const auto& w : workers) {
    if (workerRole(w) == role && !w.Name.empty() &&
        std::find(recipients.begin(), recipients.end(), w.Name) == recipients.end()) {
      recipients.push_back(w.Name);
    }
  }
  std::vector<wire::Message> messages;
  std::set<std::string> seen_ids;
  for (const auto& to : recipients) {
    auto inbox = c.Inbox(ctx, project, to, true);
    if (!inbox) return base::Fail(inbox.error());
    for (auto& m : *inbox) {
      if (seen_ids.insert(m.ID).second) messages.push_back(std::move(m));
    }
  }
  std::stable_sort(messages.begin(), messages.end(),
                   [](const wire::Message& a, const wire::Message& b) { return a.TS > b.TS; });
  return messages;
}

// The approved pipelines whose parent task is neither done nor failed.
base::Result<std::vector<wire::Pipeline>> awaitingLand(const base::Context& ctx, Client& c) {
  auto approved = ListPipelines(c, ctx, "approved");
  if (!approved) return base::Fail(approved.error());
  std::map<std::string, std::string> status_of;
  // Without the full listing every approved pipeline is shown.
  if (auto all = ListTasks(c, ctx, "", ""); all) {
    for (const auto& t : *all) status_of[t.ID] = t.Status;
  }
  std::vector<wire::Pipeline> awaiting;
  for (const auto& p : *approved) {
    auto it = status_of.find(p.ParentTask);
    const std::string status = it == status_of.end() ? std::string() : it->second;
    if (status != "done" && status != "failed") awaiting.push_back(p);
  }
  return awaiting;
}

// The project's failed tasks whose failure is operational, with its cause.
base::Result<std::vector<std::pair<std::string, std::string>>> operationalFailures(const base::Context& ctx, Client& c,
                                                                                   const std::string& project) {
  auto failed = ListTasks(c, ctx, "failed", project);
  if (!failed) return base::Fail(failed.error());
  std::vector<std::pair<std::string, std::string>> operational;
  for (const auto& t : *failed) {
    const wire::FailureCause cause = wire::Classify(t.ResultRef);
    if (cause.Kind == wire::FailureKind::Operational) operational.emplace_back(t.ID, cause.Cause);
  }
  return operational;
}

// Each section that has something, in this order.
void printMyView(const Streams& io, int64_t now, const std::vector<claimableTask>& claimable,
                 const std::vector<wire::Message>& messages, const std::vector<wire::Pipeline>& awaiting,
                 const std::vector<std::pair<std::string, std::string>>& operational) {
  if (!claimable.empty()) {
    io.Out << "CLAIMABLE TASKS\n";
    for (const auto& t : claimable) {
      std::string line =
          "  " + ForTerminal(t.ID, Breaks::Fold) + "  " + cutRunes(ForTerminal(t.Brief, Breaks::Fold), kBriefMax);
      if (now - t.Created >= kHourSeconds) line += " [STALE]";
      if (t.ScopeUnknown) line += " [SCOPE?]";
      io.Out << line << "\n";
    }
  }
  if (!messages.empty()) {
    io.Out << "UNACKED MESSAGES\n";
    for (const auto& m : messages)
      io.Out << ForTerminal("  " + m.ID + "  from " + m.Sender + "  ", Breaks::Fold)
             << cutRunes(ForTerminal(m.Body, Breaks::Fold), kBodyMax) << "\n";
  }
  if (!awaiting.empty()) {
    io.Out << "AWAITING LAND\n";
    for (const auto& p : awaiting) io.Out << "  " << p.ParentTask << "  " << p.Template << "\n";
  }
  if (!operational.empty()) {
    io.Out << "OPERATIONAL FAILURES\n";
    for (const auto& [id, label] : operational) io.Out << "  " << id << "  " << label << "\n";
  }
}

}  // namespace

base::Result<> myViewWithOpts(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io, const myViewOpts& opts) {
  base::FlagSet fs("myview");
  std::string* role = fs.String("role", "", "role to report for (e.g. lead, coder, reviewer)");
  std::string* project = fs.String("project", "", "project to scope messages and tasks to");
  if (base::Error exit = parseOrExit(fs, args, io)) return base::Fail(exit);
  if (role->empty()) return base::Fail(base::NewError("myview: --role is required (e.g. --role lead)"));

  auto workers = ListWorkers(c, ctx);
  if (!workers) return base::Fail(workers.error());
  const wire::Worker* holder = nullptr;
  std::vector<std::string> known;
  for (const auto& w : *workers) {
    const std::string r = workerRole(w);
    if (r == *role && holder == nullptr) holder = &w;
    if (!r.empty() && std::find(known.begin(), known.end(), r) == known.end()) known.push_back(r);
  }
  if (holder == nullptr) {
    return base::Fail(base::Errorf("myview: no registered worker holds role %s; known roles: %s", base::Quote(*role),
                                   known.empty() ? std::string("(none registered)") : base::JoinStrings(known, ", ")));
  }

  auto claimable = claimableFor(ctx, c, *holder, *project);
  if (!claimable) return base::Fail(claimable.error());

  auto messages = roleMessages(ctx, c, *workers, *role, *project);
  if (!messages) return base::Fail(messages.error());

  auto awaiting = awaitingLand(ctx, c);
  if (!awaiting) return base::Fail(awaiting.error());

  auto operational = operationalFailures(ctx, c, *project);
  if (!operational) return base::Fail(operational.error());

  printMyView(io, opts.Clock->NowUnix(), *claimable, *messages, *awaiting, *operational);
  return {};
}

base::Result<> CmdMyView(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  return myViewWithOpts(ctx, c, args, io, myViewOpts{});
}

}  // namespace zk::cli
