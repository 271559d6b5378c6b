/*
 * Tests landVerdict on its own, against rows written straight into a test store. The fixture
 * plants one approved pipeline and several stored definitions; a test picks a definition, adds a
 * project policy or approvals as needed, and asks for a verdict on a name and role. The log is
 * captured as well, because the sources of a requirement and the uncounted approvals are reported
 * only there.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "land/gates_internal.h"
#include "store/testutil_test.h"

namespace zk::land {
namespace {

const std::string kPolicyReviewed = "1111111111111111111111111111111111111111";
const std::string kPolicyHead1 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// A pipeline P of project proj, approved on review R of kPolicyReviewed, and
// definitions it may run, stored beside the shipped ones.
class LandPolicyGateTest : public zk::store::testing::StoreTest {
 protected:
  // The base set-up has to run first, since it provides the store that the inserts use. The
  // template planted here, solo, is none of the definitions stored below, so each test that needs
  // one of them calls Template.
  void SetUp() override {
    StoreTest::SetUp();
    Exec("INSERT INTO tasks (id, type, status, project) VALUES ('P', 'execute', 'blocked', 'proj')");
    Exec("INSERT INTO tasks (id, type, status, result_ref, reviewed_sha) VALUES ('R', 'review', 'done', 'approve', ?)",
         {kPolicyReviewed});
    Exec("INSERT INTO pipelines (parent_task, template, review_task, status) VALUES ('P', 'solo', 'R', 'approved')");
    StoreDefinition("strict-land", R"({"min_approvers":3,"allowed_landers":["carol"]})");
    StoreDefinition("two-land", R"({"min_approvers":2})");
    StoreDefinition("open-land", "");
    base::SetLogOutput(&log_);
  }
  void TearDown() override {
    // log_ is destroyed with the fixture, so the logger must let go of it first.
    base::SetLogOutput(nullptr);
    StoreTest::TearDown();
  }
  // A definition of execute, review and land; land_config as given ("" for none).
  void StoreDefinition(const std::string& name, const std::string& land_config) {
    // With no land_config the key is left out altogether, so the stage carries no config rather
    // than an empty one.
    std::string land =
        land_config.empty() ? R"({"name":"land"})" : R"({"name":"land","land_config":)" + land_config + "}";
    Exec("INSERT INTO pipeline_config (name, definition, updated) VALUES (?, ?, 1)",
         {name, R"({"name":")" + name + R"(","stages":[{"name":"execute"},{"name":"review"},)" + land + "]}"});
  }
  void Template(const std::string& name) { Exec("UPDATE pipelines SET template = ? WHERE parent_task = 'P'", {name}); }
  base::Result<LandVerdict> Allowed(const std::string& name, const std::string& role) {
    return landVerdict(*store_, ctx_, "proj", "P", name, role);
  }
  static std::string Upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }
  std::ostringstream log_;
};

// Neither source asks for anything, so even a caller with no name and no role is allowed. The same
// holds once the pipeline row is gone and there is no definition to consult.
TEST_F(LandPolicyGateTest, NothingRequiredAllowsAnyone) {
  Template("open-land");
  auto got = Allowed("", "");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Kind, VerdictKind::Allowed);
  EXPECT_EQ(got->Text, "");
  Exec("DELETE FROM pipelines");
  EXPECT_TRUE(Allowed("", "")->Allowed()) << "a parent without a pipeline";
}

// The project asks for 2 and the definition for 3, so 3 applies. The approval without a SHA and
// the one for the reviewed commit both count, giving 2 of 3, and a third approval then turns the
// refusal into a pass.
TEST_F(LandPolicyGateTest, TheHigherMinimumAppliesAndBothAreNamed) {
  Template("strict-land");
  Exec("INSERT INTO land_policy (project, min_approvers) VALUES ('proj', 2)");
  Exec("INSERT INTO approval (parent_task, approver, ts, sha) VALUES ('P', 'a', 1, ''), ('P', 'b', 1, ?)",
       {Upper(kPolicyReviewed)});
  auto got = Allowed("carol", "admin");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->Allowed());
  EXPECT_EQ(got->Text, "needs 3 approver(s), has 2");
  EXPECT_EQ(got->Kind, VerdictKind::TooFewApprovers);
  // The notes stand in the order in which they were gathered: the project's policy, then the
  // definition's minimum, then its landers.
  EXPECT_NE(log_.str().find("land refused for P in project \"proj\": needs 3 approver(s), has 2 (in force: project "
                            "\"proj\" land_policy min_approvers=2; pipeline \"strict-land\" land_config "
                            "min_approvers=3; pipeline \"strict-land\" land_config allowed_landers=[carol])"),
            std::string::npos)
      << log_.str();

  Exec("INSERT INTO approval (parent_task, approver, ts, sha) VALUES ('P', 'c', 1, ?)", {kPolicyReviewed});
  got = Allowed("carol", "admin");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Allowed()) << got->Text;
}

// The definition lists carol and the project lists admin, so a principal needs both. carol/admin
// matches one list by name and the other by role; carol/user fails the project's list and
// dave/admin the definition's. Matching is case-sensitive, so Carol fails too.
TEST_F(LandPolicyGateTest, ThePrincipalMustBelongToEveryLanderList) {
  Template("strict-land");  // landers: carol
  Exec("INSERT INTO land_policy (project, min_approvers, allowed_landers) VALUES ('proj', 0, 'admin')");
  // Three approvals meet the definition's minimum of 3, which leaves the lander lists alone to
  // decide.
  Exec("INSERT INTO approval (parent_task, approver, ts) VALUES ('P', 'a', 1), ('P', 'b', 1), ('P', 'c', 1)");
  struct Case {
    std::string name, role;
    bool allowed;
    // clang-format off
  } cases[] = {
      {"carol", "admin", true},
      {"carol", "user", false},
      {"admin", "carol", true},  // names and roles share one namespace
      {"dave", "admin", false},
      {"", "admin", false},
      {"Carol", "admin", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto got = Allowed(c.name, c.role);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Allowed(), c.allowed) << c.name << "/" << c.role;
    if (!c.allowed) {
      EXPECT_EQ(got->Text, base::Sprintf("principal %q is not permitted to land in project %q", c.name, "proj"));
      EXPECT_EQ(got->Kind, VerdictKind::NotALander);
    }
  }
}

// Approval a names no commit and counts; b names a commit other than the reviewed one and does
// not. That leaves 1 of the 2 required.
TEST_F(LandPolicyGateTest, ApprovalsForAnotherCommitAreNotCounted) {
  Template("two-land");
  Exec("INSERT INTO approval (parent_task, approver, ts, sha) VALUES ('P', 'a', 1, ''), ('P', 'b', 1, ?)",
       {kPolicyHead1});
  // This definition has no lander list, so any name gets as far as the approval count.
  auto got = Allowed("anyone", "admin");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->Allowed());
  EXPECT_EQ(got->Text, "needs 2 approver(s), has 1");
  EXPECT_NE(log_.str().find("land refused for P: 1 approval(s) not counted because they are for a commit other than "
                            "the landing commit " +
                            kPolicyReviewed),
            std::string::npos)
      << log_.str();
}

}  // namespace
}  // namespace zk::land
