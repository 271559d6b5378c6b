// Directed messages between seats: the address resolved, the body stored
// once, one delivery row per addressee.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"
#include "wire/messages.h"

namespace zk::store {

// Message sentinels; ErrMalformedAddress, ErrRoleUnheld and ParseAddress are
// wire's.
const Error& ErrNotDelivered();          // "message was recorded but not delivered"
const Error& ErrSentByAnotherSession();  // "message was sent by another session"
const Error& ErrNobodyToReadIt();        // "nobody would read it": a broadcast with no named worker

// Stores and delivers one message. A broadcast ("all") while no worker has
// a name is refused, ErrNobodyToReadIt, and nothing is stored.
// The id comes back whenever the message
// row was written, also beside an error of a later step.
base::WithError<std::string> SendMessage(Store& s, const base::Context& ctx, wire::Message msg);
// Whether a worker is named exactly address and keeps it: a role's or a
// seat's address another token's worker is named after, when that worker
// does not bear the role itself, is the holder's of the role instead, as
// SendMessage delivers it.
Result<bool> NamedWorkerKeepsAddress(Store& s, const base::Context& ctx, std::string_view address);
// Delivers messages stored for legacy recipient names to the seats that
// now hold those roles; existing deliveries stay. Returns the rows added.
Result<int64_t> BackfillLegacyDeliveries(Store& s, const base::Context& ctx);

// ---- a recipient's view ----
// An operation on a (message, recipient) pair without a delivery row says
// why, wrapping base::ErrNoRows.

// The recipient's deliveries of every project (project does not narrow it),
// newest first, each with that recipient's read and acknowledgement state;
// nullopt when there is none. Without a recipient: every message, or an
// empty list when only unacknowledged ones are asked for.
Result<std::optional<std::vector<wire::Message>>> Inbox(Store& s, const base::Context& ctx, std::string_view project,
                                                        std::string_view recipient, bool unacked_only);
// One delivered message as it was before this call, then marked read.
Result<wire::Message> OpenMessage(Store& s, const base::Context& ctx, std::string_view id, std::string_view recipient);
// The first read time stays; reading again succeeds.
Result<> SetRead(Store& s, const base::Context& ctx, std::string_view id, std::string_view recipient);
Result<> ClearRead(Store& s, const base::Context& ctx, std::string_view id, std::string_view recipient);
// Records the acknowledgement at the message's own time; does not mark it
// read. Acknowledging again succeeds.
Result<> AckMessage(Store& s, const base::Context& ctx, std::string_view id, std::string_view recipient);

// The sender's view: only the exact sender may ask (ErrSentByAnotherSession).
Result<wire::MessageStatus> MessageStatus(Store& s, const base::Context& ctx, std::string_view id,
                                          std::string_view requester);

// ---- wake offers, by the role's holder ----

// Messages of the project sent strictly after since, delivered to the
// role's holder and not acknowledged by it.
Result<int64_t> UnackedSince(Store& s, const base::Context& ctx, std::string_view project, std::string_view role,
                             int64_t since);
// Ids delivered to the role's holder that are unacknowledged, unread and not
// yet offered, oldest first.
Result<std::vector<std::string>> UnofferedInbox(Store& s, const base::Context& ctx, std::string_view role);
// Stamps the holder's deliveries of ids as offered at at, all or none.
Result<> MarkOffered(Store& s, const base::Context& ctx, std::string_view role, const std::vector<std::string>& ids,
                     int64_t at);

}  // namespace zk::store
