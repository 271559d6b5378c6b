// backup and coordinator update: the coordinator acting on itself.
#include <chrono>
#include <ostream>

#include "base/flag.h"
#include "base/format.h"
#include "cli/admin/admin.h"
#include "cli/admin/admin_internal.h"
#include "cli/frame_internal.h"
#include "cli/routes_reports.h"

namespace zk::cli {

namespace {

// The flag set lives on the heap so that the struct can be returned by value: a move hands over
// the pointer and the FlagSet itself stays where it is. The three pointers come from calls on that
// set, so keep the struct alive for as long as they are read, and read them after the parse.
struct backupFlags {
  std::unique_ptr<base::FlagSet> fs;
  std::chrono::nanoseconds* max_age = nullptr;
  bool* check = nullptr;
  bool* allow_unverified = nullptr;
};

backupFlags backupFlagSet() {
  backupFlags f;
  f.fs = std::make_unique<base::FlagSet>("backup");
  f.max_age = f.fs->Duration(
      "max-age", std::chrono::nanoseconds(0),
      "fail with exit 7 if the newest snapshot is older than this. ⛔ SET IT FROM THE SCHEDULE THAT INVOKES THIS "
      "COMMAND, never to a habitual constant: the guard is silent for exactly as long as the value is too large. A "
      "daily backup job wants about 26h (one day and some slack for a late run); an hourly one about 2h. 0 disables "
      "the age test.");
  f.check = f.fs->Bool(
      "check", false,
      "do not take a snapshot; only report the age of the newest one (with -max-age, exit 7 if it is stale)");
  f.allow_unverified = f.fs->Bool(
      "allow-unverified", false,
      "accept a 2xx from a coordinator too old to verify its own snapshots. ⛔ THIS RE-ENABLES THE ORIGINAL DEFECT "
      "for the duration of the call — it exits 0 on a success claim carrying no evidence. Use it only while the "
      "coordinator is being upgraded, never in a scheduled job.");
  return f;
}

// The query brings back a value and an error side by side, and the value is read even when the
// error is set. An answer of class stale that names a snapshot therefore prints its age line first
// and then fails with exit 7. allow_unverified softens just the last case, an answer without an
// error that names no snapshot; it cannot turn a reported error into success.
Result<> reportBackupAge(const base::Context& ctx, const Client& c, std::chrono::nanoseconds max_age,
                         bool allow_unverified, const Streams& io) {
  auto got = c.BackupStatus(ctx, max_age);
  const BackupResult& r = got.Value;
  // Printed before the verdict, so a stale answer still says how stale.
  if (!r.Newest.empty()) io.Out << base::Sprintf("newest snapshot: %s (%s old) in %s", r.Newest, r.Age, r.Dir) << "\n";
  if (got.Err) return base::Fail(exitf(backupExitCode(r.Class), "%w", got.Err));
  if (!r.Newest.empty()) return {};
  if (!allow_unverified) {
    return base::Fail(exitf(
        4,
        "coordinator answered the age check with no snapshot time (class=%q dir=%q); it predates server-side backup "
        "status. This process cannot stat a path on the coordinator's filesystem, so it cannot tell a fresh backup "
        "from none. Upgrade the coordinator, or pass -allow-unverified",
        r.Class, r.Dir));
  }
  io.Out << base::Sprintf(
                "backup age unknown in %q — ⚠ NOT VERIFIED (coordinator named no snapshot; -allow-unverified given)",
                r.Dir)
         << "\n";
  return {};
}

}  // namespace

// Calling scripts see these numbers, and the flag texts promise 7 for a stale snapshot, so a
// change here must be carried there too. An unknown or empty class gives 1. The 4 for unverified
// is also written out at the two places that refuse an answer without evidence.
int backupExitCode(std::string_view cls) {
  if (cls == "exists") return 3;
  if (cls == "unverified") return 4;
  if (cls == "dir") return 5;
  if (cls == "write") return 6;
  if (cls == "stale") return 7;
  return 1;
}

// The order of the tests matters: with Available and Frozen both set, even a status of updating
// reads as withheld. An empty status counts as up to date, and one not handled here is printed
// with its detail.
std::string updateCheckLine(const wire::UpdateCheckResult& r) {
  if (r.Status == "withheld" || (r.Available && r.Frozen)) {
    return "update available, but WITHHELD: updates are frozen on this coordinator (restart it without "
           "--freeze-updates to apply)";
  }
  if (r.Status == "updating" || r.Updated) {
    return "updating now: the coordinator is downloading the new build and will re-exec into it";
  }
  if (r.Status.empty() || r.Status == "up-to-date") return "already up to date";
  return base::Sprintf("NOT updated (%s): %s", r.Status, r.Detail);
}

Result<> CmdBackup(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  backupFlags f = backupFlagSet();
  f.fs->SetOutput(&io.Err);
  auto go = parseFlagsOrHelp(*f.fs, args);
  if (!go) return base::Fail(go.error());
  // The parse has three outcomes: an error, a false that ends the command with success, and a true
  // that lets it go on.
  if (!*go) return {};
  if (*f.check) return reportBackupAge(ctx, c, *f.max_age, *f.allow_unverified, io);
  auto got = c.Backup(ctx);
  const BackupResult& r = got.Value;
  if (got.Err) return base::Fail(exitf(backupExitCode(r.Class), "%w", got.Err));
  // Both signs are needed. Class ok with 0 bytes, or a byte count under another class, falls
  // through and exits 4 unless the flag allows it.
  if (r.Class == "ok" && r.Bytes > 0) {
    io.Out << base::Sprintf("backup written and verified: %s (%d bytes)", r.Path, r.Bytes) << "\n";
    return {};
  }
  if (!*f.allow_unverified) {
    return base::Fail(exitf(4,
                            "coordinator reported success for %s but sent no verification (class=%q bytes=%d); it "
                            "predates server-side snapshot verification. This process cannot stat a path on the "
                            "coordinator's filesystem. Upgrade the coordinator, or pass -allow-unverified",
                            r.Path, r.Class, r.Bytes));
  }
  io.Out << base::Sprintf(
                "backup reported at %s — ⚠ NOT VERIFIED (coordinator sent no evidence; -allow-unverified given)",
                r.Path)
         << "\n";
  return {};
}

Result<> CmdCoordinatorUpdate(const base::Context& ctx, Client& c, const std::vector<std::string>&, const Streams& io) {
  // Help must return before the request, because the coordinator may answer the check by starting
  // an update.
  if (inHelpMode()) return {};
  auto got = UpdateCheck(c, ctx);
  if (!got) return base::Fail(got.error());
  io.Out << updateCheckLine(*got) << "\n";
  return {};
}

}  // namespace zk::cli
