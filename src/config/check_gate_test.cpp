/*
 * Checks the gate's parser, derived values, placement rules and duplicate-key walk, mostly through
 * tables of input and expected message. Two helpers build the input: one assembles the JSON of a
 * `with` block, the other decodes it into a GateDef, so the parser sees numbers as they were
 * spelled. Expected messages are compared whole, which pins both the wording and the order in
 * which the rules fire. An empty expected message means the input is accepted, apart from one
 * marked case. Where the wording belongs to the JSON reader, only the prefix or the error's
 * identity is checked.
 */
#include "config/check_gate.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/definition.h"
#include "config/definition_internal.h"

namespace zk::config {
namespace {

using std::chrono::seconds;

// EXPECT is used because an ASSERT needs a function returning void. A block that does not decode
// is therefore recorded as a failure, and the test goes on with the gate as it is.
GateDef gateOf(std::string_view with) {
  GateDef g{.Kind = "pre-review-checks"};
  auto r = base::json::Unmarshal(with, g.With);
  EXPECT_TRUE(r.has_value()) << with;
  return g;
}

// A block with caps and the given items and extra members.
std::string block(std::string items, std::string extra = "") {
  // The caps entry is fixed, so cases built here pass the caps rules and reach the rule they are
  // about. Extra members are given without a leading comma, which is added only when there are
  // some.
  return R"({"caps":["can-check"],"items":[)" + items + "]" + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(ParseCheckGateTest, Refusals) {
  // The prefixes are spelled out instead of taken from the error functions, so a change of wording
  // fails the test.
  const std::string schema = "pre-review-checks gate's with block is not its schema: ";
  const std::string nothing = "pre-review-checks gate runs nothing: ";
  const std::string dup = "pre-review-checks gate derives the same check id twice: ";
  std::string toolchains337 = R"("toolchains":[)";
  // This makes the 337 names t0 to t336. At the test kind's default of 1800 s they add up to
  // 606600 s, just over the limit of 604800.
  for (int i = 0; i < 337; ++i) toolchains337 += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  toolchains337 += "]";
  // Cutting at the last name leaves t0 to t335, and 336 * 1800 is exactly 604800, the largest sum
  // accepted. The cut also drops the closing bracket, so it is added again.
  std::string toolchains336 = toolchains337.substr(0, toolchains337.rfind(",\"t336\"")) + "]";
  struct Case {
    std::string with;
    std::string want;  // "" when accepted
  };
  // clang-format off
  const Case cases[] = {
      {"{}", nothing + "no caps, so any worker could claim the check task"},
      {R"({"caps":["a"],"items":[]})", nothing + "no items"},
      {R"({"caps":[],"toolchains":[" "]})", schema + "toolchains has a blank entry"},
      {R"({"Caps":["a"],"items":[{"kind":"fmt","command":"x"}]})",
       schema + "the gate has key \"Caps\", which is not a field (keys are case-sensitive)"},
      {block(R"({"kind":"files","cmd":"x"})"), schema + "item 0 has key \"cmd\", which is not a field (keys are "
                                                        "case-sensitive)"},
      {block(R"({"kind":"files"},{"kind":"secrets","Kind":"x"})"),
       schema + "item 1 has key \"Kind\", which is not a field (keys are case-sensitive)"},
      {R"({"caps":"a"})", schema + "json: cannot unmarshal string into field caps of type []string"},
      {block(R"({"kind":"fmt","command":"x","timeout_s":1.5})"), ""},  // reader's own wording, checked below
      {block(R"({"kind":"fmt","command":"x"})", R"("check_wait_s":-5)"),
       schema + "check_wait_s and budget_s may not be negative"},
      {block(R"({"kind":"fmt","command":"x"})", R"("check_wait_s":604801)"),
       schema + "check_wait_s and budget_s may not exceed 604800"},
      {block(R"({"kind":"fmt","command":"x"})", R"("check_wait_s":604800,"budget_s":604800)"), ""},
      {R"({"caps":["a","\u200b"],"items":[]})", schema + "caps has a blank entry"},
      {R"({"caps":["a","b","a"],"items":[]})", schema + "caps lists \"a\" twice"},
      {block(R"({"kind":"lint"})"), nothing + "item 0 has unknown kind \"lint\""},
      {block(R"({"kind":"fmt","command":"x","timeout_s":-1})"),
       schema + "item 0 (fmt) has timeout_s -1, outside 0..604800"},
      {block(R"({"kind":"fmt","command":"x","timeout_s":604801})"),
       schema + "item 0 (fmt) has timeout_s 604801, outside 0..604800"},
      {block(R"({"kind":"fmt","command":"x","timeout_s":604800})"), ""},
      {block(R"({"kind":"fmt","command":"   "})"), nothing + "item 0 (fmt) has no command"},
      {block(R"({"kind":"fmt","command":"\u200b"})"), nothing + "item 0 (fmt) has no command"},
      {block(R"({"kind":"fmt","command":"\u00ad x"})"), ""},
      {block(R"({"kind":"files","command":" "})"),
       schema + "item 0 (files) sets a command, which a files item never runs"},
      {block(R"({"kind":"make"})"), nothing + "item 0 (make) has no target"},
      {block(R"({"kind":"test","command":"t","target":"x"})", R"("toolchains":["go"])"),
       schema + "item 0 (test) sets a target, which only a make item reads"},
      {block(R"({"kind":"build","command":"b"})"), nothing + "item 0 (build) runs once per toolchain and the gate "
                                                             "names none"},
      {block(R"({"kind":"test","command":"t"})", toolchains337),
       schema + "the derived budget exceeds 604800 s; set budget_s or lower the items' bounds"},
      {block(R"({"kind":"test","command":"t"})", toolchains336), ""},
      {block(R"({"kind":"test","command":"t"})", toolchains337 + R"(,"budget_s":3600)"), ""},
      {block(R"({"kind":"fmt","command":"a"},{"kind":"fmt","command":"b"})"), dup + "\"fmt\""},
      {block(R"({"kind":"build","command":"b"})", R"("toolchains":["go","go"])"), dup + "\"build@go\""},
      {block(R"({"kind":"make","target":"lint"},{"kind":"make","target":"docs"})"), ""},
      {block(R"({"kind":"red-green"},{"kind":"mutants","required":false},{"kind":"vet","command":"v"})"), ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = ParseCheckGate(gateOf(c.with));
    // This case has an empty `want` although it is refused, so it must be handled before the test
    // for acceptance below. Only the prefix is compared, as the rest is the reader's wording.
    if (c.with.find("1.5") != std::string::npos) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with(schema)) << got.error().Message();
      continue;
    }
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.with << "\n" << (got ? "" : got.error().Message());
    } else {
      // The error may be read only when there is one, hence ASSERT before the comparison. A
      // failure here ends the whole test, so later cases are not run.
      ASSERT_FALSE(got.has_value()) << c.with;
      EXPECT_EQ(got.error().Message(), c.want) << c.with;
    }
  }
}

// Accepted cases show that the spelling does not matter: 1e3 is read as 1000, -0.0 as zero, and
// 6.048e5 as the upper bound of 604800 itself.
TEST(ParseCheckGateTest, NumbersReadAsFloatingPointValues) {
  struct Case {
    std::string extra;  // gate members beside caps and one fmt item
    std::string timeout;
    int64_t wantTimeout;  // -1 when refused
    std::string want;
  };
  // Refusals quote the number after conversion, so 604801.0 appears in the message as 604801. That
  // shows such values get past the reader and are stopped by the range rules.
  const std::string schema = "pre-review-checks gate's with block is not its schema: ";
  // clang-format off
  const Case cases[] = {
      {"", "1.0", 1, ""},
      {R"("check_wait_s":6.048e5)", "1e3", 1000, ""},
      {"", "-0.0", 0, ""},
      {"", "604801.0", -1, schema + "item 0 (fmt) has timeout_s 604801, outside 0..604800"},
      {R"("budget_s":-2.0)", "1", -1, schema + "check_wait_s and budget_s may not be negative"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The timeout is pasted in as text, because a C++ number would lose the spelling under test.
    std::string with = block(R"({"kind":"fmt","command":"f","timeout_s":)" + c.timeout + "}", c.extra);
    auto got = ParseCheckGate(gateOf(with));
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << with << "\n" << got.error().Message();
      EXPECT_EQ(got->Items[0].TimeoutS, c.wantTimeout) << with;
    } else {
      ASSERT_FALSE(got.has_value()) << with;
      EXPECT_EQ(got.error().Message(), c.want) << with;
    }
  }
  // A fraction, or a number beyond any double, is still no whole number of seconds.
  for (std::string bad : {"2.5", "1e400", "1e21"}) {
    // Each value fails for its own reason: 2.5 is a fraction, 1e400 does not fit a double and
    // stays as written, and 1e21 fits a double but lies far beyond a 64-bit integer.
    auto got = ParseCheckGate(gateOf(block(R"({"kind":"fmt","command":"f","timeout_s":)" + bad + "}")));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(base::Is(got.error(), ErrCheckGateSchema())) << got.error().Message();
  }
}

// Each error arrives wrapped with detail, so these checks show that the fixed error can still be
// found underneath.
TEST(ParseCheckGateTest, FixedErrorsAreRecognisable) {
  // A gate without any `with` block is encoded as null and decodes to an empty gate, so the
  // missing caps are what stops it.
  auto runsNothing = ParseCheckGate(GateDef{.Kind = "pre-review-checks"});
  ASSERT_FALSE(runsNothing.has_value());
  EXPECT_TRUE(base::Is(runsNothing.error(), ErrCheckGateRunsNothing()));
  // The blank entry is found before the missing items are looked at; otherwise this would be the
  // runs-nothing error.
  auto schema = ParseCheckGate(gateOf(R"({"caps":[" "]})"));
  EXPECT_TRUE(base::Is(schema.error(), ErrCheckGateSchema()));
  auto dup = ParseCheckGate(gateOf(block(R"({"kind":"fmt","command":"a"},{"kind":"fmt","command":"b"})")));
  EXPECT_TRUE(base::Is(dup.error(), ErrCheckGateDuplicateID()));
}

// The items cover the different ways a value is derived: a kind default, an explicit limit
// repeated per toolchain, a make target, and a kind that takes neither command nor target.
TEST(CheckGateTest, DerivedValues) {
  auto g = ParseCheckGate(gateOf(block(R"({"kind":"fmt","command":"f"},{"kind":"build","command":"b","timeout_s":100},)"
                                       R"({"kind":"make","target":"lint","required":false},{"kind":"red-green"})",
                                       R"("toolchains":["go","rust"])")));
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ(CheckIDs(*g), (std::vector<std::string>{"fmt", "build@go", "build@rust", "make:lint", "red-green"}));
  // In item order: fmt at its default 60, build at its own 100 for each of two toolchains, make at
  // 600 and red-green at 900, which is 1760 s.
  EXPECT_EQ(Budget(*g), seconds(60 + 2 * 100 + 600 + 900));
  EXPECT_EQ(CheckWait(*g), seconds(1800));
  EXPECT_TRUE(IsRequired(g->Items[0]));
  EXPECT_FALSE(IsRequired(g->Items[2]));
  EXPECT_EQ(Timeout(g->Items[1]), seconds(100));
  EXPECT_EQ(Timeout(g->Items[3]), seconds(900));
  // Parsing would refuse this kind, so the item is built by hand to reach the zero fallback.
  EXPECT_EQ(Timeout(CheckItem{.Kind = "unknown"}), seconds(0));

  // With no items the derived budget would be zero, so 45 can only come from the explicit value.
  CheckGate set{.CheckWaitS = 30, .BudgetS = 45};
  EXPECT_EQ(CheckWait(set), seconds(30));
  EXPECT_EQ(Budget(set), seconds(45));

  // The gate is carried in a check task's brief and read back by the runner.
  std::string text = base::json::Marshal(*g).value();
  // Unset members are left out, so the text holds no default limits, and whoever reads it back
  // applies the defaults itself. `required` appears only where it was given, even though its value
  // there is false.
  EXPECT_EQ(text, R"({"caps":["can-check"],"toolchains":["go","rust"],"items":[{"kind":"fmt","command":"f"},)"
                  R"({"kind":"build","command":"b","timeout_s":100},{"kind":"make","target":"lint","required":false},)"
                  R"({"kind":"red-green"}]})");
}

TEST(ValidateCheckGatesTest, Placement) {
  StageDef execute{.Name = "execute"};
  // A files item needs no command, target or toolchain, which makes this the shortest valid gate.
  GateDef good = gateOf(block(R"({"kind":"files"})"));
  struct Case {
    std::vector<StageDef> stages;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      {{StageDef{.Name = "execute", .Checks = {CheckDef{.Kind = "lint"}, CheckDef{.Kind = "pre-review-checks"}}}},
       "pipeline \"x\" stage \"execute\" check 1: a pre-review-checks gate is legal only in the review stage's "
       "gates; it is a gate, so it goes in the review stage's gates"},
      {{execute, StageDef{.Name = "review", .Checks = {CheckDef{.Kind = "pre-review-checks"}}}},
       "pipeline \"x\" stage \"review\" check 0: a pre-review-checks gate is legal only in the review stage's "
       "gates; it is a gate, so it goes in the review stage's gates"},
      {{StageDef{.Name = "execute", .Gates = {good}}},
       "pipeline \"x\" stage \"execute\" gate 0: a pre-review-checks gate is legal only in the review stage's gates"},
      {{execute, StageDef{.Name = "review", .Gates = {good, good}}},
       "pipeline \"x\": review stage declares more than one pre-review-checks gate (2)"},
      {{execute, StageDef{.Name = "review", .Gates = {GateDef{.Kind = "pre-review-checks"}}}},
       "pipeline \"x\" stage \"review\": pre-review-checks gate runs nothing: no caps, so any worker could claim "
       "the check task"},
      {{execute, StageDef{.Name = "review", .Gates = {GateDef{.Kind = "Pre-Review-Checks"}, good}}}, ""},
      {{execute, StageDef{.Name = "review"}}, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Kinds are compared exactly, so the gate spelled with capitals does not count as a second one
    // and its case passes. An accepted pipeline returns an empty error, whose message equals the
    // empty `want`.
    base::Error e = validateCheckGates("x", c.stages);
    EXPECT_EQ(e.Message(), c.want);
  }
  // The gate of another kind in the same stage is left out, so one of the two remains.
  auto onReview = CheckGatesOnReview({execute, StageDef{.Name = "review", .Gates = {GateDef{.Kind = "a"}, good}}});
  ASSERT_EQ(onReview.size(), 1u);
}

// A gate's own keys are compared without regard to case, so "kind" and "KIND" clash. Inside its
// `with` block only an exact repeat counts: "caps" beside "Caps" passes here. A document that is
// not JSON, or whose top level is an array, gives no error.
TEST(RefuseDuplicateGateKeysTest, Walk) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const std::string rep = "a gate repeats a JSON key: ";
  // clang-format off
  const Case cases[] = {
      {"not json", ""},
      {R"([{"stages":[{"gates":[{"kind":"a","kind":"b"}]}]}])", ""},
      {R"({"stages":[{"gates":[{"kind":"a","KIND":"b"}]}]})", rep + "stage 0 gate 0 has key \"KIND\" twice"},
      // The Kelvin sign folds with k.
      {"{\"stages\":[{\"gates\":[{\"kind\":\"a\",\"\u212aind\":\"b\"}]}]}",
       rep + "stage 0 gate 0 has key \"\u212aind\" twice"},
      {R"({"Stages":[{},{},{"GATES":[{"with":{"items":[{"kind":"a","kind":"b"}]}}]}]})",
       rep + "stage 2 gate 0.with.items[0] has key \"kind\" twice"},
      {R"({"stages":[{"gates":[{"with":{"caps":[],"Caps":[]}}]}]})", ""},
      // Repeats outside gates are the typed reader's business.
      {R"({"name":"a","name":"b","stages":[{"name":"x","name":"y","gates":[]}]})", ""},
      // Each repeated stages or gates member is walked.
      {R"({"stages":[],"STAGES":[{"gates":[],"gates":[{},{"a":1,"A":2}]}]})", rep + "stage 0 gate 1 has key \"A\" twice"},
      // Cut short after the repeat: still reported; cut short before: not.
      {R"({"stages":[{"gates":[{"a":1,"a":)", rep + "stage 0 gate 0 has key \"a\" twice"},
      {R"({"stages":[{"gates":[{"a":1,)", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    base::Error e = RefuseDuplicateGateKeys(c.doc);
    EXPECT_EQ(e.Message(), c.want) << c.doc;
    if (e) {
      EXPECT_TRUE(base::Is(e, ErrGateRepeatsKey()));
    }
  }
}

// A walk that recursed once per level would need 200000 stack frames here. The repeated key comes
// after the nesting, so the walk has to get through all of it to find the repeat, and cannot pass
// by giving up early.
TEST(RefuseDuplicateGateKeysTest, DeepNestingDoesNotExhaustTheStack) {
  std::string deep =
      R"({"stages":[{"gates":[{"with":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"with":1}]}]})";
  EXPECT_EQ(RefuseDuplicateGateKeys(deep).Message(),
            "a gate repeats a JSON key: stage 0 gate 0 has key \"with\" twice");
}

}  // namespace
}  // namespace zk::config
