/*
 * Drives RepairStrandedRef through its two gates and on to the fixture's store. Stranded writes
 * the failed pipeline by SQL, and a repair is then either refused or changes those rows, which are
 * read back at the end. Refusals by the gates are checked by message text, refusals by the store
 * by error identity.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coord/fixture_test.h"
#include "store/tasks/retry.h"

namespace zk::coord {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class RepairTest : public testing::ReactorTest {
 protected:
  // A pipeline whose draft d finished with an unreadable ref, so that its
  // parent failed with "no review opened".
  void Stranded() {
    Row("p", "failed");
    SQL("UPDATE tasks SET result_ref = 'no review opened: result ref parses but names no branch' WHERE id = 'p'");
    Row("d", "done");
    SQL("UPDATE tasks SET result_ref = 'branch=b' WHERE id = 'd'");
    Pipe("p", "solo", "d");
    SQL("UPDATE pipelines SET status = 'failed' WHERE parent_task = 'p'");
  }
  base::Result<> Repair(const std::string& ref) {
    return RepairStrandedRef(ctx_, *st_, "d", ref, "ops", "fixed by hand");
  }
};

// The cases share one stranded pipeline, so their order matters: the three refused refs come first
// and must leave it stranded for the last one to repair. That last ref has passed=yes on its
// second line, outside the header, where it is not read as junk.
TEST_F(RepairTest, Gates) {
  Stranded();
  struct Case {
    std::string ref;
    std::string err_start;  // "" when the repair reaches the store and succeeds
    // clang-format off
  } cases[] = {
      {"branch=b alone", "refusing to repair d with a ref the reactor would also refuse: result ref does not parse"},
      {"already-landed=true", "refusing to repair d with a ref the reactor would also refuse: already-landed=true "
                              "carries no evidence"},
      {"branch=b committed=true passed=yes",
       "refusing to repair d: passed=\"yes\" is not a value the reactor can read\n  it would be treated exactly like "
       "an ABSENT key at every gate, so the repair\n  would assert something the record cannot support\n  use "
       "passed=true or passed=false, or leave the key out entirely"},
      {"branch=b committed=true already-landed=false\npassed=yes", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto err = Repair(c.ref);
    if (c.err_start.empty()) {
      EXPECT_TRUE(err.has_value()) << c.ref << ": " << err.error().Message();
    } else {
      ASSERT_FALSE(err.has_value()) << c.ref;
      EXPECT_THAT(err.error().Message(), StartsWith(c.err_start)) << c.ref;
    }
  }
  // The repair has already succeeded here; x is still refused because the branch gate runs before
  // the store is asked.
  auto unparseable = Repair("x");
  ASSERT_FALSE(unparseable.has_value());
  EXPECT_THAT(unparseable.error().Message(),
              HasSubstr("\n  the replacement must name a branch with committed=/passed=, or say already-landed=true\n"
                        "  repairing with an unparseable ref would strand the pipeline again on the next tick"));
  // The one accepted repair has reopened both rows, the parent from failed to blocked and the
  // pipeline from failed to active.
  EXPECT_EQ(Get("p").Status, "blocked");
  EXPECT_EQ(PipelineStatus("p"), "active");
}

TEST_F(RepairTest, StoreRefusalsComeBackUnwrapped) {
  Stranded();
  // This result does not say that no review was opened, so the store does not take d for a
  // stranded draft.
  SQL("UPDATE tasks SET result_ref = 'reviewer said no' WHERE id = 'p'");
  auto not_stranded = RepairStrandedRef(ctx_, *st_, "d", "already-landed=true pr=42", "ops", "why");
  ASSERT_FALSE(not_stranded.has_value());
  EXPECT_TRUE(base::Is(not_stranded.error(), store::ErrNotStrandedDraft())) << not_stranded.error().Message();
  // Both refs in this test pass the gates, so the errors come from the store.
  auto missing = RepairStrandedRef(ctx_, *st_, "nope", "branch=b committed=true", "ops", "why");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows())) << missing.error().Message();
}

}  // namespace
}  // namespace zk::coord
