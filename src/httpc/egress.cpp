#include "httpc/egress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "httpc/httpc_internal.h"

namespace zk::httpc {

namespace {

constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IPAddress fromV4(const in_addr& a) {
  IPAddress ip;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.Bytes.begin());
  std::memcpy(ip.Bytes.data() + 12, &a.s_addr, 4);
  return ip;
}

IPAddress fromV6(const in6_addr& a) {
  IPAddress ip;
  std::memcpy(ip.Bytes.data(), a.s6_addr, 16);
  return ip;
}

std::optional<IPAddress> fromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) return fromV4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6) return fromV6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return std::nullopt;
}

// The IPv4 address in the last four bytes, host order.
uint32_t low32(const IPAddress& a) {
  return uint32_t{a.Bytes[12]} << 24 | uint32_t{a.Bytes[13]} << 16 | uint32_t{a.Bytes[14]} << 8 | a.Bytes[15];
}

AddressKind classifyV4(uint32_t a) {
  if ((a >> 24) == 127) return AddressKind::Loopback;
  if ((a >> 24) == 0) return AddressKind::Unspecified;
  if ((a >> 16) == 0xa9fe) return AddressKind::LinkLocal;
  return AddressKind::Other;
}

std::string kindText(AddressKind kind) {
  switch (kind) {
    case AddressKind::Loopback:
      return "a loopback address, which reaches this host's own services";
    case AddressKind::Unspecified:
      return "the unspecified address, which reaches this host";
    case AddressKind::LinkLocal:
      return "a link-local address, where cloud metadata and this host's neighbours answer";
    case AddressKind::Metadata:
      return "a cloud metadata service's address";
    case AddressKind::Other:
      break;
  }
  return "";
}

// ---- the connection hook ----

curl_socket_t egressOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  auto& t = *static_cast<transfer*>(p);
  auto ip = fromSockaddr(&a->addr);
  std::string why = ip ? EgressRefusal(*t.egress, *ip) : "the connection is not to an IP address";
  if (!why.empty() && t.egress_refused.empty()) t.egress_refused = std::move(why);
  // A judgement before storing connects to nothing.
  if (!t.egress_refused.empty() || t.egress_judge_only) return CURL_SOCKET_BAD;
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

bool IPAddress::IsV4() const { return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), Bytes.begin()); }

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    in_addr a{};
    std::memcpy(&a.s_addr, Bytes.data() + 12, 4);
    inet_ntop(AF_INET, &a, buf, sizeof buf);
  } else {
    in6_addr a{};
    std::memcpy(a.s6_addr, Bytes.data(), 16);
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  return buf;
}

std::optional<IPAddress> HostAddress(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.ends_with('.')) h.pop_back();
  if (std::size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return fromV6(v6);
  // inet_aton, as the resolver reads a host: decimal, octal, hex and short
  // forms too.
  in_addr v4{};
  if (!h.empty() && h.find_first_of(" \t\n") == std::string::npos && inet_aton(h.c_str(), &v4) != 0) {
    return fromV4(v4);
  }
  return std::nullopt;
}

AddressKind ClassifyAddress(const IPAddress& addr) {
  if (addr.IsV4()) return classifyV4(low32(addr));
  const auto& b = addr.Bytes;
  if (std::all_of(b.begin(), b.begin() + 12, [](unsigned char c) { return c == 0; })) {
    // ::, ::1 and the IPv4-compatible form ::a.b.c.d.
    const uint32_t low = low32(addr);
    if (low == 0) return AddressKind::Unspecified;
    if (low == 1) return AddressKind::Loopback;
    return classifyV4(low);
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::LinkLocal;
  static const IPAddress metadata = *HostAddress("fd00:ec2::254");
  if (addr == metadata) return AddressKind::Metadata;
  return AddressKind::Other;
}

bool IsHostAddress(const IPAddress& addr) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (auto ip = fromSockaddr(i->ifa_addr); ip && *ip == addr) return true;
  }
  return false;
}

