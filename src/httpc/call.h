// One outbound call: send, judge the answer's status, give the body. Every
// caller words only its own prefix; which statuses count, how much of a
// refused answer is kept and how a broken body is taken are decided here.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpc/httpc.h"

namespace zk::httpc {

// How many bytes of a refused answer's body its StatusError keeps unless the
// call asks for more: enough to recognise the answer in a log line, never a
// whole page.
inline constexpr size_t kSnippetMax = 200;

// Whether status is a 2xx, the answers a call accepts unless it says otherwise.
bool IsSuccess(int status);

// An answer whose status the call did not accept.
class StatusError final : public base::ErrorImpl {
 public:
  StatusError(std::string what, int status, std::string snippet, bool body_failed);
  // "<what>: status <status>: <snippet>"; "status <status>: <snippet>" when
  // what is empty.
  std::string Message() const override;

  const std::string& What() const { return what_; }
  int Status() const { return status_; }
  // The body's first bytes, cut at the byte, as far as they came.
  const std::string& Snippet() const { return snippet_; }
  // The body failed after the headers, so the snippet may stop early.
  bool BodyFailed() const { return body_failed_; }

 private:
  std::string what_;
  int status_;
  std::string snippet_;
  bool body_failed_;
};

// What a call makes of a body that failed after the headers or ran past the
// request's cap.
// clang-format off
enum class BodyRule {
  WholeIfAccepted,  // an accepted answer's fails the call (Response::Complete's
                    // error); a refused one's snippet is as far as it came
  Whole,            // fails the call whatever the status, before it is judged
  AsItCame,         // used as far as it came, never an error of its own
};
// clang-format on

struct CallOptions {
  // The statuses whose answer is the call's result; IsSuccess when unset.
  std::function<bool(int status)> Accept = nullptr;
  // How many bytes of a refused body the StatusError keeps.
  size_t SnippetMax = kSnippetMax;
  BodyRule Body = BodyRule::WholeIfAccepted;
};

// Success when resp's status is accepted, else a StatusError: for callers
// that keep the Response itself (its headers, a streamed body). The error
// of an answer under an egress rule keeps none of its body.
Result<> CheckStatus(const Response& resp, std::string_view what, const CallOptions& options = {});

// Sends req with client under ctx. A transport failure comes back with its
// URL as URLWithoutSecrets (still matching through Is and As); an accepted
// status gives the body ("" when a Sink took it); any other a StatusError.
Result<std::string> Call(const base::Context& ctx, const Client& client, const Request& req, std::string_view what,
                         const CallOptions& options = {});

// Call, then the body read into a T as a wire record (unknown keys ignored,
// case ignored). An empty body gives T as constructed; a body that does not
// read gives the codec's error, for the caller to word.
template <class T>
Result<T> CallJSON(const base::Context& ctx, const Client& client, const Request& req, std::string_view what,
                   const CallOptions& options = {}) {
  auto body = Call(ctx, client, req, what, options);
  if (!body) return base::Fail(body.error());
  T out{};
  if (body->empty()) return out;
  if (auto r = base::json::Unmarshal(*body, out, base::json::ReadOptions::Lenient()); !r) return base::Fail(r.error());
  return out;
}

// The process's client for calls of one time-out (0: none), redirects
// followed with credentials dropped across origins. One per time-out lives
// for the whole process, so callers keep no client of their own.
const Client& SharedClient(std::chrono::milliseconds timeout);
// The same with the given redirect rule.
const Client& SharedClient(std::chrono::milliseconds timeout, Redirects redirects);

}  // namespace zk::httpc
