// diag and stats: read-only views of what the coordinator records about its
// own operation. The export carries metadata only, never task content.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <ostream>

#include "base/file.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/host.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/admin/listings_internal.h"
#include "cli/frame_internal.h"
#include "cli/routes_reports.h"
#include "cli/routes_tasks.h"
#include "cli/setup/doctor_internal.h"
#include "cli/table.h"

namespace zk::cli {

namespace {

// A task id longer than this many code points shows its first kDiagTaskCut.
constexpr size_t kDiagTaskMax = 8;
// Five kept code points plus the three dots make 8, so a cut id is never wider than the longest id
// shown whole. Change it together with kDiagTaskMax.
constexpr size_t kDiagTaskCut = 5;

int64_t diagUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Formats in the host's local time zone. The result is empty when the time cannot be converted,
// and also when the text would not fit the buffer, because strftime then returns 0; a new layout
// must stay under 64 bytes.
std::string diagLocal(int64_t unix_seconds, const char* layout) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// Length is counted in code points, and the cut advances by whole decoded runes, so a multi-byte
// character is never split. With max 8 and keep 5, "abcdefgh" stays whole and "abcdefghi" becomes
// "abcde...".
std::string diagCut(std::string_view s, size_t max, size_t keep) {
  if (base::RuneCount(s) <= max) return std::string(s);
  std::string out;
  size_t i = 0;
  for (size_t n = 0; n < keep && i < s.size(); ++n) i += base::DecodeRune(s.substr(i)).Size;
  return std::string(s.substr(0, i)) + "...";
}

// stat follows symbolic links, so a link that leads to a directory counts as one.
bool diagIsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the name itself, so even a dangling symbolic link counts as taken.
bool diagExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "%-Ns": padded with blanks to n code points; longer values stay whole.
std::string diagPad(std::string_view s, size_t n) {
  std::string out(s);
  for (size_t have = base::RuneCount(s); have < n; ++have) out += ' ';
  return out;
}

// Level, task, time bound and limit all go to ListDiag; nothing is filtered or reordered here, and
// the rows print in the order they arrive.
base::Result<> cmdDiagList(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io) {
  base::FlagSet fs("diag list");
  std::string* level = fs.String("level", "", "filter by level (info|warn|error)");
  std::string* task = fs.String("task", "", "filter by task id");
  int64_t* limit = fs.Int("limit", 50, "max entries");
  std::chrono::nanoseconds* since =
      fs.Duration("since", std::chrono::nanoseconds(0), "only entries newer than this (e.g. 24h)");
  if (base::Error e = parseOrExit(fs, args, io)) return base::Fail(e);
  int64_t bound = 0;
  // Turns the relative duration into an absolute time in Unix seconds: at time 1000000, 24h gives
  // 1000000 - 86400 = 913600. A zero or negative duration leaves the bound at 0, the value the
  // export also passes when it sets no time limit.
  if (since->count() > 0) bound = diagUnixNow() - std::chrono::duration_cast<std::chrono::seconds>(*since).count();
  auto rows = ListDiag(c, ctx, *level, *task, bound, *limit);
  if (!rows) return base::Fail(rows.error());
  TableWriter tw;
  tw.Add("TIME\tLEVEL\tEVENT\tTASK\tWORKER\tSTAGE\tDETAIL");
  for (const auto& d : *rows) {
    tw.Add(diagLocal(d.TS, "%m-%d %H:%M:%S") + "\t" + d.Level + "\t" + d.Event + "\t" +
           diagCut(d.TaskID, kDiagTaskMax, kDiagTaskCut) + "\t" + d.Worker + "\t" + d.Stage + "\t" +
           doctorCell(d.Detail));
  }
  tw.Flush(io.Out);
  if (rows->empty()) io.Out << "(no diagnostics)\n";
  return {};
}

// Takes no level, task or time filter, only a limit. The whole text is built in memory first, so a
// failed fetch leaves no file behind.
base::Result<> cmdDiagExport(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                             const Streams& io) {
  base::FlagSet fs("diag export");
  int64_t* limit = fs.Int("limit", 5000, "max entries to export");
  std::string* out_dir = fs.String("out", "", "output directory (default: Desktop, else Documents, else home)");
  if (base::Error e = parseOrExit(fs, args, io)) return base::Fail(e);
  auto rows = ListDiag(c, ctx, "", "", 0, *limit);
  if (!rows) return base::Fail(rows.error());
  const std::string dir = out_dir->empty() ? exportDir() : *out_dir;
  // One clock reading serves the date, the time suffix and the header line, so an export that runs
  // across midnight cannot mix two days.
  const int64_t now = diagUnixNow();
  const std::string date = diagLocal(now, "%Y-%m-%d");
  std::string path = base::JoinPath({dir, "zelto-diag-" + date + ".log"});
  // The first export of a day gets the plain dated name. If that name is taken, the local time is
  // added, so one made at 14:25:30 ends in "_142530.log".
  if (diagExists(path)) path = base::JoinPath({dir, "zelto-diag-" + date + "_" + diagLocal(now, "%H%M%S") + ".log"});
  std::string text = "ZeltoKorva diagnostic log — exported " + base::FormatRFC1123Local(now) + "\n";
  text += "Metadata only: no task content, prompts, diffs, or file data — safe to share for support.\n";
  // No sorting happens here: the words "newest first" rest on the order in which ListDiag returns
  // the rows.
  text += base::Sprintf("%d entries (newest first).", rows->size()) + "\n\n";
  for (const auto& d : *rows) {
    // Unlike the list, the export keeps task ids whole so that they can be searched for. Padding
    // level to 5 and event to 16 code points lines up the start of each entry; a longer value
    // pushes the rest to the right.
    text += base::Sprintf("%s [%s] %s task=%s type=%s proj=%s worker=%s model=%s stage=%s dur=%dms tok=%d/%d %s %s",
                          localStamp(d.TS), diagPad(d.Level, 5), diagPad(d.Event, 16), d.TaskID, d.TaskType, d.Project,
                          d.Worker, d.Model, d.Stage, d.DurMs, d.TokensIn, d.TokensOut, d.ErrClass, d.Detail) +
            "\n";
  }
  if (auto r = base::WriteFileAtomic(path, text, 0644); !r) {
    return base::Fail(base::Errorf("write export: %w", r.error()));
  }
  io.Out << base::Sprintf("wrote %d diagnostics to %s", rows->size(), path) << "\n";
  return {};
}

}  // namespace

// Desktop is tried before Documents, and the first that exists as a directory wins; otherwise the
// home directory itself is used. Without a known home directory the export goes to the current
// one.
std::string exportDir() {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return ".";
  for (const char* sub : {"Desktop", "Documents"}) {
    const std::string d = base::JoinPath({*home, sub});
    if (diagIsDir(d)) return d;
  }
  return *home;
}

// Only the first argument can name the subcommand, and one that starts with a dash is taken as a
// flag of the default list. So "diag --limit 5" lists with both arguments kept, while "diag export
// --limit 5" drops "export" before its flags are parsed.
base::Result<> CmdDiag(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  std::string sub = "list";
  std::vector<std::string> rest = args;
  if (!args.empty() && !args[0].starts_with("-")) {
    sub = args[0];
    rest.erase(rest.begin());
  }
  if (sub == "list") return cmdDiagList(ctx, c, rest, io);
  if (sub == "export") return cmdDiagExport(ctx, c, rest, io);
  return base::Fail(base::Errorf("unknown diag subcommand %q (want list|export)", sub));
}

// Whole-number percentage with exact halves rounded to the even neighbour, done in integers to
// avoid floating-point error. For 1 of 8, 100 / 8 is 12 remainder 4, a tie, and 12 is even, so it
// stays 12%; 3 of 8 gives 37 remainder 4 and becomes 38%. With no verdicts the result is "-",
// which also avoids a division by zero.
std::string passRate(int64_t approved, int64_t rejected) {
  const int64_t d = approved + rejected;
  if (d == 0) return "-";
  const int64_t n = 100 * approved;
  int64_t q = n / d;
  const int64_t twice = 2 * (n % d);
  if (twice > d || (twice == d && q % 2 == 1)) ++q;
  return std::to_string(q) + "%";
}

base::Result<> CmdStats(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("stats");
  std::string* project = fs.String("project", "", "limit to one project (default: all)");
  std::string* worker = fs.String("worker", "", "limit to one worker (default: all)");
  std::string* since = fs.String("since", "", "only count tasks created within this duration, e.g. 168h");
  if (base::Error e = parseOrExit(fs, args, io)) return base::Fail(e);
  int64_t bound = 0;
  // The flag is read as a string and parsed here, so a bad value gets a message with its own
  // examples, and an absent one leaves the bound at 0.
  if (!since->empty()) {
    auto d = base::ParseDuration(*since);
    if (!d) {
      return base::Fail(base::Errorf("stats: --since %q: %v (want a duration such as 24h or 168h)", *since, d.error()));
    }
    bound = diagUnixNow() - std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  }
  auto rows = Stats(c, ctx, bound, *project, *worker);
  if (!rows) return base::Fail(rows.error());
  // Sorting by name keeps the table's order the same from run to run, whatever order the rows
  // arrive in.
  std::sort(rows->begin(), rows->end(),
            [](const wire::WorkerStats& a, const wire::WorkerStats& b) { return a.Worker < b.Worker; });
  TableWriter tw;
  tw.Add("WORKER\tEXEC\tDONE\tFAILED\tAPPROVED\tREJECTED\tOTHER\tPASS%");
  for (const auto& s : *rows) {
    tw.Add(base::Sprintf("%s\t%d\t%d\t%d\t%d\t%d\t%d\t%s", s.Worker, s.Attempted, s.Done, s.Failed, s.Approved,
                         s.Rejected, s.Other, passRate(s.Approved, s.Rejected)));
  }
  tw.Flush(io.Out);
  // Buffered output may fail only when it is pushed out. Without the flush before the stream test,
  // a failed write could still end as success.
  io.Out.flush();
  if (!io.Out) return base::Fail(base::NewError("write stats table: short write"));
  return {};
}

}  // namespace zk::cli
