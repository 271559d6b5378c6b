// What the client's operations share: telling a request that could not be
// built from one that failed on the way, and reading an answer's body.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "client/client.h"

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

// The detail a refused answer's error carries: its first kDetailMax bytes,
// trimmed.
std::string detailOf(std::string_view body);

// A StatusError of the client's own from the status httpc judged.
Error statusErrorOf(const httpc::StatusError& refused, std::string_view method, const std::string& path);

// An id as one path segment: "/", "?" or ".." in an id a task's creator
// picked must not reach another route.
std::string seg(std::string_view id);

// Whether a path made with seg() still names the route it was made for:
// the coordinator decodes a path once and resolves "." and ".." before it
// routes, so an id that holds "/" or is "." or ".." would reach another
// route with the token; such a request is never sent.
Error checkRoutePath(const httpc::Request& req);

// Call options accepting only the given status, keeping kDetailMax bytes
// of any other answer.
httpc::CallOptions expecting(int status);

}  // namespace zk::client
