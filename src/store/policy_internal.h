// The egress judgements the claim and task code share.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/settings.h"
#include "store/wire_names.h"
#include "wire/task_internal.h"

namespace zk::store {

// Whether an endpoint address is this host or inside a fleet network, and
// why not. Names are never resolved.
struct addressLocality {
  bool local = false;
  std::string why;  // "" when local
};
addressLocality addressIsLocal(std::string_view address, const std::vector<IPPrefix>& networks);
// Why a capability moves work outside the linked endpoints; "" when none does.
std::string capTransportsAreLinked(const StrList& caps, const std::set<std::string>& linked_providers);

}  // namespace zk::store
