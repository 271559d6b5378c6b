// The wake log and the trigger classes and cadence a role declares in its
// worker's metadata.
#include "store/fleet/wakes.h"

#include <array>
#include <chrono>

#include "base/format.h"
#include "store/codecs_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using wire::WakeRecord;

// RecordWake wraps this error and adds the refused value to the text, so callers should test for
// it with base::Is rather than compare messages.
ZK_FIXED_ERROR(ErrUnrecognisedWakeDecision, "unrecognised wake decision")

namespace {

// RecordWake accepts these exact spellings and no others, case included. A new decision has to be
// added here before it can be logged.
constexpr std::array<std::string_view, 4> kWakeDecisions = {"fired", "skipped-busy", "skipped-nothing-claimable",
                                                            "failed"};
// The classes TriggersForRole accepts, also matched exactly.
constexpr std::array<std::string_view, 3> kTriggerClasses = {"board", "schedule", "inbox"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& values, std::string_view v) {
  for (std::string_view x : values) {
    if (x == v) return true;
  }
  return false;
}

// Reads columns by position, so the SELECT lists in QueryWakes and RecentWakes must keep the order
// role, ts, decision, detail. One unreadable row fails the whole list.
Result<std::vector<WakeRecord>> scanWakes(const Rows& rows) {
  std::vector<WakeRecord> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    RowReader c(row);
    WakeRecord w;
    w.Role = c.Text();
    w.Ts = c.Int();
    w.Decision = c.Text();
    w.Detail = c.Text();
    if (auto r = c.Done(); !r) return Fail(r.error());
    out.push_back(std::move(w));
  }
  return out;
}

// The metadata of the role's worker: the first workers row naming the role,
// which need not be the role's message holder.
Result<wire::JSONMap> roleWorkerMetadata(Store& s, std::string_view role) {
  // json_extract raises an error on malformed JSON, so without the json_valid guard one worker
  // with broken metadata could fail the lookup for other roles. The CASE has no ELSE and yields
  // NULL for such a row, which never equals the role.
  auto row = db(s).QueryRow(
      "SELECT metadata FROM workers WHERE CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.role') "
      "END = ? ORDER BY rowid LIMIT 1",
      {role});
  // A role that no worker names ends up here too, and %w keeps the no-rows cause for callers to
  // test.
  if (!row) return Fail(Errorf("lookup role %q: %w", role, row.error()));
  RowReader c(*row);
  auto meta = scanJSONMap(c);
  if (!meta) return Fail(Errorf("lookup role %q: %w", role, meta.error()));
  if (auto r = c.Done(); !r) return Fail(Errorf("lookup role %q: %w", role, r.error()));
  return meta;
}

// A missing key and an empty value both come back as "", so callers report them alike as not
// declared.
std::string wakeMetaValue(const wire::JSONMap& meta, const std::string& key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

}  // namespace

Result<std::vector<WakeRecord>> QueryWakes(Store& s, const base::Context&, const wire::WakeFilter& filter) {
  // The constant condition lets each filter below append its own AND. Values are bound in the
  // order their placeholders are added.
  std::string sql = "SELECT role, ts, decision, COALESCE(detail, '') FROM wake_log WHERE 1 = 1";
  Params params;
  if (!filter.Role.empty()) {
    sql += " AND role = ?";
    params.emplace_back(filter.Role);
  }
  // Zero and negative bounds mean no bound. Both ends are inclusive.
  if (filter.Since > 0) {
    sql += " AND ts >= ?";
    params.emplace_back(filter.Since);
  }
  if (filter.Until > 0) {
    sql += " AND ts <= ?";
    params.emplace_back(filter.Until);
  }
  // Orders by insertion, not by ts, so a record written later with an older time still comes
  // first.
  sql += " ORDER BY id DESC LIMIT ?";
  // A limit of 0 or less becomes 200; larger limits are used as given, with no cap.
  params.emplace_back(filter.Limit > 0 ? filter.Limit : 200);
  auto rows = db(s).Query(sql, params);
  if (!rows) return Fail(Errorf("query wakes: %w", rows.error()));
  auto wakes = scanWakes(*rows);
  if (!wakes) return Fail(Errorf("query wakes: %w", wakes.error()));
  return wakes;
}

