// Which local user is on the other end of a loopback connection: the kernel's
// socket table names the owner of the client's socket, whose local end is the
// peer address the server saw.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "work_internal.h"

namespace zk::workprog {

namespace {

// An address as the socket table writes it: each 32-bit word of the address
// as the machine holds it, in hex, then ":" and the port.
std::string tableEntry(const void* addr, std::size_t words, int port) {
  std::string out;
  uint32_t w[4] = {};
  std::memcpy(w, addr, words * 4);
  for (std::size_t i = 0; i < words; ++i) out += base::Sprintf("%08X", static_cast<uint64_t>(w[i]));
  return out + base::Sprintf(":%04X", port);
}

std::string portOf(const std::string& entry) {
  const std::size_t colon = entry.rfind(':');
  return colon == std::string::npos ? "" : entry.substr(colon + 1);
}

// The uid column of the row whose local end is local and whose remote end's
// port is server_port.
std::optional<uid_t> findOwner(const std::string& table, const std::string& local, int server_port) {
  std::ifstream in(table);
  const std::string want_port = base::Sprintf("%04X", server_port);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (loc != local || portOf(rem) != want_port) continue;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopbackPeerUID(const std::string& peer_addr, int peer_port, int server_port,
                                     const std::string& proc_net) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, peer_addr.c_str(), &v4) == 1) {
    if (auto uid = findOwner(proc_net + "/tcp", tableEntry(&v4, 1, peer_port), server_port)) return uid;
    // A dual-stack client socket holds the address mapped into IPv6.
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xFF;
    mapped.s6_addr[11] = 0xFF;
    std::memcpy(&mapped.s6_addr[12], &v4, 4);
    return findOwner(proc_net + "/tcp6", tableEntry(&mapped, 4, peer_port), server_port);
  }
  if (::inet_pton(AF_INET6, peer_addr.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text) != nullptr) {
        return loopbackPeerUID(text, peer_port, server_port, proc_net);
      }
    }
    return findOwner(proc_net + "/tcp6", tableEntry(&v6, 4, peer_port), server_port);
  }
  return std::nullopt;
}

}  // namespace zk::workprog
