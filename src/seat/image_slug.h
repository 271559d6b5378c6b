// The slug of an image model's name, as image tasks require it in their
// "image-model:" capability and image seats advertise it.
#pragma once

#include <string>
#include <string_view>

namespace zk::seat {

// The name trimmed and lower-cased, each run of characters other than a-z
// and 0-9 folded into one "-", with no "-" at either end; "" for a blank or
// all-punctuation name.
std::string ImageModelSlug(std::string_view model);

}  // namespace zk::seat
