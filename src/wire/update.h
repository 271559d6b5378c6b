// The answer to a request that the coordinator check for, and apply, a newer
// build of itself.
#pragma once

#include <string>

#include "base/json.h"

namespace zk::wire {

struct UpdateCheckResult {
  std::string Status;
  bool Available = false;
  bool Frozen = false;
  bool Updated = false;
  std::string Detail;  // why nothing was installed, when that has a reason
  bool Forced = false;
};

template <class Io>
void JSONFields(Io& io, UpdateCheckResult& r) {
  io.Field("status", r.Status);
  io.Field("available", r.Available);
  io.Field("frozen", r.Frozen);
  io.Field("updated", r.Updated);
  io.Field("forced", r.Forced);
  io.Field("detail", r.Detail, base::json::OmitEmpty);
}

}  // namespace zk::wire
