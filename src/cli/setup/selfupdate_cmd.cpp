// self-update: keeps this command line on the build its fleet publishes,
// never above a pin, and only from the channel the coordinator advertises.
#include <ostream>

#include "base/flag.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/config.h"
#include "cli/config_internal.h"
#include "cli/frame_internal.h"
#include "cli/routes_reports.h"
#include "cli/setup/doctor_internal.h"
#include "selfupdate/selfupdate.h"
#include "version/version.h"

namespace zk::cli {

namespace {

// Both are process-wide and set only through the two ForTest setters further down, so a test that
// fills one has to empty it again or the next test inherits it.
std::function<base::Result<int64_t>()> runningBuildSource;          // empty: the build text
std::function<base::Result<std::string>()> selfUpdateTargetSource;  // empty: this executable

// The running build: the build text as a decimal integer.
base::Result<int64_t> runningBuild() {
  // Build text that is no number, such as "dev", gives an error here; CmdSelfUpdate turns that
  // error into build 0, meaning unknown.
  return runningBuildSource ? runningBuildSource() : base::Atoi(version::BuildText());
}

// The path of the executable an update replaces. Without a test source it is taken from the result
// of hashing the running executable, so a failure there also stops the install.
base::Result<std::string> selfUpdateTarget() {
  if (selfUpdateTargetSource) return selfUpdateTargetSource();
  auto self = selfupdate::SelfSHA256();
  if (!self) return base::Fail(self.error());
  return self->Path;
}

std::string noteWithoutPrefix(std::string_view note) {
  // 13 is the length of "self-update: ". The callers print their own prefix or status column in
  // front of the note, which would otherwise appear twice.
  if (note.starts_with("self-update: ")) note.remove_prefix(13);
  return std::string(note);
}

// The outcome of the pin decision together with the chosen channel. CmdSelfUpdate fills it once,
// and both the -check report and the apply step read it. It is built by position there, so the
// order of the fields matters.
struct pinnedCheck {
  // 0 means no pin is in force; a pin that applies is 1 or more.
  int64_t pin = 0;
  std::string pinLabel;
  // Set only for the coordinator's ceiling, never for a pin of this CLI's own, because its own pin
  // may lower the build.
  bool heldAbove = false;
  std::string channel;
  std::string channelLabel;
  // 0 when the build number is unknown.
  int64_t running = 0;
};

// Prints three header lines and then a single status line. Only a failure to work out the plan
// becomes an error; every status, held or not published included, is a successful report.
base::Result<> checkPinned(const base::Context& ctx, const selfupdate::Options& opts, const pinnedCheck& p,
                           std::ostream& out) {
  out << base::Sprintf("running  build %d (%s)", p.running, version::Text()) << "\n";
  out << base::Sprintf("pin      build %d (%s)", p.pin, p.pinLabel) << "\n";
  out << base::Sprintf("endpoint %s (%s)", withoutCredentials(p.channel), p.channelLabel) << "\n";
  // This has to come before the plan. The options carry the ceiling in the same Pin field an
  // explicit -pin uses, and for build 3550 with -pin 3500 the plan is a downgrade, which a ceiling
  // must not offer.
  if (p.heldAbove) {
    out << base::Sprintf(
               "status   held — this build is above the coordinator's pin %d, a ceiling that never lowers a build; "
               "pass "
               "-pin %d to downgrade",
               p.pin, p.pin)
        << "\n";
    return {};
  }
  const selfupdate::CheckResult r = selfupdate::CheckPlan(ctx, opts);
  if (r.Err) {
    // A coordinator without a CLI channel is an answer to the question -check asks, so the command
    // still succeeds.
    if (base::Is(r.Err, selfupdate::ErrNotPublished())) {
      out << base::Sprintf(
                 "status   NOT PUBLISHED — %s serves no CLI channel; update the COORDINATOR, then re-run this",
                 withoutCredentials(p.channel))
          << "\n";
      return {};
    }
    return base::Fail(base::Errorf("self-update -check: %w", r.Err));
  }
  const selfupdate::Plan& plan = r.Plan;
  // The order of this chain matters: a pinned downgrade also has the status kAvailable, so it is
  // tested before the plain kAvailable case. Otherwise going from 3550 to 3500 would be reported
  // as BEHIND.
  if (plan.Status == selfupdate::kHeld) {
    out << base::Sprintf("status   held at pin %d — the channel's build %s is above the pin", p.pin,
                         plan.Manifest.Version)
        << "\n";
  } else if (plan.Status == selfupdate::kAvailable && plan.PinnedDowngrade) {
    out << base::Sprintf("status   PINNED DOWNGRADE — `zelto self-update` replaces build %d with build %d", p.running,
                         plan.Target)
        << "\n";
  } else if (plan.Status == selfupdate::kAvailable) {
    out << base::Sprintf("status   BEHIND — `zelto self-update` installs build %d (never above the pin)", plan.Target)
        << "\n";
  } else if (plan.Status == selfupdate::kPinUnverified) {
    out << "status   " << noteWithoutPrefix(plan.Note) << "\n";
  } else if (plan.Status == selfupdate::kPinNotPublished) {
    out << base::Sprintf(
               "status   pin not published — build %d is not at %s/manifest; nothing above the pin is installed", p.pin,
               withoutCredentials(selfupdate::PinBase(p.channel, p.pin)))
        << "\n";
  } else if (p.running == p.pin) {
    // Reached only when the plan has none of the statuses above, so there is nothing to install
    // and the running build is the pinned one.
    out << base::Sprintf("status   at pin %d", p.pin) << "\n";
  } else {
    // Nothing to install although the running build is not the pin; the planner's note supplies
    // the reason.
    out << base::Sprintf("status   nothing to install under pin %d (%s)", p.pin, noteWithoutPrefix(plan.Note)) << "\n";
  }
  return {};
}

// The status of -check when no pin is in force. It compares two build numbers in which 0 stands
// for unknown, so both unknown cases have to be ruled out before any comparison.
void printUnpinnedCheck(int64_t running, int64_t channel_build, const std::string& manifest_version,
                        const std::string& channel, const std::string& label, std::ostream& out) {
  out << base::Sprintf("running  build %d (%s)", running, version::Text()) << "\n";
  out << base::Sprintf("channel  build %d (%s)", channel_build, manifest_version) << "\n";
  out << base::Sprintf("endpoint %s (%s)", withoutCredentials(channel), label) << "\n";
  // Without this test a running build 3550 would compare as greater than 0 and be reported as
  // AHEAD of a channel whose number is merely unreadable.
  if (channel_build == 0) {
    out << "status   UNKNOWN — the channel's version is not comparable; cannot tell whether this build is current\n";
  } else if (running <= 0) {
    // An unknown running build is 0 and would otherwise count as BEHIND any channel, promising an
    // install that needs -force.
    out << "status   UNKNOWN — this build's number is unknown, so no channel build can be shown to be no older; "
           "`zelto self-update` installs nothing without -force\n";
  } else if (running < channel_build) {
    out << "status   BEHIND — run `zelto self-update` to install it\n";
  } else if (running == channel_build) {
    out << "status   up to date\n";
  } else {
    out << "status   AHEAD of the channel — the channel is serving an older build\n";
  }
}

}  // namespace

// Passing an empty function restores the real build text.
void setRunningBuildForTest(std::function<base::Result<int64_t>()> source) { runningBuildSource = std::move(source); }

void setSelfUpdateTargetForTest(std::function<base::Result<std::string>()> source) {
  selfUpdateTargetSource = std::move(source);
}

// Compares what the advertised channel and the coordinator's own mirror serve. It only writes
// warnings: it returns nothing, and the channel in use stays the advertised one whatever it finds.
void warnIfMirrorDisagrees(const base::Context& ctx, const std::string& channel, const std::string& mirror,
                           std::ostream& err) {
  // The two are equal when no URL is advertised or /version gave none; there is nothing to compare
  // and no request is made.
  if (channel == mirror) return;
  auto from_channel = selfupdate::FetchManifest(ctx, channel);
  // An unreadable channel is passed over in silence here, because the check or plan that follows
  // asks the same channel and reports its error.
  if (!from_channel) return;
  auto from_mirror = selfupdate::FetchManifest(ctx, mirror);
  if (!from_mirror) {
    // A mirror that publishes nothing cannot disagree, so it causes no warning; other read
    // failures do.
    if (base::Is(from_mirror.error(), selfupdate::ErrNotPublished())) return;
    err << base::Sprintf("warning: could not read the coordinator mirror %s to cross-check: %v",
                         withoutCredentials(mirror), from_mirror.error())
        << "\n";
    return;
  }
  // The whole version text is compared, not the build number, so 0.1.0+3600.abc and 0.1.0+3600.def
  // count as a disagreement.
  if (from_channel->Version == from_mirror->Version) return;
  err << base::Sprintf(
             "warning: CHANNEL DISAGREEMENT — %s serves %s but %s serves %s\n         using the advertised channel; "
             "the coordinator's mirror is stale (forge #1091)",
             withoutCredentials(channel), from_channel->Version, withoutCredentials(mirror), from_mirror->Version)
      << "\n";
}

namespace {

// The pin this CLI has of its own: the flag's, or the stored one. A stored
// pin that cannot be read is remembered in err, not returned.
struct ownPin {
  int64_t pin = 0;
  std::string label;
  // When this is set, pin is still 0. A pin of 0 therefore means "no pin" only if err is empty,
  // and readers must test both.
  base::Error err;
};

// The flag wins, and the stored pin is then not read at all, so -pin 0 gets past a stored pin that
// does not parse. A bad flag fails the command at once, while a bad stored pin is kept for later:
// -check warns about it and an update refuses.
base::Result<ownPin> readOwnPin(const std::string& pin_flag) {
  ownPin own;
  if (!pin_flag.empty()) {
    auto p = parsePinValue("-pin", pin_flag);
    if (!p) return base::Fail(base::Errorf("self-update: %w", p.error()));
    own.pin = *p;
    own.label = "-pin";
  } else if (auto p = loadUpdatePin(processEnv); p) {
    own.pin = p->Pin;
    own.label = p->From;
  } else {
    // p was declared in the condition above and is still in scope in this branch, where it holds
    // the error.
    own.err = p.error();
  }
  return own;
}

// The channel updates come from, by the coordinator's answer to /version.
struct updateChannel {
  // Kept beside url, even when they differ, so the two can be cross-checked.
  std::string mirror;
  std::string url;
  std::string label;
  // Empty for a 404, which is the normal answer of an older coordinator; anything set here makes
  // refuseUpdate stop the install.
  base::Error unreadable;  // /version could not be read
};

// Starts from the mirror and moves away only for an advertised URL that is not blank. The label
// records why the channel was chosen and is printed next to the endpoint.
updateChannel chooseChannel(const Client& c, const Result<wire::CoordinatorUpdate>& info) {
  updateChannel ch;
  ch.mirror = CLIUpdateMirrorURL(c);
  ch.url = ch.mirror;
  if (!info) {
    if (base::Is(info.error(), ErrNotFound())) {
      ch.label = "coordinator mirror — this coordinator predates the advertised update URL";
    } else {
      ch.label = base::Sprintf("coordinator mirror — /version UNREADABLE (%v), advertised URL unknown", info.error());
      ch.unreadable = info.error();
    }
  } else if (!base::TrimSpace(info->UpdateURL).empty()) {
    // The slash is trimmed before the suffix is added, so a URL ending in /chan/ and one ending in
    // /chan both give /chan/cli.
    ch.url = base::TrimRight(info->UpdateURL, '/') + "/cli";
    ch.label = "advertised update URL";
  } else {
    ch.label = "coordinator mirror — the coordinator advertises NO update URL";
  }
  return ch;
}

// -check: what the channel offers, reported without a refusal.
base::Result<> reportCheck(const base::Context& ctx, const selfupdate::Options& opts, const ownPin& own,
                           const pinnedCheck& p, const Streams& io) {
  // With an unreadable pin of its own the coordinator's ceiling is not applied either, so the
  // report below runs without any pin. An actual update refuses in the same state.
  if (own.err) io.Err << base::Sprintf("warning: %v; reporting as if this CLI had no pin of its own", own.err) << "\n";
  if (p.pin > 0 || p.heldAbove) return checkPinned(ctx, opts, p, io.Out);
  auto m = selfupdate::FetchManifest(ctx, p.channel);
  if (!m) {
    // Reported on Out as a success, like the same case under a pin; other fetch errors fail the
    // command.
    if (base::Is(m.error(), selfupdate::ErrNotPublished())) {
      io.Out << base::Sprintf("running  build %d (%s)", p.running, version::Text()) << "\n";
      io.Out << base::Sprintf("channel  NOT PUBLISHED at %s (%s)", withoutCredentials(p.channel), p.channelLabel)
             << "\n";
      io.Out << "status   this coordinator does not serve a CLI channel — it predates the\n"
                "         one this build expects. Nothing to update from; update the\n"
                "         COORDINATOR, then re-run this.\n";
      return {};
    }
    return base::Fail(base::Errorf("self-update -check: %w", m.error()));
  }
  // The build number is taken out of the version text: 0.1.0+3600.abc gives 3600. A version that
  // is not comparable comes out as 0 and is reported as UNKNOWN.
  printUnpinnedCheck(p.running, version::ParseBuildNum(m->Version), m->Version, p.channel, p.channelLabel, io.Out);
  return {};
}

// The refusals before an update, in their order; nil when it may go on.
base::Error refuseUpdate(const Config& cfg, const updateChannel& ch, const ownPin& own) {
  // Tested first, because what a coordinator says about channels and pins means little if nobody
  // chose that coordinator.
  if (cfg.CoordinatorDefaulted) {
    return base::NewError(
        "self-update: refusing to update when the coordinator URL is at its default\n  ⛔ Updating against a "
        "defaulted coordinator is unsafe — set ZELTO_COORDINATOR or configure a valid config.json before running "
        "self-update");
  }
  // chooseChannel fell back to the mirror in this case. That is good enough for a report, but
  // installing from it could ignore the advertised URL that could not be read.
  if (ch.unreadable) {
    return base::Errorf(
        "self-update: refusing to update — the coordinator's advertised update URL\n  could not be read (%w), so the "
        "only remaining source is its local mirror, which is\n  what this fix exists to stop using. `self-update "
        "-check` still reports. Re-run when\n  the coordinator answers",
        ch.unreadable);
  }
  // An unknown pin must not be taken for no pin, or the update could install a build above the one
  // the user meant to stay at.
  if (own.err) return base::Errorf("self-update: refusing to update — this CLI's update pin is unknown: %w", own.err);
  // An empty error tests as false, which is how the caller reads "go on".
  return base::Error();
}

// The apply step: plan, then install only an available plan, and say what
// was done.
base::Result<> applyUpdate(const base::Context& ctx, const selfupdate::Options& opts, const pinnedCheck& p,
                           std::ostream& out) {
  // The plan is made again from the channel, not carried over from a -check run, so what is
  // installed follows what is published now.
  const selfupdate::CheckResult planned = selfupdate::CheckPlan(ctx, opts);
  if (planned.Err) {
    if (base::Is(planned.Err, selfupdate::ErrNotPublished())) {
      out << base::Sprintf("nothing to update from: %s does not serve a CLI channel (it predates this build).",
                           withoutCredentials(p.channel))
          << "\n"
          << "update the coordinator first, then re-run.\n";
      return {};
    }
    return base::Fail(base::Errorf("self-update: %w", planned.Err));
  }
  const selfupdate::Plan& plan = planned.Plan;
  // The only status that installs. The target path is looked up inside this branch, so a run with
  // nothing to install never needs it.
  if (plan.Status == selfupdate::kAvailable) {
    auto target = selfUpdateTarget();
    if (!target) return base::Fail(base::Errorf("self-update: %w", target.error()));
    if (auto r = selfupdate::Apply(ctx, opts, plan, *target); !r) {
      return base::Fail(base::Errorf("self-update: %w", r.error()));
    }
    // Apply leaves the replaced executable beside the target under the .bak name given here, so
    // that name has to stay in step with it.
    out << base::Sprintf("updated to build %d (%s); the previous build is kept at %s", plan.Target,
                         plan.Manifest.Version, *target + ".bak")
        << "\n";
    return {};
  }
  const int64_t pin = p.pin;
  // Here the command succeeds without installing: an unknown running build cannot be shown to be
  // older than the channel's.
  if (plan.Status == selfupdate::kUnknown) {
    out << base::Sprintf(
               "NOT updated: this build's number is unknown (%s), so no channel build can be shown to be no older; "
               "nothing was installed. Pass -force to install the channel's build anyway.",
               version::Text())
        << "\n";
  } else if (pin > 0 && plan.Status == selfupdate::kHeld) {
    out << base::Sprintf("held at pin %d (%s): the channel's build is above the pin; nothing was installed.", pin,
                         p.pinLabel)
        << "\n";
  } else if (pin > 0 && plan.Status == selfupdate::kPinUnverified) {
    // Of the outcomes that install nothing, this is the one returned as an error; held, unknown
    // and not published are printed and succeed. The note loses its prefix because the message
    // already starts with it.
    return base::Fail(base::Errorf("self-update: %s (pin %d, %s)", noteWithoutPrefix(plan.Note), pin, p.pinLabel));
  } else if (pin > 0 && plan.Status == selfupdate::kPinNotPublished) {
    out << base::Sprintf("pin not published: build %d (%s) is not at %s; nothing above the pin was installed.", pin,
                         p.pinLabel, withoutCredentials(selfupdate::PinBase(p.channel, pin)) + "/manifest")
        << "\n";
  } else {
    // Every status not named above ends here, so a status added to the planner would be announced
    // as up to date until it gets a branch.
    out << base::Sprintf("already up to date (build %d, %s)", p.running, version::Text()) << "\n";
  }
  return {};
}

}  // namespace

// Works out the pin, the channel and the running build first, the same way for -check and for an
// update. Then -check reports and returns, while an update passes the refusals, then the ceiling,
// and only then plans and installs.
base::Result<> CmdSelfUpdate(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                             const Streams& io) {
  base::FlagSet fs("self-update");
  fs.SetOutput(&io.Err);
  bool* check = fs.Bool("check", false, "report what the channel offers and exit; never replace the binary");
  bool* force = fs.Bool("force", false,
                        "apply the channel's build even if it is older than or equal to this one (recovery from a bad "
                        "release; the sha256 check still applies). Under a pin P it installs min(channel, P), never "
                        "above P");
  std::string* pin_flag =
      fs.String("pin", "",
                "update pin: install build N from <channel>/v/N/ and never a build above it, downgrading to it if "
                "this build is newer (0 for no pin of this CLI's own). Overrides ZELTO_UPDATE_PIN and updatePin in "
                "config.json");
  auto go_on = parseFlagsOrHelp(fs, args);
  if (!go_on) return base::Fail(go_on.error());
  // Help was asked for, which ends the command successfully.
  if (!*go_on) return {};
  if (fs.NArg() > 0) {
    return base::Fail(
        base::Errorf("self-update takes no positional arguments, got %q\n  usage: zelto self-update [-check] [-force] "
                     "[-pin N]",
                     base::JoinStrings(fs.Args(), " ")));
  }

  // Read before any request, so a malformed -pin fails without contacting the coordinator.
  auto own = readOwnPin(*pin_flag);
  if (!own) return base::Fail(own.error());
  auto info = CoordinatorUpdateInfo(c, ctx);
  const updateChannel ch = chooseChannel(c, info);
  warnIfMirrorDisagrees(ctx, ch.url, ch.mirror, io.Err);

  // The pin in force: this CLI's own, or else the coordinator's as a
  // ceiling.
  int64_t running = 0;
  // Any failure, zero or negative number ends up as 0, the single value the code below treats as
  // unknown.
  if (auto n = runningBuild(); n && *n > 0) running = *n;
  // Filled by position: pin, label, heldAbove, channel, its label, running build.
  pinnedCheck p{own->pin, own->label, false, ch.url, ch.label, running};
  // The ceiling counts only when this CLI has no pin and no unreadable one. -pin 0 also gives 0
  // here, so it clears the CLI's own pin but does not lift the coordinator's.
  if (own->pin == 0 && !own->err && info && info->UpdatePin >= 1) {
    const int64_t ceiling = info->UpdatePin;
    p.pinLabel = "the coordinator's advertised pin, a ceiling: this CLI has no pin of its own";
    // With a ceiling of 3500: running 3400 gets pin 3500; running 3550 gets pin 3500 and is held;
    // running 3550 with -force gets pin 3500 and is not held; an unknown build without -force gets
    // pin 0, so it is answered as unknown, not measured against the pin.
    p.pin = (!*force && running <= 0) ? 0 : ceiling;
    p.heldAbove = !*force && running > 0 && running > ceiling;
  }
  selfupdate::Options opts;
  opts.BaseURL = ch.url;
  opts.LocalVersion = running;
  // Captures io by reference, so opts must not outlive this call.
  opts.Logf = [&io](const std::string& line) { io.Err << line << "\n"; };
  opts.Force = *force;
  opts.NoExec = true;
  opts.Pin = p.pin;

  // Comes before the configuration is loaded and before the refusals, so -check still answers when
  // an update would refuse.
  if (*check) return reportCheck(ctx, opts, *own, p, io);

  const Config cfg = LoadConfig(io.Err);
  if (base::Error refused = refuseUpdate(cfg, ch, *own)) return base::Fail(refused);
  // heldAbove is set only where info holds a value, so reading info below is valid. Returning here
  // keeps the plan from treating the ceiling as a pinned downgrade.
  if (p.heldAbove) {
    io.Out << base::Sprintf(
                  "held: build %d is above the coordinator's pin %d, which is a ceiling for this CLI and never lowers "
                  "it; nothing was installed. Pass -pin %d to downgrade to it.",
                  running, info->UpdatePin, info->UpdatePin)
           << "\n";
    return {};
  }
  return applyUpdate(ctx, opts, p, io.Out);
}

}  // namespace zk::cli
