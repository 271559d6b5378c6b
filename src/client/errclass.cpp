// Which registration failures are worth retrying: the registration back-off
// retries a coordinator that is down or busy, never a seat whose own
// settings make every attempt fail.
#include "base/context.h"
#include "base/format.h"
#include "base/url.h"
#include "client/client.h"

namespace zk::client {

namespace {

// The URL of the request that failed, when err is a request's failure (one
// that could not be built included); nullopt otherwise.
std::optional<std::string> requestURL(const Error& err) {
  if (const auto* te = base::As<httpc::TransportError>(err)) return te->URL();
  if (const auto* pe = base::As<base::URLError>(err)) return pe->URL;
  return std::nullopt;
}

bool validPort(const std::string& port) {
  if (port.empty()) return true;
  if (port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

bool PermanentConfigErr(const Error& err) {
  if (const auto* te = base::As<httpc::TransportError>(err); te && httpc::IsCertificateFailure(te->Why())) {
    return true;
  }
  auto url = requestURL(err);
  if (!url) return false;
  auto u = base::ParseURL(*url);
  if (!u) return true;
  const bool usable = (u->Scheme == "http" || u->Scheme == "https") && !u->Host.empty() && validPort(u->Port());
  return !usable;
}

bool TransientRegisterErr(const Error& err) {
  if (!err || base::Is(err, base::ErrCanceled())) return false;
  if (const auto* refused = base::As<StatusError>(err)) {
    const int c = refused->Code;
    return c == 408 || c == 425 || c == 429 || c >= 500;
  }
  if (!requestURL(err)) return false;
  return !PermanentConfigErr(err);
}

}  // namespace zk::client
