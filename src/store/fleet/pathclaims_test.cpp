/*
 * Runs claims through create, list and release against a store whose clock the tests control. The
 * fixture fixes the start time, so creation times and list order can be checked exactly.
 * Overlapping paths are expected to be accepted, while a repeated id or a release by a non-holder
 * is expected to fail with an exact message.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "store/fleet/pathclaims.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::Claim;

class ClaimsTest : public testing::ClockedStoreTest {
 protected:
  ClaimsTest() : ClockedStoreTest(1'700'000'000) {}
};

TEST_F(ClaimsTest, CreateFillsIdProjectAndTakesTheServersTime) {
  Claim c;
  c.Worker = "w1";
  c.Paths = {"src/a.cpp", "docs/"};
  c.Branch = "feat";
  c.Note = "refactor";
  c.Created = 42;  // a caller's time is not taken
  auto id = CreateClaim(*store_, ctx_, c);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  // A generated id is 16 lowercase hex digits.
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);

  auto list = ListClaims(*store_, ctx_, "");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const Claim& got = (*list)[0];
  EXPECT_EQ(got.ID, *id);
  EXPECT_EQ(got.Project, "default");
  EXPECT_EQ(got.Worker, "w1");
  EXPECT_EQ(got.Paths, (wire::StrList{"src/a.cpp", "docs/"}));
  EXPECT_EQ(got.Branch, "feat");
  EXPECT_EQ(got.Note, "refactor");
  EXPECT_EQ(got.Created, 1'700'000'000);
}

TEST_F(ClaimsTest, OverlappingClaimsAreBothKeptAndListedOldestFirst) {
  ASSERT_TRUE(CreateClaim(*store_, ctx_, Claim{"c1", "p", "w1", {"src/x"}, "", "", 0}).has_value());
  // Moves the clock so that c1 is stored at 1'700'000'000 and c2 at 1'700'000'005, which settles
  // their order. c3 shares c2's time, so the unfiltered list below is checked by size alone.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(CreateClaim(*store_, ctx_, Claim{"c2", "p", "w2", {"src/x"}, "", "", 0}).has_value());
  ASSERT_TRUE(CreateClaim(*store_, ctx_, Claim{"c3", "q", "w3", {"src/x"}, "", "", 0}).has_value());

  auto p = ListClaims(*store_, ctx_, "p");
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].ID, "c1");
  EXPECT_EQ((*p)[1].ID, "c2");
  auto all = ListClaims(*store_, ctx_, "");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
}

TEST_F(ClaimsTest, DuplicateIdIsRefused) {
  ASSERT_TRUE(CreateClaim(*store_, ctx_, Claim{"c1", "", "w1", {}, "", "", 0}).has_value());
  // A different worker is used here to show that ids are unique across workers, not per worker.
  auto dup = CreateClaim(*store_, ctx_, Claim{"c1", "", "w2", {}, "", "", 0});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "create claim: UNIQUE constraint failed: claims.id");
}

TEST_F(ClaimsTest, OnlyTheHolderReleases) {
  ASSERT_TRUE(CreateClaim(*store_, ctx_, Claim{"c1", "", "w1", {"a"}, "", "", 0}).has_value());
  struct Case {
    std::string id, worker, want;
    // clang-format off
  } refused[] = {
      {"c1", "w2", R"(release claim "c1" by "w2": sql: no rows in result set)"},
      {"nope", "w1", R"(release claim "nope" by "w1": sql: no rows in result set)"},
  };
  // clang-format on
  for (const auto& c : refused) {
    auto r = ReleaseClaim(*store_, ctx_, c.id, c.worker);
    ASSERT_FALSE(r.has_value());
    // The sentinel must stay recognisable through the wrapping, since callers test for it and not
    // for the text.
    EXPECT_TRUE(base::Is(r.error(), base::ErrNoRows()));
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The refused releases must have left the row in place.
  auto still = ListClaims(*store_, ctx_, "");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->size(), 1u);

  ASSERT_TRUE(ReleaseClaim(*store_, ctx_, "c1", "w1").has_value());
  auto gone = ListClaims(*store_, ctx_, "");
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->empty());
}

}  // namespace
}  // namespace zk::store
