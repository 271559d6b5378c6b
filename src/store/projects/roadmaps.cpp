// Roadmaps and their ordered items.
#include "store/projects/roadmaps.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "store/codecs_internal.h"
#include "store/projects/roadmaps_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using wire::Roadmap;
using wire::RoadmapItem;

// Mostly a signal inside a move: roadmapSlotAfter returns it when no whole number is free, and
// MoveRoadmapItem answers by renumbering and trying again.
ZK_FIXED_ERROR(ErrRoadmapGapExhausted, "roadmap position gap exhausted")

namespace {

// Each insertion directly behind the same item halves the gap: 1000, 500, 250, 125, 62, 31, 15, 7,
// 3, 1. Nine different items therefore fit before a renumbering is needed.
constexpr int64_t kPositionStep = 1000;

// The order is a contract with scanRoadmapItem, which reads by place and not by name. Add or move
// a column in both together. The five list columns come last because they are read in a loop.
const char kItemColumns[] =
    "id, COALESCE(roadmap_id, ''), COALESCE(title, ''), COALESCE(intent, ''), COALESCE(priority, 0), "
    "COALESCE(status, ''), position, COALESCE(task_id, ''), COALESCE(created, 0), COALESCE(pipeline, ''), "
    "COALESCE(difficulty, 0), COALESCE(strict, 0), deps, files, done_checks, risk_flags, tags";

// Single reads are not checked one by one; Done at the end yields either the item or the reading
// error.
Result<RoadmapItem> scanRoadmapItem(const Row& row) {
  RowReader c(row);
  RoadmapItem it;
  it.ID = c.Text();
  it.RoadmapID = c.Text();
  it.Title = c.Text();
  it.Intent = c.Text();
  it.Priority = c.Int();
  it.Status = c.Text();
  it.Position = c.Int();
  it.TaskID = c.Text();
  it.Created = c.Int();
  it.Slice.Pipeline = c.Text();
  it.Slice.Difficulty = c.Int();
  it.Slice.Strict = c.Int() != 0;
  // Must follow the last five columns of kItemColumns in order. A swap would still read without
  // error but put, say, files into the dependencies.
  for (wire::StrList* list :
       {&it.Slice.Deps, &it.Slice.Files, &it.Slice.DoneChecks, &it.Slice.RiskFlags, &it.Slice.Tags}) {
    auto v = scanStrList(c);
    if (!v) return Fail(v.error());
    *list = std::move(*v);
  }
  return c.Done(std::move(it));
}

// Expects id, project, title and created in that order, as both roadmap queries below select them.
Result<Roadmap> scanRoadmap(const Row& row) {
  RowReader c(row);
  Roadmap r;
  r.ID = c.Text();
  r.Project = c.Text();
  r.Title = c.Text();
  r.Created = c.Int();
  return c.Done(std::move(r));
}

}  // namespace

// Only the project is required; an empty title is stored. The returned value is the one built
// here, not read back from the table.
Result<Roadmap> CreateRoadmap(Store& s, const base::Context&, std::string_view project, std::string_view title) {
  if (project.empty()) return Fail(base::NewError("project is required"));
  Roadmap r{genID(), std::string(project), std::string(title), unixNow(s)};
  if (auto ins = db(s).Exec("INSERT INTO roadmaps (id, project, title, created) VALUES (?, ?, ?, ?)",
                            {r.ID, r.Project, r.Title, r.Created});
      !ins)
    return Fail(Errorf("create roadmap: %w", ins.error()));
  return r;
}

