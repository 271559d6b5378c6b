/*
 * Works out what an update would install, without downloading or replacing anything. CheckPlan
 * hashes the running executable and hands over to decide, or to decidePinned when the pin is
 * positive; both turn manifests into a Plan and perhaps an error. The pinned path weighs the
 * running build, the pin and the channel's build, and what it chooses to install passes through
 * commonTail, which sets the downgrade flags and holds back store-backed programs. A Plan starts
 * as up-to-date, so an early return keeps that status unless a branch has set another.
 */
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "selfupdate/selfupdate_internal.h"
#include "version/version.h"

namespace zk::selfupdate {

using base::Sprintf;

namespace {

const char kNoComparable[] = "self-update: channel reports no comparable version (%q); skipping";

std::string binaryURL(const Manifest& m, std::string_view base) {
  if (!m.URL.empty()) return m.URL;
  return base::TrimRight(base, '/') + "/binary";
}

// The pinned channel read: the manifest when it names the pin with a hash,
// otherwise the plan that says why nothing is installed.
struct pinRead {
  bool Verified = false;
  Manifest M;
  Plan Refusal;
};

// Refusal starts as pin-unverified and only a 404 changes it. decidePinned depends on the
// difference: it falls back to the channel for an unpublished pin, but not for one that failed to
// answer or verify.
pinRead readPin(const base::Context& ctx, const Options& opts) {
  const int64_t pin = opts.Pin;
  const std::string pb = PinBase(opts.BaseURL, pin);
  pinRead out;
  out.Refusal.Status = kPinUnverified;
  auto m = FetchManifest(ctx, pb);
  if (!m) {
    const Error& err = m.error();
    if (base::Is(err, ErrNotPublished())) {
      out.Refusal.Status = kPinNotPublished;
      out.Refusal.Note = Sprintf(
          "self-update: pin not published — build %d is not at %s/manifest (404); nothing above the pin is installed",
          pin, RedactURL(pb));
    } else if (auto* hs = base::As<HTTPStatusError>(err)) {
      out.Refusal.Note = Sprintf(
          "self-update: pin unverified (%d) — %s/manifest did not answer; nothing installed, retrying on the next "
          "check",
          hs->Code, RedactURL(pb));
    } else {
      out.Refusal.Note =
          Sprintf("self-update: pin unverified (%v); nothing installed, retrying on the next check", err);
    }
    return out;
  }
  const int64_t got = version::ParseBuildNum(m->Version);
  // The path alone does not prove the build: with pin 7, a manifest naming 0.1.0+8.x gives got = 8
  // and is turned down, as is one without a hash to check the download against.
  if (got != pin || m->SHA256.empty()) {
    out.Refusal.Manifest = *m;
    out.Refusal.Note = Sprintf(
        "self-update: pin unverified (%s/manifest names build %d (%q), sha256 %q, not build %d); nothing installed, "
        "retrying on the next check",
        RedactURL(pb), got, m->Version, m->SHA256, pin);
    return out;
  }
  out.Verified = true;
  out.M = *m;
  return out;
}

// A read of the unpinned channel. Build is 0 both after an error and for a version with no build
// number, so callers test Err first.
struct channelRead {
  Manifest M;
  int64_t Build = 0;
  Error Err;
};

channelRead readChannel(const base::Context& ctx, const Options& opts) {
  channelRead out;
  auto m = FetchManifest(ctx, opts.BaseURL);
  if (!m) {
    out.Err = m.error();
    return out;
  }
  if (m->SHA256.empty()) {
    out.M = *m;
    out.Err = base::NewError("update: manifest has no sha256");
    return out;
  }
  out.M = *m;
  out.Build = version::ParseBuildNum(m->Version);
  return out;
}

// Finishes the plan for a build decidePinned has chosen. When the hashes match, the plan stays
// up-to-date with its flags false, even if the local build is unknown.
Plan commonTail(const Options& opts, std::string_view self_hash, int64_t target, const Manifest& m,
                std::string_view download_base, std::string note) {
  const int64_t local = opts.LocalVersion;
  const int64_t pin = opts.Pin;
  Plan p;
  p.Manifest = m;
  p.Target = target;
  p.Note = std::move(note);
  if (base::EqualFold(m.SHA256, self_hash)) return p;
  p.BinURL = binaryURL(m, download_base);
  p.UnknownInstall = local <= 0;
  // An equal build counts as a downgrade too: local 7 and target 7 set Downgrade but not
  // PinnedDowngrade, which needs local above the pin. Local 9 with pin and target 7 sets both.
  p.Downgrade = local > 0 && target <= local;
  p.PinnedDowngrade = p.Downgrade && target == pin && local > pin;
  // A store-backed program passes only on a known upgrade, or when the operator's assertion names
  // exactly the pin being installed. From build 9 with pin 7, an assertion of 7 passes and 8 is
  // refused; from build 5 none is needed.
  if (!opts.StoreBacked || (local > 0 && target > local) ||
      (opts.DowngradeSameSchema > 0 && opts.DowngradeSameSchema == pin && target == pin)) {
    p.Status = kAvailable;
    return p;
  }
  p.Status = kRefused;
  p.BinURL.clear();
  if (local <= 0) {
    p.Note = Sprintf(
        "update: pinned install REFUSED: the running coordinator's build is unknown, so installing build %d may be a "
        "downgrade, and whether the two builds share one database schema cannot be detected today. Rule: a "
        "coordinator downgrade runs only on the operator's explicit assertion that they do "
        "(--downgrade-same-schema %d), after a backup. Nothing was downloaded or replaced.",
        target, target);
  } else {
    p.Note = Sprintf(
        "update: pinned downgrade REFUSED: build %d to build %d is a coordinator downgrade, and whether the two "
        "builds share one database schema cannot be detected today. Rule: a coordinator downgrade runs only on the "
        "operator's explicit assertion that they do (--downgrade-same-schema %d), after a backup. Nothing was "
        "downloaded or replaced.",
        local, target, target);
  }
  return p;
}

}  // namespace

CheckResult decide(const base::Context& ctx, const Options& opts, std::string_view self_hash) {
  CheckResult out;
  auto m = FetchManifest(ctx, opts.BaseURL);
  if (!m) {
    out.Err = m.error();
    return out;
  }
  out.Plan.Manifest = *m;
  if (m->SHA256.empty()) {
    out.Err = base::NewError("update: manifest has no sha256");
    return out;
  }
  const int64_t n = version::ParseBuildNum(m->Version);
  const int64_t local = opts.LocalVersion;
  out.Plan.Target = n;
  // Tested before Force is looked at: with no build number there is nothing to compare, so even a
  // forced check installs nothing.
  if (n == 0) {
    out.Plan.Note = Sprintf(kNoComparable, m->Version);
    return out;
  }
  if (local <= 0 && !opts.Force) {
    out.Plan.Status = kUnknown;
    out.Plan.Note = Sprintf(
        "self-update: running build is unknown, so channel build %d (%s) cannot be shown to be no older; skipping", n,
        m->Version);
    return out;
  }
  if (local >= n && !opts.Force) return out;
  // Identical bytes under a higher build number are not installed again, and Force does not change
  // that.
  if (base::EqualFold(m->SHA256, self_hash)) return out;
  out.Plan.Status = kAvailable;
  out.Plan.BinURL = binaryURL(*m, opts.BaseURL);
  out.Plan.Downgrade = opts.Force && local >= n;
  return out;
}

CheckResult decidePinned(const base::Context& ctx, const Options& opts, std::string_view self_hash) {
  const int64_t pin = opts.Pin;
  const int64_t local = opts.LocalVersion;
  const std::string pin_base = PinBase(opts.BaseURL, pin);
  CheckResult out;

  if (opts.Force) {
    channelRead ch = readChannel(ctx, opts);
    if (ch.Err) {
      out.Err = ch.Err;
      return out;
    }
    if (ch.Build == 0) {
      out.Plan.Manifest = ch.M;
      out.Plan.Note = Sprintf(kNoComparable, ch.M.Version);
      return out;
    }
    // Force asks for the channel's build, but the pin stays the ceiling: with pin 7, channel 9
    // leads to build 7 from the pin's own path, while channel 6 is planned as it is.
    if (ch.Build > pin) {
      pinRead pr = readPin(ctx, opts);
      if (!pr.Verified) {
        out.Plan = pr.Refusal;
        return out;
      }
      out.Plan = commonTail(opts, self_hash, pin, pr.M, pin_base, "");
      return out;
    }
    out.Plan = commonTail(opts, self_hash, ch.Build, ch.M, opts.BaseURL, "");
    return out;
  }

  // At the pin there is nothing to install, so an unreadable channel becomes a note instead of an
  // error and the status stays up-to-date.
  if (pin == local) {
    channelRead ch = readChannel(ctx, opts);
    out.Plan.Target = pin;
    if (ch.Err) {
      out.Plan.Manifest = ch.M;
      out.Plan.Note = Sprintf("self-update: at pin %d; the channel could not be read (%v)", pin, ch.Err);
      return out;
    }
    out.Plan.Manifest = ch.M;
    if (ch.Build > pin) {
      out.Plan.Status = kHeld;
      out.Plan.Note = Sprintf("self-update: held at pin %d — the channel's build %d (%s) is above the pin", pin,
                              ch.Build, ch.M.Version);
    }
    return out;
  }

  pinRead pr = readPin(ctx, opts);
  if (pr.Verified) {
    out.Plan = commonTail(opts, self_hash, pin, pr.M, pin_base, "");
    return out;
  }
  if (pr.Refusal.Status != kPinNotPublished || local <= 0 || pin < local) {
    out.Plan = pr.Refusal;
    return out;
  }
  channelRead ch = readChannel(ctx, opts);
  if (ch.Err) {
    out.Plan = pr.Refusal;
    out.Plan.Note += Sprintf("; the channel could not be read either (%v)", ch.Err);
    return out;
  }
  // The channel's build must be a step up that does not pass the pin. Running 5 with pin 9,
  // channel 7 is installed, while channel 5 or 11 keeps the refusal.
  if (!(local < ch.Build && ch.Build <= pin)) {
    out.Plan = pr.Refusal;
    return out;
  }
  out.Plan = commonTail(opts, self_hash, ch.Build, ch.M, opts.BaseURL,
                        pr.Refusal.Note + Sprintf("; installing the channel's build %d (%s), which is below the pin",
                                                  ch.Build, ch.M.Version));
  return out;
}

// The base URL is tested before hashing, so an unconfigured program does not read its own
// executable.
CheckResult CheckPlan(const base::Context& ctx, const Options& opts) {
  CheckResult out;
  if (opts.BaseURL.empty()) {
    out.Plan.Status = kUnconfigured;
    return out;
  }
  auto self = SelfSHA256();
  if (!self) {
    out.Err = self.error();
    return out;
  }
  return opts.Pin > 0 ? decidePinned(ctx, opts, self->SHA256) : decide(ctx, opts, self->SHA256);
}

}  // namespace zk::selfupdate
