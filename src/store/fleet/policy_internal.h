// The egress judgements the claim and task code share.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/settings.h"
#include "wire/common.h"

namespace zk::store {

// Why a capability moves work outside the linked endpoints; "" when none does.
std::string capTransportsAreLinked(const wire::StrList& caps, const std::set<std::string>& linked_providers);

}  // namespace zk::store
