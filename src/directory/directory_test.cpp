/*
 * Runs one table through both Check and Allows, so that the verdict, the exact wording and the
 * wrapped error are tested together.
 */
#include "directory/directory.h"

#include <gtest/gtest.h>

#include <optional>

namespace zk::directory {
namespace {

TEST(Check, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> caller;
    // An absent value becomes the null pointer that stands for "no requirement", which differs
    // from a requirement with no roles.
    std::optional<Requirement> req;
    std::string want;  // "" allowed
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no requirement", {"admin"}, std::nullopt, "directory: unauthorized: no requirement provided"},
      {"allow all", {}, Requirement{true, "x", {}}, ""},
      {"held", {"user", "admin"}, Requirement{false, "", {"admin"}}, ""},
      // Names, not ranks: an admin does not hold "user".
      {"rank plays no part", {"admin"}, Requirement{false, "", {"user"}},
       "directory: unauthorized: action \"\" requires roles [user] but caller is missing [user]"},
      {"missing in requirement order", {"b"}, Requirement{false, "act", {"c", "b", "a"}},
       "directory: unauthorized: action \"act\" requires roles [c b a] but caller is missing [c a]"},
      {"nothing required", {"admin"}, Requirement{false, "act", {}},
       "directory: unauthorized: action \"act\" has no roles required and AllowAll is false"},
  };
  // clang-format on
  for (const auto& c : cases) {
    base::Error err = Check(c.caller, c.req ? &*c.req : nullptr);
    // An empty want means allowed, so Allows must be true exactly for the rows where Check returns
    // no error.
    EXPECT_EQ(Allows(c.caller, c.req ? &*c.req : nullptr), c.want.empty()) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // Callers can recognise a refusal by the wrapped error, whatever the text, so this must hold
    // for each kind of refusal.
    EXPECT_TRUE(base::Is(err, ErrUnauthorized())) << c.name;
  }
}

}  // namespace
}  // namespace zk::directory
