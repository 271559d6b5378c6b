// Directed messages between seats: the address resolved, the body stored
// once, one delivery row per addressee.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "store/records.h"
#include "store/store.h"

namespace zk::store {

// Message sentinels.
const Error& ErrMalformedAddress();  // "malformed address"
const Error& ErrRoleUnheld();        // "role unheld"
const Error& ErrNotDelivered();      // "message was recorded but not delivered"
// A seat address "seat:role".
struct SeatAddress {
  std::string Seat;
  std::string Role;
};
// Splits an address at its one colon; both sides must be non-empty.
Result<SeatAddress> ParseAddress(std::string_view address);

// Stores and delivers one message. The id comes back whenever the message
// row was written, also beside an error of a later step.
std::pair<std::string, Error> SendMessage(Store& s, const Ctx& ctx, Message msg);
// Delivers messages stored for legacy recipient names to the seats that
// now hold those roles; existing deliveries stay. Returns the rows added.
Result<int64_t> BackfillLegacyDeliveries(Store& s, const Ctx& ctx);

}  // namespace zk::store
