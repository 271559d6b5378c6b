/*
 * Splits seat addresses, decides which names read as one of the coordinator's own, and words the
 * refusal and the no-reply note that go with them. The address list is built once and feeds both
 * the table of reader forms and the refusal text. A name is compared form by form against that
 * table, and the refusal and the yes-or-no check both rest on that one lookup.
 */
#include "wire/messages.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/text.h"

namespace zk::wire {

namespace {

// The transparent std::less<> lets a string_view be looked up without building a string. A sender
// absent here, such as kSenderBudgetGuard, gets no note.
const std::map<std::string, std::string, std::less<>>& systemSenderNotes() {
  // clang-format off
  static const std::map<std::string, std::string, std::less<>> notes = {
      {std::string(kSenderFailwatch), "Response should go to the task and the operator, not to this sender."},
      {std::string(kSenderPipelineHandoff),
       "Response should go to the handed-off task and the operator, not to this sender."},
      {std::string(kSenderOperationalCap),
       "Response should go to the pipeline's parent task and the operator, not to this sender."},
  };
  // clang-format on
  return notes;
}

}  // namespace

ZK_FIXED_ERROR(ErrMalformedAddress, "malformed address")

ZK_FIXED_ERROR(ErrRoleUnheld, "role unheld")

Result<SeatAddress> ParseAddress(std::string_view address) {
  size_t colon = address.find(':');
  // The npos test comes first because npos + 1 would wrap to 0. For "a:b:c" the first colon is at
  // 1 and the search from 2 finds another, so it is refused.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size() ||
      address.find(':', colon + 1) != std::string_view::npos)
    return base::Fail(ErrMalformedAddress());
  return SeatAddress{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// Order matters: the first entry is the answer for a name that cannot be judged, and the refusal
// text lists the addresses in this order.
const std::vector<std::string>& CoordinatorAddresses() {
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> v = {std::string(kSenderFailwatch),      std::string(kSenderPipelineHandoff),
                                  std::string(kSenderOperationalCap), std::string(kSenderBudgetGuard),
                                  std::string(kAddressLead),          std::string(kAddressManager),
                                  std::string(kAddressBudgetAlert)};
    // Only the seat addresses are added, not the older names beside them, so "seat1" stays free.
    // "seat1:manager" is already present and skipped: seven fixed names plus three make ten.
    for (const auto& [legacy, address] : kLegacyRecipients) {
      if (std::find(v.begin(), v.end(), address) == v.end()) v.emplace_back(address);
    }
    return v;
  }();
  return addresses;
}

std::string ReservedNameReadAs(std::string_view name) {
  // Every form of every address, judged once.
  static const std::vector<std::pair<std::string, std::string>> reserved = [] {
    // Empty, so that every name reads as reserved, when any address
    // cannot be judged: none is left unguarded.
    std::vector<std::pair<std::string, std::string>> v;
    for (const std::string& address : CoordinatorAddresses()) {
      auto forms = base::ReaderForms(address);
      if (!forms) return std::vector<std::pair<std::string, std::string>>{};
      for (const std::string& form : *forms) v.emplace_back(form, address);
    }
    return v;
  }();
  const auto forms = base::ReaderForms(name);
  // Fails closed: a name without forms, or an empty table, reads as the first address, so the
  // caller refuses it.
  if (!forms || reserved.empty()) return CoordinatorAddresses().front();
  for (const std::string& form : *forms) {
    for (const auto& [taken, address] : reserved) {
      if (form == taken) return address;
    }
  }
  return "";
}

bool IsReservedName(std::string_view name) { return !ReservedNameReadAs(name).empty(); }

ZK_FIXED_ERROR(ErrReservedName, "the name is the coordinator's own")

Error ReservedNameRefusal(std::string_view name, std::string_view taker, std::string_view remedy) {
  const std::string address = ReservedNameReadAs(name);
  if (address.empty()) return {};
  return base::WrapWithMessage(
      base::Sprintf("%q reads as %q, an address the coordinator sends its own messages to or under (%s), so below "
                    "admin it is never %s: what reached it or came from it would pass for the coordinator's; %s",
                    name, address, base::JoinStrings(CoordinatorAddresses(), ", "), taker, remedy),
      {ErrReservedName()});
}

std::string SystemSenderNote(std::string_view sender) {
  // An exact, case-sensitive match, unlike the reserved-name lookup.
  auto it = systemSenderNotes().find(sender);
  if (it == systemSenderNotes().end()) return "";
  return base::Sprintf("[%s] is not a repliable address; %s", sender, it->second);
}

}  // namespace zk::wire
