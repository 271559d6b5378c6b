// The failures of the executor that its callers decide on by identity.
#pragma once

#include "base/error.h"

namespace zk::executor {

// "executor: pushed commit is not reachable on the remote branch": inside
// every push check that proves the remote does not hold the local commit;
// the worker reports such a failure with the fail class "push".
const base::Error& ErrPushedCommitUnreachable();

// "executor: hit max iterations": inside the error of a tool loop that used
// all its turns; the text adds the limit in parentheses.
const base::Error& ErrMaxIterations();

}  // namespace zk::executor
