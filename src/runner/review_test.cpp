#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "runner/fixture_test.h"
#include "runner/review_internal.h"

namespace zk::runner::review_tests {
namespace {

using client::testing::Answer;
using httpc::testing::Fault;
using llm::testing::OllamaFake;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::RunnerTest;
using testing::StageParts;
using ::testing::StartsWith;

TEST(ReviewVerdict, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"APPROVE", "approve"},
      {"Approved.", "approve"},
      {"approve — looks good\nmore", "approve: looks good"},
      {"  approve: fine\r\nnext", "approve: fine"},
      {"approve, but reject the header change", "reject: approve, but reject the header change"},
      {"reject: missing nil check", "reject: missing nil check"},
      {"Reject: x", "reject: Reject: x"},
      {"reject", "reject: changes requested"},
      {"reject:", "reject: changes requested"},
      {"LGTM", "reject: LGTM"},
      {"reject: first line\nsecond", "reject: first line"},
      {"", "reject: changes requested"},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(reviewVerdict(answer), want) << answer;
}

TEST(ReviewVerdict, UngroundedRejectionsAreMarked) {
  const std::string diff = "+func loadConfig() error {\n+  return read_file(path)\n";
  const std::string mark = " [ungrounded: cites code absent from the diff]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"reject: parseConfig ignores errors", "reject: parseConfig ignores errors" + mark},
      {"reject: loadConfig ignores errors", "reject: loadConfig ignores errors"},
      {"reject: read_file is unchecked", "reject: read_file is unchecked"},
      {"reject: the loop is wrong", "reject: the loop is wrong"},
      {"reject: Foo bar", "reject: Foo bar"},
      {"reject: aB is short", "reject: aB is short"},
      {"reject: _tmp leaks", "reject: _tmp leaks" + mark},
      {"approve: parseConfig is fine", "approve: parseConfig is fine"},
  };
  for (const auto& [verdict, want] : cases) EXPECT_EQ(annotateUngroundedRejection(verdict, diff), want) << verdict;
  EXPECT_TRUE(RejectionCitesTheDiff("nothing code-like here", ""));
}

TEST(ReviewDiff, CappedAtSixteenKiB) {
  EXPECT_EQ(capReviewDiff(std::string(20000, 'd')), std::string(16384, 'd') + "\n… [diff truncated]");
  EXPECT_EQ(capReviewDiff(std::string(16384, 'd')), std::string(16384, 'd'));
}

TEST(ReviewDiff, UserinfoLeavesEveryURL) {
  EXPECT_EQ(redactURLUserinfo("fatal: unable to access 'https://bob:s3cret@git.example/r.git/': 403 and "
                              "git+ssh://x@h/y, not mailto bob@example"),
            "fatal: unable to access 'https://git.example/r.git/': 403 and git+ssh://h/y, not mailto bob@example");
}

// A repository with main and a draft branch that adds one file, and a
// clone of it that knows the branch only on its remote.
class ReviewTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    origin_ = dir_ + "/origin";
    Git(dir_, {"init", "-q", "-b", "main", origin_});
    Write(origin_ + "/README", "hello\n");
    Git(origin_, {"add", "."});
    Git(origin_, {"commit", "-qm", "base"});
    Git(origin_, {"checkout", "-qb", "co/w/t1"});
    Write(origin_ + "/feature.go", "func addThings() int { return 1 }\n");
    Git(origin_, {"add", "."});
    Git(origin_, {"commit", "-qm", "draft"});
    head_ = base::TrimSpace(Git(origin_, {"rev-parse", "HEAD"}));
    Git(origin_, {"checkout", "-q", "main"});
    clone_ = dir_ + "/clone";
    Git(dir_, {"clone", "-q", origin_, clone_});
  }

  std::string Git(const std::string& in, std::vector<std::string> args) {
    base::RunOptions o;
    o.Argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example", "-C", in};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.MergeStderr = true;
    auto r = base::RunProgram(o);
    EXPECT_TRUE(r && r->Ok()) << base::JoinStrings(args, " ") << ": " << (r ? r->Stdout : r.error().Message());
    return r ? r->Stdout : "";
  }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::shared_ptr<StageParts> Seat(const std::string& repo) {
    seat::Config cfg = BaseConfig();
    cfg.Executor = seat::ExecutorConfig{};
    cfg.Executor->RepoDir = repo;
    auto r = std::make_shared<StageParts>(cfg);
    r->id.setEndpointIDForTest("e1");
    r->id.setEndpointIDsForTest({"e1"});
    r->models.setEndpointCostsForTest({{"e1", {0, 0, true}}});
    return r;
  }
  static void Review(StageParts& r, const wire::Task& t) {
    reviewStage(r.id, r.models, r.records, r.reports, r.lists).handle(base::Context(), t);
  }
  // A review task of its own id; the coordinator answers every call of it,
  // the cancel flag false unless the test scripts it first.
  wire::Task ReviewTask(const std::string& id, const std::string& draft_ref) {
    wire::Task t;
    t.ID = id;
    t.Type = "review";
    t.Brief = "add things";
    t.ContextRefs = {draft_ref, "subject=p1"};
    coord_.On("GET", "/tasks/" + id + "/cancelled", Answer::JSON(200, R"({"cancelled":false,"known":true})"));
    coord_.Accepts("POST", "/tasks/" + id + "/complete");
    coord_.Accepts("POST", "/tasks/" + id + "/fail");
    coord_.Accepts("POST", "/diag");
    coord_.Accepts("POST", "/ledger");
    coord_.Refuses("GET", "/pipelines/by-task/" + id, 404, "task is not part of any pipeline");
    return t;
  }
  json Only(const std::string& method, const std::string& target) const {
    auto got = coord_.To(method, target);
    EXPECT_EQ(got.size(), 1u) << target;
    return got.empty() ? json() : json::parse(got[0].Body);
  }
  // The rows of method and target whose body names the task.
  std::vector<json> RowsOf(const std::string& target, const std::string& id) const {
    std::vector<json> out;
    for (const auto& rec : coord_.To("POST", target)) {
      json row = json::parse(rec.Body);
      if (row.value("taskId", "") == id) out.push_back(row);
    }
    return out;
  }

  std::string origin_, clone_, head_;
};

