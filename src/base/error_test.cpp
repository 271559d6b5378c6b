/*
 * Checks the error contract from the outside: chains are built with Wrap, Errorf and Join, then
 * examined by text, by identity through Is and by type through As. Nil inputs are tried next to
 * real ones, because wrapping or joining nothing must stay nil.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace zk::base {
namespace {

// Carries a field besides its text, so a test can show that As hands back the original object with
// its data.
class notFoundError : public ErrorImpl {
 public:
  explicit notFoundError(std::string name) : name(std::move(name)) {}
  std::string Message() const override { return name + " not found"; }
  std::string name;
};

TEST(ErrorTest, WrapBuildsTheChainAndKeepsIdentity) {
  Error base = NewError("disk full");
  Error wrapped = Wrap("save task", Wrap("write file", base));
  EXPECT_EQ(wrapped.Message(), "save task: write file: disk full");
  EXPECT_TRUE(Is(wrapped, base));
  EXPECT_FALSE(Is(wrapped, NewError("disk full")));  // same text, other identity
  // The search runs from the outer error inward, so a cause does not match what wraps it.
  EXPECT_FALSE(Is(base, wrapped));
  EXPECT_TRUE(Wrap("context", Error()).IsNil());
  EXPECT_EQ(Error().Message(), "");
}

TEST(ErrorTest, NoRowsSentinel) {
  EXPECT_EQ(ErrNoRows().Message(), "sql: no rows in result set");
  // Compares identity, so it would fail if the getter made a new error on each call.
  EXPECT_EQ(ErrNoRows(), ErrNoRows());
  Error e = Errorf("get task %s: %w", "ab12", ErrNoRows());
  EXPECT_EQ(e.Message(), "get task ab12: sql: no rows in result set");
  EXPECT_TRUE(Is(Wrap("api", e), ErrNoRows()));
}

TEST(ErrorTest, AsFindsTypedErrorAtAnyDepth) {
  Error typed = MakeError<notFoundError>("widget");
  Error chain = Wrap("outer", Errorf("middle %d: %w", 2, typed));
  const notFoundError* got = As<notFoundError>(chain);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->name, "widget");
  EXPECT_EQ(chain.Message(), "outer: middle 2: widget not found");
  EXPECT_EQ(As<notFoundError>(Wrap("outer", NewError("plain"))), nullptr);
  EXPECT_EQ(As<notFoundError>(Error()), nullptr);
}

TEST(ErrorTest, JoinSkipsNilAndKeepsEveryMember) {
  Error a = NewError("a"), b = Wrap("ctx", MakeError<notFoundError>("b"));
  Error joined = Join({a, Error(), b});
  // The nil between a and b leaves no blank line, since it is removed before the texts are joined.
  EXPECT_EQ(joined.Message(), "a\nctx: b not found");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_NE(As<notFoundError>(joined), nullptr);
  EXPECT_TRUE(Join({Error(), Error()}).IsNil());
  EXPECT_TRUE(Join({}).IsNil());
}

TEST(ErrorTest, ErrorfWithTwoWrappedErrors) {
  Error x = NewError("x");
  Error typed = MakeError<notFoundError>("y");
  Error e = Errorf("first %w, then %w", x, typed);
  EXPECT_EQ(e.Message(), "first x, then y not found");
  // Both %w arguments must stay reachable, the first by identity here and the second by type
  // below.
  EXPECT_TRUE(Is(e, x));
  EXPECT_NE(As<notFoundError>(e), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto parse = [](bool ok) -> Result<int> {
    // Fail yields a std::unexpected, which converts to the lambda's Result<int>; the plain 7 below
    // converts as the value.
    if (!ok) return Fail(Wrap("parse", ErrNoRows()));
    return 7;
  };
  EXPECT_EQ(*parse(true), 7);
  auto bad = parse(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrNoRows()));
}

}  // namespace
}  // namespace zk::base
