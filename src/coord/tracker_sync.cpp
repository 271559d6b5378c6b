// Tracker items in, task progress out.
#include "coord/tracker_sync.h"

#include "base/format.h"
#include "base/log.h"
#include "base/loop.h"
#include "coord/intake_internal.h"
#include "store/integrations/intake.h"
#include "store/integrations/integrations.h"
#include "store/secrets.h"
#include "store/tasks/tasks.h"
#include "tracker/tracker.h"
#include "wire/integrations.h"
#include "wire/task.h"

namespace zk::coord {

using base::Logf;

// Matches the status exactly, without trimming or case folding, and returns a report flag, the
// comment text and the tracker status to move to. An empty third value means a comment without a
// move, as for failed. Configured names win over the defaults: done gives "Shipped" when
// StatusDone says so, else "Done".
trackerReport trackerReportFor(std::string_view task_status, const tracker::Config& cfg) {
  if (task_status == "claimed" || task_status == "blocked") {
    return {true, "ZeltoKorva picked up this item and started work.",
            cfg.StatusStart.empty() ? "In Progress" : cfg.StatusStart};
  }
  if (task_status == "done") {
    return {true, "ZeltoKorva landed the change for this item.", cfg.StatusDone.empty() ? "Done" : cfg.StatusDone};
  }
  if (task_status == "failed") {
    return {true, "ZeltoKorva could not complete this item automatically \u2014 a human should take it.", ""};
  }
  if (task_status != "queued") {
    Logf("trackerReportFor: unrecognised task status %q \u2014 not reporting", task_status);
  }
  return {};
}

namespace {

// The values are positional, so their order must follow the field order of tracker::Config. The
// token copied here is still the stored one; Tick overwrites it with the opened one before the
// config is used.
tracker::Config connectorConfig(const wire::TrackerConfig& c) {
  return {c.Provider, c.BaseURL, c.Email, c.Token, c.Query, c.Label, c.StatusStart, c.StatusDone};
}

void inbound(store::Store& st, const base::Context& ctx, const std::string& project, const tracker::Config& cfg) {
  auto items = tracker::Search(ctx, cfg);
  if (!items) {
    // A call cut short by the stop did not fail.
    if (!base::CutShort(ctx, items.error()))
      Logf("tracker sync: search %q (%s): %v", project, cfg.Provider, items.error());
    return;
  }
  for (const tracker::Item& item : *items) {
    auto linked = store::ItemLinkExists(st, ctx, project, item.ID);
    // A failed lookup is treated like an existing link for this tick, since creating a task on a
    // guess could import the item twice.
    if (!linked || *linked) continue;
    wire::Task task;
    task.Brief = "[" + item.ID + "] " + item.Title;
    task.Type = "pipeline";
    task.Pipeline = "execute-review";
    task.Project = project;
    // The task and its link are written together: an item that fails
    // either half stays unlinked, without a task, for the next tick.
    store::LinkedTask made = store::CreateTaskForItem(st, ctx, task, item.ID);
    if (made.CreateErr) {
      Logf("tracker sync: create task for %s: %v", item.ID, made.CreateErr);
      continue;
    }
    if (made.LinkErr) {
      Logf("tracker sync: link %s: %v", item.ID, made.LinkErr);
      continue;
    }
    Logf("tracker sync: %s item %s -> task %s", cfg.Provider, item.ID, made.ID);
  }
}

void outbound(store::Store& st, const base::Context& ctx, const std::string& project, const tracker::Config& cfg) {
  auto links = store::ListItemLinks(st, ctx, project);
  if (!links) {
    Logf("tracker sync: links %q: %v", project, links.error());
    return;
  }
  for (const wire::ItemLink& link : *links) {
    auto task = store::GetTaskSummary(st, ctx, link.Task);
    // LastStatus is the last status reported, not the last one seen. A task that goes claimed,
    // queued, claimed is reported once, because queued is never stored.
    if (!task || task->Status == link.LastStatus) continue;
    trackerReport report = trackerReportFor(task->Status, cfg);
    if (!report.report) continue;
    // A comment that did not arrive leaves the whole report for next tick.
    if (auto r = tracker::AddComment(ctx, cfg, link.ItemID, report.comment); !r) {
      if (!base::CutShort(ctx, r.error())) Logf("tracker sync: comment %s: %v", link.ItemID, r.error());
      continue;
    }
    // A failed move does not stop the status from being recorded below; holding it back for a
    // retry would post the comment again on the next tick.
    if (!report.status.empty()) {
      if (auto r = tracker::SetStatus(ctx, cfg, link.ItemID, report.status); !r && !base::CutShort(ctx, r.error())) {
        Logf("tracker sync: set status %s -> %q: %v", link.ItemID, report.status, r.error());
      }
    }
    // Recorded after the comment has arrived: if this write fails, the link keeps its old status
    // and the next tick comments again.
    if (auto r = store::SetItemLinkStatus(st, ctx, project, link.ItemID, task->Status); !r) {
      Logf("tracker sync: set link status %s: %v", link.ItemID, r.error());
    }
  }
}

}  // namespace

TrackerSync NewTrackerSync(store::Store& st) { return TrackerSync(st); }

base::Result<> TrackerSync::Run(const base::Context& ctx, Interval interval) {
  return base::RunLoop(ctx, interval, "tracker sync", [this](const base::Context& c) { return Tick(c); });
}

base::Result<> TrackerSync::Tick(const base::Context& ctx) {
  auto configs = store::AllTrackerConfigs(st_, ctx);
  if (!configs) return base::Fail(configs.error());
  for (const wire::TrackerConfig& c : *configs) {
    tracker::Config cfg = connectorConfig(c);
    // Both directions send the token; one that stays sealed is never sent.
    auto token = store::OpenSecretForUse(st_, c.Token, base::Sprintf("tracker config of project %q", c.Project));
    // A token that does not open costs this project its tick; the loop goes on to the others.
    if (!token) {
      Logf("tracker sync: search %q (%s): %v", c.Project, c.Provider, token.error());
      continue;
    }
    cfg.Token = std::move(*token);
    // Inbound runs first, so the list outbound reads can already hold the links just made. Its
    // early return on a failed search does not keep outbound from running.
    inbound(st_, ctx, c.Project, cfg);
    outbound(st_, ctx, c.Project, cfg);
  }
  return {};
}

}  // namespace zk::coord