TEST_F(ReviewTest, ApprovesTheFetchedBranchAndRecordsItsHead) {
  ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated("approve — looks good", 30, 4));
  auto r = Seat(clone_);
  Review(*r, ReviewTask("r1", "branch=co/w/t1 passed=true"));

  const json done = Only("POST", "/tasks/r1/complete");
  EXPECT_EQ(done["resultRef"], "approve: looks good");
  EXPECT_EQ(done["reviewedSha"], head_);
  EXPECT_EQ(done["model"], "qwen:7b");
  const std::string prompt = json::parse(ollama_.Requests().back().Body).value("prompt", "");
  EXPECT_THAT(prompt, StartsWith("You are a senior code reviewer."));
  EXPECT_THAT(prompt, HasSubstr("copyright or licence header"));
  EXPECT_THAT(prompt, HasSubstr("Task: add things\n\nDiff:\ndiff --git a/feature.go b/feature.go"));
  EXPECT_THAT(prompt, HasSubstr("+func addThings()"));
  EXPECT_THAT(prompt, EndsWith("\n\nReply with EXACTLY one line: `approve` if it is correct and on-task, otherwise "
                               "`reject: <one short concrete reason>`. Output only that line."));
  const json row = Only("POST", "/ledger");
  EXPECT_EQ(row["stage"], "review");
  EXPECT_EQ(row["tokensIn"], 30);
  const json diag = Only("POST", "/diag");
  EXPECT_EQ(diag["event"], "review_ok");
  EXPECT_THAT(Log(), HasSubstr("reviewed task r1 -> approve: looks good sha=" + head_));
}

