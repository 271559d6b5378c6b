// The road a claimed task takes: the stage its kind routes to, each made
// with the parts it uses, and the inference tasks answered here.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/group.h"
#include "client/client.h"
#include "playbook/playbook.h"
#include "runner/prompt_internal.h"
#include "seat/config.h"
#include "wire/task.h"

namespace zk::runner {

using base::Error;

class seatIdentity;
class modelEndpoints;
class stageRecords;
class taskReports;

// clang-format off
enum route : int {
  routeInference = 0,
  routeRender = 1,
  routeExecute = 2,
  routeReview = 3,
  routeImage = 4,
  routeSession = 5,
  routeCheck = 6,
};
// clang-format on

// Makes each claimed task's stage and hands it the parts it uses (the
// final reports among them); answers inference tasks itself.
class taskStages {
 public:
  taskStages(const seatIdentity& id, modelEndpoints& models, const stageRecords& records, taskReports& reports);

  // Has its own lock. Background work a stage hands off (a session's
  // acknowledgement): joined when Run ends, or with the seat.
  base::Group& background() { return background_; }

  route routeOf(const wire::Task& task) const;
  // Runs the task to its end and reports it; never fails.
  void handle(const base::Context& ctx, const wire::Task& task);
  // Runs the task on rt's stage; false for inference, which handle answers
  // itself.
  bool dispatchRoute(const base::Context& ctx, route rt, const wire::Task& task);
  // The reading list, the brief, then each context item.
  std::string buildPrompt(const base::Context& ctx, const std::optional<playbook::Result>& list,
                          const wire::Task& task) const;
  // Joins what the stages handed off.
  void stopBackground() { background_.Stop(); }

 private:
  // Why this seat is not configured for the task's kind; nil when it is.
  Error configRefusal(const wire::Task& task) const;

  // Set when made, read-only after.
  const seatIdentity& id_;
  modelEndpoints& models_;
  const stageRecords& records_;
  taskReports& reports_;
  const seat::Config& cfg_;
  ::zk::client::Client* const client_;

  // Have their own locks.
  readingLists lists_;
  base::Group background_;
};

}  // namespace zk::runner
