/*
 * Checks the client's runner-build calls against a FakeCoordinator, which gives scripted answers
 * per route and keeps the requests it received. The cases cover what is decoded from a version
 * answer, which token is sent, and how refusals are worded and identified. The last case follows
 * one destination file through a good download, a refusal, a digest mismatch and a second good
 * download, so its steps depend on their order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/digest.h"
#include "base/file.h"
#include "client/client.h"
#include "client/fakecoord_test.h"
#include "httpc/download.h"

namespace zk::client {
namespace {

using testing::Answer;
using testing::FakeCoordinator;

const base::Context kRunnerBg;

TEST(RunnerRoutes, ABuildIsReadWithTheWorkerToken) {
  FakeCoordinator fake;
  fake.On("GET", "/runner/v/1520/version",
          Answer::JSON(200, R"({"version":"0.1.0+1520.c","sha256":"ab","size":9,"url":"x"})"));
  auto c = fake.NewClient();
  auto b = c->RunnerPinnedVersion(kRunnerBg, 1520);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->Version, "0.1.0+1520.c");
  EXPECT_EQ(b->SHA256, "ab");
  EXPECT_EQ(fake.To("GET", "/runner/v/1520/version").at(0).Get("Authorization"), "Bearer worker-token");
}

// Both 404 rows must carry the not-published identity, with or without a body, while the 503 and
// the undecodable 200 must not. The 503 body starts with two spaces that the expected text lacks,
// so that row also pins the trimming.
TEST(RunnerRoutes, RefusalsAndTheirIdentity) {
  struct Case {
    Answer answer;
    std::string text;
    bool not_published;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {Answer::Text(404, "build 7 of zelto-runner is not held, and no update channel is configured\n"),
       "runner version: 404: build 7 of zelto-runner is not held, and no update channel is configured", true},
      {Answer::Text(404), "runner version: unexpected status 404", true},
      {Answer::Text(503, "  2 fills are already running; try again later \n"),
       "runner version: 503: 2 fills are already running; try again later", false},
      {Answer::JSON(200, "[1]"), "decode runner version response: ", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeCoordinator fake;
    fake.On("GET", "/runner/version", c.answer);
    auto got = fake.NewClient()->RunnerVersion(kRunnerBg);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.text));
    EXPECT_EQ(base::Is(got.error(), ErrRunnerBuildNotPublished()), c.not_published) << c.text;
    // Through wrapping too, and never by text.
    EXPECT_EQ(base::Is(base::Errorf("plan: %w", got.error()), ErrRunnerBuildNotPublished()), c.not_published);
    EXPECT_FALSE(base::Is(got.error(), base::NewError("runner build not published")));
  }
  // Nothing is expected to listen on port 1, so the call fails before any HTTP answer and the
  // message names the request step instead of a status.
  auto down = Client("http://127.0.0.1:1", "t").RunnerVersion(kRunnerBg);
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().Message(), ::testing::StartsWith("do runner version: "));
}

TEST(RunnerRoutes, TheServedBinaryLandsWholeAndExecutable) {
  // mkdtemp overwrites the six X characters in place, so it needs this writable string.
  std::string dir = ::testing::TempDir() + "/zkrunnerbin-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string dest = dir + "/zelto-runner";
  FakeCoordinator fake;
  fake.On("GET", "/runner/binary", Answer::Text(200, "#!/bin/sh\n"));
  auto c = fake.NewClient();
  // Build 0 is served by the unnumbered route, while 1520 further down uses the route that carries
  // its number.
  ASSERT_TRUE(c->DownloadRunnerBinary(kRunnerBg, 0, dest, base::Sha256Hex("#!/bin/sh\n")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // Comparing with the whole mask requires the execute bit for owner, group and others, not just
  // one of them.
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_EQ(*base::ReadFile(dest), "#!/bin/sh\n");

  FakeCoordinator refusing;
  refusing.Refuses("GET", "/runner/binary", 404, "runner binary not configured");
  auto refused = refusing.NewClient()->DownloadRunnerBinary(kRunnerBg, 0, dest, base::Sha256Hex("x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "download runner binary: 404: runner binary not configured");
  EXPECT_EQ(*base::ReadFile(dest), "#!/bin/sh\n");

  // A held build comes from its own route; bytes of another digest are
  // never left at dest.
  fake.On("GET", "/runner/v/1520/binary", Answer::Text(200, "held"));
  auto other = c->DownloadRunnerBinary(kRunnerBg, 1520, dest, base::Sha256Hex("not held"));
  ASSERT_FALSE(other.has_value());
  EXPECT_THAT(other.error().Message(), ::testing::StartsWith("download runner binary: sha256 mismatch (got "));
  EXPECT_NE(base::As<httpc::DigestMismatchError>(other.error()), nullptr);
  EXPECT_EQ(*base::ReadFile(dest), "#!/bin/sh\n");
  ASSERT_TRUE(c->DownloadRunnerBinary(kRunnerBg, 1520, dest, base::Sha256Hex("held")).has_value());
  EXPECT_EQ(*base::ReadFile(dest), "held");
  // The mismatched and the good attempt must each reach the route, so the second cannot be
  // answered from bytes kept by the first.
  EXPECT_EQ(fake.Count("GET", "/runner/v/1520/binary"), 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zk::client
