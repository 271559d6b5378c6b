// The physical order of the tasks table's columns. SQLite stores a row's
// values one after another and spills a long row onto a chain of overflow
// pages, so reading any column that comes after a long text walks that
// whole chain. The loops that judge tasks by their state read only the
// short columns; with the long texts last those reads stay on the row's
// first page however long a brief, result or lesson is.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "store/sqlite.h"
#include "store/store_internal.h"
#include "store/tasks/tasks_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

const std::vector<std::string>& taskLongTextColumns() {
  static const std::vector<std::string> columns = {"context_refs", "result_ref", "lessons", "brief"};
  return columns;
}

namespace {

struct tableColumn {
  std::string name;
  std::string type;
  bool notNull = false;
  std::optional<std::string> dflt;
  int64_t pk = 0;
};

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

Result<std::vector<tableColumn>> tasksColumns(Querier& q) {
  auto rows = q.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('tasks') ORDER BY cid");
  if (!rows) return Fail(rows.error());
  std::vector<tableColumn> out;
  for (const Row& r : *rows) {
    RowReader c(r);
    tableColumn col;
    col.name = c.Text();
    col.type = c.Text();
    col.notNull = c.Int() != 0;
    if (!c.NextIsNull()) {
      col.dflt = c.Text();
    } else {
      c.Skip();
    }
    col.pk = c.Int();
    if (auto done = c.Done(); !done) return Fail(done.error());
    out.push_back(std::move(col));
  }
  return out;
}

// The short columns in their present order, then the long texts.
std::vector<tableColumn> laidOut(const std::vector<tableColumn>& cols) {
  const auto& longs = taskLongTextColumns();
  auto isLong = [&](const tableColumn& c) { return std::find(longs.begin(), longs.end(), c.name) != longs.end(); };
  std::vector<tableColumn> out;
  for (const tableColumn& c : cols) {
    if (!isLong(c)) out.push_back(c);
  }
  for (const std::string& name : longs) {
    auto it = std::find_if(cols.begin(), cols.end(), [&](const tableColumn& c) { return c.name == name; });
    if (it != cols.end()) out.push_back(*it);
  }
  return out;
}

std::string columnDefinition(const tableColumn& c, bool single_key) {
  std::string def = quoted(c.name);
  if (!c.type.empty()) def += " " + c.type;
  if (c.pk > 0 && single_key) def += " PRIMARY KEY";
  if (c.notNull) def += " NOT NULL";
  if (c.dflt) def += " DEFAULT " + *c.dflt;
  return def;
}

}  // namespace

Result<> putLongTextsLast(Querier& q) {
  auto cols = tasksColumns(q);
  if (!cols) return Fail(Errorf("lay out tasks: read its columns: %w", cols.error()));
  const std::vector<tableColumn> target = laidOut(*cols);
  const bool in_order = std::equal(cols->begin(), cols->end(), target.begin(), target.end(),
                                   [](const tableColumn& a, const tableColumn& b) { return a.name == b.name; });
  if (in_order) return {};

  const auto keys = std::count_if(cols->begin(), cols->end(), [](const tableColumn& c) { return c.pk > 0; });
  std::string create = "CREATE TABLE tasks_relaid (";
  std::string names;
  for (size_t i = 0; i < target.size(); ++i) {
    if (i > 0) {
      create += ", ";
      names += ", ";
    }
    create += columnDefinition(target[i], keys == 1);
    names += quoted(target[i].name);
  }
  if (keys > 1) {
    std::vector<const tableColumn*> key_cols;
    for (const tableColumn& c : *cols) {
      if (c.pk > 0) key_cols.push_back(&c);
    }
    std::sort(key_cols.begin(), key_cols.end(),
              [](const tableColumn* a, const tableColumn* b) { return a->pk < b->pk; });
    create += ", PRIMARY KEY (";
    for (size_t i = 0; i < key_cols.size(); ++i) create += (i > 0 ? ", " : "") + quoted(key_cols[i]->name);
    create += ")";
  }
  create += ")";

  // The table's own indexes and triggers go with it; they are made again
  // from their stored text.
  auto attached = q.Query(
      "SELECT sql FROM sqlite_master WHERE tbl_name = 'tasks' AND type IN ('index', 'trigger') AND sql IS NOT NULL "
      "ORDER BY type, name");
  if (!attached) return Fail(Errorf("lay out tasks: read its indexes and triggers: %w", attached.error()));
  auto count = q.QueryRow("SELECT COUNT(*) FROM tasks");
  if (!count) return Fail(Errorf("lay out tasks: %w", count.error()));
  const int64_t rows = count->Int(0);
  if (rows > 0) base::Logf("store: rewriting the %d task row(s) once so that their long texts come last", rows);

  // Row ids are kept, so every order by insertion stays as it was.
  const std::string steps[] = {
      "DROP TABLE IF EXISTS tasks_relaid",
      create,
      "INSERT INTO tasks_relaid (rowid, " + names + ") SELECT rowid, " + names + " FROM tasks",
      "DROP TABLE tasks",
      "ALTER TABLE tasks_relaid RENAME TO tasks",
  };
  for (const std::string& step : steps) {
    if (auto r = q.Exec(step); !r) return Fail(Errorf("lay out tasks: %w", r.error()));
  }
  for (const Row& r : *attached) {
    if (auto made = q.Exec(r.Text(0)); !made) return Fail(Errorf("lay out tasks: %w", made.error()));
  }
  return {};
}

}  // namespace zk::store
