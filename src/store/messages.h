// Directed messages between seats: the address resolved, the body stored
// once, one delivery row per addressee.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "store/wire_names.h"
#include "store/store.h"

namespace zk::store {

// Message sentinels.
const Error& ErrMalformedAddress();  // "malformed address"
const Error& ErrRoleUnheld();        // "role unheld"
const Error& ErrNotDelivered();      // "message was recorded but not delivered"
// Splits a seat address "seat:role" (exactly one colon, both sides non-empty).
Result<std::pair<std::string, std::string>> ParseAddress(std::string_view address);

// Stores and delivers one message. The id comes back whenever the message
// row was written, also beside an error of a later step.
std::pair<std::string, Error> SendMessage(Store& s, const Ctx& ctx, Message msg);
// Delivers messages stored for legacy recipient names to the seats that
// now hold those roles; existing deliveries stay. Returns the rows added.
Result<int64_t> BackfillLegacyDeliveries(Store& s, const Ctx& ctx);

}  // namespace zk::store