bool IPPrefix::Contains(const IPAddress& addr) const {
  // An IPv6 network holds no IPv4 address, ::/0 included.
  if ((Bits >= 96 && Addr.IsV4()) != addr.IsV4()) return false;
  for (int i = 0; i < Bits; i += 8) {
    const int bits = std::min(8, Bits - i);
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits));
    if ((Addr.Bytes[i / 8] & mask) != (addr.Bytes[i / 8] & mask)) return false;
  }
  return true;
}

base::Result<std::vector<IPPrefix>> ParsePrefixes(std::string_view list) {
  std::vector<IPPrefix> out;
  for (std::size_t from = 0; from <= list.size();) {
    std::size_t comma = list.find(',', from);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string item = base::TrimSpace(list.substr(from, comma - from));
    from = comma + 1;
    if (item.empty()) continue;
    auto invalid = [&] { return base::Fail(base::Errorf("invalid address or prefix %q", item)); };
    const std::size_t slash = item.find('/');
    const std::string addr_text = item.substr(0, slash);
    IPPrefix p;
    in6_addr v6{};
    in_addr v4{};
    int width = 0;
    if (inet_pton(AF_INET6, addr_text.c_str(), &v6) == 1) {
      p.Addr = fromV6(v6);
      width = 128;
    } else if (inet_pton(AF_INET, addr_text.c_str(), &v4) == 1) {
      p.Addr = fromV4(v4);
      width = 32;
    } else {
      return invalid();
    }
    int bits = width;
    if (slash != std::string::npos) {
      const std::string len = item.substr(slash + 1);
      if (len.empty() || len.size() > 3 ||
          !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return invalid();
      bits = std::stoi(len);
      if (bits > width) return invalid();
    }
    p.Bits = bits + (128 - width);
    out.push_back(p);
  }
  return out;
}

std::string EgressRefusal(const EgressRule& rule, const IPAddress& addr) {
  AddressKind kind = ClassifyAddress(addr);
  std::string why = kindText(kind);
  if (why.empty() && IsHostAddress(addr)) why = "an address of this host";
  if (why.empty()) return "";
  if (kind != AddressKind::Unspecified &&
      std::ranges::any_of(rule.Allow, [&](const IPPrefix& p) { return p.Contains(addr); })) {
    return "";
  }
  return addr.String() + " is " + why;
}

base::Context WithEgress(const base::Context& ctx, EgressRule rule) { return base::WithValue(ctx, std::move(rule)); }

const EgressRule* EgressOf(const base::Context& ctx) { return ctx.Value<EgressRule>(); }

base::Context KeepEgress(const base::Context& from, const base::Context& to) {
  const EgressRule* rule = EgressOf(from);
  return rule ? WithEgress(to, *rule) : to;
}

void applyEgress(CURL* h, transfer& t) {
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, egressOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
}

base::Result<> JudgeURL(const base::Context& ctx, std::string_view url) {
  const EgressRule* rule = EgressOf(ctx);
  if (rule == nullptr) return {};
  auto u = base::ParseURL(url);
  if (!u || u->Hostname().empty()) return {};  // the store's own checks word a bad URL
  const std::string where = u->Scheme + "://" + u->Host;
  auto refused = [&](const std::string& why) { return base::Fail(base::Errorf("%s is refused: %s", where, why)); };
  if (auto literal = HostAddress(u->Hostname())) {
    if (std::string why = EgressRefusal(*rule, *literal); !why.empty()) return refused(why);
    return {};
  }
  // Resolved as a call would resolve it; every address it is given is seen
  // by the hook and none is connected to.
  constexpr auto kJudgeWait = std::chrono::seconds(5);
  curlGlobalInit();
  std::unique_ptr<CURL, curlDeleter> handle(curl_easy_init());
  if (!handle) return {};
  CURL* h = handle.get();
  Request probe;
  probe.Method = "GET";
  transfer t{};
  t.req = &probe;
  t.stop = ctx.stop_token();
  t.egress = rule;
  t.egress_judge_only = true;
  const std::string target = "http://" + u->Host + "/";
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kJudgeWait.count() * 1000));
  applyEgress(h, t);
  (void)curlPerform(h, ctx.stop_token());
  if (!t.egress_refused.empty()) return refused(t.egress_refused);
  return {};
}

}  // namespace zk::httpc
