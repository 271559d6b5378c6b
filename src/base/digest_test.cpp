#include "base/digest.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zk::base {
namespace {

TEST(Digest, Sha256HexKnownValues) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(LowerHex(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(LowerHex(bytes, 0), "");
}

TEST(Digest, Base64Encode) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"op:pw", "b3A6cHc="}}) {
    EXPECT_EQ(Base64Encode(in), want) << in;
  }
}

// Pieces of any size give the one-shot digest, and a finished hash starts
// over.
TEST(Digest, Sha256StreamMatchesOneShot) {
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Sha256 h;
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1) {
    h.Update(std::string_view(data).substr(at, step));
  }
  EXPECT_EQ(h.HexFinal(), Sha256Hex(data));
  h.Update("abc");
  EXPECT_EQ(h.HexFinal(), Sha256Hex("abc"));
}

}  // namespace
}  // namespace zk::base
