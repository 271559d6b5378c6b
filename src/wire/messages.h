// Directed messages between role addresses, their per-recipient delivery
// state, and the seat-address form the coordinator and the client share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/common.h"

namespace zk::wire {

// A directed message between role addresses. Acked, DeliveredAt and ReadAt
// are one recipient's view; elsewhere they stay false and 0.
struct Message {
  std::string ID;
  std::string Project;
  std::string Sender;
  std::string Recipient;
  std::string Body;
  std::string Kind;
  bool Acked = false;
  int64_t TS = 0;
  int64_t DeliveredAt = 0;
  int64_t ReadAt = 0;
};

template <class Io>
void JSONFields(Io& io, Message& m) {
  io.Field("id", m.ID);
  io.Field("project", m.Project);
  io.Field("sender", m.Sender);
  io.Field("recipient", m.Recipient);
  io.Field("body", m.Body);
  io.Field("kind", m.Kind);
  io.Field("acked", m.Acked);
  io.Field("ts", m.TS);
  io.Field("deliveredAt", m.DeliveredAt);
  io.Field("readAt", m.ReadAt);
}

// One addressee's copy of a message: 0 means not read, not acknowledged.
struct MessageDelivery {
  std::string Recipient;
  int64_t DeliveredAt = 0;
  int64_t ReadAt = 0;
  int64_t AckedAt = 0;
};

template <class Io>
void JSONFields(Io& io, MessageDelivery& d) {
  io.Field("recipient", d.Recipient);
  io.Field("deliveredAt", d.DeliveredAt);
  io.Field("readAt", d.ReadAt);
  io.Field("ackedAt", d.AckedAt);
}

// The sender's view of a message: its deliveries by recipient, written as
// null when there is none.
struct MessageStatus {
  ::zk::wire::Message Message;
  std::optional<std::vector<MessageDelivery>> Deliveries;
};

template <class Io>
void JSONFields(Io& io, MessageStatus& s) {
  io.Field("message", s.Message);
  io.Field("deliveries", s.Deliveries);
}

const Error& ErrMalformedAddress();  // "malformed address"
const Error& ErrRoleUnheld();        // "role unheld": no worker holds the addressed role

// A seat address "seat:role".
struct SeatAddress {
  std::string Seat;
  std::string Role;
};
// Splits a seat address: exactly one colon, both sides non-empty; anything
// else is ErrMalformedAddress.
Result<SeatAddress> ParseAddress(std::string_view address);

// The names the coordinator sends its own messages under: the failure
// watch's escalations, the reactor's hand-off and retry-budget notices and
// the budget-spend alert.
inline constexpr std::string_view kSenderFailwatch = "failwatch";
inline constexpr std::string_view kSenderPipelineHandoff = "pipeline-handoff";
inline constexpr std::string_view kSenderOperationalCap = "operational-cap";
inline constexpr std::string_view kSenderBudgetGuard = "budget-guard";
// The addresses it sends them to by itself: the failure watch's
// escalations go to the lead, the operational-cap notice to the manager,
// the budget alert to the first seat's manager.
inline constexpr std::string_view kAddressLead = "lead";
inline constexpr std::string_view kAddressManager = "manager";
inline constexpr std::string_view kAddressBudgetAlert = "seat1:manager";
// Messages stored for these older recipient names are delivered at start-up
// to the seat address beside each.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLegacyRecipients = {{
    {"lead", "seat2:lead"},
    {"monitor", "seat5:monitor"},
    {"seat1", kAddressBudgetAlert},
    {"worker-3", "seat4:reviewer"},
}};

// Every name above the coordinator writes to or under, once each: what
// reaches one of them or comes from it passes for the coordinator's, so
// below admin no worker, account or sender takes one. A new fixed address
// is added above, or nothing guards it.
const std::vector<std::string>& CoordinatorAddresses();

// The coordinator's address name reads as, judged as a reader sees it
// (base::ReaderForms): in any case, with white space around it, invisible
// characters among its letters or look-alike letters for them; a name that
// merely holds one ("lead-dev") is none. "" for a free name; a name that
// cannot be judged is taken for the first address.
std::string ReservedNameReadAs(std::string_view name);
bool IsReservedName(std::string_view name);

// Sentinel of ReservedNameRefusal: "the name is the coordinator's own".
const Error& ErrReservedName();
// The refusal of name as taker ("a worker's name", "a message's sender")
// when it is reserved, ending in remedy; nil otherwise.
Error ReservedNameRefusal(std::string_view name, std::string_view taker, std::string_view remedy);

// The closing note of a message the coordinator sends under a system sender
// name; "" for any other sender.
std::string SystemSenderNote(std::string_view sender);

}  // namespace zk::wire
