#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "executor/executor_internal.h"
#include "executor/tools.h"

namespace zk::executor {
namespace {

using ::testing::ElementsAre;

TEST(CommandSegments, SplitsAtOperatorsWithoutQuoting) {
  using segs = std::vector<std::vector<std::string>>;
  struct Case {
    std::string command;
    segs want;
  };
  const std::vector<Case> cases = {
      {"git status && make test", {{"git", "status"}, {"make", "test"}}},
      {"a || b", {{"a"}, {"b"}}},
      {"a|b;c", {{"a"}, {"b"}, {"c"}}},
      {"FOO=1 BAR=2 /usr/bin/git log", {{"/usr/bin/git", "log"}}},
      {"PATH=/x:/y ls", {{"PATH=/x:/y", "ls"}}},
      {"echo 'a;b'", {{"echo", "'a"}, {"b'"}}},
      {"sleep 1 & rm -rf x", {{"sleep", "1", "&", "rm", "-rf", "x"}}},
      {"  ;; && X=1 ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(commandSegments(c.command), c.want) << c.command;
}

TEST(CommandAllowed, ChecksEverySegmentsProgram) {
  const std::vector<std::string> allow = {"git", "make"};
  struct Case {
    std::string command;
    std::string want;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"git status && make test", ""},
      {"FOO=1 /usr/bin/git log", ""},
      {"git log | less", "command not permitted: leading program \"less\" is not in the allowlist"},
      {"Git status", "command not permitted: leading program \"Git\" is not in the allowlist"},
      {"make; curl x", "command not permitted: leading program \"curl\" is not in the allowlist"},
      {"git log & curl x", ""},  // a single & is no separator
  };
  for (const auto& c : cases) {
    Error err = CommandAllowed(c.command, allow);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.command;
  }
  EXPECT_FALSE(CommandAllowed("rm -rf / ; curl evil", {}));
}

TEST(SafeArg, MasksWhatMayBeASecret) {
  struct Case {
    std::string word, shown;
    bool go_on;
  };
  const std::vector<Case> cases = {
      {"--token=abc", "--token=<val>", true},
      {"-v", "-v", true},
      {"https://x", "<arg>", false},
      {"a/b", "<arg>", false},
      {"user@host", "<arg>", false},
      {"K=V", "<arg>", false},
      {"plain", "plain", true},
  };
  for (const auto& c : cases) {
    auto [shown, go_on] = safeArg(c.word);
    EXPECT_EQ(shown, c.shown) << c.word;
    EXPECT_EQ(go_on, c.go_on) << c.word;
  }
}

TEST(SummarizeCommand, ShowsFourSegmentsWithMaskedArguments) {
  const std::string long_word(40, 'w');
  struct Case {
    std::string command, want;
  };
  const std::vector<Case> cases = {
      {"git commit -m fix", "git commit -m fix"},
      {"git clone https://token@host/r.git dir", "git clone <arg>"},
      {"curl --token=s3cret -s url", "curl --token=<val> -s url"},
      {"a; b; c; d; e; f", "a; b; c; d; \u2026(+2 more)"},
      {"/usr/local/bin/" + long_word + " x", std::string(32, 'w') + "\u2026 x"},
      {"echo " + long_word, "echo " + std::string(32, 'w') + "\u2026"},
      {"go test ./... -run X -v", "go test <arg>"},
      {"ls a b c d e", "ls a b c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SummarizeCommand(c.command), c.want) << c.command;
}

TEST(MinimalEnv, KeepsTheNamedVariablesInOrderAndNothingElse) {
  ::setenv("ZK_SECRET_TOKEN", "leak", 1);
  ::setenv("GOPATH", "/go", 1);
  ::setenv("TERM", "", 1);
  ::setenv("HOMEPATH", "\\x", 1);
  auto env = minimalEnv();
  for (const auto& e : env) {
    EXPECT_EQ(e.find("ZK_SECRET_TOKEN"), std::string::npos);
    EXPECT_NE(e, "TERM=");
  }
  std::vector<std::string> names;
  for (const auto& e : env) names.push_back(e.substr(0, e.find('=')));
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("PATH"), pos("GOPATH"));
  EXPECT_LT(pos("GOPATH"), pos("HOMEPATH"));
  EXPECT_EQ(names.back(), "HOMEPATH");
  ::unsetenv("ZK_SECRET_TOKEN");
  ::unsetenv("GOPATH");
  ::unsetenv("HOMEPATH");
}

TEST(ToolDefs, AreTheSevenSchemasByteForByte) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> want = {
      {"read_file", R"j({"type":"object","properties":{"path":{"type":"string","description":"workspace-relative path"},"offset":{"type":"integer","description":"1-based start line (default 1)"},"limit":{"type":"integer","description":"max lines to return (default 600)"}},"required":["path"],"additionalProperties":false})j"},
      {"write_file", R"j({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"],"additionalProperties":false})j"},
      {"edit", R"j({"type":"object","properties":{"path":{"type":"string"},"old":{"type":"string"},"new":{"type":"string"}},"required":["path","old","new"],"additionalProperties":false})j"},
      {"list", R"j({"type":"object","properties":{"path":{"type":"string","description":"defaults to ."}},"additionalProperties":false})j"},
      {"grep", R"j({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string","description":"defaults to ."}},"required":["pattern"],"additionalProperties":false})j"},
      {"run", R"j({"type":"object","properties":{"command":{"type":"string"}},"required":["command"],"additionalProperties":false})j"},
      {"done", R"j({"type":"object","properties":{"summary":{"type":"string"}},"required":["summary"],"additionalProperties":false})j"},
  };
  const std::map<std::string, std::string> descriptions = {
      {"read_file", "Read a workspace file. Returns a line range with a `[path lines A-B of N]` header. For a large file, DON'T read from the top and stop \u2014 grep to find the target line, then read that slice with `offset`/`limit` (or page down using the offset the footer suggests)."},
      {"write_file", "Create/overwrite a workspace file (creates parent dirs)."},
      {"edit", "Replace exactly one occurrence of `old` with `new` in a workspace file."},
      {"list", "List a workspace directory's entries (dirs end in /)."},
      {"grep", "Regex-search files under a workspace path (up to 200 matches; skips .git)."},
      {"run", "Run a bash command in the workspace (120s timeout). Returns combined output + exit code; a non-zero exit is a normal result."},
      {"done", "Signal the task is complete with a short summary."},
  };
  // clang-format on
  auto defs = toolDefs();
  ASSERT_EQ(defs.size(), want.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(defs[i].Name, want[i].first);
    EXPECT_EQ(defs[i].Parameters.Text, want[i].second) << want[i].first;
    EXPECT_TRUE(base::json::Valid(defs[i].Parameters.Text));
    EXPECT_EQ(defs[i].Description, descriptions.at(defs[i].Name));
  }
}

TEST(ToolsWithPolicy, BuildsANewRegistryOfSevenEachTime) {
  RunPolicy p;
  p.Timeout = std::chrono::seconds(1);
  Registry a = ToolsWithPolicy(p);
  Registry b = ToolsWithPolicy(p);
  std::vector<std::string> names;
  for (const auto& [name, tool] : a) {
    names.push_back(name);
    EXPECT_EQ(tool.Def.Name, name);
    EXPECT_TRUE(tool.Run);
  }
  EXPECT_THAT(names, ElementsAre("done", "edit", "grep", "list", "read_file", "run", "write_file"));
  a.erase("run");
  EXPECT_EQ(b.size(), 7u);
  // The description keeps its 120s whatever the policy says.
  EXPECT_THAT(b.at("run").Def.Description, ::testing::HasSubstr("(120s timeout)"));
}

}  // namespace
}  // namespace zk::executor
