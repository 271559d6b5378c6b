/*
 * Builds the coordinator's background loops as a table of named functions and leaves it to the
 * caller to put each on a thread. The failure watch is made earlier by newFailWatchIfSentinel and
 * handed in through the settings, so a null result simply leaves its row out. The start-up report
 * takes another path: the config check writes plain text to a logLines stream, which cuts it into
 * log entries. The loops hold the store and the server by reference or pointer, so both must
 * outlive the running loops.
 */
#include "loops.h"

#include "api/server.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/path.h"
#include "coord/brief_poll.h"
#include "coord/notify_store.h"
#include "coord/tracker_sync.h"
#include "coord/triage.h"
#include "notify/sync.h"
#include "store/pipelines/pipelines.h"
#include "store/settings.h"

namespace zk::coordinator {

using namespace std::chrono_literals;
using base::Logf;

// ---- start-up report ----

logLines::logLines() : std::ostream(nullptr) { rdbuf(&buf_); }

// The buffer sets up no put area, so a single character put to the stream lands here and is passed
// on as a one-byte write. An eof argument carries no character; not_eof turns it into a value that
// does not read as failure.
logLines::lineBuf::int_type logLines::lineBuf::overflow(int_type c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

// Text collects in pending_ until a newline completes it, so one entry may be built from several
// writes. A tail without a newline stays pending and is not logged, not even when the stream is
// destroyed.
std::streamsize logLines::lineBuf::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<std::size_t>(n));
  for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
    std::size_t end = nl;
    // A run of newlines held together counts as one break: "a\n\nb" gives end 1 and next 3, logs
    // "a" and keeps "b".
    std::size_t next = nl;
    while (next < pending_.size() && pending_[next] == '\n') ++next;
    base::Log(std::string_view(pending_).substr(0, end));
    pending_.erase(0, next);
  }
  // Reports the whole write as taken; a smaller count would make the stream set its error state
  // and drop later output.
  return n;
}

int64_t warnPipelineSatisfiability(const base::Context& ctx, store::Store& st, const config::Set& set,
                                   const std::vector<std::string>& execute_caps,
                                   const std::vector<std::vector<std::string>>& review_chain) {
  auto registry = store::WorkerRegistry(st, ctx);
  // Without the registry there is nothing to check against, so the report is skipped with a log
  // line and start-up can go on.
  if (!registry) {
    Logf("pipeline config: cannot read the worker registry (%v); satisfiability not checked", registry.error());
    return 0;
  }
  std::vector<std::string> land_caps;
  // A failure here is milder than one above: the check still runs, with land_caps left empty.
  if (auto land = store::LandTaskCapability(st, ctx); !land) {
    Logf(
        "pipeline config: cannot read the land task capability (%v); land stages are checked against their floor "
        "only",
        land.error());
  } else if (!land->empty()) {
    land_caps.push_back(*land);
  }
  logLines out;
  config::Defaults defaults{.ExecuteCaps = execute_caps, .ReviewChain = review_chain, .LandCaps = land_caps};
  return config::WarnUnsatisfiable(out, set, *registry, defaults);
}

// ---- the failure watch ----

std::unique_ptr<sentinelWatch> newFailWatchIfSentinel(store::Store& st, const std::string& db_path,
                                                      const escalationWiring& wire) {
  // The watch is built on a reference to the store view, so both live on the heap and keep their
  // addresses when the pair changes hands. The member order in sentinelWatch destroys the watch
  // before the view.
  auto out = std::make_unique<sentinelWatch>();
  out->store = std::make_unique<coord::WatchStore>(st);
  auto built = watch::NewFailWatch(*out->store, base::JoinPath({base::DirPath(db_path), "failwatch.json"}));
  if (!built) {
    Logf("failwatch not started: %v", built.error());
    return nullptr;
  }
  out->watch = std::make_unique<watch::FailWatch>(std::move(*built));
  auto attached = wire(*out->watch, *out->store);
  if (!attached) {
    Logf("failwatch not started: %v", attached.error());
    return nullptr;
  }
  // No sender attached is a normal outcome, not an error, so it returns without a log line.
  if (!*attached) return nullptr;
  // Must come before the watch is handed out: failures already in the store are marked seen here,
  // or the first tick would escalate old ones.
  auto marked = out->watch->SuppressRecordedFailuresOnce(base::Context::Background());
  if (!marked) {
    Logf("failwatch not started: %v", marked.error());
    return nullptr;
  }
  if (*marked > 0) {
    Logf(
        "failwatch: %d failure(s) already recorded when the escalation sender was installed are marked seen and will "
        "not be sent; failures recorded from now on are escalated",
        *marked);
  }
  return out;
}

