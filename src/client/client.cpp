/*
 * Sends requests to the coordinator and picks the token each one carries. doJSONTask wraps method,
 * path and body in a builder, and doTask runs it through authWith and httpc::Call. When a task
 * token is answered with 401, doTask drops it and runs the builder again with the worker token.
 * Failures come back as typed errors, which doJSONTask puts into words. Calls share the token map
 * under mu_, so a task's token has to be stored before the call that should use it.
 */
#include "client/client.h"

#include "base/format.h"
#include "base/text.h"
#include "client/client_internal.h"
#include "client/peer.h"

namespace zk::client {

namespace {

ZK_FIXED_ERROR(errNotInPipeline, "task is not part of any pipeline")

}  // namespace

// Works on the escaped path, where a slash belonging to an id still shows as %2F and can be told
// from a separator. Dot segments are refused because URL handling may resolve them and so reach
// another route.
Error CheckRoutePath(const httpc::Request& req) {
  const std::string path = req.URL.EscapedPath();
  size_t start = 0;
  // The bound is inclusive so that the empty segment after a trailing slash is visited too. For
  // "/a" the segments are "" and "a"; start then becomes 3, past the size of 2, and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view s = std::string_view(path).substr(start, end - start);
    if (s == "." || s == ".." || s.find("%2F") != std::string_view::npos) {
      return base::Errorf("%s is not a path of one id per segment: an id holds \"/\" or is \".\" or \"..\"", path);
    }
    start = end + 1;
  }
  return {};
}

const Error& ErrNotInPipeline() { return errNotInPipeline(); }

std::string StatusError::Message() const {
  if (Detail.empty()) return base::Sprintf("%s %s: unexpected status %d", Method, Path, Code);
  return base::Sprintf("%s %s: %d: %s", Method, Path, Code, Detail);
}

std::string DetailOf(std::string_view body) { return base::TrimSpace(body.substr(0, kDetailMax)); }

std::string Detail(const httpc::Response* resp) {
  if (resp == nullptr) return "";
  return DetailOf(resp->Body);
}

Error statusErrorOf(const httpc::StatusError& refused, std::string_view method, const std::string& path) {
  return base::MakeError<StatusError>(std::string(method), path, refused.Status(), DetailOf(refused.Snippet()));
}

// Looks at the outermost error only and gives null for any other failure. The pointer is borrowed
// from err, which must outlive its use.
const Error* buildCause(const Error& err) {
  const auto* b = dynamic_cast<const buildFailure*>(err.Impl());
  return b ? &b->Cause() : nullptr;
}

std::string Segment(std::string_view id) { return base::PathEscape(id); }

httpc::CallOptions Expecting(int status) {
  return httpc::CallOptions{
      .Accept = [status](int s) { return s == status; },
      .SnippetMax = kDetailMax,
      .Body = httpc::BodyRule::WholeIfAccepted,
  };
}

// An HTTP client given in the options serves both members and is held by reference, so it must
// outlive this object. TrimBase keeps a base ending in a slash from doubling the one that starts
// each route path.
Client::Client(std::string_view base, std::string token, Options options)
    : base_(options.TrimBase ? base::TrimRight(base, '/') : std::string(base)),
      token_(std::move(token)),
      checkRoutePaths_(options.CheckRoutePaths),
      coordinatorUid_(options.CoordinatorUid),
      // A redirect elsewhere would take another host's answer for the
      // coordinator's and, on 307/308, hand it the result being reported.
      hc_(options.HTTP != nullptr ? *options.HTTP
                                  : httpc::SharedClient(options.ExchangeTimeout, httpc::Redirects::SameOrigin)),
      binaryHC_(options.HTTP != nullptr
                    ? *options.HTTP
                    : httpc::SharedClient(std::chrono::milliseconds(0), httpc::Redirects::SameOrigin)) {}

Result<httpc::Request> Client::NewRequest(std::string_view method, const std::string& path, std::string body) const {
  return httpc::NewRequest(method, base_ + path, std::move(body));
}

