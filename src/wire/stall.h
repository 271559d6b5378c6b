// The report of a stalled-pipeline recovery: the checks that decide whether
// a failed parent whose draft passed may be re-opened for review.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "wire/common.h"

namespace zk::wire {

struct StallCheck {
  std::string Name;
  bool OK = false;
  std::string Detail;
};

template <class Io>
void JSONFields(Io& io, StallCheck& c) {
  io.Field("name", c.Name);
  io.Field("ok", c.OK);
  io.Field("detail", c.Detail);
}

struct StallRecovery {
  std::string Parent;
  std::string Template;
  std::string DraftTask;
  std::string Branch;
  std::vector<StallCheck> Checks;
  bool Recoverable = false;
  bool Recovered = false;

  // The first check that did not pass, in list order.
  std::optional<StallCheck> FailedCheck() const {
    for (const StallCheck& c : Checks) {
      if (!c.OK) return c;
    }
    return std::nullopt;
  }
};

template <class Io>
void JSONFields(Io& io, StallRecovery& r) {
  io.Field("parent", r.Parent);
  io.Field("template", r.Template);
  io.Field("draftTask", r.DraftTask);
  io.Field("branch", r.Branch);
  io.Field("checks", r.Checks);
  io.Field("recoverable", r.Recoverable);
  io.Field("recovered", r.Recovered);
}

}  // namespace zk::wire
