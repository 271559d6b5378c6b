/*
 * Replaces an executable with the build a channel check has planned. Apply downloads to a ".new"
 * sibling, has that file state its own build, asks a hook unless the step is a plain upgrade,
 * keeps a ".bak" copy and renames the new file into place. runOnceAt joins one check to one Apply
 * and reports both through the hooks. RunOnce hashes the executable on each call, while runAt
 * keeps the path and hash it was given for its whole loop.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "selfupdate/selfupdate_internal.h"
#include "selfupdate/served.h"
#include "version/version.h"

namespace zk::selfupdate {

using base::Errorf;
using base::Fail;

namespace {

// A build answers --version at once; one that does not is no build to run.
constexpr std::chrono::seconds kVersionProbeTimeout{5};

}  // namespace

std::string RunVersion(const std::string& path) {
  base::RunOptions ro;
  ro.Argv = {path, "--version"};
  // The executable is not ours to trust with our environment or descriptors.
  ro.InheritEnv = false;
  if (const char* p = std::getenv("PATH")) ro.Env = {std::string("PATH=") + p};
  ro.StderrMode = base::OutputMode::Discard;
  ro.Timeout = kVersionProbeTimeout;
  auto r = base::RunProgram(ro);
  if (!r || !r->Ok()) return "";
  return base::TrimSpace(r->Stdout);
}

Result<> Apply(const base::Context& ctx, const Options& opts, const Plan& plan, const std::string& exe_path) {
  if (plan.Status != kAvailable || opts.Frozen) return {};
  auto logf = [&](const std::string& line) {
    if (opts.Logf) opts.Logf(line);
  };
  const std::string fresh = exe_path + ".new";
  if (auto r = DownloadVerify(ctx, plan.BinURL, plan.Manifest.SHA256, fresh); !r) return r;
  // The hash check in DownloadVerify only ties the bytes to the manifest. Running the file shows
  // that it starts on this host and is the planned build, while the installed one is still
  // untouched.
  auto reported = version::BuildOf(RunVersion(fresh));
  if (!reported.second || reported.first != plan.Target) {
    ::unlink(fresh.c_str());
    return Fail(Errorf("the channel's %s for build %d reports its own build as %d; not installed",
                       base::BasePath(exe_path), plan.Target, reported.first));
  }
  const int64_t local = opts.LocalVersion;
  // With neither flag set, going from build 40 to 42 skips the hook; 42 to 42, or a local build of
  // 0, has to be cleared first.
  if (plan.Downgrade || plan.UnknownInstall || local <= 0 || plan.Target <= local) {
    if (opts.BeforeReplace) {
      if (auto cleared = opts.BeforeReplace(ctx, local, plan.Target); !cleared) {
        ::unlink(fresh.c_str());
        return Fail(base::MakeError<RefusedError>(cleared.error()));
      }
    }
  }
  // A copy, not a rename, so exe_path exists throughout.
  if (auto r = CopyFile(exe_path, exe_path + ".bak"); !r) {
    logf(base::Sprintf("self-update: %s backup failed (continuing): %v", base::BasePath(exe_path), r.error()));
  }
  // Both names share a directory, so the rename swaps them in one step, and a process running the
  // old file keeps its inode.
  if (::rename(fresh.c_str(), exe_path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(fresh.c_str());
    return Fail(Errorf("replace %s: %w", base::BasePath(exe_path), base::MakePathError("rename", fresh, err)));
  }
  SyncDir(base::DirPath(exe_path));
  logf(base::Sprintf("self-update: installed build %d (%s) at %s (was build %d)", plan.Target, plan.Manifest.Version,
                     exe_path, local));
  return {};
}

base::Result<> runOnceAt(const base::Context& ctx, const Options& opts, const std::string& exe_path,
                         std::string_view self_hash) {
  CheckResult c;
  if (opts.BaseURL.empty()) {
    c.Plan.Status = kUnconfigured;
  } else {
    c = opts.Pin > 0 ? decidePinned(ctx, opts, self_hash) : decide(ctx, opts, self_hash);
  }
  bool installed = false;
  // Apply also returns success when it has nothing to do, so its conditions are repeated here to
  // keep installed true to its name.
  if (!c.Err && c.Plan.Status == kAvailable && !opts.Frozen) {
    if (auto r = Apply(ctx, opts, c.Plan, exe_path); !r) {
      c.Err = r.error();
    } else {
      installed = true;
    }
  }
  // Called for failed rounds too, and before AfterReplace, so the outcome is reported even if that
  // hook does not return.
  if (opts.OnCheck) opts.OnCheck(c.Plan, c.Err);
  if (installed && opts.AfterReplace) opts.AfterReplace(c.Plan);
  if (c.Err) return base::Fail(c.Err);
  return {};
}

base::Result<> RunOnce(const base::Context& ctx, const Options& opts) {
  auto self = SelfSHA256();
  if (!self) {
    if (opts.OnCheck) opts.OnCheck(Plan{}, self.error());
    return base::Fail(self.error());
  }
  return runOnceAt(ctx, opts, self->Path, self->SHA256);
}

void runAt(const base::Context& ctx, const Options& opts, const std::string& exe_path, std::string_view self_hash) {
  if (opts.BaseURL.empty()) return;
  (void)base::RunLoop(ctx, opts.Interval, "self-update",
                      [&](const base::Context& c) { return runOnceAt(c, opts, exe_path, self_hash); });
}

void Run(const base::Context& ctx, const Options& opts) {
  if (opts.BaseURL.empty()) return;
  (void)base::RunLoop(ctx, opts.Interval, "self-update", [&](const base::Context& c) { return RunOnce(c, opts); });
}

}  // namespace zk::selfupdate
