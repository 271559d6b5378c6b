#include "lifecycle.h"

#include "tuning.h"

namespace zk::coordinator {

using namespace std::chrono_literals;

std::unique_ptr<coord::Reactor> NewCoordinatorReactor(store::Store& st) {
  // A draft gets two work attempts before the failure ladder moves on, and
  // an unfinished draft two continuations on its own branch.
  auto r = coord::NewReactor(st, {.local_caps = {"can-execute"},
                                  .execute_caps = {"can-execute"},
                                  .review_chain = {{"can-review"}},
                                  .max_attempts = kMaxAttempts,
                                  .max_continuations = 2,
                                  .decompose_on_fail = true});
  r->SetPipelineSource(std::make_shared<coord::StorePipelineSource>(st));
  return r;
}

}  // namespace zk::coordinator
