// The settings table itself, and the enrolment profile's stored form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/store.h"
#include "wire/fleet.h"

namespace zk::store {

// nullopt (and no error) when the key has no row.
Result<std::optional<std::string>> getSetting(Store& s, const base::Context& ctx, std::string_view key);
Result<> setSetting(Store& s, const base::Context& ctx, std::string_view key, std::string_view value);

Result<std::string> encodeEnrollProfile(const wire::EnrollProfile& p);
Result<wire::EnrollProfile> decodeEnrollProfile(std::string_view text);

}  // namespace zk::store
