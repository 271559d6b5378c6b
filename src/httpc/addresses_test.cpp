// The package's readers of "is this this host" ask the one address type:
// each answers the shared table of spellings as the type does.
#include <gtest/gtest.h>

#include <string>

#include "base/netaddr_test.h"
#include "httpc/egress.h"
#include "httpc/mail_internal.h"

namespace zk::httpc {
namespace {

using base::AddressKind;
using base::testing::kAddressSpellings;

TEST(AddressReaders, MailAndEgressAnswerTheTableAsTheAddressTypeDoes) {
  for (const auto& c : kAddressSpellings) {
    SCOPED_TRACE("\"" + c.text + "\"");
    if (c.reads_as.empty()) {
      EXPECT_EQ(mailLoopbackHost(c.text), c.text == "localhost");
      continue;
    }
    const bool loopback = c.kind == AddressKind::Loopback && !c.carried;
    EXPECT_EQ(mailLoopbackHost(c.text), loopback);
    EXPECT_EQ(mailClearPasswordHost(c.text), c.reads_as == "127.0.0.1" || c.reads_as == "::1");
    const auto addr = base::ParseIP(c.text);
    const std::string refusal = EgressRefusal(EgressRule{}, *addr);
    if (c.kind != AddressKind::Other) {
      EXPECT_EQ(refusal.rfind(c.reads_as + " is ", 0), 0u) << refusal;
    } else {
      EXPECT_EQ(refusal.empty(), !addr->IsOwnHost()) << refusal;
    }
  }
}

}  // namespace
}  // namespace zk::httpc
