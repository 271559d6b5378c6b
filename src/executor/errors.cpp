#include "executor/errors.h"

namespace zk::executor {

namespace {

ZK_FIXED_ERROR(errPushedCommitUnreachable, "executor: pushed commit is not reachable on the remote branch")

}  // namespace

const base::Error& ErrPushedCommitUnreachable() { return errPushedCommitUnreachable(); }

}  // namespace zk::executor
