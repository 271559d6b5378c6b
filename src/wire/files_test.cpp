/*
 * Checks the text of the three named states and, through a cast 7, of a value outside them.
 */
#include "wire/files.h"

#include <gtest/gtest.h>

namespace zk::wire {
namespace {

TEST(DelabelStateTest, String) {
  EXPECT_EQ(String(DelabelUnknown), "DelabelUnknown");
  EXPECT_EQ(String(DelabelFailed), "DelabelFailed");
  EXPECT_EQ(String(DelabelOK), "DelabelOK");
  EXPECT_EQ(String(static_cast<DelabelState>(7)), "DelabelState(7)");
}

}  // namespace
}  // namespace zk::wire
