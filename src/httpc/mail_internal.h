// What the mail sessions let tests change.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace zk::httpc {

struct mailTestHooks {
  std::string ca_file{};                          // trusted instead of the system's roots
  std::vector<std::string> implicit_tls_ports{};  // beside 465, TLS from the first byte
};
const mailTestHooks& mailHooks();
// Process-wide; none at start.
void setMailHooksForTest(mailTestHooks hooks);

// localhost or a loopback address in any spelling (base::ParseIP).
bool mailLoopbackHost(std::string_view host);
// The hosts a password may go to in the clear: localhost, and 127.0.0.1 or
// ::1 however spelled; another loopback address may be another user's
// listener.
bool mailClearPasswordHost(std::string_view host);

// A mail server that has not taken the connection within 30 s is down or
// filtered: the mail's sender waits no longer for it.
inline constexpr std::chrono::seconds kMailConnectTimeout{30};
// After the connect, the session: a few commands and one bounded message,
// which a working server takes in seconds; a minute leaves room for a slow
// one.
inline constexpr std::chrono::seconds kMailSessionTimeout{60};

// The limits every mail connection runs under: kMailConnectTimeout to
// connect (less when ctx ends sooner), then kMailSessionTimeout, never past
// ctx's deadline.
void mailLimits(CURL* h, const base::Context& ctx);
// Verification on, the test CA when one is set, no proxy.
void mailTLS(CURL* h);
// scheme://host:port/ with an IPv6 host in brackets.
std::string mailURL(std::string_view scheme, const std::string& host, const std::string& port);
bool mailImplicitTLSPort(const std::string& port, std::string_view standard);
struct mailSocket;
// Whether the dial itself succeeded: the TCP connect, and with implicit TLS
// its handshake too. Failures after it are the session's, not the dial's.
bool mailDialed(CURL* h, bool implicit_tls, const mailSocket& s);

// The socket of a mail connection, kept so that an ended context can cut it
// off: libcurl would otherwise say QUIT or LOGOUT on the way out and wait for
// the answer up to its time-out.
struct mailSocket {
  std::mutex mu;  // guards fd: the stopping thread cuts while libcurl may close
  curl_socket_t fd = CURL_SOCKET_BAD;
  // When set, refuses addresses that are not loopback and keeps the one
  // refused here.
  bool loopback_only = false;
  std::string refused;
  // Whether the connection was up when cut: libcurl may not have noted the
  // connect yet when a cancel lands right after it.
  std::atomic<bool> connected_when_cut{false};

  // Shuts the socket down: every read and write on it fails at once.
  void cut();
};
// Makes h open and close its sockets through s.
void mailTrackSocket(CURL* h, mailSocket* s);
// Cuts s off once ctx ends, for as long as it lives.
using mailCutOnStop = std::stop_callback<std::function<void()>>;

struct curlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace zk::httpc
