#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "store/sqlite.h"

namespace zk::store {
namespace {

TEST(RowReaderTest, ReadsEachKindInColumnOrder) {
  const std::string bytes("\0\xff", 2);
  Row row({Value(int64_t{7}), Value(2.5), Value("text"), Value(Blob{bytes}), Value(), Value(int64_t{-3})});
  RowReader c(row);
  EXPECT_EQ(c.Int(), 7);
  EXPECT_EQ(c.Real(), 2.5);
  EXPECT_EQ(c.Text(), "text");
  EXPECT_EQ(c.Text(), bytes);
  EXPECT_TRUE(c.Next().IsNull());
  EXPECT_EQ(c.OptInt(), std::optional<int64_t>(-3));
  EXPECT_TRUE(c.Done().has_value());
}

TEST(RowReaderTest, NullReadsAsZeroEmptyOrAbsent) {
  Row row({Value(), Value(), Value(), Value(), Value(), Value(int64_t{0}), Value(0.0)});
  RowReader c(row);
  EXPECT_EQ(c.Int(), 0);
  EXPECT_EQ(c.Real(), 0.0);
  EXPECT_EQ(c.Text(), "");
  EXPECT_EQ(c.OptInt(), std::nullopt);
  EXPECT_EQ(c.OptReal(), std::nullopt);
  // Zero is a value, not an absence.
  EXPECT_EQ(c.OptInt(), std::optional<int64_t>(0));
  EXPECT_EQ(c.OptReal(), std::optional<double>(0.0));
  EXPECT_TRUE(c.Done().has_value());
}

TEST(RowReaderTest, DoneNamesBothCountsWhenTheyDiffer) {
  const Row row({Value(int64_t{1}), Value("a"), Value(int64_t{3})});
  struct Case {
    int reads;
    std::string error;  // "" = Done passes
  };
  const Case cases[] = {
      {0, "store: 0 columns read of a row of 3"},
      {2, "store: 2 columns read of a row of 3"},
      {3, ""},
      {4, "store: 4 columns read of a row of 3"},
  };
  for (const Case& tc : cases) {
    RowReader c(row);
    for (int i = 0; i < tc.reads; ++i) (void)c.Next();
    auto done = c.Done();
    auto value = c.Done(std::string("v"));
    if (tc.error.empty()) {
      EXPECT_TRUE(done.has_value()) << tc.reads;
      ASSERT_TRUE(value.has_value()) << tc.reads;
      EXPECT_EQ(*value, "v");
    } else {
      ASSERT_FALSE(done.has_value()) << tc.reads;
      EXPECT_EQ(done.error().Message(), tc.error);
      ASSERT_FALSE(value.has_value()) << tc.reads;
      EXPECT_EQ(value.error().Message(), tc.error);
    }
  }
}

TEST(RowReaderTest, ReadingPastTheLastColumnGivesNull) {
  const Row row({Value("only")});
  RowReader c(row);
  EXPECT_EQ(c.Text(), "only");
  EXPECT_EQ(c.Text(), "");
  EXPECT_EQ(c.OptInt(), std::nullopt);
  EXPECT_FALSE(c.Done().has_value());
}

}  // namespace
}  // namespace zk::store