// ---- the refresh of the served executables ----

void runRefreshLoop(const base::Context& ctx, const std::string& update_url, std::chrono::nanoseconds first,
                    std::chrono::nanoseconds interval, const std::function<void(const base::Context&)>& refresh) {
  if (update_url.empty()) return;
  // A false result means the context ended during the wait, so no refresh is begun during a stop.
  if (!base::SleepFor(ctx, first)) return;
  refresh(ctx);
  // Tested after the first refresh, so a zero or negative interval still gives one refresh and
  // never reaches RunLoop.
  if (interval <= 0ns) {
    Logf(
        "served-executable refresh: --update-interval %v is not positive, so the served executables are refreshed "
        "only at start-up",
        interval);
    return;
  }
  (void)base::RunLoop(ctx, interval, "served-executable refresh", [&](const base::Context& c) {
    refresh(c);
    return base::Result<>();
  });
}

// ---- the loop table ----

std::vector<loopSpec> backgroundLoops(loopSettings s) {
  std::vector<loopSpec> loops;
  store::Store& st = *s.st;
  auto tracker = std::make_shared<coord::TrackerSync>(coord::NewTrackerSync(st));
  loops.push_back({"tracker sync", [tracker, every = s.tracker_sync_interval](const base::Context& ctx) {
                     (void)tracker->Run(ctx, std::chrono::duration_cast<coord::TrackerSync::Interval>(every));
                   }});

  // NotifySync refers to the store adapter, so the loop's function captures both pointers to keep
  // the adapter alive as long as the sync.
  auto notify_store = std::make_shared<coord::NotifyStore>(st);
  auto notify = std::make_shared<notify::NotifySync>(*notify_store, base::SystemClock());
  loops.push_back({"notify sync", [notify_store, notify, every = s.notify_sync_interval](const base::Context& ctx) {
                     (void)notify->Run(ctx, std::chrono::duration_cast<base::Context::Clock::duration>(every));
                   }});

  auto triage = std::make_shared<coord::FeedbackTriage>(st, s.feedback_sandbox, kTriageThresholds, kTriageMaxInFlight);
  loops.push_back({"feedback triage", [triage, every = s.triage_interval](const base::Context& ctx) {
                     (void)triage->Run(ctx, std::chrono::duration_cast<coord::FeedbackTriage::Interval>(every));
                   }});

  // Zero, the default, and negative intervals both leave the poll out of the table.
  if (s.brief_poll_interval > 0ns) {
    auto poll = std::make_shared<coord::BriefPoll>(st, s.brief_poll_dry_run);
    const auto every = std::chrono::duration_cast<coord::BriefPoll::Interval>(s.brief_poll_interval);
    loops.push_back({"brief poll", [poll, every](const base::Context& ctx) { (void)poll->Run(ctx, every); }});
  }
  if (s.failwatch) {
    // std::function needs a copyable callable, which a captured unique_ptr would prevent, so
    // ownership moves into a shared_ptr.
    std::shared_ptr<sentinelWatch> w = std::move(s.failwatch);
    loops.push_back({"failure watch", [w, every = s.failure_watch_interval](const base::Context& ctx) {
                       (void)w->watch->Run(ctx, std::chrono::duration_cast<base::Context::Clock::duration>(every));
                     }});
  }
  loops.push_back(
      {"self-update", [opts = std::move(s.update_opts)](const base::Context& ctx) { selfupdate::Run(ctx, opts); }});
  // Copied out as a bare pointer because s ends with this call; the functions do not own the
  // server.
  api::Server* server = s.server;
  loops.push_back({"served-executable refresh", [server, url = s.update_url, first = s.first_refresh,
                                                 every = s.update_interval](const base::Context& ctx) {
                     runRefreshLoop(ctx, url, first, every, [server](const base::Context& c) {
                       server->RefreshServed(c, [](const std::string& line) { base::Log(line); });
                     });
                   }});
  return loops;
}

}  // namespace zk::coordinator
