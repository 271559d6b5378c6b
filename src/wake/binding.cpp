// The one place the payload's operations are bound for every program.
#include "wake/wake.h"

namespace zk::wake {

Ops Binding() { return {Status, Converge, Report}; }

}  // namespace zk::wake
