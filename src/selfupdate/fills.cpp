/*
 * Fetches numbered builds of served executables from the update channel and stores them beside the
 * live file. PinFills looks for a copy on disk first and otherwise starts or joins a background
 * fill, which FillBuild carries out: manifest, bounded download, hash, the file's own stated
 * build, then a rename into the store. Callers asking for the same build share one FillCall and
 * its result. The maps, the calls and the stop flag are guarded by mu_, and cv_ wakes the waiters.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "selfupdate/selfupdate_internal.h"
#include "selfupdate/served.h"
#include "version/version.h"

namespace zk::selfupdate {

using base::Errorf;
using base::Fail;
using base::Sprintf;

namespace {

ZK_FIXED_ERROR(errBinaryTooLarge, "binary is over the size limit")

std::string randomSuffix() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return base::Sprintf("%016x", rng());
}

// A download into dir, bounded in size and verified by hash; no file remains
// after a failure.
Result<std::string> downloadLimited(const base::Context& ctx, const std::string& url, const std::string& want_sha,
                                    const std::string& dir, int64_t n) {
  int fd = -1;
  std::string path;
  for (int attempt = 0; fd < 0; ++attempt) {
    path = base::JoinPath({dir, ".fill-" + std::to_string(n) + "-" + randomSuffix()});
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is retried, nine tries in all; another error, such as a full disk,
    // ends the loop at once.
    if (fd < 0 && (errno != EEXIST || attempt == 8)) return Fail(base::MakePathError("open", path, errno));
  }
  auto drop = [&](Error e) -> Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return Fail(std::move(e));
  };
  auto got = downloadInto(ctx, url, fd, kMaxFillBytes);
  if (!got) return drop(got.error());
  if (got->Status != 200) return drop(Errorf("status %d", got->Status));
  int closed = ::close(fd);
  // Cleared so that drop, if called below, does not close the descriptor twice.
  fd = -1;
  if (closed != 0) return drop(base::MakePathError("close", path, errno));
  // Tested before the hash: a body cut at the limit would mismatch as well, and the size is the
  // real reason.
  if (got->OverLimit) return drop(Errorf("%w (%d bytes)", errBinaryTooLarge(), kMaxFillBytes));
  if (!base::EqualFold(got->SHA256, want_sha)) {
    return drop(Errorf("checksum mismatch: got %s want %s", got->SHA256, want_sha));
  }
  if (::chmod(path.c_str(), 0755) != 0) return drop(base::MakePathError("chmod", path, errno));
  return path;
}

}  // namespace

FillResult FillBuild(const base::Context& ctx, const ServedExe& exe, int64_t n, const FillConfig& cfg) {
  // Once ctx has ended, the step that failed was probably just cut short, so 504 replaces its own
  // code.
  auto failed = [&](int local_code, std::string why) {
    return FillResult{"", ctx.Err() ? 504 : local_code, std::move(why)};
  };
  // For Sub "tool" and build 42 this ends in "/tool/v/42"; the manifest and the binary are both
  // read below it.
  const std::string pb = PinBase(base::TrimRight(cfg.UpdateURL, '/') + "/" + exe.Sub, n);
  auto m = FetchManifest(ctx, pb);
  if (!m) {
    // Kept apart from other failures because 404 is the one code that fill remembers as an
    // absence.
    if (base::Is(m.error(), ErrNotPublished())) {
      return {"", 404, Sprintf("build %d of %s is not published on the update channel", n, exe.Name)};
    }
    return failed(502, Sprintf("the update channel did not answer for build %d of %s: %v", n, exe.Name, m.error()));
  }
  if (m->SHA256.empty() || version::ParseBuildNum(m->Version) != n) {
    return failed(502, Sprintf("the update channel's manifest for build %d of %s names %q with sha256 %q", n, exe.Name,
                               m->Version, m->SHA256));
  }
  const std::string store = exe.Path + ".v";
  if (auto r = base::MkdirAll(store, 0755); !r) {
    return failed(500, Sprintf("create the store for %s: %v", exe.Name, r.error()));
  }
  auto tmp = downloadLimited(ctx, pb + "/binary", m->SHA256, store, n);
  if (!tmp) return failed(502, Sprintf("fetch build %d of %s: %v", n, exe.Name, tmp.error()));
  ServedBuildInfo reported = ServedBuild(*tmp);
  ForgetBinaryVersion(*tmp);
  if (ctx.Err()) {
    ::unlink(tmp->c_str());
    return {"", 504, Sprintf("fill of build %d of %s passed its deadline", n, exe.Name)};
  }
  if (!reported.Found || reported.Build != n) {
    ::unlink(tmp->c_str());
    return failed(502, Sprintf("the channel's build %d of %s reports its own build as %d, so it was not kept", n,
                               exe.Name, reported.Build));
  }
  // The file gets its final name only after every check, so heldBuild cannot find a partial
  // download there.
  const std::string target = PinnedBuildPath(exe.Path, n);
  Error err;
  if (auto r = base::MkdirAll(base::DirPath(target), 0755); !r) {
    err = r.error();
  } else if (::rename(tmp->c_str(), target.c_str()) != 0) {
    err = base::MakePathError("rename", *tmp, errno);
  }
  if (err) {
    ::unlink(tmp->c_str());
    return failed(500, Sprintf("store build %d of %s: %v", n, exe.Name, err));
  }
  PruneServedBuilds(exe.Path, cfg.Pin);
  return {target, 200, ""};
}

PinFills::PinFills(const base::Clock& clock) : clock_(clock) {}

PinFills::~PinFills() { Stop(); }

// Fills capture this, and Stop stops only own_, so a group given here must have finished its fills
// before this object is destroyed.
void PinFills::RunIn(base::Group& group) {
  std::lock_guard lock(mu_);
  group_ = &group;
}

void PinFills::Stop() {
  {
    // Set under mu_ so that a waiter between its test and its sleep cannot miss the wake-up. The
    // lock is released before own_.Stop() because an ending fill needs it.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  own_.Stop();
}

namespace {

// The stored copy of build n of exe, "" when there is none.
std::string heldBuild(const ServedExe& exe, int64_t n) {
  const std::string held = PinnedBuildPath(exe.Path, n);
  struct stat st {};
  return ::stat(held.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? held : "";
}

}  // namespace

// Tries the cheapest source first: the stored copy, then the live file if it already is build n,
// and the channel last.
FillResult PinFills::PinnedFile(const base::Context& ctx, const ServedExe& exe, int64_t n, const FillConfig& cfg) {
  if (exe.Path.empty()) return {"", 404, exe.Name + " is not served by this coordinator"};
  if (std::string held = heldBuild(exe, n); !held.empty()) return {held, 200, ""};
  ServedBuildInfo live = ServedBuild(exe.Path);
  if (live.Found && live.Build == n) return {exe.Path, 200, ""};
  if (!cfg.UpdateURL.empty()) return fill(ctx, exe, n, cfg, true);
  return {"", 404, Sprintf("build %d of %s is not held, and no update channel is configured", n, exe.Name)};
}

FillResult PinFills::Fill(const base::Context& ctx, const ServedExe& exe, int64_t n, const FillConfig& cfg) {
  return fill(ctx, exe, n, cfg, false);
}

// The first caller's cfg governs the fill; those who join it get the same result whatever cfg they
// passed.
FillResult PinFills::fill(const base::Context& ctx, const ServedExe& exe, int64_t n, const FillConfig& cfg,
                          bool unless_held) {
  const FillKey k{exe.Sub, n};
  std::unique_lock lock(mu_);
  if (stopped_) return {"", 504, "the request ended before the fill did"};
  if (auto it = absent_.find(k); it != absent_.end()) {
    if (clock_.Now() < it->second) {
      return {"", 404, Sprintf("build %d of %s is not published on the update channel", n, exe.Name)};
    }
    absent_.erase(it);
  }
  std::shared_ptr<FillCall> c;
  if (auto it = running_.find(k); it != running_.end()) {
    c = it->second;
  } else {
    // A fill that ended since the caller looked for a stored copy has
    // stored one: it is not fetched again.
    if (unless_held) {
      if (std::string held = heldBuild(exe, n); !held.empty()) return {held, 200, ""};
    }
    // Joining a running fill is not limited; only starting another one is.
    if (static_cast<int>(running_.size()) >= kMaxFills) {
      return {"", 503, Sprintf("%d fills are already running; try again later", kMaxFills)};
    }
    c = std::make_shared<FillCall>();
    running_[k] = c;
    // The task works on copies and under the group's context, so it outlives a caller who gives
    // up. Its closing part needs mu_, which this caller holds until it waits or returns.
    const bool started = group_->Go([this, k, c, exe, n, cfg](const base::Context& root) {
      auto [fctx, cancel] = base::WithTimeout(root, cfg.Deadline);
      FillResult res = FillBuild(fctx, exe, n, cfg);
      cancel();
      std::lock_guard lock(mu_);
      running_.erase(k);
      if (res.Code == 404) {
        const auto now = clock_.Now();
        // Expired entries go before the size is tested. A full map still renews a key it holds; a
        // new absence is then not remembered, and the next request asks the channel again.
        std::erase_if(absent_, [&](const auto& e) { return e.second <= now; });
        if (absent_.contains(k) || absent_.size() < kMaxAbsent) {
          absent_[k] = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(cfg.AbsentTTL);
        }
      }
      // Waiters hold their own pointer to the call, so the result stays reachable after its entry
      // has left running_.
      c->res = std::move(res);
      c->done = true;
      cv_.notify_all();
    });
    if (!started) {
      // Without this, later callers would join a call that nothing will ever complete.
      running_.erase(k);
      return {"", 504, "the request ended before the fill did"};
    }
  }
  ++c->waiting;
  // Returns the predicate's value, which a stop also makes true, hence the second test of c->done.
  // A result that is ready is handed out even if a stop came too.
  const bool done = cv_.wait(lock, ctx.stop_token(), [&] { return c->done || stopped_; });
  --c->waiting;
  if (!done || !c->done) return {"", 504, "the request ended before the fill did"};
  return c->res;
}

// Drops to 0 as soon as the fill ends, even if its waiters have not woken yet.
int PinFills::Waiting(const ServedExe& exe, int64_t n) {
  std::lock_guard lock(mu_);
  auto it = running_.find(FillKey{exe.Sub, n});
  return it == running_.end() ? 0 : it->second->waiting;
}

}  // namespace zk::selfupdate
