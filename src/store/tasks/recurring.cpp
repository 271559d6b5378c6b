// Recurring task templates and the tasks minted from them.
#include "store/tasks/recurring.h"

#include "base/format.h"
#include "base/text.h"
#include "store/codecs_internal.h"
#include "store/store_internal.h"
#include "store/tasks/tasks_internal.h"

namespace zk::store {

using base::Errorf;
using wire::RecurringEntry;

// Works on a trimmed, lowercase copy, which is also what the error messages quote. The forms are
// tried in turn and the first match decides.
Result<std::chrono::hours> CadenceDuration(std::string_view cadence) {
  std::string c = base::TrimSpace(base::ToLower(cadence));
  if (c == "@daily") return std::chrono::hours(24);
  if (c == "@hourly") return std::chrono::hours(1);
  if (c.ends_with(" daily")) return std::chrono::hours(24);  // the clock time is not read
  if (c.starts_with("every ") && c.ends_with("h") && c.size() >= 7) {
    // Cuts out what lies between "every " (6 characters) and the final "h". "every 6h" has 8, so
    // one character from position 6 gives "6"; "every h" has 7 and gives "", which fails as a
    // number.
    auto n = base::Atoi(std::string_view(c).substr(6, c.size() - 7));
    if (!n || *n <= 0) return base::Fail(Errorf("cadence %q: invalid hour count", c));
    return std::chrono::hours(*n);
  }
  return base::Fail(Errorf("unparseable cadence %q: accepted: @hourly, @daily, HH:MM daily, every <N>h", c));
}

namespace {

// scanRecurring reads these by position, so both must change together. NULL turns into a default
// here: the pileup policy into 'skip' and enabled into 1. required_caps has none, as scanStrList
// handles that column.
const char kEntryColumns[] =
    "id, COALESCE(brief, ''), COALESCE(type, ''), COALESCE(project, ''), COALESCE(priority, 0), required_caps, "
    "COALESCE(complexity, 0), COALESCE(tier_strict, 0), COALESCE(schedule, ''), COALESCE(cadence, ''), "
    "COALESCE(pileup_policy, 'skip'), COALESCE(last_minted, 0), COALESCE(enabled, 1)";

// Each read takes the next column, so the statements may not be reordered. Flags count as true for
// any number but 0.
Result<RecurringEntry> scanRecurring(const Row& row) {
  RowReader c(row);
  RecurringEntry e;
  e.ID = c.Text();
  e.Brief = c.Text();
  e.Type = c.Text();
  e.Project = c.Text();
  e.Priority = c.Int();
  auto caps = scanStrList(c);
  if (!caps) return Fail(caps.error());
  e.RequiredCaps = std::move(*caps);
  e.Complexity = c.Int();
  e.TierStrict = c.Int() != 0;
  e.Schedule = c.Text();
  e.Cadence = c.Text();
  e.PileupPolicy = c.Text();
  e.LastMinted = c.Int();
  e.Enabled = c.Int() != 0;
  return c.Done(std::move(e));
}

// The LIKE pattern of a template's instances: the id matches only itself
// (its %, _ and \ escaped), ignoring letter case as LIKE does.
std::string instancePattern(std::string_view id) {
  std::string p = "recurring:";
  for (char c : id) {
    // The backslash is escaped too, since it is the escape character itself. The id "a_b" becomes
    // "recurring:a\_b", which does not match "recurring:aXb". Queries using the pattern must say
    // ESCAPE '\'.
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p;
}

// n placeholders separated by commas, for an IN list.
std::string placeholders(size_t n) {
  // The result has at least one placeholder, even for n 0, so callers must deal with an empty list
  // first. For 3 it is "?, ?, ?".
  std::string out = "?";
  for (size_t i = 1; i < n; ++i) out += ", ?";
  return out;
}

}  // namespace

Result<> UpsertRecurring(Store& s, const base::Context&, RecurringEntry e) {
  // Checked before anything is written, so a template stored through here has a cadence that
  // CadenceDuration accepts.
  if (auto c = CadenceDuration(e.Cadence); !c) return Fail(Errorf("recurring %q: %w", e.ID, c.error()));
  if (e.Project.empty()) e.Project = "default";
  auto caps = wire::EncodeStrList(e.RequiredCaps);
  if (!caps) return Fail(Errorf("upsert recurring: %w", caps.error()));
  // On a known id every other column is overwritten, last_minted and enabled included. A caller
  // changing one field must read the template first and pass the rest back, or its last minting
  // time returns to 0.
  if (auto r = db(s).Exec(
          "INSERT INTO recurring (id, brief, type, project, priority, required_caps, complexity, tier_strict, "
          "schedule, cadence, pileup_policy, last_minted, enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(id) DO UPDATE SET brief = excluded.brief, type = excluded.type, project = excluded.project, "
          "priority = excluded.priority, required_caps = excluded.required_caps, complexity = excluded.complexity, "
          "tier_strict = excluded.tier_strict, schedule = excluded.schedule, cadence = excluded.cadence, "
          "pileup_policy = excluded.pileup_policy, last_minted = excluded.last_minted, enabled = excluded.enabled",
          {e.ID, e.Brief, e.Type, e.Project, e.Priority, *caps, e.Complexity, e.TierStrict, e.Schedule, e.Cadence,
           e.PileupPolicy, e.LastMinted, e.Enabled});
      !r)
    return Fail(Errorf("upsert recurring: %w", r.error()));
  return {};
}

// A missing id arrives as the query's error and is wrapped with %w, so base::Is still finds it.
Result<RecurringEntry> GetRecurring(Store& s, const base::Context&, std::string_view id) {
  auto row = db(s).QueryRow(std::string("SELECT ") + kEntryColumns + " FROM recurring WHERE id = ?", {id});
  if (!row) return Fail(Errorf("get recurring %q: %w", id, row.error()));
  auto e = scanRecurring(*row);
  if (!e) return Fail(Errorf("get recurring %q: %w", id, e.error()));
  return e;
}

Result<std::vector<RecurringEntry>> ListRecurring(Store& s, const base::Context&) {
  auto rows = db(s).Query(std::string("SELECT ") + kEntryColumns + " FROM recurring ORDER BY id");
  if (!rows) return Fail(Errorf("list recurring: %w", rows.error()));
  std::vector<RecurringEntry> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto e = scanRecurring(r);
    // One unreadable row fails the whole list; no partial result is returned.
    if (!e) return Fail(Errorf("scan recurring: %w", e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

Result<> SetRecurringLastMinted(Store& s, const base::Context&, std::string_view id, int64_t at) {
  auto r = db(s).Exec("UPDATE recurring SET last_minted = ? WHERE id = ?", {at, id});
  if (!r) return Fail(Errorf("set recurring last_minted: %w", r.error()));
  // An UPDATE that matches no row is no error in SQL, so a missing template is recognized by the
  // count and reported as GetRecurring would.
  if (r->RowsAffected == 0) return Fail(Errorf("set recurring last_minted %q: %w", id, base::ErrNoRows()));
  return {};
}

Result<int64_t> CountTaskInstances(Store& s, const base::Context&, const std::vector<std::string>& statuses) {
  // Needed for more than speed: placeholders(0) would still give one "?", with no value to bind to
  // it.
  if (statuses.empty()) return 0;
  Params params(statuses.begin(), statuses.end());
  // Statuses are bound as values; only the placeholders are built into the text, one for each
  // entry in params.
  auto row = db(s).QueryRow("SELECT COUNT(*) FROM tasks WHERE pipeline LIKE 'recurring%' AND status IN (" +
                                placeholders(statuses.size()) + ")",
                            params);
  if (!row) return Fail(Errorf("count task instances: %w", row.error()));
  auto n = onlyInt(*row);
  if (!n) return Fail(Errorf("count task instances: %w", n.error()));
  return n;
}

Result<int64_t> CountRecurringInstances(Store& s, const base::Context&, std::string_view id,
                                        const std::vector<std::string>& statuses) {
  if (statuses.empty()) return 0;
  // The pattern goes first because its placeholder stands before those of the IN list.
  Params params{instancePattern(id)};
  params.insert(params.end(), statuses.begin(), statuses.end());
  auto row = db(s).QueryRow("SELECT COUNT(*) FROM tasks WHERE pipeline LIKE ? ESCAPE '\\' AND status IN (" +
                                placeholders(statuses.size()) + ")",
                            params);
  if (!row) return Fail(Errorf("count recurring instances: %w", row.error()));
  auto n = onlyInt(*row);
  if (!n) return Fail(Errorf("count recurring instances: %w", n.error()));
  return n;
}

// Uses the same escaped pattern as CountRecurringInstances, so both agree on which tasks belong to
// a template. The statuses are fixed in the text, so a task that is done is left out.
Result<std::vector<wire::Task>> ListUnfinishedRecurringInstances(Store& s, const base::Context&, std::string_view id) {
  return listTasksWhere(s, "list unfinished recurring instances",
                        "pipeline LIKE ? ESCAPE '\\' AND status IN ('queued', 'claimed', 'blocked')",
                        {instancePattern(id)});
}

}  // namespace zk::store
