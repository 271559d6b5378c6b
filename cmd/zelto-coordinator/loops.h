// The coordinator's background loops after the reactor, each run on a
// thread of the process's group, and the start-up report of stages no
// worker can staff.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/composition.h"
#include "config/definition.h"
#include "coord/watch_store.h"
#include "selfupdate/selfupdate.h"
#include "store/store.h"
#include "tuning.h"
#include "watch/failwatch.h"

namespace zk::api {
class Server;
}

namespace zk::coordinator {

// ---- start-up report ----

// An output stream that logs each line written to it as one entry.
class logLines : public std::ostream {
 public:
  logLines();

 private:
  class lineBuf : public std::streambuf {
   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    std::string pending_;
  };
  lineBuf buf_;
};

// Logs the stages no registered worker can staff; the number reported (0
// when no check ran).
int64_t warnPipelineSatisfiability(const base::Context& ctx, store::Store& st, const config::Set& set,
                                   const std::vector<std::string>& execute_caps,
                                   const std::vector<std::vector<std::string>>& review_chain);

// ---- the failure watch ----

// A watch with the store view it reads through.
struct sentinelWatch {
  std::unique_ptr<coord::WatchStore> store;
  std::unique_ptr<watch::FailWatch> watch;
};

// Attaches the e-mail escalation sender; whether one was attached.
using escalationWiring = std::function<base::Result<bool>(watch::FailWatch&, coord::WatchStore&)>;

// The failure watch over "failwatch.json" beside the database, or none when
// it cannot be built, wired or primed, or when no sender was attached.
std::unique_ptr<sentinelWatch> newFailWatchIfSentinel(store::Store& st, const std::string& db_path,
                                                      const escalationWiring& wire);

// ---- the refresh of the served executables ----

// Without a channel URL ends at once. Otherwise refreshes after first, then
// every interval until ctx ends; with an interval of zero or less refreshes
// once and ends.
void runRefreshLoop(const base::Context& ctx, const std::string& update_url, std::chrono::nanoseconds first,
                    std::chrono::nanoseconds interval, const std::function<void(const base::Context&)>& refresh);

// ---- the loop table ----

struct loopSettings {
  store::Store* st = nullptr;
  api::Server* server = nullptr;
  std::string feedback_sandbox;
  std::chrono::nanoseconds brief_poll_interval{0};
  bool brief_poll_dry_run = false;
  std::unique_ptr<sentinelWatch> failwatch;  // none: no watch loop
  selfupdate::Options update_opts;           // the self-update loop's own copy
  std::string update_url;
  std::chrono::nanoseconds update_interval{0};
  std::chrono::nanoseconds first_refresh{kFirstRefresh};
  // The program keeps these; a test shortens them to catch every loop
  // mid-tick.
  std::chrono::nanoseconds tracker_sync_interval{kTrackerSyncInterval};
  std::chrono::nanoseconds notify_sync_interval{kNotifySyncInterval};
  std::chrono::nanoseconds triage_interval{kFeedbackTriageInterval};
  std::chrono::nanoseconds failure_watch_interval{kFailureWatchInterval};
};

struct loopSpec {
  std::string name;
  std::function<void(const base::Context&)> run;
};

// The loops after the reactor, in the order they start, each only under its
// condition. The values they run are owned by the returned functions.
std::vector<loopSpec> backgroundLoops(loopSettings settings);

}  // namespace zk::coordinator
