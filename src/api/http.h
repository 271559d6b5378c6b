// What every stage and handler of the API shares: the request as the chain
// sees it and the response a handler writes. Both wrap the server core's
// messages (httpd), so handlers never depend on how the core serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wire/audit.h"
#include "wire/task.h"
#include "wire/tokens.h"

namespace zk::httpd {
class Request;
class Response;
class Sink;
}  // namespace zk::httpd

namespace zk::store {
class Store;
}

namespace zk::api {

class Server;

// What a JSON route reads of a body unless its entry in the route table says
// otherwise: far above any record a client of ours posts (a few KiB), and
// small enough that many at once cost the server little. A larger body is
// refused with 413 before it is read.
inline constexpr std::size_t kJSONBodyCap = std::size_t{1} << 20;

struct Request {
  httpd::Request& HTTP;  // the request as the server core received it
  std::string Method;
  std::string Path;  // decoded once and canonical: what roles, scope and routing all see
  base::Context ctx;
  std::shared_ptr<zk::store::Store> TenantStore;
  std::string TenantID;
  std::optional<zk::wire::Principal> Principal;
  std::map<std::string, std::string> Values;  // {name} segments of the matched route

  explicit Request(httpd::Request& h) : HTTP(h) {}

  std::string PathValue(const std::string& name) const;
  // A query parameter's first value; "" when absent.
  std::string Query(const std::string& name) const;
  std::size_t QueryCount(const std::string& name) const;
  // Every query key once, in byte order.
  std::vector<std::string> QueryKeys() const;
  // A header's first value; "" when absent. Names match in any case.
  std::string Header(const std::string& name) const;
  // The caller's credential as bearerToken reads it; "" when none.
  const std::string& Credential() const;
  // The credential's digest as the store keeps it ("" when there is no
  // credential), taken once: the rate limit and the authentication share it.
  const std::string& CredentialHash() const;
  // Whether the credential is the session cookie's (no bearer header).
  bool CredentialIsCookie() const;
  // Set once the session cookie authenticated the request: what a browser
  // sends by itself, so a write must also show it came from our own page.
  bool CookieAuthenticated = false;

  // The row the audit hook records for this request, when it records one,
  // set before routing. A store change that writes it in the change's own
  // transaction sets its ID once committed, and the hook adds none.
  std::optional<zk::wire::AuditEntry> Audit;

  // The most body bytes the route takes: its entry in the route table sets
  // it before the handler runs, and a body over it is refused before then.
  std::size_t BodyCap = kJSONBodyCap;

  // Proxies on the way whose X-Forwarded-For entries are believed, counted
  // from this machine outwards (ServerOptions::TrustedHops).
  int64_t TrustedHops = 1;

  // Reads the body in pieces as it arrives; receive returns false to stop.
  bool ReadBody(const std::function<bool(const char*, std::size_t)>& receive);
  // The whole body; one over BodyCap is an error.
  base::Result<std::string> Body();
  bool BodyConsumed() const { return body_consumed_; }

  // From this call on, ctx also ends once the client hangs up: for a handler
  // that waits long on someone else, whose wait then ends with the request.
  void FollowClient();

 private:
  std::optional<std::stop_callback<std::function<void()>>> client_gone_;
  const std::multimap<std::string, std::string>& queryValues() const;
  bool body_consumed_ = false;
  mutable bool query_parsed_ = false;
  mutable std::multimap<std::string, std::string> query_;
  mutable std::optional<std::string> credential_;
  mutable std::optional<std::string> credential_hash_;
};

// The authenticated caller, or an empty principal.
zk::wire::Principal PrincipalFrom(const Request& r);

// The answer being built.
class Response {
 public:
  explicit Response(httpd::Response& raw) : raw_(raw) {}

  // -1 until a status is set.
  int Status() const;
  void SetStatus(int status);
  // Replaces a header of the same name.
  void SetHeader(const std::string& name, const std::string& value);
  // Adds one beside those of the same name.
  void AddHeader(const std::string& name, const std::string& value);
  void SetContent(std::string body, const std::string& content_type);

  httpd::Response& Raw() const { return raw_; }

 private:
  httpd::Response& raw_;
};

using HandlerFunc = std::function<void(Server&, Request&, Response&)>;

// One event stream: each Write goes out as its own chunk once the step
// that wrote it returns.
class StreamSink {
 public:
  explicit StreamSink(httpd::Sink& sink) : sink_(sink) {}
  // False once the client has gone away.
  bool Write(std::string_view data);
  bool ClientGone() const;

 private:
  httpd::Sink& sink_;
};

}  // namespace zk::api
