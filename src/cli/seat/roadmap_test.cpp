// The roadmap verb's own scanner, its difficulty and list forms, where the
// help text goes, and the bodies of the whole-slice write and of a start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/seat/coordination_internal.h"
#include "httpc/fakeserver_test.h"

namespace zk::cli {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;

// What one run leaves behind: err is the returned error's text, out and errs are what was written
// to the two output streams.
struct roadmapRun {
  std::string err, out, errs;
};

// Runs the whole verb in this process, with an empty input stream and a client for the given url.
// The error is returned and not printed, so "<nil>" stands for success and errs shows only what
// the verb itself wrote, such as the help text.
roadmapRun runRoadmap(const std::string& url, const std::vector<std::string>& args) {
  Client c(url, "tok");
  std::istringstream in;
  std::ostringstream out, errs;
  auto r = CmdRoadmap(base::Context(), c, args, Streams{in, out, errs});
  return {r ? "<nil>" : r.error().Message(), out.str(), errs.str()};
}

TEST(RoadmapScanner, Flags) {
  // Given in an order that is not sorted, so the check shows that sortedKeys sorts and does not
  // just add the dashes.
  const std::vector<std::string> slice = {"pipeline", "difficulty", "deps", "files", "done-checks", "risks", "tags"};
  EXPECT_EQ(sortedKeys(slice), (std::vector<std::string>{"--deps", "--difficulty", "--done-checks", "--files",
                                                         "--pipeline", "--risks", "--tags"}));
  struct Case {
    std::string command;
    std::vector<std::string> args, accepted;
    std::string want;  // flags and positionals, or the error
  } cases[] = {
      {"roadmap new", {"--project=p", "--title="}, {"project", "title"}, "project=p title= |"},
      {"roadmap new", {"x", "---title", "a", "-title=b", "y"}, {"project", "title"}, "title=b | x y"},
      {"roadmap new", {"--title", "--project"}, {"project", "title"}, "title=--project |"},
      {"roadmap ls", {"--bogus"}, {"project"}, "roadmap ls: unknown flag \"--bogus\"; accepted: --project"},
      {"roadmap items", {"R1", "--x=1"}, {}, "roadmap items: unknown flag \"--x=1\"; accepted: "},
      {"roadmap item add", {"R1", "-"}, {"title"}, "roadmap item add: unknown flag \"-\"; accepted: --title"},
      {"roadmap item add", {"R1", "--title"}, {"title"}, "roadmap item add: flag \"--title\" needs a value"},
  };
  // Each result is flattened to one text so that flags, positionals and errors share one column of
  // the table. Flags is a map, so they come out by name: "project=p title= |" has an empty title
  // and no positionals.
  for (const auto& c : cases) {
    auto got = roadmapFlags(c.command, c.args, c.accepted);
    std::string text;
    if (!got) {
      text = got.error().Message();
    } else {
      for (const auto& [k, v] : got->Flags) text += k + "=" + v + " ";
      text += "|";
      for (const auto& p : got->Positional) text += " " + p;
    }
    EXPECT_EQ(text, c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(RoadmapScanner, DifficultyAndLists) {
  // The want column holds either the difficulty written back by formatDifficulty or the error.
  // That makes accepted rows a round trip: " 70 " is read as 70 and written without its spaces.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"70 strict", "70 strict"},
      {" 70 ", "70"},
      {"0", "0"},
      {"70 Strict",
       "roadmap item slice: --difficulty \"70 Strict\": the only word allowed after the number is \"strict\" (got "
       "\"Strict\")"},
      {"strict 70",
       "roadmap item slice: --difficulty \"strict 70\": the only word allowed after the number is \"strict\" (got "
       "\"70\")"},
      {"abc", "roadmap item slice: --difficulty \"abc\" is not a number"},
      {"x strict", "roadmap item slice: --difficulty \"x strict\" is not a number"},
      {"70 strict now",
       "roadmap item slice: --difficulty \"70 strict now\" is not a number, optionally followed by "
       "\"strict\""},
      {"", "roadmap item slice: --difficulty \"\" is not a number, optionally followed by \"strict\""},
  };
  for (const auto& c : cases) {
    auto got = parseDifficulty(c.text);
    EXPECT_EQ(got ? formatDifficulty(got->Value, got->Strict) : got.error().Message(), c.want) << c.text;
  }

  using list = std::optional<std::vector<std::string>>;
  // The separator is the only thing that splits, so the comma stays inside the first piece.
  EXPECT_EQ(roadmapSplitList("a, b; c", ";"), list({"a, b", "c"}));
  // Separators alone give an empty list, but blank text gives none; roadmapItemStart has to deal
  // with both.
  EXPECT_EQ(roadmapSplitList(" , ,", ","), list(std::vector<std::string>{}));
  EXPECT_EQ(roadmapSplitList("  ", ","), std::nullopt);
  EXPECT_EQ(roadmapSplitList("", ","), std::nullopt);
  EXPECT_EQ(roadmapSplitList("I1,,I2 ", ","), list({"I1", "I2"}));
}

TEST(RoadmapCommand, HelpTextOnlyBeforeSubVerbRefusals) {
  // No answers are set up, because each case must be refused before a request is made; the last
  // check of this test confirms that none arrived.
  FakeServer fake;
  const std::string help = roadmapHelpText();
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool help;
  } cases[] = {
      {{}, "roadmap: a subcommand is required", true},
      {{"frob"}, "roadmap: unknown subcommand \"frob\"", true},
      {{"item"}, "roadmap item: a subcommand is required (add, slice, start)", true},
      {{"item", "frob"}, "roadmap item: unknown subcommand \"frob\"", true},
      {{"new", "--title", "t"}, "roadmap new: --project is required", false},
      {{"ls"}, "roadmap ls: --project is required", false},
      {{"items"}, "roadmap items: a roadmap id is required: zelto roadmap items <roadmap-id>", false},
      {{"item", "add", "--title", "t"}, "roadmap item add: a roadmap id is required", false},
      {{"item", "add", "R1"}, "roadmap item add: --title is required", false},
      {{"item", "add", "R1", "--title", "t", "--priority=high"},
       "roadmap item add: --priority \"high\" is not a number",
       false},
      {{"item", "slice"}, "roadmap item slice: an item id is required", false},
      {{"item", "slice", "I1", "--difficulty", "70 strict now"},
       "roadmap item slice: --difficulty \"70 strict now\" is not a number, optionally followed by \"strict\"",
       false},
      {{"item", "start"}, "roadmap item start: an item id is required", false},
      {{"item", "start", "I1", "--caps"}, "roadmap item start: flag \"--caps\" needs a value", false},
  };
  for (const auto& c : cases) {
    roadmapRun r = runRoadmap(fake.URL(), c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    // Help is expected exactly for the four cases where the sub-verb is missing or unknown.
    // Comparing with an empty text otherwise also proves that the sub-verbs write nothing else to
    // the error stream.
    EXPECT_EQ(r.errs, c.help ? help : "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(RoadmapCommand, SliceAndStartBodies) {
  FakeServer fake;
  const std::string item =
      R"({"id":"I1","title":"Migrate","priority":3,"status":"planned","pipeline":"code","difficulty":70,"strict":true,
          "tags":["risk:schema"],"riskFlags":["schema","auth"],"doneChecks":["a, b","c"],"files":["x.go"],
          "deps":["I0"]})";
  // The same route gets two answers, used in the order they are added: the full item for the first
  // write, a bare one for the second.
  fake.On("PUT", "/roadmaps/items/I1/slice", Answer::JSON(200, item));
  fake.On("PUT", "/roadmaps/items/I1/slice", Answer::JSON(200, R"({"id":"I1","title":"Migrate"})"));
  roadmapRun r = runRoadmap(
      fake.URL(), {"item", "slice", "I1", "--pipeline", "code", "--difficulty", "70 strict", "--done-checks", "a, b; c",
                   "--deps", " , ", "--risks", "schema,auth", "--tags=risk:schema", "--files", "x.go"});
  ASSERT_EQ(r.err, "<nil>");
  // The lines come from the answer: deps shows I0 although the command sent none, as its " , "
  // holds no piece. "a, b; c" was split at the semicolon only, so the comma is still there.
  EXPECT_EQ(r.out,
            "I1  Migrate\n"
            "    pipeline:    code\n"
            "    difficulty:  70 strict\n"
            "    deps:        I0\n"
            "    files:       x.go\n"
            "    done-checks: a, b c\n"
            "    risks:       schema auth\n"
            "    tags:        risk:schema\n"
            "    ⚠ 2 risk flag(s) set: this slice's change cannot land automatically\n");
  // Only the item id: the empty slice clears every field.
  r = runRoadmap(fake.URL(), {"item", "slice", "I1", "--difficulty", "0"});
  // Difficulty 0 equals the field's default, so this write sends "{}", as checked below. The
  // answer has no slice fields, and only the item's own line is printed.
  ASSERT_EQ(r.err, "<nil>");
  EXPECT_EQ(r.out, "I1  Migrate\n");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The empty deps list is left out of the body altogether, not sent as an empty array.
  EXPECT_EQ(reqs[0].Body,
            R"({"pipeline":"code","difficulty":70,"strict":true,"files":["x.go"],"doneChecks":["a, b","c"],)"
            R"("riskFlags":["schema","auth"],"tags":["risk:schema"]})");
  EXPECT_EQ(reqs[1].Body, "{}");

  // Starts: null without --caps, and with nothing left once trimmed.
  for (int i = 0; i < 4; ++i) fake.On("POST", "/roadmaps/items/I1/task", Answer::JSON(200, R"({"taskId":"T9"})"));
  // Four starts for the four answers set up above: no flag, a list with padding and an empty
  // piece, separators alone, and an empty value.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"item", "start", "I1"},
                                             {"item", "start", "I1", "--caps", " can-code , ,can-test"},
                                             {"item", "start", "I1", "--caps= , "},
                                             {"item", "start", "I1", "--caps="}}) {
    r = runRoadmap(fake.URL(), args);
    ASSERT_EQ(r.err, "<nil>");
    EXPECT_EQ(r.out, "task T9 created from roadmap item I1\n");
  }
  // The server keeps the two slice writes as well, so the starts begin at index 2.
  reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[2].Body, R"({"requiredCaps":null})");
  // " can-code , ,can-test" loses its spaces and its blank middle piece; the order of the rest is
  // kept.
  EXPECT_EQ(reqs[3].Body, R"({"requiredCaps":["can-code","can-test"]})");
  EXPECT_EQ(reqs[4].Body, R"({"requiredCaps":null})");
  EXPECT_EQ(reqs[5].Body, R"({"requiredCaps":null})");
}

}  // namespace
}  // namespace zk::cli
