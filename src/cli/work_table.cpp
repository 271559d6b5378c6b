#include "cli/work_internal.h"

namespace zk::cli {

void installWorkCommands(std::vector<verbRoute>& table) {
  auto set = [&](std::string_view verb, std::string_view sub, Handler run) {
    for (auto& r : table) {
      if (r.Verb != verb) continue;
      if (sub.empty()) {
        r.Run = std::move(run);
        return;
      }
      for (auto& s : r.Subs) {
        if (s.Word == sub) s.Run = run;
      }
      return;
    }
  };
  set("task", "add", CmdTaskAdd);
  set("task", "done", CmdTaskDone);
  set("task", "show", taskShow);
  set("task", "claim", CmdTaskClaim);
  set("task", "cancel", CmdTaskCancel);
  set("task", "project", CmdTaskProject);
  set("task", "revalidate", CmdTaskRevalidate);
  set("task", "repair-ref", CmdTaskRepairRef);
  set("task", "recover-stalled", CmdTaskRecoverStalled);
  set("board", "", runBoard);
  set("land", "", CmdLand);
  set("approve", "", CmdApprove);
  set("review", "", CmdReview);
}

}  // namespace zk::cli
