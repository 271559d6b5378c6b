#include "wire/messages.h"

#include <map>

#include "base/format.h"

namespace zk::wire {

namespace {

const std::map<std::string, std::string, std::less<>>& systemSenderNotes() {
  // clang-format off
  static const std::map<std::string, std::string, std::less<>> notes = {
      {"failwatch", "Response should go to the task and the operator, not to this sender."},
      {"pipeline-handoff", "Response should go to the handed-off task and the operator, not to this sender."},
      {"operational-cap", "Response should go to the pipeline's parent task and the operator, not to this sender."},
  };
  // clang-format on
  return notes;
}

}  // namespace

ZK_FIXED_ERROR(ErrMalformedAddress, "malformed address")

ZK_FIXED_ERROR(ErrRoleUnheld, "role unheld")

Result<SeatAddress> ParseAddress(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size() ||
      address.find(':', colon + 1) != std::string_view::npos)
    return base::Fail(ErrMalformedAddress());
  return SeatAddress{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

std::string SystemSenderNote(std::string_view sender) {
  auto it = systemSenderNotes().find(sender);
  if (it == systemSenderNotes().end()) return "";
  return base::Sprintf("[%s] is not a repliable address; %s", sender, it->second);
}

}  // namespace zk::wire
