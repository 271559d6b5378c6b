/*
 * Checks what IsNilSender takes for no sender: a null pointer, or a function wrapper holding no
 * function.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "wire/escalation.h"

namespace zk::wire {
namespace {

// A sender that is not an EscalationSenderFunc, so the cast in IsNilSender yields null and it
// counts as present.
class FixedSender final : public EscalationSender {
 public:
  Result<std::string> SendMessage(const base::Context&, const Message&) override { return std::string("id"); }
};

TEST(EscalationSenderTest, NilSenders) {
  EXPECT_TRUE(IsNilSender(nullptr));
  EXPECT_TRUE(IsNilSender(std::make_shared<EscalationSenderFunc>(nullptr)));
  EXPECT_FALSE(IsNilSender(std::make_shared<EscalationSenderFunc>(
      [](const base::Context&, const Message&) -> Result<std::string> { return std::string("id"); })));
  EXPECT_FALSE(IsNilSender(std::make_shared<FixedSender>()));
}

}  // namespace
}  // namespace zk::wire
