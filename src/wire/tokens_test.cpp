/*
 * Pins down how metadata maps to a seat kind and how roles compare, using one table for each.
 */
#include "wire/tokens.h"

#include <gtest/gtest.h>

namespace zk::wire {
namespace {

// An unrecognised kind does not settle the answer: "other" with role "x" is still a session, but
// with "worker" it is not.
TEST(SeatKindTest, DeclaredSeatKind) {
  struct Case {
    JSONMap meta;
    std::string want;
    // clang-format off
  } cases[] = {
      {{{"role", "lead"}}, "session"},      {{{"kind", " Session "}}, "session"},
      {{{"role", "Worker"}}, ""},           {{}, ""},
      {{{"role", "  "}}, ""},               {{{"kind", "other"}, {"role", "worker"}}, ""},
      {{{"kind", "other"}, {"role", "x"}}, "session"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(DeclaredSeatKind(c.meta), c.want);
}

// "owner" has rank 0, so it fails against "user" at 1 yet meets an empty need, which also ranks 0.
TEST(CapabilitiesTest, RoleOrder) {
  struct Case {
    const char* have;
    const char* need;
    bool ok;
    // clang-format off
  } cases[] = {
      {"admin", "runner", true}, {"runner", "runner", true}, {"user", "runner", false},
      {"owner", "user", false},  {"", "user", false},        {"owner", "", true},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(RoleAtLeast(c.have, c.need), c.ok) << c.have << " vs " << c.need;
}

}  // namespace
}  // namespace zk::wire
