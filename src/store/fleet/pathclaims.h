// Advisory path claims: recorded, listed and released, never enforced.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "wire/files.h"

namespace zk::store {

// The claim's time is always the store's own; an empty id or project is
// filled in.
Result<std::string> CreateClaim(Store& s, const base::Context& ctx, const wire::Claim& claim);
// Oldest first; project "" lists every project.
Result<std::vector<wire::Claim>> ListClaims(Store& s, const base::Context& ctx, std::string_view project);
// Only the holder's own claim; anything else wraps base::ErrNoRows.
Result<> ReleaseClaim(Store& s, const base::Context& ctx, std::string_view id, std::string_view worker);

}  // namespace zk::store
