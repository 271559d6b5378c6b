// The seat keeps its executable at the runner build the coordinator serves,
// or at the pinned one: a check decides by build numbers, downloads beside
// the running file, verifies the hash and the build the download reports,
// renames it in and ends the process for the service manager to restart.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/path.h"
#include "runner/identity_internal.h"
#include "runner/selfupdate_internal.h"
#include "selfupdate/selfupdate.h"
#include "version/version.h"

namespace zk::runner {

using base::Sprintf;

selfUpdater::selfUpdater(const seatIdentity& id) : cfg_(id.cfg()), client_(&id.client()) {
  if (cfg_.SelfUpdateFirstWait > std::chrono::nanoseconds::zero()) firstWait_ = cfg_.SelfUpdateFirstWait;
}

void selfUpdater::start(base::Group& group) {
  group.Go([this](const base::Context& c) { loop(c); });
}

void selfUpdater::loop(const base::Context& ctx) {
  const int64_t seconds = cfg_.UpdateCheckIntervalSec;
  if (seconds <= 0) return;
  if (!base::SleepFor(ctx, firstWait_)) return;
  check(ctx);
  (void)base::RunLoop(ctx, std::chrono::seconds(seconds), "self-update", [this](const base::Context& c) {
    check(c);
    return base::Result<>();
  });
}

void selfUpdater::check(const base::Context& ctx) {
  auto exe = locateExecutable_ ? locateExecutable_() : base::Executable();
  if (!exe) {
    base::Logf("self-update: locate executable: %v", exe.error());
    return;
  }
  const int64_t local = localBuild_ ? localBuild_() : version::Build();
  if (!once(ctx, *exe, local, [](const std::string& line) { base::Log(line); })) return;
  base::Log("self-update: replaced binary; exiting for systemd restart");
  if (exitAfterReplace_) {
    exitAfterReplace_();
    return;
  }
  // At once, as the service manager expects: no destructor may run under
  // the heartbeat and claim loops, which are still going.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

bool selfUpdater::once(const base::Context& ctx, const std::string& exe, int64_t local, const logFunc& logf) {
  const selfUpdatePlan plan = planUpdate(ctx, local, cfg_.UpdatePin);
  if (!plan.Note.empty()) logf(plan.Note);
  if (!plan.Apply) return false;
  if (auto installed = downloadAndInstall(ctx, plan.Pin, exe, plan.SHA256, plan.Build, exe + ".new"); !installed) {
    logf(Sprintf("self-update: install failed: %v; keeping current binary", installed.error()));
    return false;
  }
  return true;
}

namespace {

base::Result<> syncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::MakePathError("open", path, errno));
  return selfupdate::SyncClose(fd, path);
}

// Apply: the served executable (pin 0) or the held build pin, with b's
// SHA-256.
selfUpdatePlan installPlan(int64_t pin, const client::RunnerBuild& b, int64_t build, std::string note) {
  selfUpdatePlan plan;
  plan.Apply = true;
  plan.Pin = pin;
  plan.SHA256 = b.SHA256;
  plan.Build = build;
  plan.Note = std::move(note);
  return plan;
}

// No pin: only a newer served build is installed.
selfUpdatePlan planUnpinned(const base::Context& ctx, client::Client& c, int64_t local) {
  selfUpdatePlan plan;
  auto served = c.RunnerVersion(ctx);
  if (!served) {
    plan.Note = Sprintf("self-update: fetch coordinator version: %v", served.error());
    return plan;
  }
  if (served->SHA256.empty()) {
    plan.Note = Sprintf("self-update: refusing update — coordinator advertised no sha256 for %s", served->Version);
    return plan;
  }
  const int64_t s = version::ParseBuildNum(served->Version);
  if (local > 0 && s > 0 && local < s) {
    return installPlan(0, *served, s,
                       Sprintf("self-update: newer build %d > %d (%s); updating", s, local, served->Version));
  }
  return plan;
}

// The running build is the pin: never applies, and notes a newer served build.
selfUpdatePlan planHeld(const base::Context& ctx, client::Client& c, int64_t pin) {
  selfUpdatePlan plan;
  // Only a note: a failure to ask says nothing worth a line.
  if (auto served = c.RunnerVersion(ctx)) {
    const int64_t s = version::ParseBuildNum(served->Version);
    if (s > pin) {
      plan.Note = Sprintf("self-update: held at pin %d — the coordinator serves build %d (%s), above the pin", pin, s,
                          served->Version);
    }
  }
  return plan;
}

// Pinned to another build than the running one: go by the pinned build's
// answer.
selfUpdatePlan planPinned(const base::Context& ctx, client::Client& c, int64_t local, int64_t pin) {
  selfUpdatePlan plan;
  const std::string pin_path = "/runner/v/" + std::to_string(pin);
  auto pinned = c.RunnerPinnedVersion(ctx, pin);
  if (!pinned) {
    if (base::Is(pinned.error(), client::ErrRunnerBuildNotPublished())) {
      std::string t = Sprintf(
          "self-update: pin not published — the coordinator has no build %d at %s/version (404); nothing above the "
          "pin is installed",
          pin, pin_path);
      if (local > 0 && local <= pin) {
        auto served = c.RunnerVersion(ctx);
        if (served && !served->SHA256.empty()) {
          const int64_t s = version::ParseBuildNum(served->Version);
          if (local < s && s <= pin) {
            return installPlan(
                0, *served, s,
                Sprintf("%s; installing the served build %d (%s), which is below the pin", t, s, served->Version));
          }
        }
      }
      plan.Note = std::move(t);
      return plan;
    }
    if (const auto* refused = base::As<client::RunnerStatusError>(pinned.error())) {
      plan.Note = Sprintf(
          "self-update: pin unverified (%d) — %s/version did not answer; nothing installed, retrying on the next check",
          refused->Code, pin_path);
      return plan;
    }
    plan.Note =
        Sprintf("self-update: pin unverified (%v); nothing installed, retrying on the next check", pinned.error());
    return plan;
  }
  const int64_t named = version::ParseBuildNum(pinned->Version);
  if (named != pin || pinned->SHA256.empty()) {
    plan.Note = Sprintf(
        "self-update: pin unverified (%s/version names build %d (%q), sha256 %q, not build %d); nothing installed, "
        "retrying on the next check",
        pin_path, named, pinned->Version, pinned->SHA256, pin);
    return plan;
  }
  std::string note;
  if (local <= 0) {
    note = Sprintf("self-update: install pinned build %d over a binary of unknown version", pin);
  } else if (pin < local) {
    note = Sprintf(
        "self-update: ⚠ PINNED DOWNGRADE — replacing running build %d with build %d because the update pin is %d; "
        "sha256 integrity check still enforced",
        local, pin, pin);
  } else {
    note = Sprintf("self-update: pinned build %d > %d (%s); updating", pin, local, pinned->Version);
  }
  return installPlan(pin, *pinned, pin, std::move(note));
}

}  // namespace

