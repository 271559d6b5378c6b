// zelto-coordinator: opens the store and serves the coordinator API.
#include <cstdlib>
#include <memory>
#include <string>

#include "base/log.h"
#include "mail/escalation.h"
#include "process.h"
#include "startup.h"
#include "version/version.h"

namespace {

using zk::coordinator::coordinatorProcess;

// Escalations go out by e-mail from a host whose mail.env names the
// sentinel account.
zk::coordinator::escalationWiring mailEscalations() {
  return [](zk::watch::FailWatch& w, zk::coord::WatchStore& st) { return zk::mail::WireFailwatchEscalations(&w, &st); };
}

std::string environmentValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// A start-up step that failed ends the process, after what has started.
void must(coordinatorProcess& p, const zk::base::Result<>& step) {
  if (step) return;
  (void)zk::coordinator::stopAll(p);
  zk::base::Fatalf("%v", step.error());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zk::coordinator;
  // Before any thread exists, so that every thread inherits the mask and
  // only the signal watch sees the stop signals.
  zk::base::SaveStartupSignalMask();
  BlockStopSignals();
  zk::version::MaybePrint(argc, argv);

  auto p = std::make_unique<coordinatorProcess>();
  p->args.assign(argv, argv + argc);
  if (auto code = parseFlags(argc, argv, p->flags)) return *code;
  const Flags& f = p->flags;
  validateMultiTenantFlags(f.tenant, f.tenant_root, f.domain, f.db);
  if (auto why = listenAddrRefusal(f.addr); !why.empty()) zk::base::Fatalf("%s", why);
  checkInstallTemplates();

  // From here on a stop signal ends the process's context.
  startSignalWatch(*p);
  must(*p, loadVocabulary(f));
  must(*p, openDatabase(*p));
  configureServer(*p);
  must(*p, configureUpdates(*p, environmentValue));
  makeServer(*p);
  if (f.update_now) {
    must(*p, updateNow(*p));
    (void)stopAll(*p);
    return 0;
  }
  must(*p, checkPipelines(*p));
  startBackground(*p, mailEscalations());
  announce(*p);
  must(*p, listen(*p));
  startServing(*p);

  waitForStop(*p);
  if (auto stopped = stopAll(*p); !stopped) zk::base::Fatalf("serve: %v", stopped.error());
  return finish(*p);
}
