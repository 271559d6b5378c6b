/*
 * Checks the hex, base64 and SHA-256 helpers against fixed texts, then against each other:
 * decoding undoes encoding, and hashing in pieces equals hashing at once.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zk::base {
namespace {

TEST(Digest, Sha256HexKnownValues) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes with a zero in the high digit, the low digit or both, so a dropped leading zero would
  // show.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(LowerHex(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(LowerHex(bytes, 0), "");
}

TEST(Digest, Base64Encode) {
  // Lengths 0 to 3 cover no padding, two signs and one; five bytes leave a remainder of two, hence
  // one sign.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"op:pw", "b3A6cHc="}}) {
    EXPECT_EQ(Base64Encode(in), want) << in;
  }
}

// The decoder: padding required, CR and LF skipped even inside the padding,
// and the fault's offset counted over the text as given.
TEST(Digest, Base64Decode) {
  // An empty err marks a case that must decode. A group cut off without padding is reported at its
  // start: "Zm9vZ" ends at 5 with one symbol read, giving 4. In "Zg=x" the fault is placed on the
  // '=' at 2, not on the x.
  struct decodeCase {
    std::string in, want, err;
  };
  // clang-format off
  for (const auto& c : std::vector<decodeCase>{
           {"",               "",       ""},
           {"Zg==",           "f",      ""},
           {"Zm8=",           "fo",     ""},
           {"Zm9vYmFy",       "foobar", ""},
           {"Zm9v\r\nYmFy\n", "foobar", ""},
           {"Zg=\r\n=",       "f",      ""},
           {"Zg",             "",       "illegal base64 data at input byte 0"},
           {"Zm9vZ",          "",       "illegal base64 data at input byte 4"},
           {"Zm9v!",          "",       "illegal base64 data at input byte 4"},
           {"Z===",           "",       "illegal base64 data at input byte 1"},
           {"Zg=",            "",       "illegal base64 data at input byte 3"},
           {"Zg=x",           "",       "illegal base64 data at input byte 2"},
           {"Zg==Zg==",       "",       "illegal base64 data at input byte 4"},
           {"Zm9v YmFy",      "",       "illegal base64 data at input byte 4"},
       }) {
    // clang-format on
    auto got = Base64Decode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
  // The explicit length keeps the leading NUL, at which a plain literal would end.
  EXPECT_EQ(Base64Decode(Base64Encode(std::string("\0\xff\x10", 3))).value(), std::string("\0\xff\x10", 3));
}

// Pieces of any size give the one-shot digest, and a finished hash starts
// over.
TEST(Digest, Sha256StreamMatchesOneShot) {
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Sha256 h;
  // Pieces grow as 1, 4, 13, 40, starting at 0, 1, 5, 18; at moves by the old step before step
  // grows, so no byte is skipped. substr shortens the last piece.
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1) {
    h.Update(std::string_view(data).substr(at, step));
  }
  EXPECT_EQ(h.HexFinal(), Sha256Hex(data));
  // The same object is reused on purpose: HexFinal initialises the context again, so no earlier
  // data may leak into this digest.
  h.Update("abc");
  EXPECT_EQ(h.HexFinal(), Sha256Hex("abc"));
}

}  // namespace
}  // namespace zk::base
