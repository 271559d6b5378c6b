/*
 * Pins the exact text of execute result references and what is read back from them, with no git,
 * network or model involved. Made-up attempts go through buildExecuteOutcome, or as ready outcomes
 * through classifyExecuteOutcome, and each reference is compared as a whole string, so token
 * order, blank lines and the wording of the notes all count. The readers then run on short
 * literals that differ mainly in which line a word stands on. The tests share constants and one
 * builder of attempts, and depend on no order among themselves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "executor/errors.h"
#include "runner/execresult_internal.h"

namespace zk::runner {
namespace {

using ::testing::HasSubstr;

// Two different letters, so that a reference with head and base swapped would not compare equal.
// Both have the 40 lower-case hex characters that isSHA asks for.
const std::string kHead(40, 'a');
const std::string kBase(40, 'b');
// Begins with its own blank line because it follows the diffstat directly. The branch name in it
// is the one committed() sets, so the two change together.
const std::string kNote =
    "\n\nnot-pushed-this-attempt: branch co/w/01234567 was committed locally and THIS attempt did not complete a "
    "push. Whether origin already holds this branch from an earlier attempt has NOT been checked here, so treat the "
    "work as UNCONFIRMED on the forge rather than as absent, and verify before relying on it.";

// passed sets the reported verdict and the verification alike. MergeBase is set even without a
// push, so the unpushed rows also show that a base with no pushed head stays out of the header.
executor::TaskResult committed(bool passed, bool pushed) {
  executor::TaskResult r;
  r.Branch = "co/w/01234567";
  r.Committed = true;
  r.Passed = r.Verified = passed;
  r.Pushed = pushed;
  r.PushedHead = pushed ? kHead : "";
  r.MergeBase = kBase;
  r.Diffstat = " f.txt | 1 +";
  r.Run.TokensIn = 30;
  r.Run.TokensOut = 12;
  return r;
}

TEST(ExecuteOutcome, References) {
  struct Case {
    std::string name;
    executor::TaskResult r;
    base::Error err;
    std::string want;
  };
  // A pass whose push failed is reported as passed=false with unpushed=true. The row that failed
  // its verification as well gets the note but not the token: unpushed=true marks a pass held back
  // by the push.
  auto push_failed = committed(true, false);
  push_failed.PushError = "rejected";
  // A 64-character head drops the base too, although the base is well formed: the two tokens are
  // written together or not at all.
  auto long64 = committed(true, true);
  long64.PushedHead = std::string(64, 'c');
  auto resumed = committed(true, true);
  resumed.Resumed = true;
  // The flags stand between the verdict and head=. The turn-limit error is wrapped ("%w (30)") and
  // must still be recognised as ran-long, which keeps passed=true.
  const std::vector<Case> cases = {
      {"pushed and verified",
       committed(true, true),
       {},
       "branch=co/w/01234567 committed=true passed=true head=" + kHead + " base=" + kBase + "\n\n f.txt | 1 +"},
      {"push failed after a pass",
       push_failed,
       {},
       "branch=co/w/01234567 committed=true passed=false unpushed=true\n\n f.txt | 1 +" + kNote +
           "\npush error: rejected"},
      {"push failed after a failure",
       committed(false, false),
       {},
       "branch=co/w/01234567 committed=true passed=false\n\n f.txt | 1 +" + kNote},
      {"64-hex head", long64, {}, "branch=co/w/01234567 committed=true passed=true\n\n f.txt | 1 +"},
      {"resumed",
       resumed,
       {},
       "branch=co/w/01234567 committed=true passed=true resumed=true head=" + kHead + " base=" + kBase +
           "\n\n f.txt | 1 +"},
      {"turn limit", committed(true, true), base::Errorf("%w (30)", executor::ErrMaxIterations()),
       "branch=co/w/01234567 committed=true passed=true ran-long=true head=" + kHead + " base=" + kBase +
           "\n\n f.txt | 1 +"},
      {"provider failure", committed(false, true), base::NewError("executor turn 3: boom"),
       "branch=co/w/01234567 committed=true passed=false interrupted=true head=" + kHead + " base=" + kBase +
           "\n\n f.txt | 1 +\n\ninterrupted: executor turn 3: boom"},
  };
  for (const auto& c : cases) {
    auto [o, err] = buildExecuteOutcome(c.err, c.r);
    // Holds for the two rows with an error as well: a commit exists, so the error becomes part of
    // the reference instead of coming back.
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(o.ResultRef, c.want) << c.name;
    EXPECT_EQ(o.TokensIn, 30);
    EXPECT_EQ(o.Committed, true);
  }
}

TEST(ExecuteOutcome, SpentOnly) {
  // No commit and no branch: the error returns with its message unchanged, and the five tokens are
  // the one thing kept.
  executor::TaskResult nothing;
  nothing.Run.TokensIn = 5;
  auto [o, err] = buildExecuteOutcome(base::NewError("executor turn 1: down"), nothing);
  EXPECT_EQ(err.Message(), "executor turn 1: down");
  EXPECT_EQ(o.ResultRef, "");
  EXPECT_EQ(o.TokensIn, 5);
  // The result claims a commit and a push, yet the remote lacks the commit. That error outranks
  // both claims: no reference, and Committed is false.
  auto unreachable = base::Errorf("commit not reachable: %w", executor::ErrPushedCommitUnreachable());
  auto [o2, err2] = buildExecuteOutcome(unreachable, committed(true, true));
  EXPECT_TRUE(base::Is(err2, executor::ErrPushedCommitUnreachable()));
  EXPECT_EQ(o2.ResultRef, "");
  EXPECT_FALSE(o2.Committed);
}

TEST(ExecuteOutcome, NoBuildTestTokenGoesOnTheFirstLine) {
  EXPECT_EQ(withNoBuildTestToken("branch=x committed=true passed=false\n\nbody\nmore"),
            "branch=x committed=true passed=false nobuildtest=true\n\nbody\nmore");
  // With no newline the whole text is the first line, so the token goes at its end.
  EXPECT_EQ(withNoBuildTestToken("branch=x"), "branch=x nobuildtest=true");
  EXPECT_TRUE(headerHasNoBuildTest("branch=x nobuildtest=true\n"));
  // The same word on the second line is body text and does not count.
  EXPECT_FALSE(headerHasNoBuildTest("branch=x\nnobuildtest=true"));
  EXPECT_TRUE(headerHasUnpushed("branch=x unpushed=true"));
  EXPECT_FALSE(headerHasUnpushed("branch=x unpushed=truely"));
}

TEST(ExecuteOutcome, Classify) {
  // Its branch, committed=false and passed=true all differ from some wanted header below, so a
  // rewrite that kept a part of the old first line would show.
  const std::string old = "branch=co/w/01234567 committed=false passed=true\n\nbody";
  // The first "continue=" entry wins over the later one, and the spaces around its value are
  // trimmed: feat/y.
  const std::vector<std::string> refs = {"x", "continue= feat/y ", "continue=other"};
  const std::string note =
      "\n\nnot-pushed-this-attempt: branch feat/y (the continue base) could not be confirmed on origin from this "
      "repository. Whether origin holds it from an earlier attempt has NOT been established here, so treat the work "
      "as UNCONFIRMED on the forge rather than as absent, and verify before relying on it.";
  struct Case {
    std::string name;
    std::vector<std::string> refs;
    bool committed, verified, no_change, not_on_origin, no_build_test;
    std::string head;
    bool done;
    std::string want;
  };
  // Wanted texts have three newlines before the body, since the old blank line stays behind the
  // new header's own. Off origin, the head and nobuildtest=true are left out even where the row
  // supplies them.
  const std::vector<Case> cases = {
      {"committed", {}, true, false, false, false, false, "", true, old},
      {"no continuation", {"x"}, false, true, true, false, false, "", false, old},
      {"changed something", refs, false, true, false, false, false, "", false, old},
      {"on origin, verified", refs, false, true, true, false, false, kHead, true,
       "branch=feat/y committed=true passed=true head=" + kHead + " base=" + kBase + "\n\n\nbody"},
      {"on origin, tip moved", refs, false, true, true, false, false, "", true,
       "branch=feat/y committed=true passed=true\n\n\nbody"},
      {"on origin, not verified, no build test", refs, false, false, true, false, true, kHead, true,
       "branch=feat/y committed=true passed=false nobuildtest=true head=" + kHead + " base=" + kBase + "\n\n\nbody"},
      {"not on origin, verified", refs, false, true, true, true, true, kHead, true,
       "branch=feat/y committed=true passed=false unpushed=true\n\n\nbody" + note},
      {"not on origin, not verified", refs, false, false, true, true, false, kHead, true,
       "branch=feat/y committed=true passed=false\n\n\nbody" + note},
  };
  for (const auto& c : cases) {
    // Passed is left at its default, so the verdict in a rewritten header can only follow Verified
    // and the origin check.
    auto [done, ref] = classifyExecuteOutcome(c.refs, {.ResultRef = old,
                                                       .Committed = c.committed,
                                                       .Verified = c.verified,
                                                       .NoChange = c.no_change,
                                                       .ContinueNotOnOrigin = c.not_on_origin,
                                                       .NoBuildTest = c.no_build_test,
                                                       .ContinueHead = c.head,
                                                       .ContinueBase = c.head.empty() ? "" : kBase});
    EXPECT_EQ(done, c.done) << c.name;
    EXPECT_EQ(ref, c.want) << c.name;
  }
  // A reference without a body still gets its blank line.
  EXPECT_EQ(classifyExecuteOutcome(refs, {.ResultRef = "branch=z", .Verified = true, .NoChange = true}).second,
            "branch=feat/y committed=true passed=true\n\n");
}

TEST(ExecuteOutcome, Readers) {
  // The branch is the last "branch=" word anywhere, so the body's b beats the header's a, while
  // the verdict is taken from the first line alone.
  EXPECT_EQ(parseExecResult("branch=a committed=true passed=true\n\nsee branch=b for more"),
            std::make_pair(std::string("b"), true));
  EXPECT_EQ(parseExecResult("committed=true passed=false\n\npassed=true"), std::make_pair(std::string(), false));
  // The second entry has its branch on line two and is passed over; of the two that qualify, the
  // earlier one is returned whole.
  EXPECT_EQ(attestationRef({"continue=x", "subject=1\nbranch=y", "branch=z passed=true\n\nbody", "branch=w"}),
            "branch=z passed=true\n\nbody");
  EXPECT_EQ(attestationRef({"subject=1"}), "");
  // A leading space keeps " continue=no" from matching: the prefix must open the entry.
  EXPECT_EQ(continueBranch({"a", " continue=no", "continue=  feat/x \n"}), "feat/x");
  EXPECT_EQ(continueBranch({"a"}), "");
  EXPECT_TRUE(headerHasUnpushed("branch=a passed=false unpushed=true\nx"));
  EXPECT_FALSE(headerHasUnpushed("branch=a\nunpushed=true"));
  EXPECT_TRUE(headerHasNoBuildTest("branch=a nobuildtest=true"));
  EXPECT_FALSE(headerHasNoBuildTest("branch=a nobuildtest=truely"));
  EXPECT_EQ(shaTokens(kHead, std::string(64, 'b')), "");
  EXPECT_EQ(shaTokens(std::string(40, 'A'), kBase), "");
  EXPECT_TRUE(isSHA(kHead));
  EXPECT_FALSE(isSHA(std::string(64, 'a')));
}

}  // namespace
}  // namespace zk::runner
