#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "client/fakecoord_test.h"
#include "httpc/tlsserver_test.h"

namespace zk::client {
namespace {

using testing::Answer;
using testing::FakeCoordinator;

const base::Context classCtx;

Error registerError(const std::string& base) {
  Client c(base, "wt");
  auto got = c.RegisterWorker(classCtx, "seat", std::nullopt, std::nullopt);
  EXPECT_FALSE(got.has_value()) << base;
  return got ? Error() : got.error();
}

TEST(RegisterErrors, StatusesThatMayPass) {
  for (int status : {400, 401, 403, 404, 408, 409, 425, 429, 500, 502, 503}) {
    FakeCoordinator fake;
    fake.On("POST", "/workers/register", Answer::Text(status, "x"));
    const Error err = registerError(fake.URL());
    const bool want = status == 408 || status == 425 || status == 429 || status >= 500;
    EXPECT_EQ(TransientRegisterErr(err), want) << status;
    EXPECT_FALSE(PermanentConfigErr(err)) << status;
  }
}

TEST(RegisterErrors, TransportFailuresByTheURLTheyWereFor) {
  const int closed = httpc::testing::ClosedPort();
  httpc::testing::TLSServer tls;
  struct Case {
    std::string base;
    bool transient, permanent;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed), true, false},
      {"http://localhost:" + std::to_string(closed), true, false},
      {"127.0.0.1:" + std::to_string(closed), false, true},  // no scheme: the request cannot be built
      {"localhost:" + std::to_string(closed), false, true},  // reads as the scheme "localhost"
      {"ftp://127.0.0.1:" + std::to_string(closed), false, true},
      {"http://127.0.0.1:0", false, true},
      {"http://127.0.0.1:70000", false, true},
      {"http:///nohost", false, true},
      {tls.URL(), false, true},  // an untrusted certificate
  };
  // clang-format on
  for (const auto& c : cases) {
    const Error err = registerError(c.base);
    EXPECT_EQ(TransientRegisterErr(err), c.transient) << c.base << ": " << err.Message();
    EXPECT_EQ(PermanentConfigErr(err), c.permanent) << c.base << ": " << err.Message();
  }
}

TEST(RegisterErrors, NeitherForNoErrorACancelledCallerOrAnotherError) {
  EXPECT_FALSE(TransientRegisterErr(Error()));
  EXPECT_FALSE(PermanentConfigErr(Error()));
  EXPECT_FALSE(TransientRegisterErr(base::NewError("register worker: decode: EOF")));
  EXPECT_FALSE(PermanentConfigErr(base::NewError("register worker: decode: EOF")));

  httpc::testing::FakeServer slow;
  slow.On("POST", "/workers/register", Answer::Fail(httpc::testing::Fault::Slow, std::chrono::seconds(5)));
  auto [ctx, cancel] = base::WithCancel(classCtx);
  std::thread canceller([&] {
    slow.WaitForRequests(1);
    cancel();
  });
  Client c(slow.URL(), "wt");
  auto got = c.RegisterWorker(ctx, "seat", std::nullopt, std::nullopt);
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled())) << got.error().Message();
  EXPECT_FALSE(TransientRegisterErr(got.error()));
}

}  // namespace
}  // namespace zk::client
