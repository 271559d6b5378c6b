#include "base/digest.h"

#include <gtest/gtest.h>

namespace zk::base {
namespace {

TEST(Digest, Sha256HexKnownValues) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(LowerHex(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(LowerHex(bytes, 0), "");
}

}  // namespace
}  // namespace zk::base
