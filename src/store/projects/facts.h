// Facts (project-scoped key/value memory), the diagnostics trace and the
// forge integration records with the default forge.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/forge.h"
#include "store/store.h"
#include "wire/files.h"

namespace zk::store {

Result<> SetFact(Store& s, const base::Context& ctx, std::string_view project, std::string_view key,
                 std::string_view value);
Result<std::string> GetFact(Store& s, const base::Context& ctx, std::string_view project, std::string_view key);
// By key; project "" lists every project.
Result<std::vector<wire::Fact>> ListFacts(Store& s, const base::Context& ctx, std::string_view project);

// ---- diagnostics ----

Result<> AppendDiag(Store& s, const base::Context& ctx, wire::DiagEntry entry);
// Newest first.
Result<std::vector<wire::DiagEntry>> ListDiag(Store& s, const base::Context& ctx, const wire::DiagFilter& filter);
// White space runs become one space, the ends are trimmed, and more than
// 240 bytes are cut to 240 followed by "…".
std::string ScrubDetail(std::string_view text);

// ---- forge integration records ----

Result<> SetDefaultForge(Store& s, const base::Context& ctx, wire::DefaultForge forge);
// nullopt (and no error) when none is configured.
Result<std::optional<wire::DefaultForge>> GetDefaultForge(Store& s, const base::Context& ctx);
Result<> SetForgeConfig(Store& s, const base::Context& ctx, forge::Config cfg);
Result<> SetGenericMergeTitle(Store& s, const base::Context& ctx, std::string_view project, bool on);
// A project without a record derives one from the default forge, unless a
// user made it (CreateProject); nullopt when there is neither.
Result<std::optional<forge::Config>> GetForgeConfig(Store& s, const base::Context& ctx, std::string_view project);
Result<std::vector<forge::Config>> AllForgeConfigs(Store& s, const base::Context& ctx);
Result<> DeleteForgeConfig(Store& s, const base::Context& ctx, std::string_view project);

}  // namespace zk::store
