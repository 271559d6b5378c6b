/*
 * A separator is only remembered when met and written before the next kept character, so outer
 * runs leave no dash: "--a b!" gives "a-b".
 */
#include "seat/image_slug.h"

#include "base/text.h"

namespace zk::seat {

std::string ImageModelSlug(std::string_view model) {
  const std::string lower = base::ToLower(base::TrimSpace(model));
  std::string out;
  bool pending_dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      out += c;
    } else {
      pending_dash = true;
    }
  }
  return out;
}

}  // namespace zk::seat
