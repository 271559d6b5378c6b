// Labelled forge issues in, scoping tasks out.
#include "coord/brief_poll.h"

#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/loop.h"
#include "store/integrations/forge_links.h"
#include "store/integrations/intake.h"
#include "store/projects/facts.h"
#include "store/secrets.h"
#include "wire/files.h"
#include "wire/task.h"

namespace zk::coord {

using base::Logf;

namespace {

// The same label is listed by and later removed, so an issue leaves the poll's list once its
// removal succeeds.
constexpr std::string_view kLabel = "needs-brief";
// Scoping episodes an issue may have over its life.
constexpr int64_t kMaxAttempts = 3;

// Builds the task in memory only; the store call in pollProject writes it. Issue 5 titled "Export
// is slow" gives a brief with the line "[forge#5] Export is slow", then a blank line and the
// issue's body.
wire::Task scopingTask(const forge::Config& cfg, const forge::Issue& issue) {
  wire::Task t;
  t.Type = "brief";
  t.Priority = 3;
  // Zero or less is no usable number, so the brief says "forge#unknown" rather than "forge#0".
  const std::string number = issue.Number > 0 ? std::to_string(issue.Number) : "unknown";
  t.Brief = "Scope and produce a brief for this issue:\n\n[forge#" + number + "] " + issue.Title + "\n\n" + issue.Body;
  t.RequiredCaps = {"is-lead"};
  t.ContextRefs = {"forge-issue=" + issue.URL};
  t.Project = cfg.Project;
  return t;
}

}  // namespace

base::Result<> BriefPoll::Run(const base::Context& ctx, Interval interval) {
  return base::RunLoop(ctx, interval, "brief poll", [this](const base::Context& c) { return Tick(c); });
}

base::Result<> BriefPoll::Tick(const base::Context& ctx) {
  auto configs = store::AllForgeConfigs(st_, ctx);
  if (!configs) return base::Fail(configs.error());
  {
    // Zeroed at the start of a tick, so the total logged below is this tick's own. The lock ends
    // with the block because pollProject takes mu_ again, and a std::mutex cannot be locked twice
    // by one thread.
    std::lock_guard lock(mu_);
    would_create_ = 0;
  }
  if (configs->empty()) Logf("brief poll: no forge projects configured; nothing to poll");
  for (const forge::Config& cfg : *configs) pollProject(ctx, cfg);
  if (dry_run_) {
    std::lock_guard lock(mu_);
    Logf("brief poll: dry run \u2014 would create %d tasks", would_create_);
  }
  return {};
}

// The set holds the URL alone, without the reason: an issue skipped for one reason and later for
// the other is logged only the first time.
void BriefPoll::noteSkip(const std::string& url, const std::string& project, const char* reason) {
  std::lock_guard lock(mu_);
  if (!skipped_.insert(url).second) return;
  Logf("brief poll: skipping %s (%s) \u2014 %s", url, project, reason);
}

// Returns nothing: a failure is logged and ends this project or just the one issue, so Tick goes
// on to the next project.
void BriefPoll::pollProject(const base::Context& ctx, const forge::Config& stored) {
  auto provider = forge::Get(stored.Provider);
  if (!provider) {
    Logf("brief poll: unknown provider %q for project %q: %v", stored.Provider, stored.Project, provider.error());
    return;
  }
  // What a provider can do is asked by cast. One that cannot list by label is passed over
  // silently, before its token is opened.
  const auto* lister = dynamic_cast<const forge::IssueLister*>(*provider);
  if (lister == nullptr) return;
  // A copy, since the opened token replaces the stored one in it and the caller's configuration
  // must stay as it was.
  forge::Config cfg = stored;
  auto token = store::OpenSecretForUse(st_, cfg.Token, base::Sprintf("forge config of project %q", cfg.Project));
  if (!token) {
    Logf("brief poll: list issues %q (%s): %v", cfg.Project, cfg.Provider, token.error());
    return;
  }
  cfg.Token = std::move(*token);
  auto issues = lister->ListIssuesByLabel(ctx, cfg, kLabel);
  if (!issues) {
    // A poll cut short by the stop did not fail.
    if (!base::CutShort(ctx, issues.error()))
      Logf("brief poll: list issues %q (%s): %v", cfg.Project, cfg.Provider, issues.error());
    return;
  }
  // May be null; that is dealt with per issue, after its task is made.
  const auto* remover = dynamic_cast<const forge::LabelRemover*>(*provider);
  for (const forge::Issue& issue : *issues) {
    // Read before anything is created: without the link's state neither check below can be made,
    // so a failed read leaves the issue for a later tick.
    auto link = store::ForgeIssueLinkDelabelState(st_, ctx, issue.URL);
    if (!link) {
      Logf("brief poll: check link state %s: %v", issue.URL, link.error());
      continue;
    }
    // Here the label is left over from a task already made, not a new request, so taking the issue
    // again would duplicate that task.
    if (link->Linked && link->State == wire::DelabelFailed) {
      noteSkip(issue.URL, cfg.Project, "stale label from failed de-label");
      continue;
    }
    // With a bound of 3, an issue with 2 attempts gets one more task and one with 3 gets none. An
    // issue without a link passes both checks.
    if (link->Linked && link->Attempts >= kMaxAttempts) {
      noteSkip(issue.URL, cfg.Project, "brief attempt bound reached");
      continue;
    }
    // Placed after the skips, so the count holds only issues for which a real run would try to
    // create a task.
    if (dry_run_) {
      Logf("brief poll: would create task for project %q issue #%d (%s)", cfg.Project, issue.Number, issue.URL);
      std::lock_guard lock(mu_);
      ++would_create_;
      continue;
    }
    // Task and link in one write: a failed link leaves no task behind, and
    // the label stays for the next poll.
    store::LinkedTask made = store::CreateTaskForForgeIssue(st_, ctx, scopingTask(cfg, issue), issue.URL);
    if (made.CreateErr) {
      Logf("brief poll: create task for %s: %v", issue.URL, made.CreateErr);
      continue;
    }
    if (made.LinkErr) {
      Logf("brief poll: LINK FAIL %s (task %s): %v", issue.URL, made.ID, made.LinkErr);
      continue;
    }
    // The label comes off only once task and link are stored; in the other order a failed write
    // would lose the issue, unlisted and without a task. The link is marked only after the forge
    // accepted the removal.
    if (remover == nullptr) {
      Logf("brief poll: provider %q does not support RemoveIssueLabel \u2014 issue #%d will keep its label",
           cfg.Provider, issue.Number);
    } else if (auto r = remover->RemoveIssueLabel(ctx, cfg, issue.Number, kLabel); !r) {
      if (!base::CutShort(ctx, r.error()))
        Logf("brief poll: DE-LABEL FAIL %s (issue #%d): %v \u2014 task and link exist; recoverable on next run",
             issue.URL, issue.Number, r.error());
    } else if (auto m = store::MarkDelabelOK(st_, ctx, issue.URL); !m) {
      Logf("brief poll: MarkDelabelOK %s: %v", issue.URL, m.error());
    }
    // Also reached when the label could not be removed or the link not marked, since the task
    // exists by then.
    Logf("brief poll: %s issue %s -> task %s", cfg.Provider, issue.URL, made.ID);
  }
}

}  // namespace zk::coord
