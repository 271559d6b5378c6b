// What an automatic land leaves behind: the refusal record on its task, and
// the audit row of a change to a pipeline's excluded categories.
#include <array>
#include <chrono>
#include <functional>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "land/autoland_internal.h"
#include "land/land.h"
#include "store/audit/audit.h"
#include "store/pipelines/pipelines.h"
#include "store/store.h"
#include "store/tasks/retry.h"
#include "store/tasks/tasks.h"

namespace zk::land {

namespace {

constexpr std::string_view kRefusedPrefix = "auto-land-refused=";
// Recording a refusal is one read and one write of the task's row; a store
// busy past this leaves the refusal to the log line.
constexpr std::chrono::seconds kRefusalRecordTimeout{30};

std::string collapseSpace(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    std::string_view piece = text.substr(0, d.Size);
    text.remove_prefix(d.Size);
    if (base::IsSpace(d.Rune)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.append(piece);
  }
  return out;
}

// The read of a task's refs and their rewrite must not interleave with
// another record of the same task, or one of two refusals could be lost.
// Tasks share a lock only when their keys collide, which merely serialises.
std::mutex& refusalLock(const zk::store::Store* st, std::string_view task_id) {
  static std::array<std::mutex, 64> locks;
  const std::size_t h = std::hash<std::string_view>{}(task_id) ^ std::hash<const void*>{}(st);
  return locks[h % locks.size()];
}

}  // namespace

std::string AutoLandOneLine(std::string_view text, int limit) {
  std::string line = collapseSpace(text);
  if (limit <= 0 || line.size() <= static_cast<std::size_t>(limit)) return line;
  return std::string(base::CutAtByteLimit(line, static_cast<std::size_t>(limit))) +
         " …(truncated; the full reason is in the response and the coordinator log)";
}

std::string autoLandAuditField(std::string_view text) {
  std::string line = collapseSpace(text);
  if (line.size() <= 400) return line;
  return std::string(base::CutAtByteLimit(line, 400)) + "…(cut)";
}

void SetAutoLandRefusal(zk::store::Store& st, std::string_view task_id, std::string_view reason) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRefusalRecordTimeout);
  std::lock_guard lock(refusalLock(&st, task_id));
  auto task = zk::store::GetTask(st, ctx, task_id);
  if (!task) {
    base::Logf("auto-land %s: cannot read row to record the decision: %v", task_id, task.error());
    cancel();
    return;
  }
  zk::wire::StrList refs;
  bool removed = false;
  for (const std::string& ref : task->ContextRefs) {
    if (ref.starts_with(kRefusedPrefix)) {
      removed = true;
      continue;
    }
    refs.push_back(ref);
  }
  if (!reason.empty()) {
    std::string entry = std::string(kRefusedPrefix) + AutoLandOneLine(reason, 600);
    // The same refusal again changes nothing.
    if (refs.size() + 1 == task->ContextRefs.size() && task->ContextRefs.back() == entry &&
        std::equal(refs.begin(), refs.end(), task->ContextRefs.begin())) {
      cancel();
      return;
    }
    refs.push_back(std::move(entry));
  } else if (!removed) {
    cancel();
    return;
  }
  if (auto res = zk::store::SetTaskContextRefs(st, ctx, task_id, refs); !res) {
    base::Logf("auto-land %s: cannot record the decision on the row: %v", task_id, res.error());
  }
  cancel();
}

std::string AutoLandExclusionsOf(const config::Definition& d) {
  std::vector<const config::GateDef*> gates;
  for (const config::StageDef& stage : d.Stages) {
    if (stage.Name != "land") continue;
    for (const config::GateDef& g : stage.Gates) {
      if (g.Kind == "auto-land") gates.push_back(&g);
    }
  }
  if (gates.size() > 1) return base::Sprintf("ambiguous(%d-auto-land-gates)", gates.size());
  if (gates.empty()) return "no-auto-land-gate";
  const config::WithMap& with = gates.front()->With;
  auto it = with.find("exclude_categories");
  if (it == with.end()) return "none";
  auto set = autoLandExcludedCategories(with);
  if (!set) {
    return "unreadable(" + autoLandAuditField(autoLandWithValueText(it->second)) + ")";
  }
  if (set->empty()) return "none";
  return "[" + base::JoinStrings(std::vector<std::string>(set->begin(), set->end()), " ") + "]";
}

std::string AutoLandExclusionsStored(zk::store::Store& st, const base::Context& ctx, std::string_view name) {
  auto set = zk::store::PipelineSet(st, ctx);
  if (!set) return "unknown";
  auto d = set->Lookup(name);
  if (!d) return "no-such-pipeline";
  return AutoLandExclusionsOf(*d);
}

void AuditAutoLandExclusionChange(zk::store::Store& st, const base::Context& ctx, std::string_view actor,
                                  std::string_view pipeline, std::string_view old_desc, std::string_view new_desc) {
  if (old_desc == new_desc) return;
  zk::wire::AuditEntry entry;
  entry.Actor = actor.empty() ? "anon" : std::string(actor);
  entry.Action = "autoland-exclusions";
  entry.Target = base::Sprintf("pipeline=%s old=%s new=%s", autoLandAuditField(pipeline), old_desc, new_desc);
  entry.Status = 200;
  // The audit is a footnote to the definition change, which already happened.
  (void)zk::store::AppendAudit(st, ctx, std::move(entry));
}

}  // namespace zk::land
