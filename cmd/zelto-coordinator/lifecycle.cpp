#include "lifecycle.h"

#include "tuning.h"

namespace zk::coordinator {

using namespace std::chrono_literals;

std::unique_ptr<coord::Reactor> NewCoordinatorReactor(store::Store& st) {
  // A draft gets two work attempts before the failure ladder moves on, and
  // an unfinished draft two continuations on its own branch.
  auto r = coord::NewReactor(st, {.LocalCaps = {"can-execute"},
                                  .ExecuteCaps = {"can-execute"},
                                  .ReviewChain = {{"can-review"}},
                                  .MaxAttempts = kMaxAttempts,
                                  .MaxContinuations = 2,
                                  .DecomposeOnFail = true});
  r->SetPipelineSource(std::make_shared<coord::StorePipelineSource>(st));
  return r;
}

}  // namespace zk::coordinator
