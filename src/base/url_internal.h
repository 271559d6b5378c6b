// Percent-encoding by URL component, each with the characters it may hold
// unescaped; shared by the URL parser and the escaping functions of
// base/strconv.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zk::base {

enum class urlEncoding { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

bool urlShouldEscape(unsigned char c, urlEncoding mode);
std::string urlEscape(std::string_view s, urlEncoding mode);
// Fails with "invalid URL escape %q" or, in a host, "invalid character %q in
// host name".
Result<std::string> urlUnescape(std::string_view s, urlEncoding mode);

}  // namespace zk::base