TEST_F(ReviewTest, TargetFromTheRemoteAndTheBaseRewritten) {
  auto got = resolveReviewTarget(base::Context(), clone_, "co/w/t1", "main");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, std::make_pair(head_, std::string("refs/remotes/origin/main")));
  // A base that names a ref already is neither fetched nor rewritten.
  auto kept = resolveReviewTarget(base::Context(), clone_, "co/w/t1", "origin/main");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->second, "origin/main");
  // The local branch wins without a fetch.
  auto local = resolveReviewTarget(base::Context(), origin_, "co/w/t1", "main");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, std::make_pair(head_, std::string("main")));

  auto missing = resolveReviewTarget(base::Context(), origin_, "co/w/none", "main");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no local branch \"co/w/none\" and no 'origin' remote to fetch it from");
  Git(clone_, {"remote", "set-url", "origin", "https://bob:s3cret@127.0.0.1:1/r.git"});
  auto refused = resolveReviewTarget(base::Context(), clone_, "co/w/other", "main");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), StartsWith("git fetch origin co/w/other: exit status 128: "));
  EXPECT_THAT(refused.error().Message(), HasSubstr("https://127.0.0.1:1/r.git"));
  EXPECT_THAT(refused.error().Message(), ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(ReviewTest, ADraftThatDidNotPassIsRejectedWithoutAModel) {
  struct Case {
    std::string ref, verdict;
  };
  const std::vector<Case> cases = {
      {"branch=co/w/t1 passed=false unpushed=true",
       "reject: branch not pushed: the draft passed build/test but its branch was never pushed (no 'origin' remote, "
       "or the push failed); the repo needs a remote the runner can push to. See the draft's not-pushed-this-attempt "
       "note."},
      {"branch=co/w/t1 passed=false nobuildtest=true",
       "reject: build/test did not pass: no executor.buildTest is configured on the worker that drafted this, so "
       "nothing was verified. Set executor.buildTest in that worker's configuration (runner.json for zelto-runner; "
       "work.json for zelto-work, ZELTO_BUILD_TEST at install) and re-run."},
      {"branch=co/w/t1 passed=false", "reject: build/test did not pass"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "a" + std::to_string(++n);
    auto r = Seat(clone_);
    Review(*r, ReviewTask(id, c.ref));
    const json done = Only("POST", "/tasks/" + id + "/complete");
    EXPECT_EQ(done["resultRef"], c.verdict);
    EXPECT_EQ(done.value("reviewedSha", ""), "");
    EXPECT_FALSE(done.contains("model"));
    const auto diags = RowsOf("/diag", id);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0]["event"], "review_ok");
  }
  EXPECT_TRUE(coord_.To("POST", "/ledger").empty());
  EXPECT_EQ(ollama_.Count("POST", OllamaFake::kGenerate), 0);
}

TEST_F(ReviewTest, FailuresCarryTheirClassAndAZeroRow) {
  struct Case {
    std::string ref, cls, reason;
  };
  const std::vector<Case> cases = {
      {"subject=p1", "config", "review: no execute branch in context"},
      {"branch=x:refs/heads/main passed=true", "config",
       "review: branch \"x:refs/heads/main\" is not a usable ref: invalid branch name \"x:refs/heads/main\": it "
       "contains \":\""},
      {"branch=--upload-pack=evil passed=true", "config",
       "review: branch \"--upload-pack=evil\" is not a usable ref: invalid branch name \"--upload-pack=evil\": it "
       "begins with \"-\""},
      {"branch=co/w/none passed=true", "git",
       "review: cannot resolve the head of branch \"co/w/none\", so a verdict would record no commit: git fetch "
       "origin co/w/none: exit status 128: fatal: couldn't find remote ref refs/heads/co/w/none"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "f" + std::to_string(++n);
    auto r = Seat(clone_);
    Review(*r, ReviewTask(id, c.ref));
    EXPECT_EQ(Only("POST", "/tasks/" + id + "/fail")["reason"], c.reason) << c.ref;
    const auto diags = RowsOf("/diag", id);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0]["errClass"], c.cls) << c.ref;
    const auto rows = RowsOf("/ledger", id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["tokensIn"], 0);
    EXPECT_EQ(rows[0]["endpointId"], "e1");
  }
  EXPECT_EQ(ollama_.Count("POST", OllamaFake::kGenerate), 0);
}

TEST_F(ReviewTest, AnOperatorCancelAbandonsTheModelCall) {
  ollama_.On(OllamaFake::kGenerate, Answer::Fail(Fault::Slow, std::chrono::seconds(60)));
  auto r = Seat(clone_);
  wire::Task t = ReviewTask("r1", "branch=co/w/t1 passed=true");
  // The first ask says no; every later one yes.
  coord_.On("GET", "/tasks/r1/cancelled", Answer::JSON(200, R"({"cancelled":true,"known":true})"));
  Review(*r, t);
  EXPECT_EQ(Only("POST", "/tasks/r1/fail")["reason"], "review: cancelled by operator");
  EXPECT_EQ(Only("POST", "/diag")["errClass"], "cancelled");
  EXPECT_TRUE(coord_.To("POST", "/tasks/r1/complete").empty());
  EXPECT_TRUE(coord_.To("POST", "/ledger").empty());
  EXPECT_THAT(Log(), HasSubstr("review r1: cancelled by operator, no verdict recorded"));
}

TEST_F(ReviewTest, AFailedCancelCheckCountsAsNotCancelled) {
  coord_.Refuses("GET", "/tasks/r1/cancelled", 503, "busy");
  bool fired = false;
  auto w = watchCancel(base::Context(), *coord_.NewClient(), "r1", std::chrono::hours(1), [&] { fired = true; });
  w->Close();
  EXPECT_FALSE(w->wasCancelled());
  EXPECT_FALSE(fired);
  EXPECT_THAT(Log(), HasSubstr("task r1: cancel check failed, continuing as NOT cancelled: "));
}

}  // namespace
}  // namespace zk::runner::review_tests
