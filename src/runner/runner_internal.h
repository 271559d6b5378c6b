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

// Each part guards its own state. Runner owns them, made in the order
// declared; a part refers only to parts made before it, except that the
// identity's registration calls the endpoints part it is handed. The
// dispatcher (stages) makes each task's stage and hands it the parts it
// uses, the final reports among them; a stage never reaches the dispatcher.
// "Start-up" is NewRunner, then Run until it starts the seat's threads,
// which see what it set. A setter named ...ForTest stands in for start-up in
// a test, before the seat runs; no other file calls one.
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
