// What the client's operations share: telling a request that could not be
// built from one that failed on the way, and reading an answer's body.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "client/client.h"
#include "client/request.h"

namespace zk::client {

// A request that could not be built: the builder's error, unchanged in
// text, kept apart from a failed exchange.
class buildFailure final : public base::ErrorImpl {
 public:
  explicit buildFailure(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  const Error& Cause() const { return cause_; }

 private:
  Error cause_;
};

// The builder's error when err is a build failure, else nullptr.
const Error* buildCause(const Error& err);

// The first value of an answer's body read into a T, as a decoder reading
// the body would: unknown keys ignored, nothing after the value read, "EOF"
// for an empty body.
template <class T>
Result<T> decodeBody(std::string_view body) {
  T out{};
  base::json::Decoder dec(body, base::json::ReadOptions::Lenient());
  if (auto r = dec.Decode(out); !r) return base::Fail(r.error());
  return out;
}

}  // namespace zk::client