void Client::setTaskToken(const std::string& task_id, const std::string& token) {
  std::lock_guard lock(mu_);
  taskTokens_[task_id] = token;
}

// Returns a copy, since another thread may erase the entry once the lock is released.
std::string Client::taskTokenFor(const std::string& task_id) const {
  if (task_id.empty()) return "";
  std::lock_guard lock(mu_);
  auto it = taskTokens_.find(task_id);
  return it == taskTokens_.end() ? "" : it->second;
}

void Client::forgetTaskToken(const std::string& task_id) {
  std::lock_guard lock(mu_);
  taskTokens_.erase(task_id);
}

void Client::authWith(httpc::Request& req, const std::string& task_token) const {
  const std::string& token = task_token.empty() ? token_ : task_token;
  // Without a token there is nothing to protect, so no connection check is set either.
  if (token.empty()) return;
  req.Header.push_back({"Authorization", "Bearer " + token});
  // https proves its peer by certificate; plain http to another host was
  // the operator's choice.
  if (base::EqualFold(req.URL.Scheme, "http")) req.CheckConnection = TokenPeerCheck(coordinatorUid_);
}

Result<std::string> Client::doTask(const base::Context& ctx, const std::string& task_id, const Builder& build,
                                   const httpc::CallOptions& options) {
  const std::string token = taskTokenFor(task_id);
  auto send = [&](const std::string& with) -> Result<std::string> {
    auto req = build();
    // The wrapper lets doJSONTask tell a request that was never sent from an exchange that failed.
    if (!req) return base::Fail(base::MakeError<buildFailure>(req.error()));
    if (Error unsafe = checkRoutePaths_ ? CheckRoutePath(*req) : Error{}) {
      return base::Fail(base::MakeError<buildFailure>(unsafe));
    }
    authWith(*req, with);
    // The what of httpc's StatusError is never shown: the caller words it.
    return httpc::Call(ctx, hc_, *req, "", options);
  };
  auto first = send(token);
  // With no task token the first attempt already used the worker token, so a second would only
  // repeat it.
  if (first || token.empty()) return first;
  const auto* refused = base::As<httpc::StatusError>(first.error());
  if (refused == nullptr || refused->Status() != 401) return first;
  // The token was revoked, expired or outlived its claim: the worker token
  // may still act for the task.
  forgetTaskToken(task_id);
  return send("");
}

Result<std::string> Client::doJSONTask(const base::Context& ctx, const std::string& task_id, std::string_view method,
                                       const std::string& path, const std::optional<std::string>& body, int expected) {
  auto build = [&]() -> Result<httpc::Request> {
    auto req = NewRequest(method, path, body.value_or(""));
    // Tests whether a body was given, not whether it has content: an empty string still gets the
    // header, nullopt does not.
    if (req && body) req->Header.push_back({"Content-Type", "application/json"});
    return req;
  };
  auto answer = doTask(ctx, task_id, build, Expecting(expected));
  if (answer) return answer;
  // The build failure is unwrapped first so that the message names the real cause; what is neither
  // that nor a refused status is reported as a failed exchange.
  if (const Error* cause = buildCause(answer.error())) {
    return base::Fail(base::Errorf("new request %s %s: %w", method, path, *cause));
  }
  if (const auto* refused = base::As<httpc::StatusError>(answer.error())) {
    return base::Fail(statusErrorOf(*refused, method, path));
  }
  return base::Fail(base::Errorf("do %s %s: %w", method, path, answer.error()));
}

Result<> Client::finishEncoded(const base::Context& ctx, const std::string& task_id, const std::string& path,
                               const std::string& body) {
  auto answer = doJSONTask(ctx, task_id, "POST", path, body, 204);
  if (!answer) return base::Fail(answer.error());
  // Reached only after a 204. On other failures finishEncoded leaves the token alone, so the
  // report can be tried again; doTask itself drops one refused with 401.
  forgetTaskToken(task_id);
  return {};
}

}  // namespace zk::client
