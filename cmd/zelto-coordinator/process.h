// The running coordinator: what start-up builds, one step a function in
// the order main runs them, and the ordered stop. Every thread a step
// starts runs in the process's group, under the process's context.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/group.h"
#include "coord/reactor.h"
#include "flags.h"
#include "httpd/server.h"
#include "lifecycle.h"
#include "loops.h"
#include "restart.h"
#include "selfupdate/selfupdate.h"
#include "store/dblock.h"
#include "store/store.h"
#include "tuning.h"

namespace zk::coordinator {

// Everything the running coordinator holds. Its threads all run in work,
// declared last: it stops, joining them, before anything they use goes.
struct coordinatorProcess {
  Flags flags;
  std::vector<std::string> args;  // main's, the program name first: a take-over runs them again
  std::unique_ptr<store::DatabaseLock> db_lock;
  std::shared_ptr<store::Store> st;
  // What configureServer and configureUpdates decide for the API server;
  // makeServer hands both over to the server it makes.
  api::ServerOptions server_options;
  api::ServerParts server_parts;
  std::unique_ptr<api::Server> server;
  httpd::Server http{httpLimits()};
  selfupdate::Options update_opts;  // the coordinator's own channel
  std::unique_ptr<coord::Reactor> reactor;
  takeOverRequest take_over;
  SignalStopper stopper{[this] { work.Cancel(); }};
  base::Group work;  // its context is the process's
};

// ---- start-up, in order ----

// The watch for the stop signals, as the group's first thread, so that it
// is joined last.
void startSignalWatch(coordinatorProcess& p);

// The tag vocabulary (--tags-file, else beside --db), made the active one.
base::Result<> loadVocabulary(const Flags& f);

// Locks --db and opens it, with its blob folder, its secret key (secrets
// stored in clear are encrypted) and the back-fill of legacy deliveries.
// The error reads as the line start-up ends with.
base::Result<> openDatabase(coordinatorProcess& p);

// The API server's options from the flags, and its parts: the store, its
// tenancy, the process's group for its background work and the take-over
// an installed update asks for.
void configureServer(coordinatorProcess& p);

// The coordinator's own update options: the pin, the downgrade assertion,
// the backup before a downgrade and the hook that records each check in the
// server. The server's update options with them.
base::Result<> configureUpdates(coordinatorProcess& p, const std::function<std::string(const std::string&)>& getenv);

// Makes the API server from what the two steps above decided.
void makeServer(coordinatorProcess& p);

// --update-now: checks the channel once and installs a newer build,
// refreshes the served executables and closes the store.
base::Result<> updateNow(coordinatorProcess& p);

// Refuses a pipeline configuration that cannot be used and reports the
// stages no worker can staff.
base::Result<> checkPipelines(coordinatorProcess& p);

// The rate limiter's sweeps, the reactor and the background loops, each on
// a thread of the group. wire attaches the escalation mail sender.
void startBackground(coordinatorProcess& p, const escalationWiring& wire);

// Raises the open-file limit and writes the line that says what is served.
void announce(const coordinatorProcess& p);

// Binds --addr; with --auth, then makes the first administrator.
base::Result<> listen(coordinatorProcess& p);

// Serves on a thread of the group until the process's context ends; should
// serving end by itself, it ends that context.
void startServing(coordinatorProcess& p);

// ---- the stop ----

// Stops the process as an installed update does: once, with a log line,
// and the take-over noted for finish.
void requestTakeOver(coordinatorProcess& p);

// Waits until the process's context ends: a stop signal, a take-over, or
// serving that ended by itself.
void waitForStop(const coordinatorProcess& p);

// Cancels the process's context and joins every thread, the reverse of the
// start: work requests started (fills, an update), serving, the loops, the
// reactor, the rate limiter's sweeps, and the signal watch last, so that a
// second signal still ends a stop that hangs. The error is "http: Server
// closed" when nothing asked for the stop.
base::Result<> stopAll(coordinatorProcess& p);

// After stopAll: closes the store and logs the stop; with a take-over asked
// for (and no stop signal), gives up the database lock and execs the
// installed build. The exit status.
int finish(coordinatorProcess& p);

}  // namespace zk::coordinator
