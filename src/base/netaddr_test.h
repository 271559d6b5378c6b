// Spellings of addresses and what each is: the table the address type is
// tested on, and every reader that asks "is this loopback, this host,
// local" with it.
#pragma once

#include <string>
#include <vector>

#include "base/netaddr.h"

namespace zk::base::testing {

struct AddressSpelling {
  std::string text;
  std::string reads_as;  // the address as ParseIP reads it; "" for a name or nothing
  AddressKind kind;
  bool is_private = false;
  bool plain = false;    // a socket or an operator's list may write it so
  bool carried = false;  // an IPv6 form carrying the IPv4 address it is judged as, not itself of its kind
};

// clang-format off
inline const std::vector<AddressSpelling> kAddressSpellings = {
    // Loopback, in every form a resolver takes.
    {"127.0.0.1", "127.0.0.1", AddressKind::Loopback, false, true},
    {"127.0.0.2", "127.0.0.2", AddressKind::Loopback, false, true},
    {"127.0.1.1", "127.0.1.1", AddressKind::Loopback, false, true},
    {"127.255.255.254", "127.255.255.254", AddressKind::Loopback, false, true},
    {"127.1", "127.0.0.1", AddressKind::Loopback},
    {"2130706433", "127.0.0.1", AddressKind::Loopback},
    {"0x7f.1", "127.0.0.1", AddressKind::Loopback},
    {"0x7f.0.0.1", "127.0.0.1", AddressKind::Loopback},
    {"0177.0.0.1", "127.0.0.1", AddressKind::Loopback},
    {"127.0.0.1.", "127.0.0.1", AddressKind::Loopback},
    {"::1", "::1", AddressKind::Loopback, false, true},
    {"[::1]", "::1", AddressKind::Loopback},
    {"[::1%lo]", "::1", AddressKind::Loopback},
    {"::ffff:127.0.0.1", "127.0.0.1", AddressKind::Loopback, false, true},
    {"[::ffff:127.0.1.1]", "127.0.1.1", AddressKind::Loopback},
    {"[::ffff:7f00:1]", "127.0.0.1", AddressKind::Loopback},
    {"::FFFF:7F00:2", "127.0.0.2", AddressKind::Loopback, false, true},
    {"::127.0.0.1", "::127.0.0.1", AddressKind::Loopback, false, true, true},
    {"64:ff9b::127.0.0.1", "64:ff9b::7f00:1", AddressKind::Loopback, false, true, true},
    // Unspecified: a connection to it reaches this host.
    {"0.0.0.0", "0.0.0.0", AddressKind::Unspecified, false, true},
    {"0", "0.0.0.0", AddressKind::Unspecified},
    {"0.1.2.3", "0.1.2.3", AddressKind::Unspecified, false, true},
    {"::", "::", AddressKind::Unspecified, false, true},
    {"[::]", "::", AddressKind::Unspecified},
    {"::ffff:0.0.0.0", "0.0.0.0", AddressKind::Unspecified, false, true},
    {"::2", "::2", AddressKind::Unspecified, false, true, true},
    // The link: cloud metadata and the host's neighbours.
    {"169.254.169.254", "169.254.169.254", AddressKind::LinkLocal, false, true},
    {"[::ffff:169.254.1.1]", "169.254.1.1", AddressKind::LinkLocal},
    {"::169.254.169.254", "::169.254.169.254", AddressKind::LinkLocal, false, true, true},
    {"fe80::1", "fe80::1", AddressKind::LinkLocal, false, true},
    {"fe80::1%eth0", "fe80::1", AddressKind::LinkLocal},
    {"FEBF::1", "febf::1", AddressKind::LinkLocal, false, true},
    {"fd00:ec2::254", "fd00:ec2::254", AddressKind::Metadata, true, true},
    // Private networks.
    {"10.20.3.4", "10.20.3.4", AddressKind::Other, true, true},
    {"10.1", "10.0.0.1", AddressKind::Other, true},
    {"172.16.0.1", "172.16.0.1", AddressKind::Other, true, true},
    {"172.31.255.255", "172.31.255.255", AddressKind::Other, true, true},
    {"192.168.1.20", "192.168.1.20", AddressKind::Other, true, true},
    {"::ffff:192.168.1.20", "192.168.1.20", AddressKind::Other, true, true},
    {"fd00::5", "fd00::5", AddressKind::Other, true, true},
    {"fc00::1", "fc00::1", AddressKind::Other, true, true},
    {"64:ff9b::10.0.0.1", "64:ff9b::a00:1", AddressKind::Other, false, true, true},
    // Elsewhere.
    {"172.32.0.1", "172.32.0.1", AddressKind::Other, false, true},
    {"169.255.0.1", "169.255.0.1", AddressKind::Other, false, true},
    {"128.0.0.1", "128.0.0.1", AddressKind::Other, false, true},
    {"192.0.2.7", "192.0.2.7", AddressKind::Other, false, true},
    {"fec0::1", "fec0::1", AddressKind::Other, false, true},
    {"2001:db8::1", "2001:db8::1", AddressKind::Other, false, true},
    // Names and what is no address at all.
    {"localhost", "", AddressKind::Other},
    {"forge.example", "", AddressKind::Other},
    {"127.0.0.1 x", "", AddressKind::Other},
    {"127.0.0.1.evil.example", "", AddressKind::Other},
    {"256.0.0.1", "", AddressKind::Other},
    {"", "", AddressKind::Other},
};
// clang-format on

}  // namespace zk::base::testing
