/*
 * Tests three helpers of the seat commands without a real coordinator or the real time. Ages run
 * against a fixed clock, the session name lookup against a fake HTTP server, and the table writer
 * against its exact text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/seat/seat_internal.h"
#include "cli/table.h"
#include "httpc/fakeserver_test.h"

namespace zk::cli {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;

TEST(Ago, Table) {
  // Now is large enough that ten days before it, 136000, is still positive and cannot be mistaken
  // for the special value 0.
  base::FakeClock clock(1'000'000);
  // The cases sit on both sides of each unit change: 59 and 60 seconds, 3599 and 3600, 86399 and
  // 86400.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "never"},
      {1'000'001, "just now"},
      {1'000'000, "0s ago"},
      {1'000'000 - 59, "59s ago"},
      {1'000'000 - 60, "1m ago"},
      {1'000'000 - 3599, "59m ago"},
      {1'000'000 - 3600, "1h ago"},
      {1'000'000 - 86399, "23h ago"},
      {1'000'000 - 86400, "1d ago"},
      {1'000'000 - 10 * 86400, "10d ago"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(ago(t, clock), want) << t;
}

TEST(SessionName, FromTheWorkerList) {
  FakeServer fake;
  fake.On("GET", "/workers", Answer::JSON(200, R"([{"id":"W1","name":"lead-seat"},{"id":"W2","name":"other"}])"));
  Client c(fake.URL(), "");
  const base::Context ctx;
  EXPECT_EQ(resolveSessionName(ctx, c, "W2").value_or(""), "other");
  auto stale = resolveSessionName(ctx, c, "W9");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Message(),
            "worker id \"W9\" is not registered with the coordinator; run `zelto session register` (a stale id "
            "resolves to tier 0 and every complexity-bearing claim is refused)");

  // A listing that fails must read differently from an id that is not in the list.
  FakeServer down;
  down.On("GET", "/workers", Answer::Text(503, "busy"));
  Client d(down.URL(), "");
  EXPECT_EQ(resolveSessionName(ctx, d, "W1").error().Message(),
            "resolve session name for worker id \"W1\": list workers: GET /workers: 503: busy");
}

TEST(Table, ColumnsPaddedToTheWidestPlusTwo) {
  TableWriter t;
  t.Add("ID\tNAME\tSTATUS");
  t.Add("W1\tlead—seat\tidle");
  // The first column is 5 wide: W22 plus two. The longer "only" below does not widen it, because
  // the last cell of a row is not padded.
  t.Add("W22\tx");
  t.Add("only");
  std::ostringstream out;
  t.Flush(out);
  // "—" counts as one column, as a terminal shows it.
  EXPECT_EQ(out.str(),
            "ID   NAME       STATUS\n"
            "W1   lead—seat  idle\n"
            "W22  x\n"
            "only\n");
  // A flush also empties the table, so a second one writes nothing.
  std::ostringstream again;
  t.Flush(again);
  EXPECT_EQ(again.str(), "");
}

}  // namespace
}  // namespace zk::cli
