// The process-wide refusal cannot be undone, so each check runs in a child
// process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "base/error.h"
#include "httpc/call.h"
#include "httpc/fakeserver_test.h"

namespace zk::httpc {
namespace {

const base::Context refuseCtx;

// Exits 0 when a refused call fails with its text, still matches the
// refusal, and never reached the listening server.
void refusedCall() {
  testing::FakeServer fake;
  fake.On("GET", "/x", testing::Answer::Text(200, "ok"));
  const base::Error refusal = base::NewError("refused: no network here");
  RefuseRequests(refusal);
  for (const Client* c : {&SharedClient(std::chrono::seconds(5)), &SharedClient(std::chrono::milliseconds(0))}) {
    auto req = NewRequest("GET", "http://user:pw@127.0.0.1:" + std::to_string(fake.Port()) + "/x?token=t");
    auto got = Call(refuseCtx, *c, *req, "get x");
    if (got) std::exit(2);
    const std::string want = "GET http://127.0.0.1:" + std::to_string(fake.Port()) + "/x: refused: no network here";
    if (got.error().Message() != want) {
      std::cerr << got.error().Message() << "\n";
      std::exit(3);
    }
    if (!base::Is(got.error(), refusal)) std::exit(4);
  }
  std::exit(fake.Requests().empty() ? 0 : 5);
}

TEST(RefuseRequests, EveryLaterRequestFailsUnsent) {
  // Other tests leave threads behind (libcurl's, servers'): the child starts
  // afresh rather than forking them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refusedCall(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zk::httpc
