// SHA-256 digests and lower-case hex text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zk::base {

// Two lower-case hex digits per byte.
std::string LowerHex(const unsigned char* p, std::size_t n);

// Standard base64 (RFC 4648, + and /) with padding, as in a Basic
// Authorization header.
std::string Base64Encode(std::string_view raw);
// Its inverse: padding required, CR and LF anywhere skipped, and a fault
// reported as "illegal base64 data at input byte %d" (the offset counts the
// skipped bytes too).
Result<std::string> Base64Decode(std::string_view text);

// The SHA-256 of data as 64 lower-case hex digits. A digest that cannot be
// computed ends the process: it must never stand in as some fixed value that
// every input would then match.
std::string Sha256Hex(std::string_view data);

// A SHA-256 fed in pieces, for data hashed as it streams past (downloads,
// large files) rather than held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything fed so far as 64 lower-case hex digits; the
  // hash starts over afterwards.
  std::string HexFinal();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace zk::base
