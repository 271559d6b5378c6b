// What the mail sessions let tests change.
#pragma once

#include <string>
#include <vector>

namespace zk::httpc {

struct mailTestHooks {
  std::string ca_file;                          // trusted instead of the system's roots
  std::vector<std::string> implicit_tls_ports;  // beside 465, TLS from the first byte
};
mailTestHooks& mailHooks();

// localhost, 127.0.0.0/8 or ::1.
bool mailLoopbackHost(std::string_view host);

}  // namespace zk::httpc
