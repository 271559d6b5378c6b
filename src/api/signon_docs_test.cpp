#include "api/signon_docs_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace zk::api {
namespace {

struct KeptDoc {
  int n = 0;
};

class SignOnDocsTest : public ::testing::Test {
 protected:
  // A fetch that counts its calls and answers the next document, or fails
  // when told to.
  base::Result<KeptDoc> Fetch() {
    ++fetches_;
    if (fail_) return base::Fail(base::NewError("provider down"));
    return KeptDoc{fetches_.load()};
  }
  int Get(signOnDocCache<KeptDoc>& cache, const std::string& key, const base::Context& ctx = base::Context()) {
    auto got = cache.Get(ctx, key, [&] { return Fetch(); });
    return got ? got->n : -1;
  }

  base::FakeClock clock_{1'700'000'000};
  std::atomic<int> fetches_{0};
  bool fail_ = false;
};

// A document is kept for its time, a failure for a shorter one; each key
// is kept apart.
TEST_F(SignOnDocsTest, KeptForItsTimeThenFetchedAgain) {
  signOnDocCache<KeptDoc> cache(clock_);
  EXPECT_EQ(Get(cache, "t\nhttps://idp"), 1);
  clock_.Advance(kSignOnDocTTL - std::chrono::seconds(1));
  EXPECT_EQ(Get(cache, "t\nhttps://idp"), 1);
  EXPECT_EQ(Get(cache, "u\nhttps://idp"), 2);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Get(cache, "t\nhttps://idp"), 3);
  EXPECT_EQ(fetches_, 3);

  fail_ = true;
  clock_.Advance(kSignOnDocTTL);
  EXPECT_EQ(Get(cache, "t\nhttps://idp"), -1);
  EXPECT_EQ(Get(cache, "t\nhttps://idp"), -1);
  EXPECT_EQ(fetches_, 4);
  fail_ = false;
  clock_.Advance(kSignOnDocFailureTTL);
  EXPECT_EQ(Get(cache, "t\nhttps://idp"), 5);
}

// A fetch that failed because its own caller went away says nothing of the
// provider: the next caller fetches.
TEST_F(SignOnDocsTest, AFailureOfAnEndedCallerIsNotKept) {
  signOnDocCache<KeptDoc> cache(clock_);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  fail_ = true;
  EXPECT_EQ(Get(cache, "k", ctx), -1);
  fail_ = false;
  EXPECT_EQ(Get(cache, "k"), 2);
}

// Callers arriving together make one fetch between them.
TEST_F(SignOnDocsTest, OneFetchForCallersAtOnce) {
  signOnDocCache<KeptDoc> cache(clock_);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  auto slow = [&]() -> base::Result<KeptDoc> {
    if (first.exchange(false)) entered.set_value();
    released.wait();
    return Fetch();
  };
  std::vector<std::thread> callers;
  std::vector<int> got(16, 0);
  for (std::size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] {
      auto r = cache.Get(base::Context(), "k", slow);
      got[i] = r ? r->n : -1;
    });
  }
  entered.get_future().wait();
  release.set_value();
  for (auto& t : callers) t.join();
  EXPECT_EQ(fetches_, 1);
  for (int n : got) EXPECT_EQ(n, 1);
}

// The cache holds at most its bound; forgetting a tenant drops its keys
// alone.
TEST_F(SignOnDocsTest, BoundedAndForgotten) {
  signOnDocCache<KeptDoc> cache(clock_, 3);
  for (const char* key : {"a\n1", "a\n2", "b\n1"}) {
    Get(cache, key);
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(Get(cache, "c\n1"), 4);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(Get(cache, "a\n1"), 5);  // the one expiring first gave way
  EXPECT_EQ(Get(cache, "b\n1"), 3);
  cache.Forget(signOnDocKey("a", ""));
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(Get(cache, "b\n1"), 3);
  EXPECT_EQ(Get(cache, "a\n1"), 6);
}

}  // namespace
}  // namespace zk::api
