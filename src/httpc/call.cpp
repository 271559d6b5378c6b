/*
 * Takes one request from Client::Do to a body or an error. Call has CheckStatus judge the status
 * and asks Response::Complete about the body before or after that, as the BodyRule says; the order
 * decides which error wins when status and body are both bad. SharedClient hands out clients from
 * one locked map.
 */
#include "httpc/call.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"

namespace zk::httpc {

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

StatusError::StatusError(std::string what, int status, std::string snippet, bool body_failed)
    : what_(std::move(what)), status_(status), snippet_(std::move(snippet)), body_failed_(body_failed) {}

std::string StatusError::Message() const {
  std::string text = base::Sprintf("status %d: %s", status_, snippet_);
  return what_.empty() ? text : what_ + ": " + text;
}

Result<> CheckStatus(const Response& resp, std::string_view what, const CallOptions& options) {
  // Accept replaces the 2xx rule and does not add to it: one that takes only 201 refuses a 200.
  const bool accepted = options.Accept ? options.Accept(resp.Status) : IsSuccess(resp.Status);
  if (accepted) return {};
  // An outsider's answer goes back to that outsider only as its status.
  const size_t keep = resp.UnderEgressRule ? 0 : options.SnippetMax;
  return base::Fail(base::MakeError<StatusError>(std::string(what), resp.Status, resp.Body.substr(0, keep),
                                                 static_cast<bool>(resp.BodyError)));
}

Result<std::string> Call(const base::Context& ctx, const Client& client, const Request& req, std::string_view what,
                         const CallOptions& options) {
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(WithoutURLSecrets(resp.error()));
  // A body that broke off is a transport failure too: its error names the URL.
  if (options.Body == BodyRule::Whole) {
    if (auto whole = resp->Complete(); !whole) return base::Fail(WithoutURLSecrets(whole.error()));
  }
  if (auto judged = CheckStatus(*resp, what, options); !judged) return base::Fail(judged.error());
  if (options.Body == BodyRule::WholeIfAccepted) {
    if (auto whole = resp->Complete(); !whole) return base::Fail(WithoutURLSecrets(whole.error()));
  }
  return std::move(resp->Body);
}

const Client& SharedClient(std::chrono::milliseconds timeout) { return SharedClient(timeout, Redirects::Follow); }

const Client& SharedClient(std::chrono::milliseconds timeout, Redirects redirects) {
  static std::mutex mu;
  // Never freed: references handed out stay valid to the process's end.
  static auto* clients = new std::map<std::pair<std::chrono::milliseconds, Redirects>, std::unique_ptr<Client>>();
  // Held over both lookup and creation, so two threads asking for the same pair cannot make two
  // clients.
  std::lock_guard lock(mu);
  // A new key starts as a null pointer, which marks a client still to be made.
  auto& slot = (*clients)[{timeout, redirects}];
  if (!slot) slot = std::make_unique<Client>(Options{.Timeout = timeout, .Redirect = redirects});
  return *slot;
}

}  // namespace zk::httpc
