// Recovery of a parent that the stall sweep failed although its draft
// passed with a branch and no review was ever opened.
#pragma once

#include <string_view>
#include <utility>

#include "store/store.h"
#include "wire/stall.h"

namespace zk::store {

// Evaluates the five checks and writes nothing. A read failure answers a
// report that holds only the parent id.
base::WithError<wire::StallRecovery> PlanStallRecovery(Store& s, const base::Context& ctx, std::string_view parent);
// Evaluates and, when every check passes, re-opens the pipeline and
// re-queues the parent in one transaction. A refusal answers the whole
// report beside an error naming the first failed check.
base::WithError<wire::StallRecovery> RecoverStalledPipeline(Store& s, const base::Context& ctx,
                                                            std::string_view parent);

}  // namespace zk::store
