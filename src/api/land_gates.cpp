/*
 * Defines the land gates and the texts that go with them, each with a constant result. The gates
 * return a value-initialized verdict or refusal and the text functions an empty string. The
 * parameters are unnamed because none is read: no store query or forge call happens here, and the
 * result is the same for every input.
 */
#include "api/land_gates_internal.h"

#include "store/store.h"

namespace zk::api {

ReviewedSHAVerdict reviewedSHAGate(zk::store::Store&, const base::Context&, std::string_view, std::string_view,
                                   std::string_view, std::string_view, bool) {
  return {};
}

GateRefusal landQuarantineGate(zk::store::Store&, const base::Context&, const forge::Config&, bool, std::string_view,
                               std::string_view, std::string_view) {
  return {};
}

GateRefusal landIdentityGate(zk::store::Store&, const base::Context&, const forge::Config&, std::string_view,
                             std::string_view, std::string_view) {
  return {};
}

GateRefusal conditionDescentGate(const base::Context&, const forge::Config&, std::string_view, std::string_view,
                                 std::string_view) {
  return {};
}

std::string conditionDescentRefusal(std::string_view, std::string_view, std::string_view,
                                    const std::vector<forge::Commit>&) {
  return "";
}

std::string conditionHeadPinNote(std::string_view, std::string_view, std::string_view) { return ""; }

}  // namespace zk::api