// One unreadable row fails the whole listing, so a caller never gets a silently shortened one. An
// unknown project gives an empty list.
Result<std::vector<Roadmap>> ListRoadmaps(Store& s, const base::Context&, std::string_view project) {
  auto rows = db(s).Query(
      "SELECT id, project, COALESCE(title, ''), COALESCE(created, 0) FROM roadmaps WHERE project = ? "
      "ORDER BY created",
      {project});
  if (!rows) return Fail(Errorf("list roadmaps: %w", rows.error()));
  std::vector<Roadmap> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto r = scanRoadmap(row);
    if (!r) return Fail(Errorf("list roadmaps: %w", r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A missing roadmap is a successful, empty optional; an error means that the query or the reading
// failed. Callers have to check both levels.
Result<std::optional<Roadmap>> GetRoadmap(Store& s, const base::Context&, std::string_view id) {
  auto row =
      db(s).QueryRow("SELECT id, project, COALESCE(title, ''), COALESCE(created, 0) FROM roadmaps WHERE id = ?", {id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<Roadmap>();
    return Fail(Errorf("get roadmap: %w", row.error()));
  }
  auto r = scanRoadmap(*row);
  if (!r) return Fail(Errorf("get roadmap: %w", r.error()));
  return std::optional<Roadmap>(std::move(*r));
}

Result<RoadmapItem> AddRoadmapItem(Store& s, const base::Context&, std::string_view roadmap_id, std::string_view title,
                                   std::string_view intent, int64_t priority, std::string_view status) {
  if (title.empty()) return Fail(base::NewError("title is required"));
  // An aggregate returns a row even for a roadmap without items, and COALESCE turns its NULL into
  // 0, so the first item lands at 1000. The highest position can also be negative after moves to
  // the front: with a last item at -1000, the new one gets 0.
  auto last = db(s).QueryRow("SELECT COALESCE(MAX(position), 0) FROM roadmap_items WHERE roadmap_id = ?", {roadmap_id});
  if (!last) return Fail(Errorf("add roadmap item: %w", last.error()));
  auto last_pos = onlyInt(*last);
  if (!last_pos) return Fail(Errorf("add roadmap item: %w", last_pos.error()));
  RoadmapItem it;
  it.ID = genID();
  it.RoadmapID = roadmap_id;
  it.Title = title;
  it.Intent = intent;
  it.Priority = priority;
  it.Status = status;
  it.Position = *last_pos + kPositionStep;
  // The slice is not part of the insert, so the returned item carries a default slice.
  it.Created = unixNow(s);
  // Between the read and this insert another add may take the position; the
  // unique constraint then refuses this one.
  if (auto r = db(s).Exec(
          "INSERT INTO roadmap_items (id, roadmap_id, title, intent, priority, status, position, task_id, created) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, '', ?)",
          {it.ID, it.RoadmapID, it.Title, it.Intent, it.Priority, it.Status, it.Position, it.Created});
      !r)
    return Fail(Errorf("add roadmap item: %w", r.error()));
  return it;
}

Result<std::vector<RoadmapItem>> ListRoadmapItems(Store& s, const base::Context&, std::string_view roadmap_id) {
  auto rows =
      db(s).Query(std::string("SELECT ") + kItemColumns + " FROM roadmap_items WHERE roadmap_id = ? ORDER BY position",
                  {roadmap_id});
  if (!rows) return Fail(Errorf("list roadmap items: %w", rows.error()));
  std::vector<RoadmapItem> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto it = scanRoadmapItem(r);
    if (!it) return Fail(Errorf("list roadmap items: %w", it.error()));
    out.push_back(std::move(*it));
  }
  return out;
}

// As with GetRoadmap, absence is an empty optional and not an error.
Result<std::optional<RoadmapItem>> GetRoadmapItem(Store& s, const base::Context&, std::string_view id) {
  auto row = db(s).QueryRow(std::string("SELECT ") + kItemColumns + " FROM roadmap_items WHERE id = ?", {id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<RoadmapItem>();
    return Fail(Errorf("get roadmap item: %w", row.error()));
  }
  auto it = scanRoadmapItem(*row);
  if (!it) return Fail(Errorf("get roadmap item: %w", it.error()));
  return std::optional<RoadmapItem>(std::move(*it));
}

// Finds a free position between after_pos and the next item. The moving item is left out of the
// search, since its own place becomes free and must not narrow the gap. After 1000 with the next
// at 2000 this gives 1500; with the next at 1002 it gives 1001; with the next at 1001 nothing
// fits.
Result<int64_t> roadmapSlotAfter(Querier& q, std::string_view roadmap_id, std::string_view moving_id,
                                 int64_t after_pos) {
  auto row = q.QueryRow("SELECT MIN(position) FROM roadmap_items WHERE roadmap_id = ? AND id <> ? AND position > ?",
                        {roadmap_id, moving_id, after_pos});
  if (!row) return Fail(row.error());
  RowReader c(*row);
  // MIN over no rows is NULL, which here means that nothing follows and the item goes to the end.
  const std::optional<int64_t> next = c.OptInt();
  if (auto r = c.Done(); !r) return Fail(r.error());
  if (!next) return after_pos + kPositionStep;
  int64_t gap = *next - after_pos;
  if (gap < 2) return Fail(ErrRoadmapGapExhausted());
  return after_pos + gap / 2;
}

// Spreads the items to 1000, 2000 and so on in their present order. Call it inside a transaction:
// a failure halfway would otherwise leave some items at temporary positions. Positions read before
// the call are stale afterwards.
Result<> renumberRoadmapItems(Querier& q, std::string_view roadmap_id) {
  auto rows = q.Query("SELECT id FROM roadmap_items WHERE roadmap_id = ? ORDER BY position, id", {roadmap_id});
  if (!rows) return Fail(Errorf("renumber roadmap: %w", rows.error()));
  auto ids = onlyTexts(*rows);
  if (!ids) return Fail(Errorf("renumber roadmap: %w", ids.error()));
  auto low_row = q.QueryRow("SELECT COALESCE(MIN(position), 0) FROM roadmap_items WHERE roadmap_id = ?", {roadmap_id});
  if (!low_row) return Fail(Errorf("renumber roadmap: %w", low_row.error()));
  auto lowest = onlyInt(*low_row);
  if (!lowest) return Fail(Errorf("renumber roadmap: %w", lowest.error()));
  // Capped at 0 so that the temporary positions also stay below the final ones. With three items
  // and a lowest position of 4000, an uncapped start would park them at 0, 1000 and 2000, and
  // moving the first to 1000 would hit the second.
  int64_t low = std::min<int64_t>(*lowest, 0);
  const int64_t n = static_cast<int64_t>(ids->size());
  // First out of the way, below every current position, then into place.
  for (int pass = 0; pass < 2; ++pass) {
    for (int64_t j = 0; j < n; ++j) {
      // With three items and low at 0, the first pass writes -4000, -3000 and -2000, the second
      // 1000, 2000 and 3000. Each write thus goes to an unused position, as the unique constraint
      // demands after every single update.
      int64_t pos = pass == 0 ? low - kPositionStep * (n - j + 1) : kPositionStep * (j + 1);
      if (auto r = q.Exec("UPDATE roadmap_items SET position = ? WHERE id = ?", {pos, (*ids)[j]}); !r)
        return Fail(Errorf("renumber roadmap: %w", r.error()));
    }
  }
  return {};
}

Result<> setRoadmapItemPosition(Querier& q, std::string_view id, int64_t position) {
  auto r = q.Exec("UPDATE roadmap_items SET position = ? WHERE id = ?", {position, id});
  if (!r) return Fail(Errorf("move roadmap item: %w", r.error()));
  // An update that matches no row is not an SQL error, so the missing item has to be detected by
  // the count.
  if (r->RowsAffected == 0) return Fail(Errorf("move roadmap item %q: %w", id, base::ErrNoRows()));
  return {};
}

// Reading the neighbours, a possible renumbering and the final write share one transaction, which
// is why the helpers take a Querier and are handed tx. A failed move therefore undoes the
// renumbering as well.
Result<> MoveRoadmapItem(Store& s, const base::Context&, std::string_view id, std::string_view after_id) {
  auto txr = db(s).Begin();
  if (!txr) return Fail(Errorf("move roadmap item: %w", txr.error()));
  Tx& tx = **txr;  // rolls back on every early return
  auto moving = tx.QueryRow("SELECT roadmap_id FROM roadmap_items WHERE id = ?", {id});
  if (!moving) {
    if (base::Is(moving.error(), base::ErrNoRows()))
      return Fail(Errorf("move roadmap item %q: %w", id, moving.error()));
    return Fail(Errorf("move roadmap item: %w", moving.error()));
  }
  auto moving_roadmap = onlyText(*moving);
  if (!moving_roadmap) return Fail(Errorf("move roadmap item: %w", moving_roadmap.error()));
  std::string roadmap_id = std::move(*moving_roadmap);
  int64_t slot = 0;
  if (after_id.empty()) {
    // The minimum includes the moving item, so moving the first item to the front again just
    // lowers it by another 1000. Positions may go negative, so the front never needs a renumbering
    // for lack of a gap.
    auto first = tx.QueryRow("SELECT COALESCE(MIN(position), 0) FROM roadmap_items WHERE roadmap_id = ?", {roadmap_id});
    if (!first) return Fail(Errorf("move roadmap item: %w", first.error()));
    auto first_pos = onlyInt(*first);
    if (!first_pos) return Fail(Errorf("move roadmap item: %w", first_pos.error()));
    slot = *first_pos - kPositionStep;
  } else {
    // Keeps a missing target, reported with its id, apart from a failed query.
    auto readAfter = [&]() -> Result<Row> {
      auto after = tx.QueryRow("SELECT roadmap_id, position FROM roadmap_items WHERE id = ?", {after_id});
      if (after) return after;
      if (base::Is(after.error(), base::ErrNoRows()))
        return Fail(Errorf("move roadmap item after %q: %w", after_id, after.error()));
      return Fail(Errorf("move roadmap item: %w", after.error()));
    };
    auto after = readAfter();
    if (!after) return Fail(after.error());
    RowReader ac(*after);
    const std::string after_roadmap = ac.Text();
    const int64_t after_pos = ac.Int();
    if (auto r = ac.Done(); !r) return Fail(Errorf("move roadmap item: %w", r.error()));
    // Positions are comparable only within one roadmap, so a target from another one must be
    // refused before its position is used.
    if (after_roadmap != roadmap_id) return Fail(base::NewError("after item belongs to a different roadmap"));
    // Naming the item itself as the target is harmless to the order: it moves between its own old
    // position and the next item.
    auto got = roadmapSlotAfter(tx, roadmap_id, id, after_pos);
    if (!got && base::Is(got.error(), ErrRoadmapGapExhausted())) {
      if (auto r = renumberRoadmapItems(tx, roadmap_id); !r) return r;
      // Renumbering has changed the target's position, so it is read again. Take A at 1000, B at
      // 1001 and C at 2000, with C moving behind A: they become 1000, 2000 and 3000, and C then
      // gets 1500.
      auto again = tx.QueryRow("SELECT position FROM roadmap_items WHERE id = ?", {after_id});
      if (!again) return Fail(Errorf("move roadmap item: %w", again.error()));
      auto again_pos = onlyInt(*again);
      if (!again_pos) return Fail(Errorf("move roadmap item: %w", again_pos.error()));
      // One retry is enough, because the next item is now at least 1000 away.
      got = roadmapSlotAfter(tx, roadmap_id, id, *again_pos);
    }
    if (!got) return Fail(Errorf("move roadmap item: %w", got.error()));
    slot = *got;
  }
  if (auto r = setRoadmapItemPosition(tx, id, slot); !r) return r;
  return tx.Commit();
}

Result<> UpdateRoadmapItem(Store& s, const base::Context&, std::string_view id, const RoadmapItemUpdate& u) {
  // Column names are fixed texts; only values are bound.
  std::vector<std::string> sets;
  Params params;
  // Adds an assignment and its value together, which keeps the bound values in the order of the
  // question marks. An assignment without a placeholder passes no value.
  auto set = [&](const char* assignment, std::optional<Value> v = std::nullopt) {
    sets.emplace_back(assignment);
    if (v) params.push_back(std::move(*v));
  };
  if (!u.Title.empty()) set("title = ?", u.Title);
  if (!u.Intent.empty()) set("intent = ?", u.Intent);
  if (!u.Status.empty()) set("status = ?", u.Status);
  if (u.Priority > 0) set("priority = ?", u.Priority);
  if (u.ClearTask) {
    set("task_id = ''");
  } else if (!u.TaskID.empty()) {
    set("task_id = ?", u.TaskID);
  }
  // An UPDATE without assignments would not be valid SQL, so this returns before the statement is
  // built.
  if (sets.empty()) return {};
  // Has to come after the field values, since the id belongs to the last placeholder, in the WHERE
  // clause.
  params.emplace_back(id);
  auto r = db(s).Exec("UPDATE roadmap_items SET " + base::JoinStrings(sets, ", ") + " WHERE id = ?", params);
  if (!r) return Fail(Errorf("update roadmap item: %w", r.error()));
  // SQLite counts matched rows even when the values stay the same, so zero means that the item
  // does not exist.
  if (r->RowsAffected == 0) return Fail(Errorf("update roadmap item %q: %w", id, base::ErrNoRows()));
  return {};
}

// The other items keep their positions; the wider gap does not affect their order. Removing the
// same item twice fails the second time with the no-rows condition.
Result<> RemoveRoadmapItem(Store& s, const base::Context&, std::string_view id) {
  auto r = db(s).Exec("DELETE FROM roadmap_items WHERE id = ?", {id});
  if (!r) return Fail(Errorf("remove roadmap item: %w", r.error()));
  if (r->RowsAffected == 0) return Fail(Errorf("remove roadmap item %q: %w", id, base::ErrNoRows()));
  return {};
}

Result<> RemoveRoadmap(Store& s, const base::Context&, std::string_view id) {
  auto txr = db(s).Begin();
  if (!txr) return Fail(Errorf("remove roadmap: begin: %w", txr.error()));
  Tx& tx = **txr;  // rolls back on every early return
  if (auto r = tx.Exec("DELETE FROM roadmap_items WHERE roadmap_id = ?", {id}); !r)
    return Fail(Errorf("remove roadmap items: %w", r.error()));
  auto r = tx.Exec("DELETE FROM roadmaps WHERE id = ?", {id});
  if (!r) return Fail(Errorf("remove roadmap: %w", r.error()));
  // Returning before the commit also restores any items deleted above, so an id without a roadmap
  // row changes nothing.
  if (r->RowsAffected == 0) return Fail(Errorf("remove roadmap %q: %w", id, base::ErrNoRows()));
  return tx.Commit();
}

}  // namespace zk::store
