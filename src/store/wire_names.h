// The store speaks the wire records as its own: inside the package they
// need no qualification.
#pragma once

#include "wire/audit.h"
#include "wire/common.h"
#include "wire/evidence.h"
#include "wire/files.h"
#include "wire/fleet.h"
#include "wire/messages.h"
#include "wire/metrics.h"
#include "wire/pipeline.h"
#include "wire/project.h"
#include "wire/spend.h"
#include "wire/stall.h"
#include "wire/task.h"
#include "wire/tokens.h"

namespace zk::store {
using namespace zk::wire;
}  // namespace zk::store
