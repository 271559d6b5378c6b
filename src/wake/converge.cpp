// The converge: refreshes the payload copies a seat already has, records
// what it wrote, and wires the session-start hook; and the status of each
// installed copy.
#include <sys/stat.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "wake/wake_internal.h"

namespace zk::wake {

namespace {

bool byName(const Result& a, const Result& b) { return a.Name < b.Name; }

// Settles the outcome for one file and writes it if needed. An entry goes into recorded only when
// the copy on disk is known to equal the stamped payload, that is, when it was already current or
// has just been written.
Result decideFile(const File& f, const ConvergeOptions& opts, const receipt& old, const digestTable& known,
                  std::map<std::string, std::string>& recorded) {
  const std::string path = destOf(f, opts);
  Result r{f.Name, path, Outcome::Absent, ""};
  auto installed = base::ReadFile(path);
  if (!installed) {
    // A missing file is an expected state and stays Absent, since a converge refreshes copies but
    // does not install them. Other read errors count as Failed.
    if (base::Is(installed.error(), base::ErrNotExist())) {
      r.Detail = "not present on this seat — role-wake is not installed here, and a converge does not install it";
    } else {
      r.Outcome = Outcome::Failed;
      r.Detail = installed.error().Message();
    }
    return r;
  }
  // The stamp contains the version, so a new build changes this digest, and the file is rewritten
  // even when the payload itself is the same.
  const std::string stamped = stamp(f.Data, opts.Version);
  const std::string want = SHA256(stamped);
  const std::string have = SHA256(*installed);
  if (have == want) {
    r.Outcome = Outcome::UpToDate;
    // Recorded although nothing was written: the receipt is rebuilt from this map on each run, and
    // an unchanged file would otherwise drop out of it.
    recorded[f.Name] = want;
    return r;
  }
  // Must come before the write, which replaces the whole file and would destroy a local edit.
  if (!isOurs(f, *installed, old, known)) {
    r.Outcome = Outcome::LocallyModified;
    r.Detail = base::Sprintf(
        "on-disk sha256 %s matches no version this repository has shipped; left untouched. Diff it against %s and "
        "fold the change in, or delete it to accept the shipped copy",
        have.substr(0, 12), f.RepoPath);
    return r;
  }
  // Tested before the dry run, so a dry run also reports a refresh that would be held back.
  if (withholding w = hookRefreshWithheld(f, *installed, opts, stamped); w.withheld) {
    r.Outcome = Outcome::Withheld;
    r.Detail = std::move(w.reason);
    return r;
  }
  // Set ahead of the dry-run test, so a dry run reports Written for a file it would replace; the
  // detail text tells the two apart.
  r.Outcome = Outcome::Written;
  if (opts.DryRun) {
    r.Detail = "dry run — not written";
    return r;
  }
  if (auto written = writeAtomic(path, stamped, static_cast<mode_t>(f.Mode)); !written) {
    r.Outcome = Outcome::Failed;
    r.Detail = written.error().Message();
    return r;
  }
  r.Detail = "refreshed from the embedded payload";
  recorded[f.Name] = want;
  return r;
}

}  // namespace

// Takes the part after the last dot behind the first plus: "0.1.0+3550.abc123" gives "abc123", and
// "0.1.0+3550" gives an empty text. Without a plus, the last dotted part of the whole text is
// used, so a bare "unknown" is returned as it is.
std::string commitSegment(std::string_view version) {
  std::string_view build = version;
  const size_t plus = version.find('+');
  if (plus != std::string_view::npos) {
    build = version.substr(plus + 1);
    const size_t dot = build.rfind('.');
    return dot == std::string_view::npos ? "" : std::string(build.substr(dot + 1));
  }
  const size_t dot = build.rfind('.');
  return std::string(dot == std::string_view::npos ? build : build.substr(dot + 1));
}

bool unidentifiableVersion(std::string_view version) { return version.empty() || commitSegment(version) == "unknown"; }

// A copy is ours if it matches the receipt byte for byte, stamp included, or if its text without
// the stamp equals the embedded payload or a known earlier release. The second way works without a
// receipt and for a stamp from another build. The first recognises an earlier payload that was
// recorded when written.
bool isOurs(const File& f, std::string_view installed, const receipt& r, const digestTable& known) {
  if (auto it = r.Files.find(f.Name); it != r.Files.end() && it->second == SHA256(installed)) return true;
  const std::string bare = SHA256(unstamp(installed));
  return bare == f.SourceDigest() || knownDigest(f.Name, bare, known);
}

base::Result<std::vector<Result>> convergeWith(const std::vector<File>& files, const ConvergeOptions& opts,
                                               const digestTable& known) {
  // Checked before anything is read or written, so a refused build leaves both the installed
  // copies and the receipt as they were. A version such as "0.1.0+0.unknown" is refused.
  if (unidentifiableVersion(opts.Version)) {
    const std::string why = opts.Version.empty() ? std::string("it carries no version at all")
                                                 : base::Sprintf("its commit is %q", commitSegment(opts.Version));
    return base::Fail(base::Errorf(
        "wakeconverge: refusing to stamp build %q: %s — a file nobody can identify is the problem this exists to fix",
        opts.Version, why));
  }
  const auto now = opts.Now ? opts.Now() : std::chrono::system_clock::now();
  const receipt old = loadReceipt(opts.ReceiptPath);
  std::map<std::string, std::string> recorded;

  std::vector<Result> results;
  for (const File& f : files) results.push_back(decideFile(f, opts, old, known, recorded));

  // Runs after the loop above because the wiring depends on the hook file's own outcome. That loop
  // adds a result for each file, so the search finds one. The break limits wiring to the first
  // hook file.
  for (const File& f : files) {
    if (f.Dir != DirAgentHooks) continue;
    auto it = std::find_if(results.begin(), results.end(), [&](const Result& r) { return r.Name == f.Name; });
    results.push_back(wireIfTheHookIsCurrent(f, *it, opts, known));
    break;
  }

  // A dry run must leave the old receipt in place: its map lacks the files it merely would have
  // written.
  if (!opts.DryRun) {
    if (auto saved = saveReceipt(opts.ReceiptPath, opts.Version, now, recorded); !saved) {
      return base::Fail(saved.error());
    }
  }
  // Stable, so results with equal names keep the order in which they were added.
  std::stable_sort(results.begin(), results.end(), byName);
  return results;
}

base::Result<std::vector<Result>> Converge(const ConvergeOptions& opts) {
  return convergeWith(Files(), opts, knownDigests());
}

std::string Report(const std::vector<Result>& results) {
  std::string out;
  for (const Result& r : results) {
    // The name column fits the longest catalogue name, "systemd/role-wake.service", at 25
    // characters.
    out += base::Sprintf("  role-wake %-26s %-16s %s\n", r.Name, std::string(OutcomeText(r.Outcome)), r.Detail);
  }
  return out;
}

bool InstalledHere(const ConvergeOptions& opts) {
  for (const File& f : Files()) {
    struct stat st;
    // lstat does not follow symbolic links, so a link whose target is gone still counts as
    // installed. One file found is enough.
    if (::lstat(destOf(f, opts).c_str(), &st) == 0) return true;
  }
  return false;
}

std::vector<StatusLine> Status(const ConvergeOptions& opts) {
  const receipt r = loadReceipt(opts.ReceiptPath);
  std::vector<StatusLine> lines;
  for (const File& f : Files()) {
    StatusLine l{f.Name, destOf(f, opts), false, "", "absent"};
    if (auto bytes = base::ReadFile(l.Path)) {
      l.Present = true;
      l.Version = stampedVersion(*bytes);
      // Ownership is tested before the stamp, because an edited copy usually still carries its
      // stamp and would otherwise pass as shipped.
      if (!isOurs(f, *bytes, r, knownDigests())) {
        l.State = "locally modified";
      } else {
        // "shipped" covers earlier releases as well as the current one; the Version member tells
        // which build wrote the copy.
        l.State = l.Version.empty() ? "unstamped prior release" : "shipped";
      }
    }
    lines.push_back(std::move(l));
  }
  std::sort(lines.begin(), lines.end(), [](const StatusLine& a, const StatusLine& b) { return a.Name < b.Name; });
  return lines;
}

}  // namespace zk::wake
