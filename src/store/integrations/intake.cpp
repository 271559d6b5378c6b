// Tasks made from outside items, written in one transaction with their
// links.
#include "store/integrations/intake.h"

#include <functional>

#include "base/format.h"
#include "store/integrations/forge_links_internal.h"
#include "store/integrations/integrations_internal.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"

namespace zk::store {

using base::Errorf;
using wire::Task;

namespace {

using linkWrite = std::function<Result<>(Querier& q, const Task& t)>;

// link_text wraps a failure of the transaction itself, as the link
// operation alone would have.
LinkedTask createLinked(Store& s, const base::Context& ctx, const Task& task, std::string_view link_text,
                        const linkWrite& link) {
  LinkedTask out;
  // The checks read the connection, which the transaction below holds.
  auto t = PrepareTask(s, ctx, task);
  if (!t) {
    out.CreateErr = t.error();
    return out;
  }
  out.ID = t->ID;
  if (Error e = ctx.Err()) {
    out.CreateErr = Errorf("create task: %w", e);
    return out;
  }
  auto tx = db(s).Begin();
  if (!tx) {
    out.CreateErr = Errorf("create task: %w", tx.error());
    return out;
  }
  if (auto r = InsertTaskOn(**tx, unixNow(s), *t); !r) {
    out.CreateErr = r.error();
    return out;
  }
  if (auto r = link(**tx, *t); !r) {
    out.LinkErr = r.error();
    return out;
  }
  if (auto r = (*tx)->Commit(); !r) out.LinkErr = Errorf("%s: %w", link_text, r.error());
  return out;
}

}  // namespace

LinkedTask CreateTaskForItem(Store& s, const base::Context& ctx, const Task& task, std::string_view item_id) {
  return createLinked(s, ctx, task, "link item",
                      [&](Querier& q, const Task& t) { return linkItemOn(q, t.Project, item_id, t.ID); });
}

LinkedTask CreateTaskForForgeIssue(Store& s, const base::Context& ctx, const Task& task, std::string_view issue_url) {
  return createLinked(s, ctx, task, "link forge issue",
                      [&](Querier& q, const Task& t) { return linkForgeIssueOn(q, issue_url, t.Project, t.ID); });
}

}  // namespace zk::store
