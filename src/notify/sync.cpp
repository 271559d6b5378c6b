/*
 * Finds things worth announcing in the store and sends each to the targets of its project. Run
 * repeats Tick, which groups the targets by project and then looks at approved pipelines, failed
 * tasks, open reviews, budget pools and project budgets, in that order. Every event has a key, and
 * markNew records it in the store before dispatch posts anything, so the store is the memory
 * between ticks and a failed delivery is logged but not repeated. A list that cannot be read ends
 * the tick with an error, while an unreadable single item is passed over and tried again next
 * time.
 */
#include "notify/sync.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/format.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/url.h"
#include "notify/notify_internal.h"
#include "wire/failure.h"

namespace zk::notify {

using base::Logf;
using base::Sprintf;

namespace {

constexpr size_t kReasonCut = 160;
// Serves both to fetch the recorded keys and to build new ones. If the two came apart, the lookup
// would miss old events and each tick would read their tasks again before the insert refused the
// key.
constexpr std::string_view kLandPrefix = "land:";
constexpr std::string_view kReviewPrefix = "review:";

// An id shorter than 8 characters comes back whole, since substr from 0 stops at the end:
// "0123456789ab" gives "01234567" and "abc" stays "abc".
std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

// The first line of a failed task's text; a single line is cut short.
std::string reasonOf(std::string_view result) {
  if (auto nl = result.find('\n'); nl != std::string_view::npos) return std::string(result.substr(0, nl));
  if (result.size() > kReasonCut) return std::string(result.substr(0, kReasonCut)) + "…";
  return std::string(result);
}

int64_t unix(std::chrono::sys_seconds t) { return t.time_since_epoch().count(); }

// The first 10 characters of "2006-01-02T15:04:05Z" are the date.
std::string utcDate(std::chrono::sys_seconds t) { return base::FormatRFC3339(unix(t)).substr(0, 10); }

// Pool and project alerts share one kind; a receiver tells a warning from a reached limit by the
// severity.
Event budgetEvent(std::string_view severity, std::string title, std::string body, std::string project) {
  return Event{.Kind = "budget-alert",
               .Title = std::move(title),
               .Body = std::move(body),
               .Project = std::move(project),
               .Severity = std::string(severity)};
}

}  // namespace

// The window's start is part of the key, so the next window makes a new key and the same alert can
// go out again.
std::string poolAlertKey(std::string_view pool, std::string_view project, std::chrono::sys_seconds start,
                         std::string_view kind) {
  return Sprintf("budget:%s:%s:w%s:%s", pool, project, base::FormatRFC3339(unix(start)), kind);
}

std::string monthKey(std::chrono::system_clock::time_point now) {
  // floor rounds towards the past, so a fraction of a second cannot push the time into the next
  // month. The first 7 characters are then year and month.
  return base::FormatRFC3339(unix(std::chrono::floor<std::chrono::seconds>(now))).substr(0, 7);
}

base::Result<> NotifySync::Run(const base::Context& ctx, base::Context::Clock::duration interval) {
  // The lambda holds this, so the object has to outlive the loop.
  return base::RunLoop(ctx, interval, "notify sync", [this](const base::Context& c) { return Tick(c); });
}

// One full pass. The first step to return an error ends it and the steps after it wait for the
// next tick; keys marked before that stay marked.
base::Result<> NotifySync::Tick(const base::Context& ctx) {
  auto all = st_.AllNotifyTargets(ctx);
  if (!all) return base::Fail(all.error());
  // Without a target nothing could be sent, and nothing is marked either:
  // what holds once a target is added is announced then.
  if (all->empty()) return {};
  // A project appears here only with at least one target, so finding it in the map is enough to
  // know that something can be sent.
  TargetsByProject targets;
  // t.Project is read before t is emptied: std::move is only a cast, and the move itself happens
  // inside push_back.
  for (auto& t : *all) targets[t.Project].push_back(std::move(t));

  if (auto res = landWaiting(ctx, targets); !res) return res;
  if (auto res = failures(ctx, targets); !res) return res;
  if (auto res = reviews(ctx, targets); !res) return res;
  // One reading of the clock serves both budget steps, so pool windows and the month key cannot
  // fall on different sides of a month's end.
  const auto now = clock_.Now();
  auto pools = st_.AllBudgetPools(ctx);
  if (!pools) return base::Fail(pools.error());
  poolAlerts(ctx, targets, *pools, now);
  return projectBudgets(ctx, targets, *pools, now);
}

// Announces approved pipelines that wait for a merge. The key is built from the parent task, so a
// second approval of the same parent is not announced again.
base::Result<> NotifySync::landWaiting(const base::Context& ctx, const TargetsByProject& targets) {
  auto approved = st_.PipelinesByStatus(ctx, "approved");
  if (!approved) return base::Fail(approved.error());
  // Each event is sent once, ever, so the keys already sent are read once
  // and a task is read whole only for an event still to send.
  auto land_sent = sentKeys(ctx, approved->empty() ? std::vector<std::string_view>{} : std::vector{kLandPrefix});
  if (!land_sent) return base::Fail(land_sent.error());
  for (const auto& p : *approved) {
    const std::string key = std::string(kLandPrefix) + p.ParentTask;
    if (land_sent->contains(key)) continue;
    auto parent = wholeTaskWithTargets(ctx, targets, p.ParentTask);
    // Nothing has been marked yet, so a task that could not be read, or whose project has no
    // target so far, is looked at again in the next tick.
    if (!parent) continue;
    emit(ctx, targets, parent->Project, key,
         Event{.Kind = "land-waiting",
               .Title = "A change is approved and waiting to land",
               .Body =
                   Sprintf("%q passed review. Run `zelto land %s` to merge it.", parent->Brief, shortID(p.ParentTask)),
               .Project = parent->Project,
               .Severity = std::string(kWarn)});
  }
  return {};
}

// One failed task can give two events with separate keys: attempts-exhausted when its result names
// an exhausted stage, and run-failed in any case.
base::Result<> NotifySync::failures(const base::Context& ctx, const TargetsByProject& targets) {
  auto failed = st_.TasksWithStatus(ctx, "failed");
  if (!failed) return base::Fail(failed.error());
  // Failed tasks pile up and every one was announced long ago: the keys are
  // read once so that only new ones reach the conditional insert.
  auto announced = sentKeys(
      ctx, failed->empty() ? std::vector<std::string_view>{} : std::vector<std::string_view>{"fail:", "exhaust:"});
  if (!announced) return base::Fail(announced.error());
  for (const auto& t : *failed) {
    auto project_targets = targets.find(t.Project);
    if (project_targets == targets.end()) continue;  // nothing is marked for a project without targets
    const std::string exhaust_key = "exhaust:" + t.ID;
    const std::string fail_key = "fail:" + t.ID;
    if (!announced->contains(exhaust_key)) {
      const std::string stage = wire::ExhaustionStage(t.ResultRef);
      // The order of the two conditions matters: markNew writes to the store, so it may run only
      // once a stage is known, or ordinary failures would be recorded as exhausted.
      if (!stage.empty() && markNew(ctx, exhaust_key)) {
        // The key is already marked here, so an unreadable pipeline must not stop the post; the
        // count then stays 0. A pipeline with Attempts at 2 is reported as 3 attempts.
        int64_t attempts = 0;
        if (auto p = st_.PipelineFor(ctx, t.ID)) attempts = p->Attempts + 1;
        // Calls dispatch and not emit, because emit would try to mark the same key again, find it
        // taken and send nothing.
        dispatch(ctx, project_targets->second,
                 Event{.Kind = "attempts-exhausted",
                       .Title = "A pipeline exhausted its retry budget",
                       .Body = Sprintf("Task %s terminated after %d attempt(s) on the %s stage: %s", shortID(t.ID),
                                       attempts, stage, reasonOf(t.ResultRef)),
                       .Project = t.Project,
                       .Severity = std::string(kError)});
      }
    }
    if (announced->contains(fail_key)) continue;
    // The brief is read only for the one event that quotes it.
    auto brief = st_.GetTask(ctx, t.ID);
    // Leaving before emit keeps the key unmarked, so the event is tried again later and not lost.
    if (!brief) continue;
    emit(ctx, targets, t.Project, fail_key,
         Event{.Kind = "run-failed",
               .Title = "A run failed",
               .Body = Sprintf("%q failed: %s", brief->Brief, reasonOf(t.ResultRef)),
               .Project = t.Project,
               .Severity = std::string(kError)});
  }
  return {};
}

// Announces drafts that wait for a reviewer. The key is built from the review task, so a later
// review of the same parent is a new event.
base::Result<> NotifySync::reviews(const base::Context& ctx, const TargetsByProject& targets) {
  auto active = st_.ActivePipelines(ctx);
  if (!active) return base::Fail(active.error());
  // Spares the lookup of recorded keys when no active pipeline has a review task.
  const bool reviewing =
      std::any_of(active->begin(), active->end(), [](const wire::Pipeline& p) { return !p.ReviewTask.empty(); });
  auto review_sent = sentKeys(ctx, reviewing ? std::vector{kReviewPrefix} : std::vector<std::string_view>{});
  if (!review_sent) return base::Fail(review_sent.error());
  for (const auto& p : *active) {
    if (p.ReviewTask.empty()) continue;
    const std::string key = std::string(kReviewPrefix) + p.ReviewTask;
    if (review_sent->contains(key)) continue;
    auto review = st_.TaskSummary(ctx, p.ReviewTask);
    // A finished review needs no notice. One that cannot be read is left unmarked for the next
    // tick.
    if (!review || review->Status == "done") continue;
    auto parent = wholeTaskWithTargets(ctx, targets, p.ParentTask);
    if (!parent) continue;
    emit(ctx, targets, parent->Project, key,
         Event{.Kind = "review-needed",
               .Title = "A change is ready for review",
               .Body = Sprintf("%q has a draft awaiting review (`zelto review`).", parent->Brief),
               .Project = parent->Project,
               .Severity = std::string(kInfo)});
  }
  return {};
}

// Returns nothing on purpose of its role in Tick: trouble with one pool is logged, and neither the
// other pools nor the project budgets are held up by it.
void NotifySync::poolAlerts(const base::Context& ctx, const TargetsByProject& targets,
                            const std::vector<wire::BudgetPool>& pools, std::chrono::system_clock::time_point now) {
  for (const auto& pool : pools) {
    // Also keeps the division below away from a cap of zero. Only dollar pools pass, as the texts
    // print the amounts with "$".
    if (pool.Cap <= 0 || pool.Unit != "usd") continue;
    auto window = st_.WindowOf(pool, now);
    if (!window) {
      Logf("notify sync: budget pool %q has no current window, so no alert (%v)", pool.Pool, window.error());
      continue;
    }
    auto spent = st_.SpendForPoolWindow(ctx, pool.Pool, "", unix(window->Start), unix(window->End));
    if (!spent) {
      Logf("notify sync: budget pool %q spend unreadable, no alert (%v)", pool.Pool, spent.error());
      continue;
    }
    const double percent = *spent / pool.Cap * 100;
    const std::string cycle = "the cycle that began " + utcDate(window->Start);
    // The cap is tested first, so a tick sends at most one of the two alerts. With AlertPct at 80
    // and a cap of 100, spending 85 sends the warning, and reaching 100 later in the same window
    // sends the error under its own key.
    if (percent >= 100) {
      std::string body = Sprintf("Account-wide %s spend in %s is $%.2f of the $%.2f cap (%.0f%%).", pool.Pool, cycle,
                                 *spent, pool.Cap, percent);
      if (pool.HardStop) {
        body +=
            " Enforcement still evaluates the CALENDAR MONTH until #543 slice 8, so a hold may not match this "
            "figure.";
      }
      emitAccountWide(ctx, targets, poolAlertKey(pool.Pool, "", window->Start, "over"),
                      budgetEvent(kError, Sprintf("%s pool cap reached", pool.Pool), std::move(body), ""));
    } else if (percent >= static_cast<double>(pool.AlertPct)) {
      emitAccountWide(ctx, targets, poolAlertKey(pool.Pool, "", window->Start, "alert"),
                      budgetEvent(kWarn, Sprintf("%s pool %.0f%% used", pool.Pool, percent),
                                  Sprintf("Account-wide %s spend in %s is $%.2f of the $%.2f cap.", pool.Pool, cycle,
                                          *spent, pool.Cap),
                                  ""));
    }
  }
}

// Checks each project's spending in the calendar month against its limit. The pool window only
// adds a sentence to the text and has no part in the decision.
base::Result<> NotifySync::projectBudgets(const base::Context& ctx, const TargetsByProject& targets,
                                          const std::vector<wire::BudgetPool>& pools,
                                          std::chrono::system_clock::time_point now) {
  std::map<std::string, wire::BudgetPool> pool_by_name;
  for (const auto& p : pools) pool_by_name[p.Pool] = p;
  auto budgets = st_.AllBudgets(ctx);
  if (!budgets) return base::Fail(budgets.error());
  for (const auto& b : *budgets) {
    // A limit of zero or less means no check, which also keeps the percentage below from dividing
    // by zero.
    if (b.MonthlyLimit <= 0) continue;
    auto spent = st_.SpendForProjectMTD(ctx, b.Project);
    if (!spent) continue;
    const std::string pool_name = b.Pool.empty() ? "api_credit" : b.Pool;
    // Project "web" without a pool of its own gets "budget:api_credit:web:month:2006-01", to which
    // ":alert" or ":over" is added. A new month makes a new key, so the alerts can go out again.
    const std::string key = "budget:" + pool_name + ":" + b.Project + ":month:" + monthKey(now);
    // The pool's own window, for reference only: the month still decides.
    std::string reference;
    // Each condition that fails here simply leaves the reference empty; the alert itself goes out
    // without it.
    if (auto pool = pool_by_name.find(pool_name); pool != pool_by_name.end() && pool->second.Unit == "usd") {
      if (auto window = st_.WindowOf(pool->second, now)) {
        if (auto in_pool = st_.SpendForPoolWindow(ctx, pool_name, b.Project, unix(window->Start), unix(window->End))) {
          reference = Sprintf(
              " (for reference, attributed %s spend in the cycle that began %s is $%.2f; that window does not gate "
              "anything until #543 slice 8)",
              pool_name, utcDate(window->Start), *in_pool);
        }
      }
    }
    const double percent = *spent / b.MonthlyLimit * 100;
    // This stays true on every tick for the rest of the month unless the limit or the spending
    // changes; the key already recorded is what stops a repeat.
    if (percent >= 100) {
      std::string body = Sprintf("Frontier spend THIS CALENDAR MONTH is $%.2f of the $%.2f budget (%.0f%%).", *spent,
                                 b.MonthlyLimit, percent);
      if (b.HardStop) body += " New frontier-cost work is being HELD until the limit is raised.";
      emit(ctx, targets, b.Project, key + ":over",
           budgetEvent(kError, "Project budget reached", body + reference, b.Project));
    } else if (percent >= static_cast<double>(b.AlertPct)) {
      emit(ctx, targets, b.Project, key + ":alert",
           budgetEvent(
               kWarn, Sprintf("Budget %.0f%% used", percent),
               Sprintf("Frontier spend THIS CALENDAR MONTH is $%.2f of the $%.2f budget.", *spent, b.MonthlyLimit) +
                   reference,
               b.Project));
    }
  }
  return {};
}

// Collects the recorded keys of all the prefixes in one set. An empty list of prefixes reads
// nothing from the store, which callers use when they have no candidates. One failed read fails
// the whole, since a partial set would make old events look new.
Result<std::unordered_set<std::string>> NotifySync::sentKeys(const base::Context& ctx,
                                                             const std::vector<std::string_view>& prefixes) {
  std::unordered_set<std::string> out;
  for (std::string_view prefix : prefixes) {
    auto keys = st_.NotifiedKeys(ctx, prefix);
    if (!keys) return base::Fail(keys.error());
    for (auto& k : *keys) out.insert(std::move(k));
  }
  return out;
}

// Reads the summary first to learn the project and loads the whole task only if that project has
// targets. An empty result stands for an unreadable summary, a project without targets or an
// unreadable task, and callers treat the three alike.
std::optional<wire::Task> NotifySync::wholeTaskWithTargets(const base::Context& ctx, const TargetsByProject& targets,
                                                           std::string_view id) {
  auto summary = st_.TaskSummary(ctx, id);
  if (!summary || !targets.contains(summary->Project)) return std::nullopt;
  auto whole = st_.GetTask(ctx, id);
  if (!whole) return std::nullopt;
  return std::move(*whole);
}

// Returns true only if this call recorded the key. A failed write counts as not new, so no event
// is posted without its key on record.
bool NotifySync::markNew(const base::Context& ctx, const std::string& key) {
  auto marked = st_.MarkNotified(ctx, key);
  if (!marked) {
    if (!base::CutShort(ctx, marked.error())) Logf("notify sync: mark %s: %v", key, marked.error());
    return false;
  }
  return *marked;
}

void NotifySync::emit(const base::Context& ctx, const TargetsByProject& targets, const std::string& project,
                      const std::string& key, const Event& ev) {
  auto it = targets.find(project);
  // Has to come before markNew: marking first would use up the event for a project that gets its
  // first target later.
  if (it == targets.end()) return;
  if (markNew(ctx, key)) dispatch(ctx, it->second, ev);
}

// One key covers the whole account. It is marked once and the event then goes to the targets of
// every project, so a target added afterwards does not receive it in the same window.
void NotifySync::emitAccountWide(const base::Context& ctx, const TargetsByProject& targets, const std::string& key,
                                 const Event& ev) {
  if (targets.empty() || !markNew(ctx, key)) return;
  for (const auto& [project, list] : targets) dispatch(ctx, list, ev);
}

// Targets are independent of each other: a failure is logged and the loop goes on to the next one.
// Send may also drop the event for a target's MinSeverity; the key is marked by then, so lowering
// the minimum later does not bring the event back.
void NotifySync::dispatch(const base::Context& ctx, const std::vector<wire::NotifyTarget>& targets, const Event& ev) {
  for (const auto& t : targets) {
    // A token that cannot be obtained becomes this target's error, and no request is made for it.
    auto token = st_.TokenForUse(t);
    base::Result<> sent = token ? Send(ctx,
                                       Config{.Target = t.Target,
                                              .URL = t.URL,
                                              .Token = *token,
                                              .Channel = t.Channel,
                                              .Recipients = t.Recipients,
                                              .MinSeverity = t.MinSeverity},
                                       ev)
                                : base::Fail(token.error());
    // Both kinds of failure, token and delivery, meet here in one value. The log line shows the
    // URL through base::ShowURL, as the full address of a webhook can itself be a secret.
    const Error err = sent ? Error() : sent.error();
    // A post cut short by the stop is the stop, not a failed delivery.
    if (err && !base::CutShort(ctx, err)) Logf("notify sync: send %s/%s: %v", t.Target, base::ShowURL(t.URL), err);
  }
}

}  // namespace zk::notify
