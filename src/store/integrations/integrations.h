// Settings of the outward integrations: notification targets and their
// once-only keys, work trackers with their item links, and the single
// sign-on setups. Secrets are sealed before they are written and opened as
// they are read; a caller sending one out passes it through the store's
// OpenSecretForUse (secrets.h) first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "wire/integrations.h"

namespace zk::store {

// Inserts or replaces the (project, target) row: an empty token or channel
// clears the stored one; an empty minimum severity is "info".
Result<> SetNotifyTarget(Store& s, const base::Context& ctx, wire::NotifyTarget target);
// By target.
Result<std::vector<wire::NotifyTarget>> ListNotifyTargets(Store& s, const base::Context& ctx, std::string_view project);
Result<std::vector<wire::NotifyTarget>> AllNotifyTargets(Store& s, const base::Context& ctx);
// target "" deletes all of the project's targets; nothing matched is no error.
Result<> DeleteNotifyTarget(Store& s, const base::Context& ctx, std::string_view project, std::string_view target);
// True only for the call that recorded the key.
Result<bool> MarkNotified(Store& s, const base::Context& ctx, std::string_view key);
// Every recorded key that begins with prefix, in byte order.
Result<std::vector<std::string>> NotifiedKeys(Store& s, const base::Context& ctx, std::string_view prefix);

Result<> SetTrackerConfig(Store& s, const base::Context& ctx, wire::TrackerConfig config);
Result<std::optional<wire::TrackerConfig>> GetTrackerConfig(Store& s, const base::Context& ctx,
                                                            std::string_view project);
Result<std::vector<wire::TrackerConfig>> AllTrackerConfigs(Store& s, const base::Context& ctx);
Result<> DeleteTrackerConfig(Store& s, const base::Context& ctx, std::string_view project);

// Links are keyed by (project, item): the first link of an item in a
// project wins, and one item id may be linked in several projects.
Result<> LinkItem(Store& s, const base::Context& ctx, std::string_view project, std::string_view item_id,
                  std::string_view task);
Result<bool> ItemLinkExists(Store& s, const base::Context& ctx, std::string_view project, std::string_view item_id);
Result<std::vector<wire::ItemLink>> ListItemLinks(Store& s, const base::Context& ctx, std::string_view project);
// An unlinked item changes nothing and is no error.
Result<> SetItemLinkStatus(Store& s, const base::Context& ctx, std::string_view project, std::string_view item_id,
                           std::string_view status);

// Writes the one OpenID Connect row; an empty client secret keeps the
// stored one.
Result<> SetSSOConfig(Store& s, const base::Context& ctx, wire::SSOConfig config);
Result<std::optional<wire::SSOConfig>> GetSSOConfig(Store& s, const base::Context& ctx);
// Writes the one SAML row; an empty key, an empty certificate, and an empty
// metadata URL and XML together keep what is stored.
Result<> SetSAMLConfig(Store& s, const base::Context& ctx, wire::SAMLConfig config);
Result<std::optional<wire::SAMLConfig>> GetSAMLConfig(Store& s, const base::Context& ctx);
// Records a SAML assertion id as used until expires (Unix seconds), after
// pruning the records already past theirs: true only for the call that
// recorded it, so that a bearer assertion signs in once.
Result<bool> ConsumeSAMLAssertion(Store& s, const base::Context& ctx, std::string_view id, int64_t expires);

}  // namespace zk::store
