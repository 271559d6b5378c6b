/*
 * Checks that a project's JSON leaves out the quarantine fields while they are empty and writes
 * them once set.
 */
#include "wire/project.h"

#include <gtest/gtest.h>

namespace zk::wire {
namespace {

TEST(ProjectTest, QuarantineFieldsOnlyWhenSet) {
  Project p;
  p.Name = "web";
  p.Status = "active";
  auto text = json::Marshal(p);
  ASSERT_TRUE(text) << text.error().Message();
  // Comparing the whole text also pins the key order and shows other empty strings being written.
  EXPECT_EQ(*text,
            R"({"name":"web","created":0,"status":"active","repoUrl":"","baseRef":"","buildTest":"","delivery":""})");
  p.QuarantineBranch = "quarantine";
  p.QuarantineRoot = "abcdef0";
  text = json::Marshal(p);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("quarantineBranch":"quarantine","quarantineRoot":"abcdef0")"), std::string::npos) << *text;
}

}  // namespace
}  // namespace zk::wire
