#include "wire/evidence.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/json.h"

namespace zk::wire {
namespace {

TEST(CheckIDsSHA256Test, EachIdEndsInALineFeed) {
  // The empty list hashes empty input; every id, the last included, ends in
  // a line feed.
  EXPECT_EQ(CheckIDsSHA256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(CheckIDsSHA256({"build", "test"}), base::Sha256Hex("build\ntest\n"));
  EXPECT_NE(CheckIDsSHA256({"build", "test"}), CheckIDsSHA256({"test", "build"}));
  EXPECT_NE(CheckIDsSHA256({""}), CheckIDsSHA256({}));
}

TEST(EvidenceJSONTest, Keys) {
  ConditionHead h{"rev", 2, "aa", "bb", 3, "1 file", "w1", 99};
  EXPECT_EQ(*base::json::Marshal(h),
            R"({"reviewTask":"rev","seq":2,"from":"aa","head":"bb","commits":3,"diffstat":"1 file",)"
            R"("reviewer":"w1","ts":99})");
  LandPolicy p;
  p.Project = "p";
  EXPECT_EQ(*base::json::Marshal(p), R"({"project":"p","minApprovers":0,"allowedLanders":[],"effect":""})");
}

}  // namespace
}  // namespace zk::wire
