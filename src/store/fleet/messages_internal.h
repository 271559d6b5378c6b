// Message internals: why a (message, recipient) pair has no delivery, and
// which worker holds a role.
#pragma once

#include <string>
#include <string_view>

#include "store/store.h"

namespace zk::store {

// The reason op found no delivery of id to recipient; always wraps
// base::ErrNoRows.
Error explainMissingDelivery(Store& s, const base::Context& ctx, std::string_view op, std::string_view id,
                             std::string_view recipient);
// "no message has that id", and whether id is a prefix of messages the
// recipient sent or received.
std::string describeAbsentMessageID(Store& s, const base::Context& ctx, std::string_view id,
                                    std::string_view recipient);
// Every message, newest first, without recipient times: the listing without
// a recipient. It walks idx_messages_ts backwards, so no sort grows with the
// table.
inline constexpr const char* kAllMessagesSQL =
    "SELECT id, COALESCE(project, ''), COALESCE(sender, ''), COALESCE(recipient, ''), COALESCE(body, ''), "
    "COALESCE(kind, ''), 0, COALESCE(ts, 0), 0, 0 FROM messages ORDER BY ts DESC, rowid DESC";

// The worker name holding role.
Result<std::string> staffedRecipient(Store& s, const base::Context& ctx, std::string_view role);

}  // namespace zk::store
