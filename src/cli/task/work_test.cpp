// The work commands' pieces that hold their own rules: the guards of task
// add (on real repositories and a scripted board), the result reference,
// the board's marks, the attempt texts, the verdict scanners, the land
// poll through a gate in front of this build's coordinator, and the task id
// prefixes the verbs take there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "base/json.h"
#include "cli/gitrepo_test.h"
#include "cli/routes_tasks.h"
#include "cli/task/work_internal.h"
#include "client/realcoord_test.h"
#include "httpc/fakeserver_test.h"
#include "mail/env_test.h"

namespace zk::cli {
namespace {

using testing::Commit;
using testing::Git;
using ::testing::HasSubstr;
using testing::InitRepo;
using ::testing::StartsWith;

// A default-built context that the tests pass wherever no deadline is wanted. Tests that need a
// command to give up build their own, as landCtx in LandPoll does with one second.
const base::Context workTestCtx;

// Each row compares the full list of warnings, so an extra one fails as surely as a missing one. A
// mismatch is reported for COMPLEXITY=40 filed at 0, while "complexity: 40" is taken as prose. At
// 40 without strict the fallback warning appears, and at 0 it does not, since there is no tier to
// fall back from.
TEST(TaskAddGuards, RoutingWarnings) {
  struct Case {
    std::string brief;
    int64_t complexity;
    bool strict;
    std::vector<std::string> want;
  };
  // The 120s is kComplexityGraceSeconds spelled out. The operator's text is compared word for
  // word, so a new window or wording has to be changed here too.
  const std::string grace40 =
      "warning: complexity 40 is NOT strict, so after 120s this row falls back to ANY worker, including one below "
      "tier 40 — pass --complexity-strict to hold it";
  // clang-format off
  const std::vector<Case> cases = {
      {"do it COMPLEXITY=40", 0, false,
       {"warning: this brief asks for complexity 40, but the row is being filed at 0 — pass --complexity 40 if the "
        "brief is right"}},
      {"do it complexity: 40", 0, false, {}},
      {"see --complexity 40 and complexity 70", 40, false, {grace40}},
      {"needs --Complexity-Strict", 40, true, {}},
      {"needs --complexity-strict", 0, false,
       {"warning: this brief asks for --complexity-strict, which is NOT set — without it the row can be claimed by "
        "an under-tier worker"}},
      {"plain", 40, false, {grace40}},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(routingWarnings(c.brief, c.complexity, c.strict), c.want) << c.brief;
}

TEST(TaskAddGuards, AdviceAndReviewWarning) {
  // "abc" and "a_b" are equally long, yet only the first gets the note: an underscore, parentheses
  // or a slash makes a short symbol distinctive enough, and "longsymbol" passes by its length
  // alone.
  EXPECT_EQ(deliverableSymbolAdvice("abc"),
            "note: \"abc\" is short and may match unrelated prose; prefer a distinctive symbol (a function name, flag "
            "spelling, or path)\n");
  for (const char* s : {"a_b", "run()", "x/y", "longsymbol"}) EXPECT_EQ(deliverableSymbolAdvice(s), "") << s;
  std::ostringstream none, typed, review;
  // The capability is second in the list and has a space before it, so this also covers finding it
  // after a comma and a blank. The empty type must be printed as (none), not as a gap in the
  // sentence.
  warnUnrecordableReview(none, "", "x, can-review");
  warnUnrecordableReview(typed, "verify", "can-review");
  warnUnrecordableReview(review, "review", "can-review");
  EXPECT_THAT(none.str(), StartsWith("warning: this task requires can-review but its type is (none), not \"review\""));
  EXPECT_THAT(typed.str(), HasSubstr("its type is verify,"));
  EXPECT_EQ(review.str(), "");
}

// A board read by the open-task check, scripted.
class scriptedBoard final : public taskLister {
 public:
  // The question is recorded before the answer is chosen, so failed reads show up in asked too.
  // err wins over list, and a list that was never set goes out as nullopt, the board that gave no
  // list at all. An unfiltered status is recorded as an empty left side, as in "|web".
  base::Result<std::optional<std::vector<wire::Task>>> ListTasks(const base::Context&, const std::string& status,
                                                                 const std::string& project) override {
    asked.push_back(status + "|" + project);
    if (err) return base::Fail(err);
    return list;
  }
  base::Error err;
  std::optional<std::vector<wire::Task>> list;
  std::vector<std::string> asked;
};

// Fills the four fields the cases vary and leaves the others at their defaults. created is in
// seconds since the epoch, on the same scale as the test's fixed now.
wire::Task boardTask(std::string id, std::string status, std::vector<std::string> refs, int64_t created) {
  wire::Task t;
  t.ID = std::move(id);
  t.Status = std::move(status);
  t.ContextRefs = std::move(refs);
  t.Created = created;
  return t;
}

TEST(TaskAddGuards, OpenTaskCheckAndReport) {
  // A fixed clock at 10000 seconds makes the ages exact: a task created at 10000 - 3723 is 3723
  // seconds old, which is 1h2m3s.
  const auto now = std::chrono::system_clock::from_time_t(10000);
  scriptedBoard board;
  board.err = base::NewError("GET /tasks: 500: down");
  auto down = CheckOpenTasks(workTestCtx, board, "web", "T-1", now);
  std::ostringstream w;
  EXPECT_FALSE(reportOpenTasks(w, down, true)) << "a guard that did not run never refuses";
  EXPECT_EQ(w.str(),
            "warning: open-task check DID NOT RUN for target \"T-1\": could not reach the board: GET /tasks: 500: "
            "down\n         the task was created anyway — this is NOT the same as \"checked, nothing open\"\n");

  // With the error cleared and list still unset, the board answers with nullopt. That must be told
  // apart from an empty board, so it gives a reason for not having run instead of a clean result.
  board.err = {};
  EXPECT_EQ(CheckOpenTasks(workTestCtx, board, "web", "T-1", now).Reason,
            "the board returned no task list for project \"web\" (unknown project, or the coordinator cannot "
            "distinguish that from an empty one)");
  EXPECT_EQ(CheckOpenTasks(workTestCtx, board, " ", "T-1", now).Reason,
            "no project set — refusing to search every project on the board");
  EXPECT_EQ(CheckOpenTasks(workTestCtx, board, "web", " ", now).Reason, "no target given");
  // Two questions for four checks: the failed read and the null list. The blank project and the
  // blank target were turned down before the board was asked.
  EXPECT_EQ(board.asked, (std::vector<std::string>{"|web", "|web"}));

  // Task a matches. b is out because a cancelled status is not open, whatever its letter case. c
  // shows that T-10 is not taken for T-1 though it begins with it. d carries its target as the
  // second ref and has no creation time, and e has no target at all.
  board.list = std::vector<wire::Task>{
      boardTask("a", "queued", {"target:T-1"}, 10000 - 3723),
      boardTask("b", "CANCELLED", {"target:T-1"}, 1),
      boardTask("c", "claimed", {"target:T-10"}, 1),
      boardTask("d", "blocked", {"x.go", "target:T-1"}, 0),
      boardTask("e", "queued", {}, 1),
  };
  auto found = CheckOpenTasks(workTestCtx, board, "web", "T-1", now);
  EXPECT_TRUE(found.Ran);
  // The open ones are a, c, d and e. c has a target, just another one, so e alone counts as
  // untargeted.
  EXPECT_EQ(found.Open, 4);
  EXPECT_EQ(found.Untargeted, 1);
  std::ostringstream strict;
  // True means the task must not be created. It takes both a match and strict: the failed check
  // above was reported with strict as well and returned false.
  EXPECT_TRUE(reportOpenTasks(strict, found, true));
  EXPECT_EQ(strict.str(),
            "warning: 2 open task(s) already target \"T-1\":\n"
            "         a  status=queued   1h2m3s old\n"
            "         d  status=blocked  age unknown\n"
            "         this is either a duplicate or a deliberate split — your call\n"
            "         refusing to create the task (--target-strict)\n");

  // The done task is left out of both numbers, hence "1 of 1". An untargeted task is a doubt and
  // not a match, so even strict gets a note and no refusal.
  board.list = std::vector<wire::Task>{boardTask("e", "queued", {}, 1), boardTask("f", "done", {}, 1)};
  std::ostringstream note;
  EXPECT_FALSE(reportOpenTasks(note, CheckOpenTasks(workTestCtx, board, "web", "T-1", now), true));
  EXPECT_EQ(note.str(),
            "note: no open task targets \"T-1\", but 1 of 1 open task(s) carry no target: ref\n"
            "      those could not be matched — this is NOT a clean bill for them\n");
}

class DeliverableRepos : public mail::testing::EnvTest {};

TEST_F(DeliverableRepos, FindsInconclusiveAndDidNotRun) {
  const std::string origin = home_ + "/origin";
  InitRepo(origin);
  // Twelve branches exceed kDeliverableHitsMax, which is 10, so the report has to cut its lists.
  // Each branch starts from main, so main never holds the symbol, and the number in the text gives
  // each branch its own content. A full clone then has 12 + 1 = 13 remote-tracking refs.
  for (int i = 0; i < 12; ++i) {
    Git(origin, {"checkout", "-q", "-b", "feat/" + std::to_string(i), "main"});
    Commit(origin, "f.txt", "call wantedSymbol here " + std::to_string(i) + "\n");
  }
  // A clone takes its default branch from what the origin has checked out, so the origin is put
  // back on main before any clone is made.
  Git(origin, {"checkout", "-q", "main"});

  struct Case {
    std::string name;
    // A function and not a path, so that a clone is made when its row runs and a git failure falls
    // under that row's trace.
    std::function<std::string()> repo;
    std::string symbol;
    bool refuse;
    // The whole expected text. Empty stands for the row with hits, whose report is checked in
    // parts after the loop's continue.
    std::string report;
  };
  const std::vector<Case> cases = {
      {"a clone of every branch",
       [&] {
         const std::string clone = home_ + "/all";
         Git(home_, {"clone", "-q", origin, clone});
         return clone;
       },
       "wantedSymbol", true, ""},
      {"a clone of main alone",
       [&] {
         // This clone has origin/main as its one remote-tracking ref. The twelve branches that
         // hold the symbol are not among its refs, so finding nothing proves nothing and must read
         // as inconclusive.
         const std::string clone = home_ + "/main-only";
         Git(home_, {"clone", "-q", "--single-branch", "-b", "main", origin, clone});
         return clone;
       },
       "wantedSymbol", false,
       "warning: --deliverable check was INCONCLUSIVE for \"wantedSymbol\": only one remote-tracking ref "
       "(origin/main), which is what a default-branch-only clone looks like\n"
       "         searched 1 remote-tracking ref(s) and found nothing — this is NOT the same as \"wantedSymbol\" not "
       "existing\n"
       "         the check never fetches; a clone missing the relevant branch cannot see work done on it\n"
       "         the task was created anyway\n"},
      {"no remotes", [&] { return origin; }, "nowhereSymbol", false,
       "warning: --deliverable check was INCONCLUSIVE for \"nowhereSymbol\": no remote-tracking refs in this clone, "
       "so history covers only what is local\n"
       "         searched 0 remote-tracking ref(s) and found nothing — this is NOT the same as \"nowhereSymbol\" not "
       "existing\n"
       "         the check never fetches; a clone missing the relevant branch cannot see work done on it\n"
       "         the task was created anyway\n"},
      {"not a repository", [&] { return home_ + "/plain"; }, "wantedSymbol", false,
       "warning: --deliverable check DID NOT RUN for \"wantedSymbol\": " + home_ +
           "/plain is not a git repository (or git is unavailable)\n"
           "         the task was created anyway — this is NOT the same as \"checked, nothing found\"\n"},
  };
  // The last row needs a directory that exists but is no repository, so it is made before the loop
  // runs.
  std::filesystem::create_directories(home_ + "/plain");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliverableResult r = CheckDeliverable(workTestCtx, c.repo(), c.symbol);
    std::ostringstream w;
    // Strict is on for every row. Hits are what refuse the task: a check that was inconclusive or
    // did not run warns and returns false.
    EXPECT_EQ(reportDeliverable(w, true, r), c.refuse);
    if (!c.report.empty()) {
      EXPECT_EQ(w.str(), c.report);
      continue;
    }
    // Twelve tips hold it (the twelve commits too): ten of each are shown.
    EXPECT_EQ(r.RefsSearched, 13);
    EXPECT_FALSE(r.Inconclusive);
    EXPECT_TRUE(r.Truncated);
    const std::string text = w.str();
    EXPECT_THAT(text, StartsWith("warning: \"wantedSymbol\" already exists — this work may already be done:\n"
                                 "         on branch tip: origin/feat/0 (f.txt)\n"));
    size_t tips = 0;
    // The step of one moves the next search past the hit just counted; without it find would
    // return the same position for ever.
    for (size_t at = 0; (at = text.find("on branch tip: ", at)) != std::string::npos; ++at) ++tips;
    EXPECT_EQ(tips, 10u);
    EXPECT_THAT(text, HasSubstr("         (more hits not shown)\n         refusing to create the task "
                                "(--deliverable-strict)\n"));
  }
}

// The reference is one line of key=value words, a blank line, then the note. pr= appears just when
// a number is given, so the first case has no empty pr= word.
TEST(ResultRef, BranchForm) {
  EXPECT_EQ(resultRefFor("fix/x", true, true, "", "done"), "branch=fix/x committed=true passed=true\n\ndone");
  EXPECT_EQ(resultRefFor("fix/x", false, true, "7", "n"), "branch=fix/x committed=false passed=true pr=7\n\nn");
}

// A passed=false after the blank line is part of the note and does not turn done into "done!",
// while interrupted and resumed after the blank line do count. A branch= with no value earns no
// plus, one behind "reactor: " does, and ran-long=truex is expected to leave no mark.
TEST(BoardMarks, AnnotateStatus) {
  struct Case {
    std::string status, ref, want;
  };
  const std::vector<Case> cases = {
      {"done", "branch=b committed=true passed=false\n\nnote", "done!"},
      {"done", "branch=b passed=true\n\npassed=false later", "done"},
      {"failed", "reactor: branch=fix/y and more", "failed+"},
      {"failed", "branch= only", "failed"},
      {"failed", "branch=b ran-long=true\n\ninterrupted=true resumed=true", "failed+~!!+r"},
      {"queued", "true ran-long=truex", "queued"},
  };
  for (const auto& c : cases) EXPECT_EQ(annotateStatus(c.status, c.ref), c.want) << c.ref;
}

// Attempts counts those already spent, and the text names the one under way: 2 spent of 3 reads "3
// of 3", and the warning appears because that is the last. Without a pipeline the count is 0, and
// an unset maximum shows as a question mark.
TEST(AttemptTexts, LineAndCell) {
  wire::Pipeline fresh;
  wire::Pipeline last;
  last.Attempts = 2;
  last.MaxAttempts = 3;
  EXPECT_EQ(attemptsLine(nullptr), "0 of ?");
  EXPECT_EQ(attemptsLine(&fresh), "1 of ?");
  EXPECT_EQ(attemptsLine(&last), "3 of 3  ⛔ LAST ATTEMPT — the next reject is TERMINAL");
  EXPECT_EQ(attemptsCell(&last), "3 of 3 ⛔ LAST");
  // Once the pipeline has ended, or was approved, there is no attempt left
  // to spend.
  for (const char* ended : {"failed", "cancelled", "done", "approved"}) {
    last.Status = ended;
    EXPECT_EQ(attemptsLine(&last), "3 of 3") << ended;
    EXPECT_EQ(attemptsCell(&last), "3 of 3") << ended;
  }
  last.Status = "active";
  EXPECT_EQ(attemptsCell(&last), "3 of 3 ⛔ LAST");
  // One spent means the second is running, so a reject still leaves another and the warning goes
  // away.
  last.Attempts = 1;
  EXPECT_EQ(attemptsCell(&last), "2 of 3");
}

TEST(ReviewScanners, VerdictArguments) {
  // The text up to the first ": " is a heading and is skipped, which is why "branch=x: later"
  // gives nothing. After it the first branch= decides, even when it is empty: "x: branch=
  // branch=late" does not go on to the second.
  EXPECT_EQ(branchFromDraftVerdict("reject: see branch=fix/a branch=fix/b"), "fix/a");
  EXPECT_EQ(branchFromDraftVerdict("branch=fix/a"), "fix/a");
  EXPECT_EQ(branchFromDraftVerdict("approve: branch="), "");
  EXPECT_EQ(branchFromDraftVerdict("branch=x: later"), "");
  EXPECT_EQ(branchFromDraftVerdict("x: branch= branch=late"), "");
  EXPECT_EQ(branchFromDraftVerdict("x: nothing"), "");

  // The flag and its value are taken out and the other arguments keep their order; the value is
  // trimmed, so " abc " becomes "abc".
  auto sha = takeReviewedSHA({"R", "--sha", " abc ", "cond"});
  ASSERT_TRUE(sha);
  EXPECT_EQ(sha->SHA, "abc");
  EXPECT_EQ(sha->Rest, (std::vector<std::string>{"R", "cond"}));
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // A repeated flag is refused even when both values are the same, so the scanner never has to
  // choose between two commits.
  const std::vector<Bad> bad = {
      {{"R", "--sha"}, "--sha needs a commit id: --sha $(git rev-parse <branch>)"},
      {{"--sha", "a", "--sha", "a"}, "--sha given twice (\"a\" then \"a\"); a verdict is about ONE commit"},
  };
  for (const auto& b : bad) EXPECT_EQ(takeReviewedSHA(b.args).error().Message(), b.err);

  // One dash or two are both accepted. An error names the flag as it was typed, so the repeated
  // one below is reported as -lessons.
  auto l = takeLessons({"-lessons", " none ", "x", "--lessons-slug", "s"});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Lessons, "none");
  EXPECT_EQ(l->Slug, "s");
  EXPECT_EQ(l->Rest, (std::vector<std::string>{"x"}));
  const std::vector<Bad> bad_lessons = {
      {{"--lessons"},
       "--lessons needs a value — design §6 asks for the entry itself, or the literal \"none\" to state that this "
       "review produced no lesson"},
      {{"--lessons", "a", "-lessons", "b"}, "-lessons given twice (\"a\" then \"b\"); a verdict records ONE lesson"},
      {{"--lessons-file", "-x"},
       "--lessons-file was followed by \"-x\", which looks like a flag and not like a lesson; the value would have "
       "been recorded as the entry"},
  };
  for (const auto& b : bad_lessons) EXPECT_EQ(takeLessons(b.args).error().Message(), b.err);
  // The "=" spelling is not a flag of these scanners.
  EXPECT_EQ(takeLessons({"--lessons=none"})->Rest, (std::vector<std::string>{"--lessons=none"}));
}

TEST(StallRecovery, Rendering) {
  wire::StallRecovery r;
  r.Parent = "P1";
  r.Template = "execute-review";
  r.Checks = {{"draft passed", true, "branch=fix/a passed=true"}, {"no review yet", false, "review R exists"}};
  // Set by hand although one check is refused, to show that the dry run's closing line follows
  // this field and is not worked out again from the checks.
  r.Recoverable = true;
  std::ostringstream dry, real;
  renderStallRecovery(dry, r, true);
  EXPECT_EQ(dry.str(),
            "recover-stalled --dry-run (nothing written) P1\n"
            "  template:      execute-review\n"
            "  draft:         (none)\n"
            "  branch:        (none)\n"
            "  ok      draft passed\n"
            "          branch=fix/a passed=true\n"
            "  REFUSED no review yet\n"
            "          review R exists\n"
            "  ⇒ WOULD RECOVER. Re-run without --dry-run to re-open it.\n");
  // The same record shown as a real run ends in NOT RECOVERABLE. Recoverable being true is not
  // enough for a real run to claim success.
  renderStallRecovery(real, r, false);
  EXPECT_THAT(real.str(), HasSubstr("  ⇒ NOT RECOVERABLE: this row is not the pre-#1273 stall.\n"));
}

// ---- the land poll ----

// An execute-review pipeline on the real coordinator taken to approved: a
// draft completed on a branch, its review approved at sha. The parent id.
std::string approvedPipeline(const client::testing::RealCoordinator& coord, const std::string& sha) {
  const std::string admin = coord.AdminToken();
  // A body that does not parse and a key that is absent both give an empty string, so the polls
  // below treat a failed answer like a value that is not there yet.
  auto field = [](const std::string& body, const char* key) {
    auto v = base::json::Parse(body);
    const auto* f = v ? v->Find(key) : nullptr;
    return f ? f->Text : std::string();
  };
  const std::string parent = field(
      coord.Raw("POST", "/tasks", admin, R"({"brief":"land me","type":"execute","pipeline":"execute-review"})").Body,
      "id");
  // The reactor's moves, with a loaded machine's bound.
  const auto until = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };
  // Polls every 50 milliseconds with a fresh bound of 60 seconds per call. Running out records a
  // failure and returns an empty string, so the caller goes on with an empty id.
  auto wait = [&](const char* key) {
    for (const auto end = until(); std::chrono::steady_clock::now() < end;) {
      std::string got = field(coord.Raw("GET", "/pipelines/by-task/" + parent, admin).Body, key);
      if (!got.empty()) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no " << key;
    return std::string();
  };
  // The draft is not in the answer to the POST; the coordinator makes it afterwards. Its worker is
  // registered with can-execute before it claims.
  const std::string draft = wait("draftTask");
  coord.Raw("POST", "/workers/register", admin, R"({"name":"drafter","capabilities":["can-execute"]})");
  coord.Raw("POST", "/tasks/" + draft + "/claim", admin, R"({"worker":"drafter"})");
  EXPECT_EQ(coord
                .Raw("POST", "/tasks/" + draft + "/complete", admin,
                     R"({"resultRef":"branch=fix/land committed=true passed=true","lessons":"none"})")
                .Status,
            204);
  // The review comes after the draft's completion, so it can be waited for only here. Its verdict
  // carries sha, which callers must give again as the head when they land.
  const std::string review = wait("reviewTask");
  coord.Raw("POST", "/workers/register", admin, R"({"name":"judge","capabilities":["can-review"]})");
  coord.Raw("POST", "/tasks/" + review + "/claim", admin, R"({"worker":"judge"})");
  auto verdict = coord.Raw("POST", "/tasks/" + review + "/review", admin,
                           R"({"verdict":"approve","reviewedSha":")" + sha + R"(","lessons":"none"})");
  EXPECT_EQ(verdict.Status, 204) << verdict.Body;
  // The verdict's 204 does not mean that the pipeline's row has moved yet, so the status is polled
  // until it reads approved.
  for (const auto end = until();
       field(coord.Raw("GET", "/pipelines/by-task/" + parent, admin).Body, "status") != "approved" &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Under the manual effect a land records a merge made by hand and merges nothing. That is why
  // the tests can use a made-up sha and a branch that exists in no repository.
  EXPECT_EQ(coord.Raw("POST", "/land-policy/effect", admin, R"({"effect":"manual"})").Status, 200);
  return parent;
}

// A gate in front of the coordinator: every request is passed through
// unless hold says to keep it (no answer until the client gives up); reads
// counts the reads of the land's pipeline row.
class LandGate {
 public:
  // The handler keeps this and a reference to the coordinator, so the gate must stay where it was
  // built and the coordinator must outlive it.
  explicit LandGate(const client::testing::RealCoordinator& coord) : coord_(coord) {
    gate_.Screen([this](const httpc::testing::Recorded& r) -> std::optional<httpc::testing::Answer> {
      // Pipeline reads are let through even while hold is set; otherwise the poll could not see
      // the row whose land is being held.
      if (r.Method == "GET" && r.Target.starts_with("/pipelines/")) {
        const int n = ++reads;
        // Runs after the count and before the row is fetched, so a change made in onRead for read
        // n is already visible in the answer to read n.
        if (onRead) onRead(n);
      } else if (hold) {
        // Three seconds is longer than landCtx's one, so the command gives up before the gate
        // does.
        return httpc::testing::Answer::Fail(httpc::testing::Fault::Slow, std::chrono::seconds(3));
      }
      // Raw takes the bare token, so the seven characters of "Bearer " are cut off. A request
      // through the gate therefore needs an Authorization header.
      auto a = coord_.Raw(r.Method, r.Target, r.Get("Authorization").substr(7), r.Body);
      return httpc::testing::Answer::JSON(a.Status, a.Body);
    });
  }
  std::string URL() const { return gate_.URL(); }

  // Atomic because the server answers on its own thread while the test's thread waits in a
  // command. onRead is a plain function, so it may be replaced only between commands.
  std::atomic<int> reads{0};
  std::atomic<bool> hold{false};
  std::function<void(int)> onRead;

 private:
  const client::testing::RealCoordinator& coord_;
  // Declared last and so destroyed first: the server stops before the counters and the callback
  // its handler uses are gone.
  httpc::testing::FakeServer gate_;
};

class LandPoll : public mail::testing::EnvTest {};

TEST_F(LandPoll, WhatTheRowReadsAfterAFailedLand) {
  client::testing::RealCoordinator coord;
  const std::string sha(40, 'a');
  const std::string parent = approvedPipeline(coord, sha);
  LandGate gate(coord);
  // The command gives up on a held land after a second; each read after it
  // keeps its own limit, so a busy machine slows the reads without failing them.
  const httpc::Client& hc = httpc::SharedClient(std::chrono::seconds(30));
  Client c(gate.URL(), coord.AdminToken(), hc, nullptr, false);
  auto landCtx = [] { return base::WithTimeout(base::Context::Background(), std::chrono::seconds(1)); };
  std::istringstream in;
  std::ostringstream out, err;
  const Streams io{in, out, err};

  // Refused before it left: three reads that find it approved.
  const base::Error refused =
      base::MakeError<httpc::TransportError>("POST", gate.URL(), httpc::Reason::ConnectionRefused);
  // The poll is called directly with an error that proves the request never arrived. Nothing can
  // still be landing, so an approved row after kLandStateReads reads is a firm NOT MERGED.
  EXPECT_EQ(landStateAfterError(workTestCtx, c, parent, refused), "land state: NOT MERGED (the row reads approved)");
  EXPECT_EQ(gate.reads, 3);

  // Held past the command's deadline: the row still reads approved.
  gate.hold = true;
  gate.reads = 0;
  auto first = landCtx();
  auto held = CmdLand(first.ctx, c, {parent, "--head-sha", sha}, io);
  first.Cancel();
  ASSERT_FALSE(held);
  // The same three approved reads as before, but this request may have reached the coordinator, so
  // the answer is UNKNOWN and not NOT MERGED.
  EXPECT_THAT(held.error().Message(),
              HasSubstr("\nland state: UNKNOWN (the row still reads approved after 3 reads, and the coordinator may "
                        "still be landing it); check before retrying"));
  // Two pauses of 1.5 seconds alone outlast the one-second context, so three reads also show that
  // the poll does not run under the command's spent deadline.
  EXPECT_EQ(gate.reads, 3);

  // The land goes through behind the held request: the second read finds it.
  gate.reads = 0;
  // The land goes straight to the coordinator, past the gate, so it is neither held nor counted as
  // a read.
  gate.onRead = [&](int n) {
    if (n == 2) {
      coord.Raw("POST", "/tasks/" + parent + "/land", coord.AdminToken(),
                R"({"branch":"fix/land","headSha":")" + sha + R"("})");
    }
  };
  auto second = landCtx();
  held = CmdLand(second.ctx, c, {parent, "--head-sha", sha}, io);
  second.Cancel();
  ASSERT_FALSE(held);
  EXPECT_THAT(held.error().Message(), HasSubstr("\nland state: MERGED (the row reads done)"));
  // The poll stops at the read that finds the row done and does not use up its third.
  EXPECT_EQ(gate.reads, 2);

  // A refusal of the coordinator is its own answer: no poll.
  gate.hold = false;
  gate.onRead = nullptr;
  gate.reads = 0;
  // The row is already done from the land above, so the coordinator answers 409. An HTTP status
  // settles what happened, so the error stays as it is, with no land state added.
  auto again = CmdLand(workTestCtx, c, {parent, "--head-sha", sha}, io);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), StartsWith("POST /tasks/" + parent + "/land: 409: "));
  EXPECT_THAT(again.error().Message(), ::testing::Not(HasSubstr("land state:")));
  EXPECT_EQ(gate.reads, 0);

