/*
 * Checks the execute-stage rule and the hosted-model reasons. The reasons are compared as whole
 * strings, so rewording one in the implementation fails the table.
 */
#include "wire/task.h"

#include <gtest/gtest.h>

namespace zk::wire {
namespace {

TEST(TaskTest, IsExecuteRow) {
  Task t;
  t.Type = "review";
  // The capability alone is enough, whatever the type says.
  t.RequiredCaps = {"can-execute"};
  EXPECT_TRUE(t.IsExecuteRow());
  // Type matching is case-sensitive, so with the capability gone "Execute" does not count.
  t.Type = "Execute";
  t.RequiredCaps = {};
  EXPECT_FALSE(t.IsExecuteRow());
  t.Type = "execute";
  EXPECT_TRUE(t.IsExecuteRow());
}

// Mixed case and outer spaces are normalised before matching, which is why the expected reasons
// quote lowercase tags.
TEST(HostedModelName, Table) {
  struct Case {
    std::string model, why;
  };
  // clang-format off
  const Case cases[] = {
      {"llama3:8b", ""},
      {"gpt-oss:120b-cloud", "its tag \"120b-cloud\" ends in \"-cloud\""},
      {"  Qwen3-Coder:480B-Cloud ", "its tag \"480b-cloud\" ends in \"-cloud\""},
      {"deepseek:cloud", "its tag is \":cloud\", which marks Ollama's hosted catalogue"},
      {"kimi-cloud", "its name ends in \"-cloud\""},
      {"kimi-cloud:latest", "its name ends in \"-cloud\""},
      // A colon followed by a slash is not a tag separator.
      {"registry:5000/team/model-cloud", "its name ends in \"-cloud\""},
      {"cloud", ""},
      {"", ""},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(HostedModelName(c.model), c.why) << c.model;
}

}  // namespace
}  // namespace zk::wire
