/*
 * Binds the command line's work verbs, from adding a task to landing and review, to the functions
 * that carry them out, by handing the caller's route table and the list of pairs to
 * installHandlers.
 */
#include "cli/work_internal.h"

namespace zk::cli {

void installWorkCommands(std::vector<verbRoute>& table) {
  // A two-word verb is one string with a single space, such as "task add".
  installHandlers(table, {
                             {"task add", CmdTaskAdd},
                             {"task done", CmdTaskDone},
                             {"task show", taskShow},
                             {"task claim", CmdTaskClaim},
                             {"task cancel", CmdTaskCancel},
                             {"task project", CmdTaskProject},
                             {"task revalidate", CmdTaskRevalidate},
                             {"task repair-ref", CmdTaskRepairRef},
                             {"task recover-stalled", CmdTaskRecoverStalled},
                             {"board", runBoard},
                             {"land", CmdLand},
                             {"approve", CmdApprove},
                             {"review", CmdReview},
                         });
}

}  // namespace zk::cli
