// SHA-256 digests and lower-case hex text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zk::base {

// Two lower-case hex digits per byte.
std::string LowerHex(const unsigned char* p, std::size_t n);

// The SHA-256 of data as 64 lower-case hex digits. A digest that cannot be
// computed ends the process: it must never stand in as some fixed value that
// every input would then match.
std::string Sha256Hex(std::string_view data);

}  // namespace zk::base
