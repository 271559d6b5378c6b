// What the mail sessions let tests change.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace zk::httpc {

struct mailTestHooks {
  std::string ca_file;                          // trusted instead of the system's roots
  std::vector<std::string> implicit_tls_ports;  // beside 465, TLS from the first byte
};
mailTestHooks& mailHooks();

// localhost, 127.0.0.0/8 or ::1.
bool mailLoopbackHost(std::string_view host);

// The limits every mail connection runs under: 30 s to connect (less when
// ctx ends sooner), then 60 s, never past ctx's deadline.
void mailLimits(CURL* h, const base::Context& ctx);
// Verification on, the test CA when one is set, no proxy.
void mailTLS(CURL* h);
// scheme://host:port/ with an IPv6 host in brackets.
std::string mailURL(std::string_view scheme, const std::string& host, const std::string& port);
bool mailImplicitTLSPort(const std::string& port, std::string_view standard);

struct curlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace zk::httpc
