#include "wire/messages.h"

#include <map>

#include "base/format.h"
#include "base/text.h"

namespace zk::wire {

namespace {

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
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size() ||
      address.find(':', colon + 1) != std::string_view::npos)
    return base::Fail(ErrMalformedAddress());
  return SeatAddress{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

ZK_FIXED_ERROR(ErrSystemSender, "the name is the coordinator's own")

bool IsSystemSender(std::string_view name) {
  std::string seen;
  for (std::string_view rest = name; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    if (!base::IsFormatChar(r.Rune)) seen.append(rest.substr(0, r.Size));
    rest.remove_prefix(r.Size);
  }
  seen = base::TrimSpace(seen);
  for (std::string_view sender : kSystemSenders) {
    if (base::EqualFold(seen, sender)) return true;
  }
  return false;
}

Error SystemSenderRefusal(std::string_view name, std::string_view taker, std::string_view remedy) {
  if (!IsSystemSender(name)) return {};
  const std::vector<std::string> senders(kSystemSenders.begin(), kSystemSenders.end());
  return base::WrapWithMessage(
      base::Sprintf("%q is a name the coordinator sends its own messages under (%s), so below admin it is never %s: "
                    "what came from it would read as the coordinator's; %s",
                    name, base::JoinStrings(senders, ", "), taker, remedy),
      {ErrSystemSender()});
}

std::string SystemSenderNote(std::string_view sender) {
  auto it = systemSenderNotes().find(sender);
  if (it == systemSenderNotes().end()) return "";
  return base::Sprintf("[%s] is not a repliable address; %s", sender, it->second);
}

}  // namespace zk::wire
