/*
 * Defines the executor's two fixed errors, matched by identity rather than text; the definitions
 * stay file-local, reached from outside through the exported accessors.
 */
#include "executor/errors.h"

namespace zk::executor {

namespace {

ZK_FIXED_ERROR(errPushedCommitUnreachable, "executor: pushed commit is not reachable on the remote branch")

ZK_FIXED_ERROR(errMaxIterations, "executor: hit max iterations")

}  // namespace

const base::Error& ErrPushedCommitUnreachable() { return errPushedCommitUnreachable(); }
const base::Error& ErrMaxIterations() { return errMaxIterations(); }

}  // namespace zk::executor
