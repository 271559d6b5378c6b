// Reading URLs as Go's net/url does: percent-decoding of paths and query
// components, and a path's segments. (Escaping is in base/format.h.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zk::base {

// Every "%XX" becomes its byte; "+" stays. A "%" without two hex digits
// after it fails with "invalid URL escape %q" naming it ("%zz", or what is
// left at the end: "%", "%2").
Result<std::string> PathUnescape(std::string_view s);

// As PathUnescape, and "+" becomes a blank, as in a query string.
Result<std::string> QueryUnescape(std::string_view s);

// The segments of a path that begins with "/", empty ones included:
// "/a/b" {"a", "b"}, "/a/" {"a", ""}, "/" {""}. A path that does not begin
// with "/" has none. The views point into path.
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace zk::base
