// The pipeline reactor: once a tick it releases stale claims, revokes the
// task tokens that outlived their claim (the task no longer claimed, or
// claimed by another worker), starts the pipelines of queued tasks with
// their first stage, walks the active pipelines in five passes over one
// snapshot and fails those with no stage left to run. It keeps nothing between ticks; everything is in the store.
// The package holds the coordinator's own background work (the reactor and
// the sync loops' store sides), apart from the API, so that it runs and is
// tested without HTTP.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/definition.h"
#include "store/pipelines/pipelines.h"
#include "store/store.h"
#include "wire/pipeline.h"

namespace zk::coord {

using base::Error;
using base::Result;

// Where pipeline definitions come from. None, with no error, when the set
// has no definition of that name.
class PipelineSource {
 public:
  virtual ~PipelineSource() = default;
  virtual Result<std::optional<config::Definition>> Definition(const base::Context& ctx, std::string_view name) = 0;
};

// The store's effective set (shipped definitions overlaid by stored ones).
// The built set is kept until the store's set stamp moves, so every call
// still sees the latest definition.
class StorePipelineSource final : public PipelineSource {
 public:
  explicit StorePipelineSource(store::Store& st) : st_(st) {}
  Result<std::optional<config::Definition>> Definition(const base::Context& ctx, std::string_view name) override;

 private:
  store::Store& st_;
  std::mutex mu_;  // guards stamp_ and set_, the set built at that stamp
  std::optional<store::PipelineSetStamp> stamp_;
  std::shared_ptr<const config::Set> set_;
};

struct ReactorAccess;

struct ReactorOptions {
  // What a first stage requires when its definition names no type of its own.
  std::vector<std::string> LocalCaps;
  std::vector<std::string> ExecuteCaps;
  // One list of required capabilities per review stage.
  std::vector<std::vector<std::string>> ReviewChain;
  int64_t MaxAttempts = 0;
  int64_t MaxContinuations = 0;
  bool DecomposeOnFail = false;
};

class Reactor {
 public:
  using Interval = std::chrono::steady_clock::duration;

  // Run with the context ended, returning its error; a failed tick is
  // logged as "reactor tick: <error>" and the loop goes on.
  base::Result<> Run(const base::Context& ctx, Interval interval);
  // One tick; the error that ended it, if any.
  base::Result<> Tick(const base::Context& ctx);

  // Unset means the shipped definitions.
  void SetPipelineSource(std::shared_ptr<PipelineSource> source) { pipelines_ = std::move(source); }
  // Called once per tick right after the queued tasks are read.
  void SetAfterQueuedSnapshot(std::function<void(const base::Context&)> observer) {
    after_queued_snapshot_ = std::move(observer);
  }

 private:
  friend std::unique_ptr<Reactor> NewReactor(store::Store& st, ReactorOptions options);
  friend struct ReactorAccess;  // coord/reactor_internal.h
  explicit Reactor(store::Store& st) : st_(st) {}

  store::Store& st_;
  std::vector<std::string> local_caps_;
  std::vector<std::string> execute_caps_;
  std::vector<std::vector<std::string>> review_chain_;
  int64_t max_attempts_ = 0;
  int64_t max_continuations_ = 0;
  bool decompose_on_fail_ = false;
  std::shared_ptr<PipelineSource> pipelines_;
  std::function<void(const base::Context&)> after_queued_snapshot_;
  // Called for every pipeline a pass enters; the passes' own rules follow it.
  std::function<Error(const base::Context&, int pass, const wire::Pipeline&)> pass_observer_;
};

// An empty review chain becomes [["can-review"]]; each empty stage of it is
// replaced by ["can-review"] with a log line; negative continuations are 0.
std::unique_ptr<Reactor> NewReactor(store::Store& st, ReactorOptions options);

// Repairs a draft stranded by an unreviewable result ref, refusing a
// replacement the reactor would refuse again or one carrying a value no
// gate can read; the store's own refusals come back unwrapped.
base::Result<> RepairStrandedRef(const base::Context& ctx, store::Store& st, std::string_view task_id,
                                 std::string_view new_ref, std::string_view by, std::string_view reason);

}  // namespace zk::coord
