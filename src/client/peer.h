// Who a token goes to over plain http on this machine. A loopback port is
// anyone's to bind once the coordinator is gone (a stop, a reboot, a
// crash), and Linux hands an IPv6 socket bound to [::ffff:0.0.0.0] every
// connection to 127.0.0.1 on its port; so the owner is asked of the socket
// that accepted this very connection, as the kernel's socket tables name it
// by the connection's own two ends, not of a listener guessed by address.
#pragma once

#include <sys/types.h>

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpc/httpc.h"

namespace zk::client {

// The kernel's TCP tables, IPv4 then IPv6.
inline const std::vector<std::string> kSocketTables = {"/proc/net/tcp", "/proc/net/tcp6"};

// The uid owning the socket at the other end of c (the one whose own end
// is c's peer and whose peer is c's own end), found in table, a text in the
// form of /proc/net/tcp or tcp6; nullopt when no row holds it. A socket in
// TIME_WAIT has no owner left and is not counted.
std::optional<uid_t> AcceptingOwnerIn(std::istream& table, const httpc::Connection& c);

// The same over the files in tables; an error when none of them can be
// read.
base::Result<std::optional<uid_t>> AcceptingOwner(const httpc::Connection& c,
                                                  const std::vector<std::string>& tables = kSocketTables);

// Whether ip is, or may reach, a loopback address, in any spelling
// ("127.0.0.1", "::1", "::ffff:127.0.0.1", "::127.0.0.1";
// base::ClassifyAddress).
bool LoopbackIP(const std::string& ip);

// The check before a token goes out over plain http: a connection to a
// loopback address passes only when the socket that accepted it belongs to
// root, to this process's user or to kept (the uid kept for the
// coordinator); any other connection passes.
httpc::ConnectionCheck TokenPeerCheck(std::optional<uid_t> kept);

}  // namespace zk::client