  // Nobody there at all: the last read's error.
  Client gone("http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort()), "t", hc, nullptr, false);
  auto lost = CmdLand(workTestCtx, gone, {parent}, io);
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().Message(), StartsWith("do POST /tasks/" + parent + "/land: "));
  EXPECT_THAT(lost.error().Message(),
              HasSubstr("\nland state: UNKNOWN (the row could not be read: pipeline by task " + parent + ": do GET "));
  // out is shared by every land above, so this one check covers them all: a land that fails prints
  // nothing as its result.
  EXPECT_EQ(out.str(), "");
}

// ---- task id prefixes ----

class TaskIDPrefixes : public mail::testing::EnvTest {};

// Every verb that takes a task id takes the start of exactly one; the ids
// here are not hex, so none of the coordinator's own ids shares a start.
TEST_F(TaskIDPrefixes, LandAndCancel) {
  client::testing::RealCoordinator coord;
  const std::string admin = coord.AdminToken();
  // The five ids give each case of the lookup: two that share a start, one that stands alone, and
  // one that is whole in itself and also begins another.
  for (const char* id : {"px-pair-1", "px-pair-2", "px-solo", "px-exact", "px-exact-longer"}) {
    auto made = coord.Raw("POST", "/tasks", admin, std::string(R"({"id":")") + id + R"(","brief":"prefix"})");
    ASSERT_EQ(made.Status, 200) << made.Body;
  }
  const std::string sha(40, 'b');
  const std::string parent = approvedPipeline(coord, sha);
  Client c(coord.URL(), admin);

  using verb = base::Result<> (*)(const base::Context&, Client&, const std::vector<std::string>&, const Streams&);
  struct row {
    std::string name;
    verb run;
    std::vector<std::string> args;
    std::string out, err;  // what the answer begins with; err empty for success
  };
  // Ends at the opening parenthesis, since the ids listed after it come in the board's order,
  // which the test leaves open.
  const std::string ambiguous = R"("px-pair" matches 2 tasks ()";
  // The rows run in order on one coordinator. "px-so" has no exact task and one match, so px-solo
  // is cancelled; "px-exact" would match two as a start, but the exact lookup comes first. The
  // last row takes the first six characters of an id the coordinator made, which must not also
  // begin the draft's or the review's.
  const std::vector<row> rows = {
      {"cancel by a unique start", CmdTaskCancel, {"px-so"}, "pipeline px-solo cancelled (was queued)\n", ""},
      {"cancel by a shared start", CmdTaskCancel, {"px-pair"}, "", ambiguous},
      {"cancel by an unknown start", CmdTaskCancel, {"px-none"}, "", "task px-none not found"},
      {"cancel by a whole id that starts another",
       CmdTaskCancel,
       {"px-exact"},
       "pipeline px-exact cancelled (was queued)\n",
       ""},
      {"land by a shared start", CmdLand, {"px-pair", "--head-sha", sha}, "", ambiguous},
      {"land by an unknown start", CmdLand, {"px-none"}, "", "task px-none not found"},
      {"land by a unique start",
       CmdLand,
       {parent.substr(0, 6), "--branch", "fix/land", "--head-sha", sha},
       "recorded the merge made by hand for " + parent + ": nothing was merged here",
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::istringstream in;
    std::ostringstream out, err;
    auto got = r.run(workTestCtx, c, r.args, Streams{in, out, err});
    if (r.err.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      EXPECT_THAT(out.str(), StartsWith(r.out));
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), StartsWith(r.err));
      EXPECT_EQ(out.str(), "");
    }
  }
  // Nothing the refused rows named was touched.
  for (const char* id : {"px-pair-1", "px-pair-2", "px-exact-longer"}) {
    // A new Client per read, so the status comes from the coordinator and not from a list the
    // verbs' client has kept. px-exact-longer still being queued shows that cancelling px-exact
    // did not reach it.
    auto t = GetTask(Client(coord.URL(), admin), workTestCtx, id);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Status, "queued") << id;
  }
}

