#include "wire/messages.h"

namespace zk::wire {

ZK_FIXED_ERROR(ErrMalformedAddress, "malformed address")

Result<SeatAddress> ParseAddress(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size() ||
      address.find(':', colon + 1) != std::string_view::npos)
    return base::Fail(ErrMalformedAddress());
  return SeatAddress{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

}  // namespace zk::wire
