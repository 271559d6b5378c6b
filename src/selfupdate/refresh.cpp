/*
 * Brings served executables up to their channel's build, or to a pin. RefreshServed passes each
 * one to RefreshServedBinaryPinned, which reads the build now in place and either compares it with
 * the channel or hands over to refreshServedToPin. Replacements go through replaceServed, which
 * downloads beside the target, checks the build the new file reports and renames it in. A result
 * of true means a file was replaced, false that none was, and an error that the attempt failed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "base/format.h"
#include "selfupdate/selfupdate_internal.h"
#include "selfupdate/served.h"
#include "version/version.h"

namespace zk::selfupdate {

using base::Errorf;
using base::Fail;
using base::Sprintf;

namespace {

void logLine(const Logf& logf, const std::string& line) {
  if (logf) logf(line);
}

std::string binaryOf(const Manifest& m, const std::string& channel) {
  return m.URL.empty() ? base::TrimRight(channel, '/') + "/binary" : m.URL;
}

// One served executable to replace by a channel's build.
struct servedReplacement {
  // The served executable's path, and its name in log lines and errors.
  std::string path;
  std::string name;
  // Where the new executable is downloaded from, the SHA-256 its manifest
  // names, and the build it must report of itself.
  std::string url;
  std::string sha256;
  int64_t build = 0;
  // The log line once it is in place.
  std::string note;
  // Whether a backup that fails for want of the executable is logged as
  // well: an unpinned refresh has read the executable's build, so it
  // expects one there.
  bool logMissingBackup = false;
};

// Downloads the executable beside r.path, keeps it only when it reports the
// wanted build, backs r.path up and renames the new one in.
Result<bool> replaceServed(const base::Context& ctx, const servedReplacement& r, const Logf& logf) {
  const std::string& x = r.path;
  const std::string fresh = x + ".new";
  if (auto downloaded = DownloadVerify(ctx, r.url, r.sha256, fresh); !downloaded) {
    return Fail(downloaded.error());
  }
  ServedBuildInfo got = ServedBuild(fresh);
  ForgetBinaryVersion(fresh);
  // A matching hash shows only that these are the bytes the manifest names, so the file must
  // report the build as well. If build 7 was wanted and the file reports 8, it is deleted and
  // r.path stays untouched.
  if (!got.Found || got.Build != r.build) {
    ::unlink(fresh.c_str());
    return Fail(
        Errorf("the channel's %s for build %d reports its own build as %d; not served", r.name, r.build, got.Build));
  }
  // The backup is a copy, so r.path stays in place until the rename replaces it. A failed backup
  // does not stop the refresh.
  if (auto backed = CopyFile(x, x + ".bak");
      !backed && (r.logMissingBackup || !base::Is(backed.error(), base::ErrNotExist()))) {
    logLine(logf, Sprintf("self-update: %s backup failed (continuing): %v", r.name, backed.error()));
  }
  if (::rename(fresh.c_str(), x.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    int err = errno;
    ::unlink(fresh.c_str());
    return Fail(Errorf("replace %s: %w", r.name, base::MakePathError("rename", fresh, err)));
  }
  logLine(logf, "self-update: " + r.note);
  return true;
}

Result<bool> refreshServedToPin(const base::Context& ctx, const std::string& channel, const std::string& x,
                                const std::string& name, int64_t pin, ServedBuildInfo live, const Logf& logf) {
  // Already at the pin, so nothing is replaced, but the build is still handed to the store; a
  // failure there is only logged.
  if (live.Found && live.Build == pin) {
    if (auto r = StoreServedBuild(x, pin, x); !r) {
      logLine(logf, Sprintf("self-update: store served %s build %d: %v", name, pin, r.error()));
    }
    return false;
  }
  const std::string pb = PinBase(channel, pin);
  auto m = FetchManifest(ctx, pb);
  // Only a 404 opens the way to the channel's build. Other fetch errors fail further down, so a
  // server in trouble is not taken for an unpublished pin.
  if (!m && base::Is(m.error(), ErrNotPublished())) {
    logLine(logf, Sprintf("self-update: served %s: pin not published — build %d is not at %s/manifest (404); "
                          "nothing above the pin is served",
                          name, pin, RedactURL(pb)));
    if (!live.Found) return false;
    auto cm = FetchManifest(ctx, channel);
    if (!cm) return Fail(cm.error());
    const int64_t c = version::ParseBuildNum(cm->Version);
    // With build 5 live and pin 9, channel build 7 is taken, while 5 or 11 leaves the file as it
    // is. An unknown live build has already returned, since it cannot be shown to be lower.
    if (cm->SHA256.empty() || !(live.Build < c && c <= pin)) return false;
    return replaceServed(ctx,
                         {.path = x,
                          .name = name,
                          .url = binaryOf(*cm, channel),
                          .sha256 = cm->SHA256,
                          .build = c,
                          .note = Sprintf("refreshed served %s → %s (was build %d), below the unpublished pin %d", name,
                                          cm->Version, live.Build, pin)},
                         logf);
  }
  if (!m) return Fail(Errorf("pin unverified: %w", m.error()));
  if (m->SHA256.empty() || version::ParseBuildNum(m->Version) != pin) {
    return Fail(Errorf("pin unverified: %s/manifest names %q with sha256 %q, not build %d", RedactURL(pb), m->Version,
                       m->SHA256, pin));
  }
  std::string note;
  // A live build equal to the pin returned at the top, so the last branch is a true upgrade.
  if (!live.Found) {
    note = Sprintf("install pinned build %d of served %s over a binary of unknown version", pin, name);
  } else if (pin < live.Build) {
    note = Sprintf(
        "⚠ PINNED DOWNGRADE — replacing served %s build %d with build %d because the update pin is %d; sha256 "
        "integrity check still enforced",
        name, live.Build, pin, pin);
  } else {
    note = Sprintf("refreshed served %s → %s (was build %d)", name, m->Version, live.Build);
  }
  auto replaced = replaceServed(
      ctx, {.path = x, .name = name, .url = pb + "/binary", .sha256 = m->SHA256, .build = pin, .note = note}, logf);
  // This waits for the replacement because StoreServedBuild is given x, which holds the old build
  // until the rename.
  if (replaced && *replaced) {
    if (auto r = StoreServedBuild(x, pin, x); !r) {
      logLine(logf, Sprintf("self-update: store served %s build %d: %v", name, pin, r.error()));
    }
    PruneServedBuilds(x, pin);
  }
  return replaced;
}

}  // namespace

Result<bool> RefreshServedBinaryPinned(const base::Context& ctx, const std::string& channel, const std::string& x,
                                       const std::string& name, int64_t pin, const Logf& logf) {
  if (channel.empty() || x.empty()) return false;
  ServedBuildInfo live = ServedBuild(x);
  // Without a pin, an unknown build cannot be shown to be older and is left alone. With a pin the
  // target is fixed, so the file may be replaced.
  if (!live.Found && pin <= 0) {
    logLine(logf, Sprintf("self-update: served %s at %s: version unknown, refresh refuses to replace it", name, x));
    return false;
  }
  if (pin > 0) return refreshServedToPin(ctx, channel, x, name, pin, live, logf);
  auto m = FetchManifest(ctx, channel);
  if (!m) return Fail(m.error());
  if (m->SHA256.empty()) return Fail(base::NewError("manifest has no sha256"));
  const int64_t n = version::ParseBuildNum(m->Version);
  // A version with no build number gives 0 and cannot be compared; an equal or lower build is not
  // fetched.
  if (n == 0 || live.Build >= n) return false;
  // The new file must report the manifest's build: a mislabelled build would
  // otherwise be fetched again on every refresh.
  return replaceServed(ctx,
                       {.path = x,
                        .name = name,
                        .url = binaryOf(*m, channel),
                        .sha256 = m->SHA256,
                        .build = n,
                        .note = Sprintf("refreshed served %s → %s (was build %d)", name, m->Version, live.Build),
                        .logMissingBackup = true},
                       logf);
}

void RefreshServed(const base::Context& ctx, const std::string& update_url, int64_t pin,
                   const std::vector<ServedExe>& served, const Logf& logf) {
  if (update_url.empty()) return;
  const std::string base(base::TrimRight(update_url, '/'));
  for (const ServedExe& exe : served) {
    // Each executable has its own channel below the base: a base ending in "/u/" and the Sub "cli"
    // give "/u/cli". A failure is logged and the loop goes on, so one broken channel does not hold
    // back the others.
    auto r = RefreshServedBinaryPinned(ctx, base + "/" + exe.Sub, exe.Path, exe.Name, pin, logf);
    if (!r) {
      const std::string label = exe.Sub == "cli" ? exe.Name + " CLI" : exe.Name;
      logLine(logf, Sprintf("self-update: refresh served %s: %v", label, r.error()));
    }
  }
}

}  // namespace zk::selfupdate