Result<> RecordWake(Store& s, const base::Context&, std::string_view role, std::string_view decision,
                    std::string_view detail) {
  // Checked before the insert, so a refused decision leaves no row behind.
  if (!oneOf(kWakeDecisions, decision))
    return Fail(Errorf("record wake: %w: %q", ErrUnrecognisedWakeDecision(), decision));
  if (auto r = db(s).Exec("INSERT INTO wake_log (role, ts, decision, detail) VALUES (?, ?, ?, ?)",
                          {role, unixNow(s), decision, detail});
      !r)
    return Fail(Errorf("record wake: %w", r.error()));
  return {};
}

// Unlike QueryWakes it gives n no default: SQLite returns no rows for 0 and every row of the role
// for a negative n.
Result<std::vector<WakeRecord>> RecentWakes(Store& s, const base::Context&, std::string_view role, int64_t n) {
  auto rows = db(s).Query(
      "SELECT role, ts, decision, COALESCE(detail, '') FROM wake_log WHERE role = ? ORDER BY id DESC LIMIT ?",
      {role, n});
  if (!rows) return Fail(Errorf("recent wakes: %w", rows.error()));
  auto wakes = scanWakes(*rows);
  if (!wakes) return Fail(Errorf("recent wakes: %w", wakes.error()));
  return wakes;
}

Result<std::vector<wire::TriggerClass>> TriggersForRole(Store& s, const base::Context&, std::string_view role) {
  auto meta = roleWorkerMetadata(s, role);
  if (!meta) return Fail(meta.error());
  std::string trigger = wakeMetaValue(*meta, "trigger");
  if (trigger.empty()) return Fail(Errorf("role %q declares no trigger class", role));
  std::vector<wire::TriggerClass> out;
  size_t start = 0;
  // Splits on plus signs: "board+inbox" finds one at 5, takes "board", restarts at 6 and takes
  // "inbox" as the last part. Parts are not trimmed and repeats are kept. A trailing plus leaves
  // an empty part, which is refused.
  while (true) {
    size_t plus = trigger.find('+', start);
    std::string part = trigger.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (!oneOf(kTriggerClasses, part)) return Fail(Errorf("role %q has unrecognised trigger class %q", role, part));
    out.push_back(std::move(part));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return out;
}

Result<bool> DueForScheduledWake(Store& s, const base::Context& ctx, std::string_view role, int64_t now) {
  auto meta = roleWorkerMetadata(s, role);
  if (!meta) return Fail(meta.error());
  std::string cadence_text = wakeMetaValue(*meta, "cadence");
  if (cadence_text.empty()) return Fail(Errorf("role %q declares no cadence in metadata", role));
  auto cadence = base::ParseDuration(cadence_text);
  if (!cadence) return Fail(Errorf("role %q has unparseable cadence %q: %w", role, cadence_text, cadence.error()));
  // A cadence of zero or less would make the role due at every check.
  if (cadence->count() <= 0) return Fail(Errorf("role %q has non-positive cadence %q", role, cadence_text));
  auto recent = RecentWakes(s, ctx, role, 1);
  if (!recent) return Fail(Errorf("recent wakes for role %q: %w", role, recent.error()));
  // A role that has never woken is due at once.
  if (recent->empty()) return true;
  // Due at exactly the cadence: with 30m and a newest wake at 10000, that is from 11800 on. If now
  // lies before that wake, the difference is negative and the role is not due.
  return std::chrono::seconds(now - recent->front().Ts) >= *cadence;
}

}  // namespace zk::store
