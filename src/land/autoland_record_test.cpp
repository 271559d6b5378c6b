/*
 * Checks how the outcome of an automatic land is turned into short one-line text and where that
 * text ends up. The first two tests use no store: one feeds strings to the text helpers, the other
 * feeds pipeline definitions to the exclusion summary. The last two go through the fixture's store
 * and read back what was left there: a ref on the task row, an audit row or a log line. Their
 * steps build on each other, so each expectation depends on the rows written before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "base/json.h"
#include "base/log.h"
#include "land/autoland_fixture_test.h"
#include "land/autoland_internal.h"
#include "land/land.h"
#include "store/audit/audit.h"
#include "store/tasks/tasks.h"
#include "store/testutil_test.h"

namespace zk::land {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Added after the cut, so a shortened text is longer than its limit by this suffix.
const std::string kTruncated = " …(truncated; the full reason is in the response and the coordinator log)";

TEST(AutoLandText, OneLineAndAuditForms) {
  // One character in two bytes. After 599 other bytes it fills bytes 600 and 601, so a cut at 600
  // would split it and the text has to end at 599.
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string name, text;
    // Counted in bytes; 0 turns the cut off.
    int limit;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"collapsed", "  refused:\n\tthe  branch\r\nmoved \xC2\x85 ", 600, "refused: the branch moved"},
      {"exactly the limit", std::string(600, 'a'), 600, std::string(600, 'a')},
      {"over the limit", std::string(700, 'b'), 600, std::string(600, 'b') + kTruncated},
      {"never inside a character", std::string(599, 'c') + e_acute + "d", 600, std::string(599, 'c') + kTruncated},
      {"no limit", std::string(700, 'b'), 0, std::string(700, 'b')},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(AutoLandOneLine(c.text, c.limit), c.want) << c.name;

  // The audit form collapses whitespace in the same way but stops at 400 bytes with a shorter
  // mark. Below, 399 bytes plus a two-byte character make 401, so the whole character goes.
  EXPECT_EQ(autoLandAuditField(" a\n b "), "a b");
  EXPECT_EQ(autoLandAuditField(std::string(400, 'x')), std::string(400, 'x'));
  EXPECT_EQ(autoLandAuditField(std::string(399, 'x') + e_acute), std::string(399, 'x') + "…(cut)");
}

// A helper that returns a value cannot use ASSERT, so a failed load is reported and an empty
// definition lets the test carry on.
config::Definition load(const std::string& json) {
  auto d = config::Load(json);
  EXPECT_TRUE(d.has_value()) << json << ": " << (d ? "" : d.error().Message());
  return d ? *d : config::Definition{};
}

// The gates text is spliced in as raw JSON and must be a complete array. The land stage comes last
// and execute first, which the back() and front() edits below rely on.
std::string landWith(const std::string& gates) {
  return R"({"name":"x","stages":[{"name":"execute"},{"name":"review"},{"name":"land","gates":)" + gates +
         R"(}],"parent_lands":true})";
}

// A missing key and an empty list both read as none, while a value of the wrong shape is shown as
// unreadable instead of passing for none. Listed categories come out trimmed, sorted and without
// duplicates.
TEST(AutoLandExclusions, DescribesTheGateOfTheLandStage) {
  struct Case {
    std::string gates, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {R"([{"kind":"auto-land"}])", "none"},
      {R"([{"kind":"auto-land","with":{"exclude_categories":[]}}])", "none"},
      {R"([{"kind":"auto-land","with":{"max_lines":3}}])", "none"},
      {R"([{"kind":"human-land"},{"kind":"auto-land","with":{"exclude_categories":["tests-only"," docs-only","tests-only"]}}])",
       "[docs-only tests-only]"},
      {R"([{"kind":"human-land"}])", "no-auto-land-gate"},
      {R"([{"kind":"auto-land","with":{"exclude_categories":"docs-only"}}])", "unreadable(docs-only)"},
      {R"([{"kind":"auto-land","with":{"exclude_categories":["docs", 1]}}])", "unreadable([docs 1])"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(AutoLandExclusionsOf(load(landWith(c.gates))), c.want) << c.gates;

  config::Definition two = load(landWith(R"([{"kind":"auto-land"}])"));
  two.Stages.back().Gates.push_back(config::GateDef{.Kind = "auto-land"});
  EXPECT_EQ(AutoLandExclusionsOf(two), "ambiguous(2-auto-land-gates)");

  // Only the stage named land counts.
  config::Definition elsewhere = load(landWith(R"([{"kind":"human-land"}])"));
  elsewhere.Stages.front().Gates.push_back(config::GateDef{.Kind = "auto-land"});
  EXPECT_EQ(AutoLandExclusionsOf(elsewhere), "no-auto-land-gate");

  config::Definition long_value = load(landWith(R"([{"kind":"auto-land"}])"));
  // The cut applies to the value alone, so the closing parenthesis still follows the mark.
  long_value.Stages.back().Gates.back().With["exclude_categories"] = base::json::Value::String(std::string(500, 'z'));
  EXPECT_EQ(AutoLandExclusionsOf(long_value), "unreadable(" + std::string(400, 'z') + "…(cut))");
}

class AutoLandRecordTest : public zk::land::testing::AutoLandRecordFixture {};

TEST_F(AutoLandRecordTest, ARefusalReplacesTheLastAndAPermitRemovesIt) {
  SetAutoLandRefusal(*store_, "T", "first\nrefusal");
  EXPECT_THAT(Refs(), ElementsAre("a=1", "b=2", "auto-land-refused=first refusal"));
  SetAutoLandRefusal(*store_, "T", std::string(700, 'r'));
  EXPECT_THAT(Refs(), ElementsAre("a=1", "b=2", "auto-land-refused=" + std::string(600, 'r') + kTruncated));
  SetAutoLandRefusal(*store_, "T", "");
  EXPECT_THAT(Refs(), ElementsAre("a=1", "b=2"));

  // Nothing to remove and nothing to record: the row is not written.
  Exec("UPDATE tasks SET updated = 5 WHERE id = 'T'");
  SetAutoLandRefusal(*store_, "T", "");
  SetAutoLandRefusal(*store_, "T", "again");
  // Recording the first "again" is a real write, so the stamp is put back to 5. If it is still 5
  // after the repeat, an identical refusal wrote nothing.
  Exec("UPDATE tasks SET updated = 5 WHERE id = 'T'");
  SetAutoLandRefusal(*store_, "T", "again");
  EXPECT_EQ(Updated(), 5);
  EXPECT_THAT(Refs(), ElementsAre("a=1", "b=2", "auto-land-refused=again"));

  // A row that cannot be read ends in a log line; the caller gets no error.
  SetAutoLandRefusal(*store_, "missing", "x");
  EXPECT_THAT(log_.str(), HasSubstr("auto-land missing: cannot read row to record the decision: get task "));
}

TEST_F(AutoLandRecordTest, ExclusionChangesAreAuditedOnce) {
  EXPECT_EQ(AutoLandExclusionsStored(*store_, ctx_, "nope"), "no-such-pipeline");
  EXPECT_EQ(AutoLandExclusionsStored(*store_, ctx_, "solo"), "no-auto-land-gate");
  Exec("INSERT INTO pipeline_config (name, definition, updated) VALUES ('x', ?, 1)",
       {landWith(R"([{"kind":"auto-land","with":{"exclude_categories":["base"]}}])")});
  EXPECT_EQ(AutoLandExclusionsStored(*store_, ctx_, "x"), "[base]");

  // Equal old and new values leave no row, which is why three calls give two rows.
  AuditAutoLandExclusionChange(*store_, ctx_, "", "x", "none", "none");
  AuditAutoLandExclusionChange(*store_, ctx_, "", "x", "none", "[base]");
  // The line break in the name must become a space in the audit target.
  AuditAutoLandExclusionChange(*store_, ctx_, "lead", "x\ny", "[base]", "no-such-pipeline");
  auto listed = zk::store::ListAudit(*store_, ctx_, 10);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  const auto& rows = *listed;
  // Must stop the test on failure, since the rows are indexed next.
  ASSERT_EQ(rows.size(), 2u);  // newest first
  EXPECT_EQ(rows[1].Actor, "anon");
  EXPECT_EQ(rows[1].Action, "autoland-exclusions");
  EXPECT_EQ(rows[1].Target, "pipeline=x old=none new=[base]");
  EXPECT_EQ(rows[1].Status, 200);
  EXPECT_EQ(rows[1].Project, "");
  EXPECT_EQ(rows[0].Actor, "lead");
  EXPECT_EQ(rows[0].Target, "pipeline=x y old=[base] new=no-such-pipeline");

  // The row for x is still valid, yet its answer becomes unknown: one unreadable definition is
  // enough to spoil the lookup.
  Exec("INSERT INTO pipeline_config (name, definition, updated) VALUES ('broken', 'x', 1)");
  EXPECT_EQ(AutoLandExclusionsStored(*store_, ctx_, "x"), "unknown");
}

}  // namespace
}  // namespace zk::land