selfUpdatePlan selfUpdater::planUpdate(const base::Context& ctx, int64_t local, int64_t pin) {
  if (pin <= 0) return planUnpinned(ctx, *client_, local);
  if (local == pin) return planHeld(ctx, *client_, pin);
  return planPinned(ctx, *client_, local, pin);
}

base::Result<> selfUpdater::downloadAndInstall(const base::Context& ctx, int64_t pin, const std::string& exe,
                                               const std::string& sha256, int64_t build, const std::string& tmp) {
  if (auto r = client_->DownloadRunnerBinary(ctx, pin, tmp, sha256); !r) {
    return base::Fail(base::Errorf("download/verify: %w", r.error()));
  }
  // On disk before anyone renames it in: a crash after the rename must not
  // leave an empty executable.
  if (auto synced = syncFile(tmp); !synced) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("download/verify: %w", synced.error()));
  }
  // A file with the right hash that cannot run here, or that is another
  // build than the coordinator named, would leave a seat that never updates
  // again: it is asked for its build before it replaces anything.
  const int64_t reported = version::ParseBuildNum(selfupdate::RunVersion(tmp));
  if (reported != build) {
    ::unlink(tmp.c_str());
    return base::Fail(
        base::Errorf("download/verify: %w",
                     base::NewError(Sprintf("the coordinator's build %d reports its own build as %d; not installed",
                                            build, reported))));
  }
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("replace binary: %w", base::MakePathError("rename", tmp, err)));
  }
  selfupdate::SyncDir(base::DirPath(exe));
  return {};
}

}  // namespace zk::runner
