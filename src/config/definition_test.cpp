/*
 * Pins down how definitions are loaded, validated, written out and gathered into sets, mostly by
 * comparing complete error messages. The loading tests are tables: doc() wraps stage text into a
 * definition named x, and expectLoad() runs Load on it and checks either acceptance or the exact
 * message. Since one message comes back per document, a case that breaks two rules also fixes
 * which rule is checked first, so reordering checks in the validator can fail tests here. The
 * later tests call the built-in definitions and NewSet directly, and the last one checks that
 * fixed errors can still be recognised once context is wrapped around them.
 */
#include "config/definition.h"

#include <gtest/gtest.h>

#include "config/composition.h"

namespace zk::config {
namespace {

// The expected text is the whole message, not a fragment, so any rewording of an error must be
// carried over into these tables.
struct LoadCase {
  std::string doc;
  std::string want;  // "" when the document is accepted
};

// An ASSERT that fails in here ends this one case, and the calling loop carries on with the rest
// of its table.
void expectLoad(const LoadCase& c) {
  auto got = Load(c.doc);
  if (c.want.empty()) {
    // The error is read only when loading failed, because a successful result has none to print.
    EXPECT_TRUE(got.has_value()) << c.doc << "\n" << (got ? "" : got.error().Message());
  } else {
    ASSERT_FALSE(got.has_value()) << c.doc;
    EXPECT_EQ(got.error().Message(), c.want) << c.doc;
  }
}

// Wraps the stages (and extra top-level members) of a definition named x.
std::string doc(std::string stages, std::string extra = "") {
  // The first argument is the inside of the stages array and the second is a run of members
  // without a leading comma. For example, an execute stage plus "parent_lands":true gives
  // {"name":"x","stages":[{"name":"execute"}],"parent_lands":true}.
  return R"({"name":"x","stages":[)" + stages + "]" + (extra.empty() ? "" : "," + extra) + "}";
}

// Trailing white space is accepted, and member names match in any letter case, so "Name" and
// "NAME" both work. A bare null reads as an empty definition and therefore fails the name rule,
// not the parser. An absent or null required_caps passes while an empty list is refused. A fan_out
// needs a child template or shared_branch, and landing needs a review stage whether it comes from
// a land stage or from parent_lands.
TEST(LoadTest, ReadingAndStructure) {
  const std::string one = R"({"name":"x","stages":[{"name":"execute"}]})";
  // One message serves both cases below: what follows the first value need not be valid JSON
  // itself, so a second object and a stray brace are reported alike.
  const std::string more = "parse pipeline: a pipeline definition is ONE JSON value and this document has more";
  // clang-format off
  const LoadCase cases[] = {
      {one, ""},
      {one + "  \n\t", ""},
      {one + "{}", more},
      {one + "}", more},
      {R"({"Name":"x","Stages":[{"NAME":"execute"}]})", ""},
      {"null", "pipeline definition has no name"},
      {R"({"name":"","stages":[{"name":"plan"}]})", "pipeline definition has no name"},
      {R"({"name":"x","stages":[]})", "pipeline \"x\": pipeline has no stages"},
      {doc(R"({"name":"plan"})"),
       "pipeline \"x\" stage 0: unknown stage name \"plan\"; valid stages are: [scope brief execute review land]"},
      {doc(R"({"name":"review"},{"name":"execute"})"),
       "pipeline \"x\": stages are not in vocabulary order — \"execute\" follows a later stage"},
      {doc(R"({"name":"execute"},{"name":"execute"})"),
       "pipeline \"x\": duplicate stage \"execute\" at positions 0 and 1"},
      {doc(R"({"name":"execute","required_caps":[]})"),
       "pipeline \"x\" stage \"execute\": required_caps is present but empty, which any worker satisfies"},
      {doc(R"({"name":"execute","required_caps":null})"), ""},
      {doc(R"({"name":"execute","minimum_complexity":-1})"),
       "pipeline \"x\" stage \"execute\": minimum_complexity is negative"},
      {doc(R"({"name":"scope","fan_out":{}})"),
       "pipeline \"x\" stage \"scope\": fan_out expands into nothing — it names no child_template and is not "
       "shared_branch"},
      {doc(R"({"name":"scope","fan_out":{"shared_branch":true}})"), ""},
      {doc(R"({"name":"execute","gates":[{"kind":"a"},{"kind":""}]})"),
       "pipeline \"x\" stage \"execute\" gate 1: kind is empty"},
      {doc(R"({"name":"execute","checks":[{"kind":""}]})"), "pipeline \"x\" stage \"execute\" check 0: kind is empty"},
      {doc(R"({"name":"execute","gates":[{"kind":"anything","with":{"Any":[1,{"k":null}]}}]})"), ""},
      {doc(R"({"name":"execute"},{"name":"land"})"), "pipeline \"x\": lands without a review stage"},
      {doc(R"({"name":"execute"})", R"("parent_lands":true)"),
       "pipeline \"x\": lands without a review stage — parent_lands is set"},
  };
  // clang-format on
  for (const auto& c : cases) expectLoad(c);
}

// The inputs cover an empty text, a wrong top-level type, an unknown member at two depths, a
// fraction in an integer field and a document cut off before its last brace. Just the prefix is
// compared, which leaves the JSON reader free to word the rest.
TEST(LoadTest, ReaderFailuresArePrefixed) {
  // clang-format off
  const std::string docs[] = {
      "",
      "[]",
      R"({"name":"x","stage":[{"name":"execute"}]})",
      R"({"name":"x","stages":[{"name":"execute","bogus":1}]})",
      R"({"name":"x","stages":[{"name":"execute","minimum_complexity":1.5}]})",
      R"({"name":"x","stages":[{"name":"execute"}])",
  };
  // clang-format on
  for (const auto& d : docs) {
    auto got = Load(d);
    ASSERT_FALSE(got.has_value()) << d;
    EXPECT_TRUE(got.error().Message().starts_with("parse pipeline: ")) << got.error().Message();
  }
  auto unknown = Load(R"({"name":"x","stage":[]})");
  ASSERT_FALSE(unknown.has_value());
  // The fixed prefix does not contain this word, so finding it shows that the rest of the message
  // points at the trouble.
  EXPECT_NE(unknown.error().Message().find("stage"), std::string::npos) << unknown.error().Message();
}

// Here the last value wins, so the name "a" is replaced by "x" without an error. Gates are
// stricter: the next test shows a repeated key refused there.
TEST(LoadTest, RepeatedKeyOutsideGatesReadsTheLaterOne) {
  auto got = Load(R"({"name":"a","name":"x","stages":[{"name":"execute","name":"execute"}]})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Name, "x");
}

// A gate's own keys are compared without regard to case, because "with" and "With" would fill the
// same field; the message quotes the second spelling. The walk goes down into nested objects too,
// and its path tells where the repeat lies: "stage 1 gate 0.with.x" is the object x in the with
// block of the second stage's first gate.
TEST(LoadTest, GateKeysFoldBeforeTheRepeatTest) {
  // clang-format off
  const LoadCase cases[] = {
      {doc(R"({"name":"review","gates":[{"kind":"a","with":{},"With":{}}]})"),
       "parse pipeline: a gate repeats a JSON key: stage 0 gate 0 has key \"With\" twice"},
      {doc(R"({"name":"execute"},{"name":"review","gates":[{"kind":"a","with":{"x":{"k":1,"k":2}}}]})"),
       "parse pipeline: a gate repeats a JSON key: stage 1 gate 0.with.x has key \"k\" twice"},
      // Inside the block keys are compared as written: no repeat here.
      {doc(R"({"name":"execute","gates":[{"kind":"a","with":{"caps":1,"Caps":2}}]})"), ""},
  };
  // clang-format on
  for (const auto& c : cases) expectLoad(c);
}

// The first case writes timeout_s as 1.0, which is accepted as a whole number. On the execute
// stage this gate kind is refused for its place, even though its with block is absent as well. The
// last case has an empty block and a bad fail_when token, and the token is what gets reported.
TEST(LoadTest, PreReviewChecksGateIsHeldToItsSchema) {
  // The text stops right where the value of "with" is expected. Each case must supply the block
  // and then }]} to close the gate, the gates array and the review stage.
  const std::string er = R"({"name":"execute"},{"name":"review","gates":[{"kind":"pre-review-checks","with":)";
  const std::string items = R"("items":[{"kind":"fmt","command":"f","timeout_s":1.0}])";
  // clang-format off
  const LoadCase cases[] = {
      {doc(er + R"({"caps":["c"],)" + items + "}}]}"), ""},
      // No repeat for the walk inside the block; the exact-key test then refuses Caps.
      {doc(er + R"({"caps":["c"],"Caps":["d"],)" + items + "}}]}"),
       "pipeline \"x\" stage \"review\": pre-review-checks gate's with block is not its schema: the gate has key "
       "\"Caps\", which is not a field (keys are case-sensitive)"},
      {doc(er + R"({"caps":["c"],"items":[{"kind":"make"}]}}]})"),
       "pipeline \"x\" stage \"review\": pre-review-checks gate runs nothing: item 0 (make) has no target"},
      {doc(R"({"name":"execute","gates":[{"kind":"pre-review-checks"}]},{"name":"review"})"),
       "pipeline \"x\" stage \"execute\" gate 0: a pre-review-checks gate is legal only in the review stage's gates"},
      // The gate rules come last: a failure-policy fault is reported first.
      {doc(er + "{}}]}", R"("fail_when":["nope"])"),
       "pipeline \"x\" fail_when 0: unknown fail_when token \"nope\"; valid tokens are: [committed=true "
       "committed=false passed=true passed=false already-landed=true]"},
  };
  // clang-format on
  for (const auto& c : cases) expectLoad(c);
}

// A fail rung is terminal, so a retry after it is refused, while retry, escalate, fail in that
// order passes. Actions, brief modes and fail_when tokens are matched exactly: "Retry", "Amend"
// and " passed=true" are all unknown, although JSON member names ignore case. An empty ladder is
// legal. An operational policy needs a max of at least 1 and a backoff that is spelled out, since
// an empty one is refused.
TEST(ValidateTest, FailurePolicy) {
  // Rebrief cases come in pairs. With this stage list a plain rebrief rung passes, and with the
  // execute-only list the same rung fails for want of a brief stage. The operational rebrief needs
  // this list to get past that rule and reach the not-yet-runnable one.
  const std::string brief = R"({"name":"brief"},{"name":"execute"},{"name":"review"})";
  const std::string exec = R"({"name":"execute"})";
  // Both helpers build an extra member for doc(), but they take different pieces: ladder() wants
  // the inside of the array, op() wants the whole policy object with its braces.
  auto ladder = [](std::string rungs) { return R"("on_failure":{"work_ladder":[)" + rungs + "]}"; };
  auto op = [](std::string body) { return R"("on_failure":{"operational":)" + body + "}"; };
  // clang-format off
  const LoadCase cases[] = {
      {doc(exec, ladder(R"({"action":"retry"},{"action":"escalate"},{"action":"fail"})")), ""},
      {doc(exec, ladder(R"({"action":"fail"},{"action":"retry"})")),
       "pipeline \"x\" rung 1 (retry): rung follows a terminal rung and is unreachable — rung 0 is \"fail\""},
      {doc(exec, ladder(R"({"action":"Retry"})")),
       "pipeline \"x\" rung 0: unknown failure action \"Retry\"; valid actions are: [retry rebrief escalate handoff "
       "fail]"},
      {doc(exec, ladder(R"({"action":"retry","brief":"amend"})")),
       "pipeline \"x\" rung 0 (retry): brief mode is only legal on rebrief or escalate"},
      {doc(exec, ladder(R"({"action":"escalate","brief":"fresh"})")), ""},
      {doc(brief, ladder(R"({"action":"rebrief","brief":"Amend"})")),
       "pipeline \"x\" rung 0: unknown brief mode \"Amend\"; valid modes are: [amend fresh]"},
      {doc(exec, ladder(R"({"action":"rebrief"})")),
       "pipeline \"x\" rung 0: rebrief requires a brief stage in the definition"},
      {doc(brief, ladder(R"({"action":"rebrief"})")), ""},
      {doc(exec, ladder(R"({"action":"handoff","to":"role:lead"})")), ""},
      {doc(exec, ladder(R"({"action":"handoff","to":"Lead"})")),
       "pipeline \"x\" rung 0: handoff target is not a bare address \"Lead\""},
      {doc(exec, ladder(R"({"action":"handoff"})")), "pipeline \"x\" rung 0: handoff names no target"},
      {doc(exec, ladder(R"({"action":"retry","to":"lead"})")),
       "pipeline \"x\" rung 0 (retry): to is only legal on handoff"},
      {doc(exec, R"("on_failure":{"work_ladder":[]})"), ""},
      {doc(exec, op(R"({"action":"retry","max":0,"backoff":"none"})")),
       "pipeline \"x\" operational: operational policy has no positive max (max 0)"},
      {doc(exec, op(R"({"action":"retry","max":1,"backoff":""})")),
       "pipeline \"x\" operational: unknown backoff mode \"\"; valid modes are: [none exponential]"},
      {doc(exec, op(R"({"action":"retry","max":1,"backoff":"exponential"})")),
       "pipeline \"x\" operational: the reactor cannot run this action yet — backoff \"exponential\" lands in a "
       "later slice"},
      {doc(exec, op(R"({"action":"handoff","max":1,"backoff":"none"})")),
       "pipeline \"x\" operational: handoff names no target — an operational policy has no `to` field"},
      {doc(exec, op(R"({"action":"wait","max":1,"backoff":"none"})")),
       "pipeline \"x\" operational: unknown failure action \"wait\"; valid actions are: [retry rebrief escalate "
       "handoff fail]"},
      {doc(brief, op(R"({"action":"rebrief","max":1,"backoff":"none"})")),
       "pipeline \"x\" operational: the reactor cannot run this action yet — \"rebrief\" lands in a later slice"},
      {doc(exec, op(R"({"action":"rebrief","max":1,"backoff":"none"})")),
       "pipeline \"x\" operational: rebrief requires a brief stage in the definition"},
      // The fail_when and decompose_on_fail rules come before the not-yet-runnable ones.
      {doc(brief, op(R"({"action":"rebrief","max":1,"backoff":"none"})") + R"(,"fail_when":["x"])"),
       "pipeline \"x\" fail_when 0: unknown fail_when token \"x\"; valid tokens are: [committed=true committed=false "
       "passed=true passed=false already-landed=true]"},
      {doc(exec, R"("fail_when":["committed=true","committed=False"])"),
       "pipeline \"x\" fail_when 1: unknown fail_when token \"committed=False\"; valid tokens are: [committed=true "
       "committed=false passed=true passed=false already-landed=true]"},
      {doc(exec, R"("fail_when":[" passed=true"])"),
       "pipeline \"x\" fail_when 0: unknown fail_when token \" passed=true\"; valid tokens are: [committed=true "
       "committed=false passed=true passed=false already-landed=true]"},
      {doc(exec, R"("fail_when":["already-landed=false"])"),
       "pipeline \"x\" fail_when 0: unknown fail_when token \"already-landed=false\"; valid tokens are: "
       "[committed=true committed=false passed=true passed=false already-landed=true]"},
      {doc(exec, R"("decompose_on_fail":"x_y-2")"), ""},
      {doc(exec, R"("decompose_on_fail":"Plan")"),
       "pipeline \"x\" decompose_on_fail: not a well-formed pipeline name \"Plan\"; want ^[a-z0-9][a-z0-9_-]*$"},
      {doc(exec, R"("decompose_on_fail":"-x")"),
       "pipeline \"x\" decompose_on_fail: not a well-formed pipeline name \"-x\"; want ^[a-z0-9][a-z0-9_-]*$"},
      {doc(exec, R"("decompose_on_fail":"a.b")"),
       "pipeline \"x\" decompose_on_fail: not a well-formed pipeline name \"a.b\"; want ^[a-z0-9][a-z0-9_-]*$"},
  };
  // clang-format on
  for (const auto& c : cases) expectLoad(c);
}

// Review complexity of 59 is refused against the floor of 60, but 0 passes because it is treated
// as not set, and 90 is above the floor. A lander that is a space or a no-break space counts as
// empty, whereas " ann " with surrounding spaces is accepted. Two required approvers with a single
// allowed lander is also accepted, so the two fields are not checked against each other.
TEST(ValidateTest, StagePolicy) {
  // The trailing comma leaves room for one more stage. The land cases need the review stage in
  // front, or they would break the rule about landing without review.
  const std::string er = R"({"name":"execute"},{"name":"review"},)";
  // clang-format off
  const LoadCase cases[] = {
      // land_config rules run before execute_config rules.
      {doc(R"({"name":"execute","land_config":{}},{"name":"review","execute_config":{}})"),
       "pipeline \"x\" stage \"execute\": a stage config block is only legal on the stage it configures"},
      {doc(R"({"name":"execute"},{"name":"review","execute_config":{}})"),
       "pipeline \"x\" stage \"review\": a stage config block is only legal on the stage it configures "
       "(execute_config belongs on the \"execute\" stage)"},
      {doc(er + R"({"name":"land","land_config":{"min_approvers":-2}})"),
       "pipeline \"x\" stage \"land\": land_config min_approvers is negative (-2)"},
      {doc(er + R"({"name":"land","land_config":{"allowed_landers":["a"," "]}})"),
       "pipeline \"x\" stage \"land\" allowed_landers 1: land_config allowed_landers has an empty entry"},
      {doc(er + R"({"name":"land","land_config":{"allowed_landers":["a","\u00a0"]}})"),
       "pipeline \"x\" stage \"land\" allowed_landers 1: land_config allowed_landers has an empty entry"},
      {doc(er + R"({"name":"land","land_config":{"min_approvers":2,"allowed_landers":[" ann "]}})"), ""},
      {doc(R"({"name":"execute","execute_config":{"max_iters":-1}})"),
       "pipeline \"x\" stage \"execute\": execute_config has a negative budget: max_iters=-1"},
      {doc(R"({"name":"execute","execute_config":{"max_tokens":-3}})"),
       "pipeline \"x\" stage \"execute\": execute_config has a negative budget: max_tokens=-3"},
      {doc(R"({"name":"execute"},{"name":"review","required_caps":["a"]})"),
       "pipeline \"x\" stage \"review\": a review stage may not set required_caps; review caps come from the "
       "coordinator's review chain"},
      {doc(R"({"name":"execute"},{"name":"review","minimum_complexity":59})"),
       "pipeline \"x\" stage \"review\": review minimum_complexity is below MinReviewFloor (59 < 60)"},
      {doc(R"({"name":"execute"},{"name":"review","minimum_complexity":0})"), ""},
      {doc(R"({"name":"execute"},{"name":"review","minimum_complexity":90})"), ""},
  };
  // clang-format on
  for (const auto& c : cases) expectLoad(c);
}

// The cases fit a walk that finishes one stage before it looks at the next. In the second, the
// negative complexity at position 0 wins over the duplicate at position 1. In the fourth, the land
// stage's empty gate kind is found before the review stage behind it is seen to be out of order.
// Within a stage, its position is judged before its gates, as the third case shows.
TEST(ValidateTest, StageOrderOfChecks) {
  // Each case breaks two rules; the earlier one in the order is reported.
  // clang-format off
  const LoadCase cases[] = {
      {doc(R"({"name":"execute","required_caps":[],"minimum_complexity":-1})"),
       "pipeline \"x\" stage \"execute\": required_caps is present but empty, which any worker satisfies"},
      {doc(R"({"name":"execute","minimum_complexity":-1},{"name":"execute"})"),
       "pipeline \"x\" stage \"execute\": minimum_complexity is negative"},
      {doc(R"({"name":"review"},{"name":"execute","gates":[{"kind":""}]})"),
       "pipeline \"x\": stages are not in vocabulary order — \"execute\" follows a later stage"},
      {doc(R"({"name":"land","gates":[{"kind":""}]},{"name":"review"})"),
       "pipeline \"x\" stage \"land\" gate 0: kind is empty"},
  };
  // clang-format on
  for (const auto& c : cases) expectLoad(c);
}

// Each built-in has to satisfy the same rules as a user's document, and must still write the same
// text after being written and loaded once.
TEST(BuiltinTest, DefinitionsPassEveryCheck) {
  auto defs = DefaultDefinitions();
  std::vector<std::string> names;
  for (const auto& d : defs) {
    names.push_back(d.Name);
    EXPECT_FALSE(Validate(d)) << d.Name << ": " << Validate(d).Message();
    EXPECT_FALSE(SupportedCompositionWith(d, ForTemplate)) << SupportedCompositionWith(d, ForTemplate).Message();
    auto reread = Load(base::json::Marshal(d).value());
    ASSERT_TRUE(reread.has_value()) << reread.error().Message();
    EXPECT_EQ(base::json::Marshal(*reread).value(), base::json::Marshal(d).value());
  }
  // The list fixes the order as well as the names, so adding, removing or moving a built-in means
  // changing it.
  EXPECT_EQ(names, (std::vector<std::string>{"execute-review", "draft-review", "plan-execute", "plan-execute-shared",
                                             "solo", "solo-human", "bench"}));
  auto set = NewSet(defs);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  std::vector<std::string> inSet;
  for (const auto& d : set->Definitions()) inSet.push_back(d.Name);
  // A set hands its definitions back in the order they were given, although names are looked up
  // through an unordered index.
  EXPECT_EQ(inSet, names);
}

// Whole texts are compared, so member order and the choice of what to leave out are part of the
// contract. parent_lands is written even when false, while false stage flags are dropped.
// plan-execute-shared has a ladder that is present but empty and is written as [], unlike the null
// at the end of this test.
TEST(BuiltinTest, WrittenShapes) {
  // clang-format off
  const std::map<std::string, std::string> want = {
      {"execute-review",
       R"({"name":"execute-review","stages":[{"name":"execute","runs_on_execute_host":true},)"
       R"({"name":"review","minimum_complexity":60},{"name":"land","gates":[{"kind":"human-land"}]}],)"
       R"("parent_lands":true,"on_failure":{"work_ladder":[{"action":"retry"}],)"
       R"("operational":{"action":"retry","max":3,"backoff":"none"}},"fail_when":["committed=false"],)"
       R"("decompose_on_fail":"plan-execute"})"},
      {"draft-review",
       R"({"name":"draft-review","stages":[{"name":"execute","from_parent_type":true},)"
       R"({"name":"review","minimum_complexity":60}],"parent_lands":false,)"
       R"("on_failure":{"work_ladder":[{"action":"retry"}],"operational":{"action":"retry","max":3,"backoff":"none"}}})"},
      {"plan-execute",
       R"({"name":"plan-execute","stages":[{"name":"scope","fan_out":{"child_template":"execute-review"}}],)"
       R"("parent_lands":false})"},
      {"plan-execute-shared",
       R"({"name":"plan-execute-shared","stages":[{"name":"scope","fan_out":{"shared_branch":true}},)"
       R"({"name":"execute","runs_on_execute_host":true},{"name":"review","minimum_complexity":60},)"
       R"({"name":"land","gates":[{"kind":"human-land"}]}],"parent_lands":true,"on_failure":{"work_ladder":[]}})"},
      {"bench",
       R"({"name":"bench","stages":[{"name":"execute","runs_on_execute_host":true,)"
       R"("execute_config":{"base_ref":"bench/main"}},{"name":"review","minimum_complexity":60},)"
       R"({"name":"land","gates":[{"kind":"human-land"}]}],"parent_lands":true,)"
       R"("on_failure":{"work_ladder":[{"action":"retry"}],"operational":{"action":"retry","max":3,"backoff":"none"}},)"
       R"("fail_when":["committed=false"]})"},
  };
  // clang-format on
  for (const auto& [name, text] : want) {
    auto d = ForTemplate(name);
    ASSERT_TRUE(d.has_value()) << name;
    EXPECT_EQ(base::json::Marshal(*d).value(), text);
  }
  // A ladder that is absent is written as null.
  Definition d{.Name = "x", .Stages = {StageDef{.Name = "execute"}}, .OnFailure = FailurePolicy{}};
  EXPECT_EQ(base::json::Marshal(d).value(), R"({"name":"x","stages":[{"name":"execute"}],"parent_lands":false,)"
                                            R"("on_failure":{"work_ladder":null}})");
}

// Changing one returned list must not show up in the next call, which would happen if callers were
// given access to shared storage.
TEST(BuiltinTest, LookupIsExactAndCopiesAreOwned) {
  EXPECT_TRUE(ForTemplate("solo").has_value());
  EXPECT_FALSE(ForTemplate("Solo").has_value());
  auto first = DefaultDefinitions();
  first[0].Name = "changed";
  first[0].Stages.clear();
  EXPECT_EQ(DefaultDefinitions()[0].Name, "execute-review");
  EXPECT_EQ(DefaultDefinitions()[0].Stages.size(), 3u);
  // The scope stage's task has type "plan", yet "plan" is not itself a stage name, and
  // ReadingAndStructure expects it to be refused as one.
  EXPECT_EQ(StageTaskTypes().at("scope"), "plan");
  EXPECT_EQ(StageTaskTypes().at("execute"), "execute");
}

// A single scope stage is enough for a valid definition as long as nothing lands, so no execute or
// review stage is needed. That leaves the child reference as the one thing the set tests can trip
// over.
Definition loneScope(std::string name, std::string child) {
  return Definition{.Name = std::move(name),
                    .Stages = {StageDef{.Name = "scope", .FanOut = FanOutDef{.ChildTemplate = std::move(child)}}}};
}

// A cycle is reported from the point where it closes, not from where the search began: z leads to
// b, b to c and c back to b, and the message shows [b c b] without z. A template that names itself
// is the shortest cycle, [a a]. NewSet also validates each definition, so one without stages is
// refused with the same message Validate gives.
TEST(SetTest, NamesReferencesAndCycles) {
  Definition solo = *ForTemplate("solo");
  // The copy stays valid apart from this one reference. "nowhere" is a well-formed pipeline name,
  // so the fault can be found only when the set tries to resolve it.
  Definition decomposes = solo;
  decomposes.Name = "d";
  decomposes.DecomposeOnFail = "nowhere";
  struct Case {
    std::vector<Definition> defs;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      {{solo, solo}, "duplicate pipeline definition name \"solo\""},
      {{loneScope("a", "b"), loneScope("b", "a")}, "child_template references form a cycle: [a b a] -> a"},
      {{loneScope("a", "a")}, "child_template references form a cycle: [a a] -> a"},
      {{loneScope("z", "b"), loneScope("b", "c"), loneScope("c", "b")},
       "child_template references form a cycle: [b c b] -> b"},
      // A dangling reference is reported before any cycle is looked for.
      {{loneScope("a", "a"), loneScope("b", "missing")},
       "pipeline \"b\" stage \"scope\" child_template: names a pipeline that is not in the set \"missing\""},
      {{loneScope("a", "a"), decomposes},
       "pipeline \"d\" decompose_on_fail: names a pipeline that is not in the set \"nowhere\""},
      {{Definition{.Name = "bad"}}, "pipeline \"bad\": pipeline has no stages"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = NewSet(c.defs);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto dup = NewSet({solo, solo});
  // The message carries the pipeline's name as well, so callers should test for the fixed error
  // and not compare text.
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicateName()));
}

// An empty list makes a valid set in which every lookup fails, so NewSet does not demand at least
// one definition.
TEST(SetTest, LookupAndEmptySet) {
  auto empty = NewSet({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Lookup("solo").has_value());
  EXPECT_TRUE(empty->Definitions().empty());

  // decompose_on_fail may loop back; only child templates must not.
  auto set = NewSet(DefaultDefinitions());
  // The built-ins contain such a loop: execute-review decomposes into plan-execute, whose child
  // template is execute-review again. Following both kinds of reference in the cycle search would
  // refuse the default set.
  ASSERT_TRUE(set.has_value());
  auto found = set->Lookup("plan-execute");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Stages[0].FanOut->ChildTemplate, "execute-review");
  // Names in a set are matched exactly, as ForTemplate does, even though the JSON member names
  // around them are not case-sensitive.
  EXPECT_FALSE(set->Lookup("PLAN-EXECUTE").has_value());
}

// The first two errors come back with added context, the pipeline's name or the parse prefix, and
// base::Is still finds the fixed error inside.
TEST(ErrorIdentityTest, FixedErrorsSurviveWrapping) {
  auto got = Load(doc(R"({"name":"execute"},{"name":"land"})"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrLandsWithoutReview()));
  auto more = Load(R"({"name":"x","stages":[{"name":"execute"}]} 1)");
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(base::Is(more.error(), ErrMoreThanOneValue()));
  // An empty definition lacks stages too, but the name is checked first. Plain equality works here
  // because this error is returned without a prefix, there being no name to put in one.
  EXPECT_EQ(Validate(Definition{}), ErrNoName());
}

}  // namespace
}  // namespace zk::config
