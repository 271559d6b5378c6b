#include "base/format.h"
#include "base/text.h"
#include "cli/routes_tasks.h"
#include "cli/task/taskid_internal.h"

namespace zk::cli {

namespace {

// How many of the ids an ambiguous start shares are named.
constexpr size_t kAmbiguousShown = 5;

}  // namespace

base::Result<wire::Task> taskByIDOrPrefix(const base::Context& ctx, Client& c, const std::string& id) {
  auto exact = GetTask(c, ctx, id);
  // Found, or the listing itself failed: GetTask keeps the list it read.
  const auto tasks = c.keptTasks();
  if (exact || !tasks || id.empty()) return exact;
  std::vector<const wire::Task*> matches;
  for (const auto& t : *tasks) {
    if (t.ID.starts_with(id)) matches.push_back(&t);
  }
  if (matches.empty())
    return base::Fail(base::WrapWithMessage(base::Sprintf("task %s not found", id), {ErrNotFound()}));
  if (matches.size() == 1) return *matches.front();
  std::vector<std::string> shown;
  for (size_t i = 0; i < matches.size() && i < kAmbiguousShown; ++i) shown.push_back(matches[i]->ID);
  if (matches.size() > shown.size()) shown.push_back("...");
  return base::Fail(
      base::Errorf("%q matches %d tasks (%s); use a longer id", id, matches.size(), base::JoinStrings(shown, ", ")));
}

base::Result<std::string> resolveTaskID(const base::Context& ctx, Client& c, const std::string& id) {
  auto t = taskByIDOrPrefix(ctx, c, id);
  if (t) return t->ID;
  if (!c.keptTasks()) return id;
  return base::Fail(t.error());
}

}  // namespace zk::cli
