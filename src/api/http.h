// What every stage and handler of the API shares: the request as the chain
// sees it, and the response conventions.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store.h"
#include "wire/task.h"
#include "wire/tokens.h"

namespace zk::api {

struct Request {
  const httplib::Request& http;
  const httplib::ContentReader* reader = nullptr;  // streamed body, when set
  std::string method;
  std::string path;  // decoded once and canonical: what roles, scope and routing all see
  zk::store::Ctx ctx;
  std::shared_ptr<zk::store::Store> tenantStore;
  std::string tenantID;
  std::optional<zk::wire::Principal> principal;
  std::map<std::string, std::string> values;  // {name} segments of the matched route

  Request(const httplib::Request& h, const httplib::ContentReader* r) : http(h), reader(r) {}

  std::string PathValue(const std::string& name) const;
  // A query parameter's first value; "" when absent.
  std::string Query(const std::string& name) const;
  std::size_t QueryCount(const std::string& name) const;

  // Reads the body in pieces as it arrives; receive returns false to stop.
  bool ReadBody(const std::function<bool(const char*, std::size_t)>& receive);
  // The whole body (at most limit bytes; more is an error).
  base::Result<std::string> Body(std::size_t limit = 64 << 20);
  bool bodyConsumed() const { return bodyConsumed_; }

 private:
  const std::multimap<std::string, std::string>& queryValues() const;
  bool bodyConsumed_ = false;
  mutable bool queryParsed_ = false;
  mutable std::multimap<std::string, std::string> query_;
};

using HandlerFunc = std::function<void(Server&, Request&, httplib::Response&)>;

// ---- request accessors ----

// The credential: "Authorization: Bearer <token>" (that exact case), else
// the first "zelto_session" cookie, trimmed; "" when neither.
std::string bearerToken(const httplib::Request& r);
// The authenticated caller, or an empty principal.
zk::wire::Principal PrincipalFrom(const Request& r);

// ---- responses ----

// Plain text: the message and a newline, nosniff.
void writeError(httplib::Response& w, int status, std::string_view message);

// One JSON document and a newline; a value that cannot be encoded is a 500
// with the encoder's error, decided before any status is set.
void writeJSONText(httplib::Response& w, int status, base::Result<std::string> encoded);
template <class T>
void writeJSON(httplib::Response& w, int status, const T& value) {
  writeJSONText(w, status, base::json::EncodeLine(value));
}

// The no-rows text removed from a store error, for a 404 body.
std::string notFoundBody(const base::Error& err);
// 204 on success; otherwise the status the store's error calls for.
void writeNoContentOr404(httplib::Response& w, const base::Error& err);

// One event stream: each Write goes out at once as its own chunk.
class StreamSink {
 public:
  explicit StreamSink(httplib::DataSink& sink) : sink_(sink) {}
  // False once the client has gone away.
  bool Write(std::string_view data);
  bool ClientGone() const { return !sink_.is_writable(); }

 private:
  httplib::DataSink& sink_;
};
// Streams the response: step runs until it returns false or the client goes
// away; done runs once the stream ends either way.
void writeStream(httplib::Response& w, std::string contentType, std::function<bool(StreamSink&)> step,
                 std::function<void()> done = {});

// ---- roles and task tokens ----

struct RoleRule {
  std::string role;   // "" for public
  bool matched = true;  // false when no rule named the request and "user" applied
};
RoleRule requiredRoleWithSignal(std::string_view method, std::string_view path);

// "allow" or "deny": what the role-set authorizer would decide.
std::string computedProposal(const std::string& requiredRole, const std::vector<std::string>& callerRoles);

extern const std::vector<std::string> taskTokenWriteActions;
extern const std::vector<std::string> taskTokenReadActions;

std::string issueTaskToken(Server& s, Request& r, const zk::wire::Task& task, const std::string& workerID);
bool taskTokenAllowed(Server& s, Request& r, const zk::wire::Principal& p);
std::vector<std::string> taskTokenScope(Server& s, Request& r, const zk::wire::Principal& p);
std::string taskTokenWorkerName(Server& s, Request& r, const zk::wire::Principal& p);
void taskTokenForbid(Server& s, httplib::Response& w, Request& r, const zk::wire::Principal& p);
bool taskTokenFileAllowed(Server& s, httplib::Response& w, Request& r, const std::string& fileID);
bool taskTokenSenderAllowed(Server& s, httplib::Response& w, Request& r, const std::string& sender);

// ---- rate limit and tenancy ----

std::string clientIP(const httplib::Request& r);
std::string rateKey(const httplib::Request& r);

// ---- the route table ----

struct RouteEntry {
  std::string pattern;  // "METHOD /path"
  HandlerFunc handler;
};
// Every route of the API, in registration order.
const std::vector<RouteEntry>& routeEntries();
// Answers 501 "not implemented yet"; the routes of handlers still to come.
void notImplemented(Server&, Request&, httplib::Response& w);

}  // namespace zk::api
