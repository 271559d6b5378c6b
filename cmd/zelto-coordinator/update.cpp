/*
 * Builds the self-update options and carries out a single update check on request. runUpdateNow
 * asks for a plan, logs its note, then installs, withholds or explains according to the plan's
 * status. Failures and refusals come back as errors; outcomes that merely leave the binary alone
 * are logged and count as success.
 */
#include "update.h"

#include "base/format.h"
#include "version/version.h"

namespace zk::coordinator {

namespace sup = zk::selfupdate;
using base::Error;
using base::Sprintf;

sup::Options coordinatorUpdateOptions(const std::string& base_url, std::chrono::nanoseconds interval, bool frozen,
                                      int64_t pin, LogLine logf) {
  sup::Options o;
  o.BaseURL = base_url;
  o.Interval = interval;
  o.LocalVersion = version::Build();
  o.Logf = std::move(logf);
  o.Frozen = frozen;
  o.Pin = pin;
  o.StoreBacked = true;
  return o;
}

base::Result<> runUpdateNow(const base::Context& ctx, sup::Options opts, const LogLine& logf,
                            const std::string& exe_path) {
  // Tested before the plan is asked for, so an empty URL succeeds without a check.
  if (opts.BaseURL.empty()) {
    logf(
        "update: self-update is DISABLED because --update-url is empty; nothing was checked. To opt in, pass "
        "--update-url <channel base URL>, e.g. --update-url https://updates.example.com/update");
    return {};
  }
  sup::CheckResult c = sup::CheckPlan(ctx, opts);
  if (c.Err) return base::Fail(c.Err);
  const sup::Plan& plan = c.Plan;
  if (!plan.Note.empty()) logf(plan.Note);
  if (plan.Status == sup::kAvailable) {
    // The freeze is applied only after the plan is known, so the operator still learns which build
    // is waiting.
    if (opts.Frozen) {
      logf(Sprintf(
          "update: build %d (%s) is available but WITHHELD by --freeze-updates; still running build %d, and the "
          "coordinator binary was not downloaded or replaced",
          version::ParseBuildNum(plan.Manifest.Version), plan.Manifest.Version, opts.LocalVersion));
      return {};
    }
    if (auto r = sup::Apply(ctx, opts, plan, exe_path); !r) return base::Fail(r.error());
    logf(Sprintf("update: build %d is installed; it runs from the next start", plan.Target));
    return {};
  }
  if (plan.Status == sup::kHeld) {
    logf(Sprintf(
        "update: held at pin %d; the channel's latest build is above the pin, and nothing was downloaded or replaced",
        opts.Pin));
  } else if (plan.Status == sup::kRefused || plan.Status == sup::kPinUnverified ||
             plan.Status == sup::kPinNotPublished) {
    // The note was already logged whole above; the error carries it without the eight characters
    // of "update: ", so "update: x" becomes "x".
    std::string_view note = plan.Note;
    if (note.starts_with("update: ")) note.remove_prefix(8);
    return base::Fail(base::NewError(std::string(note)));
  } else if (plan.Status == sup::kUnknown) {
    logf(
        "update: NOT updated: the running build is unknown, so no channel build can be shown to be no older; nothing "
        "was downloaded or replaced");
  } else {
    logf("update: already up to date");
  }
  return {};
}

}  // namespace zk::coordinator
