/*
 * Drives the pipeline definition endpoints through a running test server and then looks into its
 * SQLite file to see what was really written. The fixture registers one worker before the server
 * starts; each test calls Start itself, so options and tokens can be set first. Most tests run a
 * table of requests against one server, and where a table stores or deletes, its rows depend on
 * those before them. Answers are checked for exact text where clients see it, and the
 * pipeline_config and audit_log tables for side effects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/pipeline_config_internal.h"
#include "api/testserver_test.h"
#include "base/json.h"
#include "config/definition.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::Reply;
using pcjson = nlohmann::json;

// An A-shape with one auto-land gate excluding docs-only changes.
const std::string kGatedDoc =
    R"({"name":"gated","stages":[{"name":"execute","runs_on_execute_host":true},{"name":"review"},
  {"name":"land","gates":[{"kind":"auto-land","with":{"exclude_categories":["docs-only"]}}]}],"parent_lands":true})";
// Loads and is staffable, but no composition the reactor runs.
const std::string kOddDoc = R"({"name":"odd","stages":[{"name":"execute"},{"name":"review"}],"parent_lands":false})";
// Names a capability no registered worker holds.
const std::string kNeedyDoc =
    R"({"name":"needy","stages":[{"name":"execute","runs_on_execute_host":true,"required_caps":["gpu-x"]},
  {"name":"review"},{"name":"land"}],"parent_lands":true})";

// Holds the worker, the database access and the request shorthands the tests share. Exec and
// Column each open their own connection to the server's database file, so they see what the
// handlers committed and not what they merely answered.
class PipelineConfigTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    // The base goes first: the insert needs its directory and the workers table.
    ServerTest::SetUp();
    // This one worker is the whole fleet that definitions are checked against. It can execute,
    // review and land, so kGatedDoc is satisfiable, while the gpu-x stage of kNeedyDoc finds
    // nobody.
    Exec(
        "INSERT INTO workers (id, name, capabilities, status, max_tier) VALUES "
        "('w1', 'w1', '[\"can-execute\",\"can-review\",\"can-land\"]', 'idle', 90)");
  }

  void Exec(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec(sql, {}).has_value()) << sql;
  }
  // Gives the first column of each row as text; a query for more columns loses the rest.
  std::vector<std::string> Column(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    std::vector<std::string> out;
    auto rows = d.Query(sql);
    EXPECT_TRUE(rows.has_value());
    // EXPECT_TRUE lets the function go on after a failure, so the rows are tested again before
    // use.
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.Text(0));
    }
    return out;
  }
  // Lists only what was posted: shipped definitions have no row here, so a fresh server gives an
  // empty list.
  std::vector<std::string> Stored() { return Column("SELECT name FROM pipeline_config ORDER BY name"); }
  // Actor and target are joined with a space so that one string comparison covers both, and the id
  // order keeps the rows in the order they were written.
  std::vector<std::string> Audits() {
    return Column("SELECT actor || ' ' || target FROM audit_log WHERE action = 'autoland-exclusions' ORDER BY id");
  }
  Reply Post(const std::string& body, const std::string& token = "") {
    return Send("POST", "/pipeline-config", token, body);
  }
  // With exceptions off, a body that is not JSON gives a discarded value here and does not throw
  // from the parse itself.
  static pcjson JSON(const Reply& r) { return pcjson::parse(r.body, nullptr, false); }
};

TEST_F(PipelineConfigTest, ListsTheEffectiveSetWithSources) {
  Start();
  Reply all = Do("GET", "/pipeline-config");
  ASSERT_EQ(all.status, 200) << all.body;
  const pcjson shipped_list = JSON(all)["definitions"];
  std::vector<std::string> names;
  for (const auto& d : shipped_list) {
    names.push_back(d["name"]);
    EXPECT_EQ(d["source"], "shipped") << d;
  }
  // The exact shipped set in name order. Shipping another definition changes this list as well as
  // the count and the positions checked at the end of the test.
  EXPECT_EQ(names, (std::vector<std::string>{"bench", "draft-review", "execute-review", "plan-execute",
                                             "plan-execute-shared", "solo", "solo-human"}));
  const pcjson first = shipped_list[0];
  EXPECT_TRUE(first.contains("parentLands") && first["stages"].is_array()) << first;

  // The shipped document is posted back unchanged and still counts as an override below, because
  // the source depends on a stored row existing and not on any difference in content.
  auto shipped = base::json::Marshal(*config::ForTemplate("execute-review"));
  ASSERT_TRUE(shipped.has_value());
  ASSERT_EQ(Post(*shipped).status, 200);
  ASSERT_EQ(Post(kGatedDoc).status, 200);

  struct Case {
    std::string name;
    int status;
    std::string source;
  };
  const Case cases[] = {
      {"solo", 200, "shipped"},
      {"execute-review", 200, "override"},
      {"gated", 200, "custom"},
      {"nowhere", 404, ""},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", "/pipeline-config?name=" + c.name);
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "no pipeline definition named " + c.name + "\n");
      continue;
    }
    const pcjson got = JSON(r);
    EXPECT_EQ(got["name"], c.name);
    EXPECT_EQ(got["source"], c.source) << c.name;
    EXPECT_EQ(got["definition"]["name"], c.name);
    EXPECT_TRUE(got["definition"].contains("parent_lands")) << got;  // the document keeps snake case
  }
  // Seven shipped definitions and gated make eight: the stored execute-review takes the place of
  // the shipped one and adds no row. By name, bench and draft-review come first, so execute-review
  // is at 2 and gated at 3.
  const pcjson listed = JSON(Do("GET", "/pipeline-config"))["definitions"];
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[2]["name"], "execute-review");
  EXPECT_EQ(listed[2]["source"], "override");
  EXPECT_EQ(listed[3]["name"], "gated");
  EXPECT_EQ(listed[3]["stages"], pcjson({"execute", "review", "land"}));
  EXPECT_EQ(listed[3]["parentLands"], true);
}

TEST_F(PipelineConfigTest, BodiesThatAreRefusedStoreNothing) {
  Start();
  // The repeat sits inside the gate's "with" object, so a check of the gate's top level alone
  // would miss it. Stages and gates count from 0 in the message: land is stage 2 and its only gate
  // is gate 0.
  const std::string repeated_deep = R"({"name":"gated","stages":[{"name":"execute"},{"name":"review"},
    {"name":"land","gates":[{"kind":"auto-land","with":{"max_lines":1,"max_lines":2}}]}],"parent_lands":true})";
  // Here the keys differ in case only, "kind" and "KIND", and the list itself is spelled "Gates".
  // Both must be matched without regard to case, as the lenient decoder does, and the message
  // quotes the second spelling.
  const std::string repeated_folded = R"({"name":"gated","stages":[{"name":"execute"},{"name":"review"},
    {"name":"land","Gates":[{"kind":"auto-land","KIND":"auto-land"}]}],"parent_lands":true})";
  struct Case {
    std::string what, body;
    std::string want;  // the whole answer, or what it begins with
    int status = 400;
  };
  // The last row is kDefinitionBodyCap + 1 spaces, 1048577 bytes, one past the cap, and is the
  // only one to expect 413.
  const Case cases[] = {
      {"a gate repeats a key", repeated_deep, "a gate repeats a JSON key: stage 2 gate 0.with has key \"max_lines\""},
      {"a gate's top level repeats a key in another case", repeated_folded,
       "a gate repeats a JSON key: stage 2 gate 0 has key \"KIND\" twice"},
      {"no body", "", "EOF"},
      {"not JSON", "name=gated", "invalid character 'a' in literal null (expecting 'u')"},
      {"over the cap", std::string(kDefinitionBodyCap + 1, ' '), "request body too large", 413},
  };
  for (const Case& c : cases) {
    // Both routes must refuse alike, or a document could pass validation and then fail to store
    // for a fault in its text.
    for (const std::string route : {"/pipeline-config", "/pipeline-config/validate"}) {
      Reply r = Send("POST", route, "", c.body);
      EXPECT_EQ(r.status, c.status) << c.what << " " << route;
      EXPECT_THAT(r.body, ::testing::StartsWith(c.want)) << c.what << " " << route;
    }
  }
  // Looked at once after all the requests, so a write by any of them shows up here.
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(Audits().empty());
}

TEST_F(PipelineConfigTest, StoresLenientlyAndSaysWhetherTheReactorRunsIt) {
  Start();
  struct Case {
    std::string what, body, name;
    bool dispatchable;
  };
  const Case cases[] = {
      {"unknown keys dropped, case ignored, trailing data ignored",
       R"({"NAME":"loose","colour":"blue","stages":[{"name":"execute","runs_on_execute_host":true,"shade":1},{"name":"review"},{"name":"land"}],
          "Parent_Lands":true} {"not":"read")",
       "loose", true},
      {"unsupported composition", kOddDoc, "odd", false},
  };
  // The warning must be present exactly when dispatchable is false, and the definition is stored
  // in both cases.
  for (const Case& c : cases) {
    Reply r = Post(c.body);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    const pcjson got = JSON(r);
    EXPECT_EQ(got["name"], c.name) << c.what;
    EXPECT_EQ(got["stored"], true) << c.what;
    EXPECT_EQ(got["dispatchable"], c.dispatchable) << c.what;
    EXPECT_EQ(got.contains("warning"), !c.dispatchable) << c.what;
    if (!c.dispatchable) {
      EXPECT_THAT(got["warning"].get<std::string>(), HasSubstr("not one v1's reactor can run"));
    }
  }
  // odd is kept although the reactor cannot run it: the composition is only warned about.
  EXPECT_EQ(Stored(), (std::vector<std::string>{"loose", "odd"}));
  // The stored text is encoded anew from the decoded definition and is not the posted bytes, so
  // the unknown key is gone and "Parent_Lands" comes back as "parent_lands".
  const std::vector<std::string> loose = Column("SELECT definition FROM pipeline_config WHERE name = 'loose'");
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_THAT(loose[0], ::testing::Not(HasSubstr("colour")));
  EXPECT_THAT(loose[0], HasSubstr(R"("parent_lands":true)"));
}

TEST_F(PipelineConfigTest, ARefusedDefinitionEndsWithTheTransactionLine) {
  Start();
  // The same document goes to both routes: storing refuses it with 400, validating answers 200
  // with the reason in errors.
  Reply r = Post(kNeedyDoc);
  ASSERT_EQ(r.status, 400);
  EXPECT_THAT(r.body,
              ::testing::StartsWith("pipeline definition \"needy\" is not satisfiable by the registered fleet: "));
  EXPECT_THAT(r.body, EndsWith("\nnothing was written: the set is validated and stored in one transaction\n"));
  EXPECT_TRUE(Stored().empty());

  Reply v = Send("POST", "/pipeline-config/validate", "", kNeedyDoc);
  ASSERT_EQ(v.status, 200) << v.body;
  pcjson got = JSON(v);
  EXPECT_EQ(got["ok"], false);
  ASSERT_EQ(got["errors"].size(), 1u);
  EXPECT_THAT(got["errors"][0].get<std::string>(), HasSubstr("gpu-x"));
  EXPECT_EQ(got["wrote"], false);

  // The satisfiable counterpart: errors must still be there as an empty array, while warning is
  // left out altogether.
  v = Send("POST", "/pipeline-config/validate", "", kGatedDoc);
  got = JSON(v);
  EXPECT_EQ(got["ok"], true);
  EXPECT_TRUE(got["errors"].is_array() && got["errors"].empty()) << v.body;
  EXPECT_EQ(got["dispatchable"], true);
  EXPECT_FALSE(got.contains("warning"));

  // ok and dispatchable are independent: the fleet can staff this definition, yet its composition
  // is not one the reactor runs.
  got = JSON(Send("POST", "/pipeline-config/validate", "", kOddDoc));
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["dispatchable"], false);
  EXPECT_TRUE(got.contains("warning"));
  // Also covers the three validations above, two of which found the definition acceptable and
  // still must not store it.
  EXPECT_TRUE(Stored().empty());
}

TEST_F(PipelineConfigTest, DeletesAndRestoresTheShippedDefinition) {
  Start();
  Reply r = Send("DELETE", "/pipeline-config", "", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "name is required: DELETE /pipeline-config?name=<pipeline>\n");

  auto shipped = base::json::Marshal(*config::ForTemplate("execute-review"));
  ASSERT_EQ(Post(*shipped).status, 200);
  ASSERT_EQ(Post(kGatedDoc).status, 200);
  struct Case {
    std::string name;
    bool removed, restored;
  };
  // The order matters: gated is deleted twice, and the second time there is nothing to remove,
  // which is still a 200 with both flags false. solo has no stored row, so removed is false
  // although its shipped definition is in force.
  const Case cases[] = {
      {"solo", false, true},
      {"execute-review", true, true},
      {"gated", true, false},
      {"gated", false, false},
  };
  for (const Case& c : cases) {
    Reply d = Send("DELETE", "/pipeline-config?name=" + c.name, "", "");
    ASSERT_EQ(d.status, 200) << c.name << ": " << d.body;
    // The whole body is compared, which pins the key order, the spelling of the keys and the
    // closing newline.
    EXPECT_EQ(d.body, base::Sprintf(R"({"name":%q,"removed":%v,"shippedRestored":%v})"
                                    "\n",
                                    c.name, c.removed, c.restored));
  }
  EXPECT_TRUE(Stored().empty());
  // With the stored row gone the name still resolves, now to the shipped definition.
  EXPECT_EQ(JSON(Do("GET", "/pipeline-config?name=execute-review"))["source"], "shipped");
}

// Each write that changes a pipeline's excluded categories leaves one row
// naming who made it; one that does not change them leaves none.
TEST_F(PipelineConfigTest, AuditsOnlyAChangeOfTheExclusions) {
  // With authentication on, the rows carry the token's name, ops, as the actor.
  options_.AuthEnabled = true;
  const std::string admin = NamedToken("ops", "admin").Secret;
  Start();
  // The categories are posted with tests-only first, yet the audit row expects docs-only first, so
  // the order in the document does not reach the log.
  const std::string both =
      R"({"name":"gated","stages":[{"name":"execute","runs_on_execute_host":true},{"name":"review"},
    {"name":"land","gates":[{"kind":"auto-land","with":{"exclude_categories":["tests-only","docs-only"]}}]}],
    "parent_lands":true})";
  struct Step {
    std::string method, target, body;
    // Comparing the full log after each step catches a missing row as well as one too many.
    std::vector<std::string> audits;  // every row so far
  };
  const std::string first = "ops pipeline=gated old=no-such-pipeline new=[docs-only]";
  const std::string second = "ops pipeline=gated old=[docs-only] new=[docs-only tests-only]";
  // A definition without an auto-land gate is told apart from no definition at all, so storing odd
  // is a change and leaves a row although it excludes nothing.
  const std::string third = "ops pipeline=odd old=no-such-pipeline new=no-auto-land-gate";
  const std::string fourth = "ops pipeline=odd old=no-auto-land-gate new=no-such-pipeline";
  const std::string fifth = "ops pipeline=gated old=[docs-only tests-only] new=no-such-pipeline";
  const Step steps[] = {
      {"POST", "/pipeline-config", kGatedDoc, {first}},
      {"POST", "/pipeline-config", kGatedDoc, {first}},
      {"POST", "/pipeline-config/validate", both, {first}},
      {"POST", "/pipeline-config", both, {first, second}},
      {"POST", "/pipeline-config", kNeedyDoc, {first, second}},  // refused: nothing changed
      {"POST", "/pipeline-config", kOddDoc, {first, second, third}},
      {"POST", "/pipeline-config", kOddDoc, {first, second, third}},
      {"DELETE", "/pipeline-config?name=odd", "", {first, second, third, fourth}},
      {"DELETE", "/pipeline-config?name=solo", "", {first, second, third, fourth}},
      {"DELETE", "/pipeline-config?name=gated", "", {first, second, third, fourth, fifth}},
  };
  for (const Step& s : steps) {
    Reply r = Send(s.method, s.target, admin, s.body);
    // kNeedyDoc is the one body in the table that is refused; every other step must succeed, even
    // the delete of solo, which has no stored row.
    ASSERT_EQ(r.status, s.body == kNeedyDoc ? 400 : 200) << s.method << " " << s.target << ": " << r.body;
    EXPECT_EQ(Audits(), s.audits) << s.method << " " << s.target;
  }
}

TEST_F(PipelineConfigTest, AnAnonymousChangeIsAuditedAsAnon) {
  Start();
  ASSERT_EQ(Post(kGatedDoc).status, 200);
  EXPECT_EQ(Audits(), (std::vector<std::string>{"anon pipeline=gated old=no-such-pipeline new=[docs-only]"}));
}

}  // namespace
}  // namespace zk::api
