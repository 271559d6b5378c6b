// The status report's lines, the one-line converge summary and the outcome
// note that decides when a converge has news for standard error.
#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "wake/wake_internal.h"

namespace zk::wake {

namespace {

// What the last report said and when, kept as JSON between runs so that NoteOutcome can recognise
// a repeat.
struct outcomeRecord {
  std::string Summary;
  std::string ReportedAt;  // RFC 3339 in UTC with the fraction; "" for none
};

template <class Io>
void JSONFields(Io& io, outcomeRecord& r) {
  io.Field("summary", r.Summary);
  io.Field("reportedAt", r.ReportedAt);
}

// Absent is no problem here, so it shows in the counts of OutcomeLine but is not named in the key.
bool isProblem(Outcome o) { return o == Outcome::LocallyModified || o == Outcome::Failed || o == Outcome::Withheld; }

}  // namespace

// The version runs from the marker to the next space or newline. Data that breaks off before
// either gives "", so a cut-off stamp is not taken for a version.
std::string stampedVersion(std::string_view data) {
  const size_t at = data.find(kStampMarker);
  if (at == std::string_view::npos) return "";
  const std::string_view rest = data.substr(at + kStampMarker.size());
  const size_t end = rest.find_first_of(" \n");
  if (end == std::string_view::npos) return "";
  return std::string(rest.substr(0, end));
}

std::string StatusReport(const std::vector<StatusLine>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += base::Sprintf("  %-26s %-18s %-24s %s\n", l.Name, l.Version.empty() ? "-" : l.Version, l.State, l.Path);
  }
  return out;
}

std::string OutcomeLine(const std::string& version, const std::vector<Result>& results) {
  auto count = [&](Outcome o) {
    return static_cast<int64_t>(
        std::count_if(results.begin(), results.end(), [o](const Result& r) { return r.Outcome == o; }));
  };
  return base::Sprintf(
      "role-wake converge (%s): %d written, %d up-to-date, %d absent, %d locally modified, %d failed, %d withheld",
      version, count(Outcome::Written), count(Outcome::UpToDate), count(Outcome::Absent),
      count(Outcome::LocallyModified), count(Outcome::Failed), count(Outcome::Withheld));
}

// Sorting makes the key independent of the order of the results, so the same problems compare
// equal on the next run. A withheld file named x.sh adds "WITHHELD:x.sh" after the counts.
std::string OutcomeKey(const std::string& version, const std::vector<Result>& results) {
  std::vector<std::string> problems;
  for (const auto& r : results) {
    if (isProblem(r.Outcome)) problems.push_back(std::string(OutcomeText(r.Outcome)) + ":" + r.Name);
  }
  std::sort(problems.begin(), problems.end());
  return OutcomeLine(version, results) + " | " + base::JoinStrings(problems, ",");
}

// Failed is left out, so an unchanged failure is reported once, while these two outcomes are
// repeated after the interval.
bool Sticky(const std::vector<Result>& results) {
  return std::any_of(results.begin(), results.end(), [](const Result& r) {
    return r.Outcome == Outcome::LocallyModified || r.Outcome == Outcome::Withheld;
  });
}

std::string OutcomePath(const ConvergeOptions& opts) {
  // Without a receipt path there is no place for the note. NoteOutcome then has nothing to compare
  // with and saves nothing.
  if (opts.ReceiptPath.empty()) return "";
  return base::JoinPath({base::DirPath(opts.ReceiptPath), kOutcomeNoteName});
}

NoteResult NoteOutcome(const std::string& path, const std::string& key, bool sticky,
                       std::chrono::system_clock::time_point now, std::chrono::nanoseconds interval) {
  // A note that cannot be read or decoded is an empty one.
  outcomeRecord note;
  std::optional<std::chrono::system_clock::time_point> reported;
  if (auto text = base::ReadFile(path); text) {
    // Decodes into a separate record, so a note that fails halfway leaves the empty one untouched.
    outcomeRecord decoded;
    std::optional<std::chrono::system_clock::time_point> at;
    bool ok = static_cast<bool>(base::json::Unmarshal(*text, decoded));
    if (ok && !decoded.ReportedAt.empty()) {
      auto zoned = base::ParseRFC3339Zoned(decoded.ReportedAt);
      // A bad time discards the whole note including its summary, so the outcome is reported
      // again.
      ok = static_cast<bool>(zoned);
      if (ok) {
        at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(zoned->Unix) + std::chrono::nanoseconds(zoned->Nanos)));
      }
    }
    if (ok) {
      note = std::move(decoded);
      reported = at;
    }
  }

  bool news = true;
  if (base::TrimSpace(note.Summary) == base::TrimSpace(key)) {
    if (!sticky || interval.count() <= 0) {
      // A repeat that is not sticky stays silent however old the note is. With an interval of 24
      // hours, a sticky one is silent at 23 hours and news again at 24.
      news = false;
    } else if (!reported || now - *reported < interval) {
      news = false;
    }
  }
  // Returning without a write keeps the old time, so the interval counts from the last report and
  // not from the last run.
  if (!news) return {};

  NoteResult out{true, {}};
  if (path.empty()) return out;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // Rounds down so that nanos stays between 0 and 999999999 even before 1970: -0.5 s becomes -1 s
  // and 500000000 ns.
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(since).count();
  const int64_t nanos = since.count() - secs * 1000000000;
  outcomeRecord fresh{key, base::FormatRFC3339Nano(secs, nanos)};
  auto line = base::json::Marshal(fresh);
  if (!line) {
    // From here on a failure is only recorded in Err. The outcome still counts as news, because
    // failing to save the note must not hide the report.
    out.Err = line.error();
    return out;
  }
  // Has to come before writeAtomic, which creates its temporary file in this directory.
  if (auto made = base::MkdirAll(base::DirPath(path), 0700); !made) {
    out.Err = made.error();
    return out;
  }
  if (auto written = writeAtomic(path, *line + "\n", 0600); !written) out.Err = written.error();
  return out;
}

}  // namespace zk::wake
