// The seat itself: its parts, each in its own *_internal.h (the identity,
// the model endpoints, the records, the final reports, the task's road with
// its stages, the claim loop and the self-update), made in the order
// declared.
#pragma once

#include "runner/claim_internal.h"
#include "runner/identity_internal.h"
#include "runner/models_internal.h"
#include "runner/records_internal.h"
#include "runner/reports_internal.h"
#include "runner/route_internal.h"
#include "runner/runner.h"
#include "runner/selfupdate_internal.h"
#include "seat/config.h"

namespace zk::runner {

// The seat: its parts, made in this order.
struct Runner {
  explicit Runner(seat::Config cfg);

  seatIdentity id;
  modelEndpoints models;
  stageRecords records;
  taskReports reports;
  taskStages stages;
  claimLoop claims;
  selfUpdater updates;
};

}  // namespace zk::runner
