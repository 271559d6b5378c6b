// The one HTTP discipline of every forge call, and the token check.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "forge/forge_internal.h"

namespace zk::forge {

namespace {
// File-wide state behind landSettings(); it holds the landTimings defaults until
// setLandTimingsForTest replaces it.
landTimings landTimingsInForce;
}  // namespace

// Hands out a reference to the shared value, not a copy, so a caller that keeps it sees any later
// replacement.
const landTimings& landSettings() { return landTimingsInForce; }

void setLandTimingsForTest(landTimings t) { landTimingsInForce = t; }

httpc::Client apiClient() {
  // With redirects never followed, a 3xx comes back as an ordinary response that doAPI and
  // CheckToken can judge, and the token header is not re-sent to wherever Location points.
  return httpc::Client(httpc::Options{.Timeout = kApiTimeout, .Redirect = httpc::Redirects::Never});
}
httpc::Client checkClient() { return apiClient(); }

std::string redirectRefusedError::Message() const { return base::Sprintf("forge answered %d: %s", status_, reason_); }

// Turns two outcomes into errors, transport failures and any 3xx. Other statuses, 4xx and 5xx
// included, pass through as responses, so the caller still has to judge them, for instance with
// expectStatus.
Result<httpc::Response> doAPI(const Context& ctx, const httpc::Client& client, const httpc::Request& req) {
  auto resp = client.Do(ctx, req);
  if (!resp) {
    // For these errors only the fixed phrase survives; the original error is dropped rather than
    // wrapped, so its text cannot reach a message further up.
    if (leaksForgeBytes(resp.error())) return base::Fail(base::NewError(transportReason(resp.error())));
    return resp;
  }
  if (resp->Status / 100 == 3) {
    return base::Fail(
        base::MakeError<redirectRefusedError>(resp->Status, redirectReason(resp->Get("Location"), req.URL)));
  }
  return resp;
}

// Sorts a Location value into one of four fixed phrases and never quotes the value itself.
std::string redirectReason(std::string_view location, const base::URL& request_url) {
  if (base::TrimSpace(location).empty()) return "redirect with no location";
  auto u = base::ParseURL(location);
  if (!u) return "redirect with an unparseable location";
  // A relative Location such as "/login" has no host and so counts as the same host; host names
  // compare without regard to case.
  if (u->Host.empty() || base::EqualFold(u->Host, request_url.Host)) return "redirect to the same host";
  return "redirect off-host";
}

bool leaksForgeBytes(const Error& err) {
  const auto* te = base::As<httpc::TransportError>(err);
  return te && (te->Why() == httpc::Reason::Protocol || te->Why() == httpc::Reason::InvalidRedirect);
}

std::string transportReason(const Error& err) {
  if (!err) return "other transport failure";
  const auto* te = base::As<httpc::TransportError>(err);
  // Timeout and cancellation are tested before the type check below, because a context error may
  // arrive without being a TransportError.
  if ((te && te->Why() == httpc::Reason::Timeout) || base::Is(err, base::ErrDeadlineExceeded())) return "timeout";
  if ((te && te->Why() == httpc::Reason::Canceled) || base::Is(err, base::ErrCanceled())) return "canceled";
  if (!te) return "other transport failure";
  switch (te->Why()) {
    case httpc::Reason::ConnectionRefused:
      return "connection refused";
    case httpc::Reason::ConnectionClosed:
      return "connection closed";
    case httpc::Reason::DNS:
      return "dns failure";
    case httpc::Reason::TLS:
    case httpc::Reason::UnknownAuthority:
    case httpc::Reason::HostMismatch:
    case httpc::Reason::InvalidCertificate:
      return "tls failure";
    case httpc::Reason::Protocol:
      return "protocol error";
    case httpc::Reason::InvalidRedirect:
      return "invalid redirect from forge";
    case httpc::Reason::TooManyRedirects:
      return "too many redirects";
    case httpc::Reason::InvalidHeader:
      return "invalid token header";
    case httpc::Reason::AddressRefused:
      return te->What();  // the address and why, in our own words
    default:
      return "other transport failure";
  }
}

// Prefixes the reason with the failed operation: an Op of " Dial " with a timeout gives "dial:
// timeout", and a blank Op gives "request: timeout".
std::string transportPhrase(const Error& err) {
  const auto* te = base::As<httpc::TransportError>(err);
  if (!te) return transportReason(err);
  std::string op = base::ToLower(base::TrimSpace(te->Op()));
  return (op.empty() ? "request" : op) + ": " + transportReason(err);
}

std::string slurpBody(const httpc::StatusError& refused) {
  // A snippet shorter than the read limit whose body failed was cut off midway, so it is not
  // quoted. One that reached the limit is kept even if the body failed.
  if (refused.Snippet().size() < kRefusalRead && refused.BodyFailed()) return "";
  std::string text = base::TrimSpace(refused.Snippet());
  if (text.size() > kRefusalQuoted) text = text.substr(0, kRefusalQuoted) + "…";
  return "\n\tbody: " + text;
}

// Succeeds only when the status is in want, so a 200 fails too if it isn't listed. The error names
// the call, the status and the start of the body.
Result<> expectStatus(const httpc::Response& resp, std::string_view what, std::initializer_list<int> want) {
  auto judged =
      httpc::CheckStatus(resp, what,
                         {.Accept = [want](int status) { return std::ranges::find(want, status) != want.end(); },
                          .SnippetMax = kRefusalRead});
  if (judged) return {};
  const auto* refused = base::As<httpc::StatusError>(judged.error());
  return base::Fail(base::WrapWithMessage(
      base::Sprintf("%s: status %d%s", what, refused->Status(), slurpBody(*refused)), {judged.error()}));
}

std::string serverRoot(const Config& cfg) { return base::TrimRight(cfg.ServerURL, '/'); }

// Picks the URL and auth header by normalized provider name. An unknown provider yields an empty
// probe, whose blank URL CheckToken treats as an error.
identityProbe checkEndpoint(const Config& cfg) {
  const std::string provider = normalize(cfg.Provider);
  if (provider == "forgejo") return {serverRoot(cfg) + "/api/v1/user", "Authorization", "token " + cfg.Token};
  if (provider == "github") {
    std::string root = serverRoot(cfg);
    // Without a configured server the public API root is used, which takes no "/api/v3" prefix; a
    // configured server needs it.
    root = root.empty() ? std::string(kGitHubPublicAPI) : root + "/api/v3";
    return {root + "/user", "Authorization", "Bearer " + cfg.Token};
  }
  if (provider == "gitlab") return {serverRoot(cfg) + "/api/v4/user", "PRIVATE-TOKEN", cfg.Token};
  return {};
}

// Reports nearly every outcome as a TokenCheck value, including an unreachable forge; only an
// unknown provider is returned as an error. An empty token is answered first, before the provider
// is looked at or any request is made.
Result<TokenCheck> CheckToken(const Context& ctx, const Config& cfg) {
  if (cfg.Token.empty()) return TokenCheck{"none", "no token configured"};
  identityProbe probe = checkEndpoint(cfg);
  if (probe.URL.empty()) return base::Fail(base::Errorf("no identity endpoint for forge provider %q", cfg.Provider));
  auto req = httpc::NewRequest("GET", probe.URL);
  if (!req) return TokenCheck{"unreachable", "malformed forge URL"};
  req->Header.push_back({probe.Header, probe.Value});
  req->MaxBody = 4096;  // read and dropped
  auto resp = checkClient().Do(ctx, *req);
  if (!resp) return TokenCheck{"unreachable", "transport: " + transportPhrase(resp.error())};
  if (httpc::IsSuccess(resp->Status)) return TokenCheck{"ok", ""};
  // A redirect is not proof of a valid token, so it counts as rejected, with a detail such as
  // "302, redirect off-host".
  if (resp->Status / 100 == 3) {
    return TokenCheck{"rejected",
                      base::Sprintf("%d, %s", resp->Status, redirectReason(resp->Get("Location"), req->URL))};
  }
  return TokenCheck{"rejected", std::to_string(resp->Status)};
}

// Accepts exactly two non-empty segments of ASCII letters, digits, '.', '-' and '_'. "." and ".."
// are refused because they could change the path of a URL built from the name.
Result<> checkRepoPath(std::string_view repo) {
  auto segment_ok = [](std::string_view seg) {
    if (seg.empty() || seg == "." || seg == "..") return false;
    return std::all_of(seg.begin(), seg.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
             c == '_';
    });
  };
  auto slash = repo.find('/');
  // The split is at the first slash, so in "a/b/c" the second segment is "b/c" and fails on its
  // slash.
  if (slash == std::string_view::npos || !segment_ok(repo.substr(0, slash)) || !segment_ok(repo.substr(slash + 1))) {
    return base::Fail(base::Errorf("forge: repository %q is not an owner/name path; nothing was sent", repo));
  }
  return {};
}

Result<httpc::Request> newRequest(std::string_view method, std::string_view url, const httpc::Headers& headers,
                                  std::string body) {
  auto req = httpc::NewRequest(method, url, std::move(body));
  if (!req) return req;
  // Assignment replaces the whole header list instead of adding to it, so the request carries just
  // the caller's headers at this point.
  req->Header = headers;
  return req;
}

}  // namespace zk::forge
