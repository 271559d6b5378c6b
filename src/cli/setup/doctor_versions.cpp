// The doctor's component table: which build each part of the fleet runs and
// whether that is where its pin and the channel say it should be; then
// whether the coordinator can hand out the executables seats update from.
#include <re2/re2.h>

#include <algorithm>
#include <ostream>

#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/config_internal.h"
#include "cli/routes_reports.h"
#include "cli/routes_workers.h"
#include "cli/setup/doctor_internal.h"
#include "cli/table.h"
#include "client/client.h"
#include "httpc/httpc.h"
#include "version/version.h"

namespace zk::cli {

namespace {

// probePin and servedBinaryState take an empty Version as no usable answer. fetchChannelManifest
// passes it on, and the channel row then shows as not reported.
struct versionAnswer {
  std::string Version;
};
template <class Io>
void JSONFields(Io& io, versionAnswer& v) {
  io.Field("version", v.Version);
}

// A plain client: no time-out of its own, so only the caller's deadline
// bounds a request.
const httpc::Client& plainHTTP() {
  static const httpc::Client hc(httpc::Options{std::chrono::milliseconds(0), httpc::Redirects::Follow});
  return hc;
}

// Zero stands for a version with no readable build number, so callers must treat it as unknown.
// componentTable judges a row against a pin only when its build is above zero.
int64_t buildOfRow(std::string_view version) {
  auto [n, ok] = BuildNumber(version);
  return ok ? n : 0;
}

// A context bounded by timeout when it is above zero.
base::Cancelable boundedBy(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  if (timeout.count() > 0) {
    return base::WithTimeout(ctx, std::chrono::duration_cast<base::Context::Clock::duration>(timeout));
  }
  return base::WithCancel(ctx);
}

// Only a pin taken over from the coordinator gets the longer label; a component's own pin reads as
// plain "pin".
std::string pinLabel(pinKind kind) { return kind == pinKind::Coordinator ? "coordinator pin" : "pin"; }

}  // namespace

// Both limits count runes, not bytes. Text of up to kDoctorCellMax runes comes back unchanged;
// longer text keeps its first kDoctorCellCut runes and gains "...".
std::string doctorCell(std::string_view text) {
  if (base::RuneCount(text) <= kDoctorCellMax) return std::string(text);
  std::string out;
  size_t n = 0;
  // i moves by the byte size of each rune while n counts runes, so a multi-byte character is never
  // split at the cut.
  for (size_t i = 0; i < text.size() && n < kDoctorCellCut; ++n) {
    auto r = base::DecodeRune(text.substr(i));
    out.append(text.substr(i, r.Size));
    i += r.Size;
  }
  return out + "...";
}

// Both arguments are in seconds, and the result is rounded down to one unit: 59 gives "59s", 3599
// gives "59m", 7200 gives "2h" and 90000 gives "1d". A t later than now, as when two clocks
// disagree, counts as "0s".
std::string humanAge(int64_t t, int64_t now) {
  if (t <= 0) return "never";
  const int64_t d = std::max<int64_t>(0, now - t);
  if (d < 60) return base::Sprintf("%ds", d);
  if (d < 3600) return base::Sprintf("%dm", d / 60);
  if (d >= 86400) return base::Sprintf("%dd", d / 86400);
  return base::Sprintf("%dh", d / 3600);
}

// Returns what follows the first dot after the plus sign, so "1.4+57.ab12cd" gives "ab12cd"; the
// dot in "1.4" is ignored. Without a plus, or without a dot after it, the result is empty, and
// driftNoteWithConsequence reports that case in its own words.
std::string ParseCommit(std::string_view version) {
  const size_t plus = version.find('+');
  if (plus == std::string_view::npos) return "";
  const size_t dot = version.find('.', plus + 1);
  if (dot == std::string_view::npos) return "";
  return std::string(version.substr(dot + 1));
}

// Numbers come back in text order with duplicates kept: "fix #12, #7b (#30)" gives 12 and 30.
std::vector<int64_t> IssueRefs(std::string_view text) {
  // The \w* takes in letters that follow the digits, so "#7b" is captured whole and then rejected
  // below. With digits alone the pattern would read it as issue 7.
  static const RE2 re(R"(#(\d+\w*))");
  std::vector<int64_t> out;
  re2::StringPiece in(text.data(), text.size());
  std::string captured;
  while (RE2::FindAndConsume(&in, re, &captured)) {
    if (!std::all_of(captured.begin(), captured.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    if (auto n = base::Atoi(captured)) out.push_back(*n);
  }
  return out;
}

// Removes one bracketed group at the very end, so "Fix retry (#12, #13)" becomes "Fix retry". A
// reference elsewhere in the text stays.
std::string trimTrailingIssueRefs(std::string_view text) {
  static const RE2 re(R"(\s*\(#\d+(?:\s*,\s*#\d+)*\)\s*$)");
  std::string s(text);
  RE2::Replace(&s, re, "");
  return base::TrimSpace(s);
}

// Ending ctx stops the git process through its stop token. A run that gives no result and a git
// that reports failure are separate errors; only the second carries git's stderr.
base::Result<std::vector<CommitEntry>> gitCommitLog(const base::Context& ctx, int n) {
  base::RunOptions ro;
  ro.Argv = {"git", "log", "--oneline", "-n", std::to_string(n)};
  ro.Stop = ctx.stop_token();
  auto r = base::RunProgram(ro);
  if (!r) return base::Fail(r.error());
  if (!r->Ok()) return base::Fail(base::Errorf("git log: %w: %s", r->Err(), base::TrimSpace(r->Stderr)));
  std::vector<CommitEntry> out;
  const std::string text = base::TrimSpace(r->Stdout);
  size_t start = 0;
  // The bound includes text.size() because the last line has no newline after the trim. Its end is
  // set to the text's size, start then becomes size + 1, and the loop stops. Empty output makes
  // one pass over an empty line, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = base::TrimSpace(std::string_view(text).substr(start, end - start));
    start = end + 1;
    const size_t blank = line.find(' ');
    // A line needs both a hash and a subject. A commit with an empty subject has no blank left
    // after trimming and is skipped.
    if (line.empty() || blank == std::string::npos || blank == 0) continue;
    out.push_back({line.substr(0, blank), base::TrimSpace(std::string_view(line).substr(blank + 1))});
  }
  return out;
}

// A version without a build number, or with build 0, is never called behind, since there is
// nothing to compare.
std::string driftNote(std::string_view version, int64_t newest) {
  auto [b, ok] = BuildNumber(version);
  return ok && b > 0 && b < newest ? "behind" : "";
}

// The running commit's index in the log, newest entry first, is the number of changes it lacks.
// With entries c3, c2, c1 and c1 running, the index is 2 and the note begins "behind: 2 merged
// changes not running here, incl. c3". An empty log callback falls back to gitCommitLog.
std::string driftNoteWithConsequence(const base::Context& ctx, std::string_view version, int64_t newest,
                                     const commitLogSource& log) {
  if (driftNote(version, newest).empty()) return "";
  auto entries = log ? log(ctx, kCommitLogDepth) : gitCommitLog(ctx, kCommitLogDepth);
  if (!entries || entries->empty()) return "behind (no commit log available)";
  const std::string running = ParseCommit(version);
  size_t at = entries->size();
  for (size_t i = 0; i < entries->size(); ++i) {
    // The match is exact, so a hash abbreviated to another length is not found and the note falls
    // back to plain "behind".
    if ((*entries)[i].SHA == running) {
      at = i;
      break;
    }
  }
  // at equal to the size means the commit is not in the entries read. At zero the running commit
  // is already the newest one logged, so there are no changes to count although the build number
  // is lower.
  if (at != entries->size() && at > 0) {
    const CommitEntry& newest_entry = entries->front();
    std::string note = base::Sprintf("behind: %d merged change%s not running here, incl. %s", at, at == 1 ? "" : "s",
                                     newest_entry.SHA);
    // The trailing references are cut from the quoted subject and listed after it from the full
    // subject, so "Fix retry (#12)" shows its number once, outside the quotes.
    if (std::string subject = trimTrailingIssueRefs(newest_entry.Subject); !subject.empty()) {
      note += " " + base::Quote(subject);
    }
    if (auto refs = IssueRefs(newest_entry.Subject); !refs.empty()) {
      std::vector<std::string> parts;
      for (int64_t n : refs) parts.push_back("#" + std::to_string(n));
      note += " (" + base::JoinStrings(parts, ", ") + ")";
    }
    return note;
  }
  return running.empty() ? "behind (could not parse running commit)" : "behind";
}

// Build 40 with its own pin 42 and channel 45 reads "below pin 42, channel 45 (above the pin, held
// back)". A channel equal to the pin adds nothing.
std::string pinStateNote(int64_t build, int64_t pin, pinKind kind, int64_t channel_build, bool channel_known) {
  const std::string label = pinLabel(kind);
  std::string note;
  if (build == pin) {
    note = base::Sprintf("held at %s %d", label, pin);
  } else if (build < pin) {
    note = base::Sprintf("below %s %d", label, pin);
  } else {
    note = base::Sprintf("above %s %d", label, pin);
  }
  if (channel_known) {
    if (channel_build < pin) {
      note += base::Sprintf(", channel %d below the pin", channel_build);
    } else if (channel_build > pin) {
      note += base::Sprintf(", channel %d (above the pin, held back)", channel_build);
    }
  }
  return note;
}

// Works out where to ask whether the pinned build exists. The result holds a URL to fetch, or a
// reason for skipping the check, or neither when there is nothing to check or say; judgeAgainstPin
// tells these three apart.
pinProbe pinProbeURL(const Client& c, bool coordinator_row, std::string_view source, std::string_view binary,
                     std::string_view coordinator_update_url, int64_t pin) {
  const std::string no_binary = "pin reachability not checked (no updateBinary)";
  if (coordinator_row) {
    if (coordinator_update_url.empty()) return {};
    // The trailing slash is trimmed so that a base of "x/" and pin 42 give "x/v/42/manifest" with
    // no doubled slash.
    return {base::Sprintf("%s/v/%d/manifest", base::TrimRight(coordinator_update_url, '/'), pin), false, ""};
  }
  if (source.empty()) return {"", false, no_binary};
  if (source == "none") return {};
  if (source == "coordinator") {
    if (binary.empty()) return {"", false, no_binary};
    // This URL is marked authenticated, so probePin sends it through the client c instead of the
    // plain one. An empty URL means the binary has no pinned address, which becomes a skip reason.
    if (std::string url = PinnedBuildURL(c, binary, pin); !url.empty()) return {url, true, ""};
    return {"", false,
            base::Sprintf("pin reachability not checked (updateBinary %q is not zelto-runner, zelto-work or zelto)",
                          binary)};
  }
  // A source other than the two words above is taken as the base address of an update channel.
  return {base::Sprintf("%s/v/%d/manifest", base::TrimRight(source, '/'), pin), false, ""};
}

// Three outcomes matter to the caller: published, notPublished, or neither, with detail saying why
// it could not tell. Only a 404 counts as proof that the build is absent; other failures leave the
// question open.
pinProbeResult probePin(const base::Context& ctx, const Client& c, const std::string& url, bool authenticated,
                        std::chrono::nanoseconds timeout) {
  auto bounded = boundedBy(ctx, timeout);
  auto req = httpc::NewRequest("GET", url);
  if (!req) {
    bounded.Cancel();
    return {false, false, req.error().Message()};
  }
  auto resp = authenticated ? PinnedBuildVersion(c, bounded.ctx, std::move(*req)) : plainHTTP().Do(bounded.ctx, *req);
  bounded.Cancel();
  if (!resp) return {false, false, "unreachable"};
  if (resp->Status == 200) {
    versionAnswer v;
    // A 200 alone is not enough: a server may answer an unknown path with some general page, so
    // the body must decode and name a version.
    if (base::json::Unmarshal(resp->Body, v, base::json::ReadOptions::Lenient()) && !v.Version.empty()) {
      return {true, false, ""};
    }
    return {false, false, "200 with no version"};
  }
  if (resp->Status == 404) return {false, true, ""};
  return {false, false, base::Sprintf("status %d", resp->Status)};
}

// Failures are kept as well as successes, so rows that share a URL cost one request, and an
// unreachable host costs one time-out for them all. The key is the URL alone; the authenticated
// flag of the first call decides how it is fetched.
pinProbeResult pinProbes::get(const base::Context& ctx, const Client& c, const std::string& url, bool authenticated,
                              std::chrono::nanoseconds timeout) {
  if (auto it = seen_.find(url); it != seen_.end()) return it->second;
  return seen_[url] = probePin(ctx, c, url, authenticated, timeout);
}

// Starts from the note that compares the numbers, then adjusts it by what the probe learned.
// behind feeds the drift finding, problem the pin problems, and warning and info are printed under
// the table.
pinJudgement judgeAgainstPin(const base::Context& ctx, const Client& c, pinProbes& cache, const pinRow& row) {
  const int64_t pin = row.pin;
  const pinProbe& probe = row.probe;
  pinJudgement j;
  j.note = pinStateNote(row.build, pin, row.kind, row.channelBuild, row.channelKnown);
  // Being above the pin is a problem only when the pin is the coordinator's. A component above its
  // own pin just gets the note.
  if (row.build < pin) {
    j.behind = true;
  } else if (row.build > pin && row.kind == pinKind::Coordinator) {
    j.problem = base::Sprintf("%s is above the coordinator's pin %d", row.name, pin);
  }
  if (!probe.url.empty()) {
    const pinProbeResult r = cache.get(ctx, c, probe.url, probe.authenticated, row.probeTimeout);
    // An unpublished pin replaces the note and clears behind, so the row counts as a pin problem
    // and not as drift. A row already above the coordinator's pin keeps that problem, with this
    // one joined on after "; ".
    if (r.notPublished) {
      j.note = base::Sprintf("%s %d not published", pinLabel(row.kind), pin);
      const std::string p =
          base::Sprintf("%s: pin not published: %d (%s)", row.name, pin, withoutCredentials(probe.url));
      j.problem = j.problem.empty() ? p : j.problem + "; " + p;
      j.behind = false;
    } else if (!r.published) {
      // An unanswered check keeps the comparison and its behind flag and only adds a warning.
      j.note += base::Sprintf("; pin unverified (%s)", r.detail);
      j.warning =
          base::Sprintf("%s: pin unverified (%s): %d (%s)", row.name, r.detail, pin, withoutCredentials(probe.url));
    }
  } else if (!probe.skip.empty()) {
    j.info = std::string(row.name) + ": " + probe.skip;
  }
  return j;
}

base::Result<std::string> fetchChannelManifest(const base::Context& ctx, const std::string& url,
                                               std::chrono::nanoseconds timeout) {
  auto bounded = boundedBy(ctx, timeout);
  auto req = httpc::NewRequest("GET", url + "/manifest");
  if (!req) {
    bounded.Cancel();
    return base::Fail(base::Errorf("channel manifest: %w", req.error()));
  }
  auto resp = plainHTTP().Do(bounded.ctx, *req);
  // Read before Cancel, because cancelling ends the context too and would hide whether the
  // deadline had passed.
  const base::Error ended = bounded.ctx.Err();
  bounded.Cancel();
  if (!resp) {
    // Only our own deadline earns the "after" wording; the caller's ending
    // is reported as it is.
    if (timeout.count() > 0 && ended && base::Is(ended, base::ErrDeadlineExceeded()) && !ctx.Err()) {
      return base::Fail(
          base::Errorf("channel manifest: unreachable after %s: %w", base::FormatDuration(timeout), ended));
    }
    return base::Fail(base::Errorf("channel manifest: %w", resp.error()));
  }
  if (resp->Status != 200) return base::Fail(base::Errorf("channel manifest: status %d", resp->Status));
  versionAnswer v;
  if (auto r = base::json::Unmarshal(resp->Body, v, base::json::ReadOptions::Lenient()); !r) {
    return base::Fail(base::Errorf("channel manifest decode: %w", r.error()));
  }
  // An empty version is returned as success, not as an error.
  return v.Version;
}

// A non-empty version means the file was read; otherwise state names the trouble and detail
// explains it. checkServedBinaries chooses its wording and findings from these state words, so
// both must change together.
servedState servedBinaryState(const base::Context& ctx, const Client& c, std::string_view binary) {
  servedState s;
  s.answered = true;
  auto resp = ServedBinaryVersion(c, ctx, binary);
  if (!resp) return {"", "unreachable", resp.error().Message(), true};
  if (resp->Status == 200) {
    versionAnswer v;
    if (auto r = base::json::Unmarshal(resp->Body, v, base::json::ReadOptions::Lenient()); !r) {
      return {"", "not-reported", "decode: " + r.error().Message(), true};
    }
    if (v.Version.empty()) return {"", "not-reported", "200 with no version", true};
    s.version = v.Version;
    return s;
  }
  // A 404 clears answered, which makes checkServedBinaries leave this binary out of its list.
  if (resp->Status == 404) return {"", "", "", false};
  s.detail = base::Sprintf("status %d", resp->Status);
  if (std::string d = client::Detail(&*resp); !d.empty()) s.detail += ": " + d;
  if (resp->Status == 401 || resp->Status == 403) {
    s.state = "refused";
  } else {
    const std::string header = resp->Get("X-Zelto-Served-State");
    // Only these two header values are passed on. A missing header or any other word becomes
    // "not-reported", so the caller never meets a state it has no case for.
    s.state = header == "missing" || header == "unreadable" ? header : "not-reported";
  }
  return s;
}

// Prints one line for each binary that got an answer or an error, and returns those whose file is
// missing, unreadable, unreported or of unknown build. Refused and unreachable are printed but add
// no finding, since they tell nothing about the file itself.
servedFindings checkServedBinaries(const base::Context& ctx, const Client& c, std::ostream& out,
                                   int64_t coordinator_pin, int64_t channel_build, bool channel_known) {
  struct served {
    const char* name;
    const char* role;
  };
  static const served kServed[] = {
      {"zelto-runner", "runner"},
      {"zelto-work", ""},
      {"zelto", ""},
  };
  servedFindings f;
  bool headed = false;
  // The heading waits for the first line of text, so nothing is printed when every binary answers
  // 404.
  auto line = [&](const std::string& text) {
    if (!headed) {
      out << "\nserved binaries\n";
      headed = true;
    }
    out << text << "\n";
  };
  for (const served& row : kServed) {
    const servedState s = servedBinaryState(ctx, c, row.name);
    if (!s.answered) continue;
    const std::string name = row.name;
    if (!s.version.empty()) {
      auto [build, known] = version::BuildOf(s.version);
      if (!known) {
        // A version that was served but has no known build cannot be compared with a pin, so it is
        // recorded before the pin is looked at.
        line(base::Sprintf("  served %s: version unknown (%s), refresh refuses to replace it", name, s.version));
        f.unknownVersion.push_back(name);
      } else if (coordinator_pin <= 0) {
        line(base::Sprintf("  served %s: %s", name, s.version));
      } else {
        line(base::Sprintf("  served %s: %s (%s)", name, s.version,
                           pinStateNote(build, coordinator_pin, pinKind::Coordinator, channel_build, channel_known)));
      }
      continue;
    }
    if (s.state == "missing") {
      line(base::Sprintf("  served %s: MISSING, the configured file does not exist at the coordinator (%s)", name,
                         s.detail));
      f.unreadable.push_back("missing " + name);
    } else if (s.state == "refused") {
      // An empty role in the list means no particular role can be named, so the message asks for
      // any accepted token.
      const std::string need = *row.role ? std::string("role ") + row.role : "a token this coordinator accepts";
      line(base::Sprintf("  served %s: not checked, the coordinator refused this token (%s); the check needs %s", name,
                         s.detail, need));
    } else if (s.state == "unreadable") {
      line(base::Sprintf("  served %s: UNREADABLE, the coordinator could not read the configured file (%s)", name,
                         s.detail));
      f.unreadable.push_back("unreadable " + name);
    } else if (s.state == "unreachable") {
      line(base::Sprintf("  served %s: not checked, the coordinator did not answer (%s)", name, s.detail));
    } else {
      line(base::Sprintf("  served %s: NOT REPORTED, the coordinator answered without naming the file's state (%s)",
                         name, s.detail));
      f.notReported.push_back(name);
    }
  }
  return f;
}

namespace {

// A worker's row, from what its heartbeat metadata reports.
component workerComponent(const wire::Worker& w) {
  component r;
  // The prefix also keeps a worker named "channel" from matching the row name "channel", which
  // summarizeRows and componentTable test for.
  r.name = "worker " + (w.Name.empty() ? w.ID : w.Name);
  auto md = [&](const char* key) {
    auto it = w.Metadata.find(key);
    return it == w.Metadata.end() ? std::string() : it->second;
  };
  r.version = md("version");
  // The heartbeat matters only when there is no version; componentCell then shows it as "last
  // seen".
  if (r.version.empty()) r.lastHeartbeat = w.LastHeartbeat;
  // A missing key reads as an empty string. Text that is not a number, zero and negative values
  // all leave the row without a pin.
  if (auto pin = base::Atoi(md("updatePin")); pin && *pin > 0) r.pin = *pin;
  r.source = md("updateSource");
  r.binary = md("updateBinary");
  return r;
}

// The rows: this CLI, the coordinator, the channel when one is known,
// then each worker. Sets the findings' coordinator pin and worker list,
// and update_url to the coordinator's update channel.
std::vector<component> gatherComponents(const base::Context& ctx, const Client& c, const componentOptions& opts,
                                        versionFindings& f, std::string& update_url) {
  // A failed request becomes a row with its error instead of ending the table, so the remaining
  // components are still shown.
  std::vector<component> rows;
  auto info = CoordinatorUpdateInfo(c, ctx);
  component cli_row;
  cli_row.name = "CLI";
  cli_row.version = version::Text();
  if (auto pin = base::Atoi(cliUpdatePin(processEnv)); pin && *pin > 0) cli_row.pin = *pin;
  cli_row.source = cliUpdateSource(info);
  // The ceiling case in componentTable looks for this binary name.
  cli_row.binary = "zelto";
  rows.push_back(cli_row);

  component coord;
  coord.name = "coordinator";
  coord.coordinator = true;
  // When this fails, no coordinator pin and no update address are set. The channel row then
  // appears only if opts.channel is given, and rows that would follow the coordinator's pin go
  // without one.
  if (!info) {
    coord.err = info.error();
  } else {
    coord.version = info->Version;
    coord.pin = info->UpdatePin;
    coord.refused = info->UpdateRefused;
    f.coordinatorPin = info->UpdatePin;
    update_url = info->UpdateURL;
  }
  rows.push_back(coord);

  // A channel given in the options wins over the coordinator's. With neither there is no channel
  // row, and later comparisons treat the channel as unknown.
  const std::string channel = !opts.channel.empty() ? opts.channel : update_url;
  if (!channel.empty()) {
    component ch;
    ch.name = "channel";
    ch.endpoint = channel;
    auto v = fetchChannelManifest(ctx, channel, opts.timeout);
    if (v) {
      ch.version = *v;
    } else {
      ch.err = v.error();
    }
    rows.push_back(ch);
  }

  // The result is kept in the findings even when it is an error, so the caller can use the list
  // without asking again.
  f.workers = ListWorkers(c, ctx);
  if (!f.workers) {
    component w;
    w.name = "workers";
    w.err = f.workers.error();
    rows.push_back(w);
  } else {
    for (const wire::Worker& w : *f.workers) {
      rows.push_back(workerComponent(w));
    }
  }
  return rows;
}

// The newest build any row reports, and whether any row is pinned; sets
// the channel's build when its row names one.
std::pair<int64_t, bool> summarizeRows(const std::vector<component>& rows, versionFindings& f) {
  int64_t newest = 0;
  bool some_pin = f.coordinatorPin > 0;
  for (const component& r : rows) {
    // The channel's build counts too: with components at 40 and 41 and a channel at 43, newest is
    // 43 and both components can read as behind.
    if (!r.version.empty() && !r.err) newest = std::max(newest, buildOfRow(r.version));
    if (r.name == "channel" && !r.err) {
      // A channel version without a build number leaves channelKnown unset, so 0 is never used as
      // a channel build.
      if (int64_t b = buildOfRow(r.version); b > 0) {
        f.channelBuild = b;
        f.channelKnown = true;
      }
    }
    if (r.pin > 0) some_pin = true;
  }
  return {newest, some_pin};
}

// What the VERSION column shows for a row.
std::string componentCell(const component& r, int64_t now) {
  std::string cell;
  // The error is tested first, as a failed row has no version and would otherwise read as not
  // reported.
  if (r.err) {
    cell = "(unavailable: " + doctorCell(r.err.Message()) + ")";
  } else if (r.version.empty()) {
    cell = r.lastHeartbeat > 0 ? base::Sprintf("(not reported, last seen %s ago)", humanAge(r.lastHeartbeat, now))
                               : "(not reported, never)";
  } else {
    cell = r.version;
  }
  return cell;
}

}  // namespace

// All rows are gathered and summarised before one is judged, because each note may need the newest
// build and the channel's build. Component failures end up in the table; the call itself fails
// only when the output stream does.
base::Result<versionFindings> componentTable(const base::Context& ctx, const Client& c, std::ostream& out,
                                             const componentOptions& opts) {
  versionFindings f;
  std::string update_url;
  const std::vector<component> rows = gatherComponents(ctx, c, opts, f, update_url);

  const auto [newest, some_pin] = summarizeRows(rows, f);
  const bool coord_pin_set = f.coordinatorPin >= 1;

  pinProbes cache;
  // Held back until the table is written, so these lines follow it instead of breaking into it.
  std::vector<std::string> infos;
  std::vector<std::string> warnings;
  TableWriter tw;
  tw.Add("COMPONENT\tVERSION\tNOTE");
  for (const component& r : rows) {
    std::string note = r.endpoint.empty() ? "" : "read from " + withoutCredentials(r.endpoint);
    const std::string cell = componentCell(r, opts.now);
    bool judged = false;
    const bool is_channel = r.name == "channel";
    // The channel is what the others are measured against, so it gets no verdict of its own.
    if (!r.err && !r.version.empty() && !is_channel) {
      int64_t pin = 0;
      pinKind kind = pinKind::None;
      // A component's own pin comes before the coordinator's, and the coordinator's pin applies to
      // others only if they update from the coordinator. For the coordinator itself it counts as
      // its own, so running above it is noted but is no problem.
      if (r.coordinator) {
        if (coord_pin_set) pin = f.coordinatorPin, kind = pinKind::Own;
      } else if (r.pin >= 1) {
        pin = r.pin, kind = pinKind::Own;
      } else if (r.source == "coordinator" && coord_pin_set) {
        pin = f.coordinatorPin, kind = pinKind::Coordinator;
      }
      const int64_t build = buildOfRow(r.version);
      if (kind != pinKind::None && build > 0) {
        judged = true;
        pinJudgement j = judgeAgainstPin(ctx, c, cache,
                                         {.name = r.name,
                                          .build = build,
                                          .pin = pin,
                                          .kind = kind,
                                          .probe = pinProbeURL(c, r.coordinator, r.source, r.binary, update_url, pin),
                                          .probeTimeout = opts.timeout,
                                          .channelBuild = f.channelBuild,
                                          .channelKnown = f.channelKnown});
        note = j.note;
        if (!j.problem.empty()) f.pinProblems.push_back(j.problem);
        if (!j.warning.empty()) warnings.push_back(j.warning);
        if (!j.info.empty()) infos.push_back(j.info);
        if (j.behind) f.drift = true;
      } else if (f.channelKnown && build > f.channelBuild) {
        note = base::Sprintf(
            "stranded by channel %d < build %d — this host will decline updates from this channel and appear up to "
            "date",
            f.channelBuild, build);
        f.stranded = true;
      } else if (r.binary == "zelto" && r.pin == 0 && coord_pin_set && build >= f.coordinatorPin) {
        note = base::Sprintf("held by coordinator pin %d (ceiling)", f.coordinatorPin);
        infos.push_back(base::Sprintf(
            "%s: held at the coordinator's pin %d by design: a CLI with no pin of its own installs no build above it",
            r.name, f.coordinatorPin));
      } else {
        // Only rows that no case above settled are compared with the newest build in the table.
        note = driftNoteWithConsequence(ctx, r.version, newest, opts.log);
        if (!note.empty()) f.drift = true;
      }
    }
    // Added to whatever note the row already has, since a refused downgrade can go with any
    // verdict.
    if (!r.refused.empty()) {
      note += (note.empty() ? "" : "; ") + std::string("refused: ") + r.refused;
      f.pinProblems.push_back("pinned downgrade refused for " + r.name + ": " + r.refused);
    }
    // Once something in the fleet is pinned, rows not judged against a pin are marked, so "behind"
    // becomes "no pin; behind". Rows with no update source are left alone, apart from the
    // coordinator.
    if (some_pin && !is_channel && !r.err && !r.version.empty() && !judged && (r.coordinator || !r.source.empty())) {
      note = note.empty() ? "no pin" : "no pin; " + note;
    }
    tw.Add(r.name + "\t" + cell + "\t" + note);
  }
  tw.Flush(out);
  // Flushing first brings a buffered write failure to light here, so the check below can report
  // it.
  out.flush();
  if (!out) return base::Fail(base::NewError("write the component table: short write"));
  for (const auto& i : infos) out << i << "\n";
  for (const auto& w : warnings) out << "warning: " << w << "\n";
  return f;
}

}  // namespace zk::cli
