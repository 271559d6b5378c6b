// Tasks of one type, read through the index on the type column, so that a
// question about a handful of tasks (the land tasks) does not read them all.
#include "base/format.h"
#include "store/codecs_internal.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

Result<std::vector<wire::StrList>> ContextRefsOfType(Store& s, const base::Context& ctx, std::string_view type) {
  if (Error e = ctx.Err()) return Fail(Errorf("context refs of %q tasks: %w", type, e));
  auto rows = db(s).Query("SELECT id, context_refs FROM tasks WHERE type = ?", {type});
  if (!rows) return Fail(Errorf("context refs of %q tasks: %w", type, rows.error()));
  std::vector<wire::StrList> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    RowReader c(r);
    std::string id = c.Text();
    auto refs = scanStrList(c);
    if (!refs) return Fail(Errorf("context refs of task %q: %w", id, refs.error()));
    auto done = c.Done(std::move(*refs));
    if (!done) return Fail(Errorf("context refs of task %q: %w", id, done.error()));
    out.push_back(std::move(*done));
  }
  return out;
}

}  // namespace zk::store