// The review verbs read an id as the task verbs do: a whole id that also
// begins another review's names its own task, and a start names the one
// review it begins.
TEST_F(TaskIDPrefixes, ReviewVerbsTakeTheWholeIdFirst) {
  client::testing::RealCoordinator coord;
  const std::string admin = coord.AdminToken();
  for (const char* id : {"rv-exact", "rv-exact-longer", "rv-pair-1", "rv-pair-2"}) {
    auto made =
        coord.Raw("POST", "/tasks", admin, std::string(R"({"id":")") + id + R"(","brief":"prefix","type":"review"})");
    ASSERT_EQ(made.Status, 200) << made.Body;
  }
  Client c(coord.URL(), admin);
  struct row {
    std::string given, id, err;  // err empty: found id
  };
  // The refusals have their own wording: a shared start gives the number of review tasks without
  // naming them, unlike the list that the task verbs print.
  const std::vector<row> rows = {
      {"rv-exact", "rv-exact", ""},
      {"rv-exact-l", "rv-exact-longer", ""},
      {"rv-pair", "", R"("rv-pair" matches 2 review tasks; use a longer id)"},
      {"rv-none", "", R"(no review task matching "rv-none")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.given);
    // Both modes must resolve an id alike, so that a review shown for a given start is the same
    // one a verdict with that start would be written to.
    for (reviewMode mode : {reviewMode::read, reviewMode::write}) {
      auto got = findReviewTask(workTestCtx, c, r.given, mode);
      if (r.err.empty()) {
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->ID, r.id);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), r.err);
      }
    }
  }
}

}  // namespace
}  // namespace zk::cli
