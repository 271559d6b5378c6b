// Check reports: the verdicts of --verify against a real remote, the human
// form, and show and log against a coordinator that serves stored bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "cli/client.h"
#include "cli/frame_internal.h"
#include "cli/gitrepo_test.h"
#include "cli/task/check_internal.h"
#include "httpc/fakeserver_test.h"
#include "mail/env_test.h"

namespace zk::cli {
namespace {

using testing::Commit;
using testing::Git;
using ::testing::HasSubstr;
using testing::InitRepo;

const base::Context checkCtx;

// Parses leniently, as cmdCheckShow does, so the rendering tests also cover the mapping from JSON
// names to fields. A parse failure is recorded and the test goes on with what was read.
storedCheckReport reportOf(const std::string& json) {
  storedCheckReport r;
  auto ok = base::json::Unmarshal(json, r, base::json::ReadOptions::Lenient());
  EXPECT_TRUE(ok) << ok.error().Message();
  return r;
}

// Builds three repositories: a bare remote, a work tree that pushes to it, and a separate checkout
// in which the verification runs. On the remote, main stands at base_ and fix/b one commit further
// at head_, which is the state a VERIFIED verdict needs.
class CheckVerify : public mail::testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    remote_ = home_ + "/remote.git";
    work_ = home_ + "/work";
    local_ = home_ + "/local";
    InitRepo(remote_, /*bare=*/true);
    InitRepo(work_);
    Git(work_, {"remote", "add", "origin", remote_});
    // Taken before the branch is made, so base_ is the commit that main is pushed at and that
    // fix/b grows from.
    base_ = Git(work_, {"rev-parse", "HEAD"});
    Git(work_, {"push", "-q", "origin", "main"});
    Git(work_, {"checkout", "-q", "-b", "fix/b"});
    head_ = Commit(work_, "b.txt", "b\n");
    Git(work_, {"push", "-q", "origin", "fix/b"});
    // The checkout --verify runs in has none of the branch's objects yet.
    InitRepo(local_);
    Git(local_, {"remote", "add", "origin", remote_});
  }
  // Fills in a report by hand and verifies it with real git in local_. The defaults describe a
  // passing report against main, so a case spells out only what it changes.
  std::string Verdict(const std::string& branch, const std::string& head, const std::string& base,
                      const std::string& overall = "pass", const std::string& main_branch = "main") {
    storedCheckReport r;
    r.ReportID = "R1";
    r.Overall = overall;
    r.Branch = branch;
    r.HeadSHA = head;
    r.BaseSHA = base;
    auto [verdict, err] = verifyCheckReport(checkCtx, gitIn(local_), "origin", main_branch, r);
    // Holds each case to the contract of verifyCheckReport: an error comes back exactly when the
    // verdict is not VERIFIED, and it carries the same text.
    EXPECT_EQ(verdict.starts_with("VERIFIED"), !err) << verdict;
    if (err) {
      EXPECT_EQ(err.Message(), verdict);
    }
    return verdict;
  }
  std::string remote_, work_, local_, base_, head_;
};

// The cases share one remote and run in order. Those that leave it alone come first; the later
// ones push a side branch and then move fix/b, after which head_ no longer verifies.
TEST_F(CheckVerify, Verdicts) {
  // Swapping the first digit for "A" keeps the length at 40, so the case can fail on nothing but
  // the uppercase letter.
  const std::string upper = base::ToLower(head_) == head_ ? std::string(head_).replace(0, 1, "A") : head_;
  EXPECT_EQ(Verdict("fix/b", head_, base_), "VERIFIED: fix/b is at head " + head_ + "; base " + base_ +
                                                " is an ancestor of head and of main (" + base_ + ")");
  EXPECT_EQ(Verdict("fix/b", "", base_, "not-run"),
            "MISMATCH: report R1 is not-run and carries no head_sha, so there is nothing to verify");
  // The head is good here, which shows that the overall state alone is enough for a refusal.
  EXPECT_THAT(Verdict("fix/b", head_, base_, "not-run"), HasSubstr("is not-run and carries no head_sha"));
  // One uppercase digit, 39 digits, and 40 + 24 = 64 digits, the length of a SHA-256 name.
  for (const std::string& bad : {upper, head_.substr(1), head_ + std::string(24, 'a')}) {
    EXPECT_EQ(Verdict("fix/b", bad, base_), "MISMATCH: report R1 carries head_sha \"" + bad + "\" and base_sha \"" +
                                                base_ + "\"; both must be 40 lowercase hex");
  }
  // Git forbids ".." in a ref name, so both names are refused by check-ref-format before the
  // remote is asked.
  EXPECT_EQ(Verdict("fix..b", head_, base_), "MISMATCH: \"fix..b\" is not a valid branch name");
  EXPECT_EQ(Verdict("fix/b", head_, base_, "pass", "ma..in"), "MISMATCH: \"ma..in\" is not a valid branch name");
  // A well-formed name that the remote lacks. A missing report branch is STALE, while a missing
  // main branch in the next case is a MISMATCH.
  EXPECT_EQ(Verdict("gone", head_, base_), "STALE: report ran on " + head_ + ", branch gone is not on origin");
  EXPECT_EQ(Verdict("fix/b", head_, base_, "pass", "trunk"),
            "MISMATCH: origin has no branch trunk to check base " + base_ + " against");
  // Forty times "e" passes the format test but names no object in the checkout, so the refusal
  // comes from rev-parse after the fetch.
  EXPECT_EQ(Verdict("fix/b", head_, std::string(40, 'e')),
            "MISMATCH: base " + std::string(40, 'e') + " is not a commit reachable from fix/b or main");

  // A base that is on the branch but not on main.
  EXPECT_EQ(Verdict("fix/b", head_, head_), "MISMATCH: base " + head_ + " is not on main (main is at " + base_ + ")");
  // A base off to the side of the branch.
  Git(work_, {"checkout", "-q", "-b", "side", base_});
  // This commit is a sibling of head_: both grow from base_ and neither contains the other.
  const std::string side = Commit(work_, "s.txt", "s\n");
  Git(work_, {"push", "-q", "origin", "side"});
  // Verification fetches just the report's branch and main, so the side commit has to be brought
  // in here. Without it the case would stop at the "not a commit" refusal and never reach the
  // ancestry test.
  Git(local_, {"fetch", "-q", "origin", "side"});
  EXPECT_EQ(Verdict("fix/b", head_, side), "MISMATCH: base " + side + " is not an ancestor of head " + head_);

  // The branch moved on after the report.
  Git(work_, {"checkout", "-q", "fix/b"});
  const std::string moved = Commit(work_, "c.txt", "c\n");
  Git(work_, {"push", "-q", "origin", "fix/b"});
  // The same call that gave VERIFIED at the top now gives STALE, because the remote lists the new
  // commit for the branch.
  EXPECT_EQ(Verdict("fix/b", head_, base_), "STALE: report ran on " + head_ + ", branch is at " + moved);
}

// Compares whole outputs, so column widths, blank lines and the order of the blocks are all pinned
// down.
TEST(CheckRender, TheHumanForm) {
  struct row {
    std::string name, json, want;
  };
  // One check passes and gets no detail block. One fails with a reason, a log and a tail, is not
  // required and has no command. One times out with nothing more to tell.
  const std::string checks =
      R"("checks":[{"id":"build","state":"pass","required":true,"command":"make","wall_ms":1200,"log_ref":null},)"
      R"({"id":"lint","state":"fail","required":false,"command":"","wall_ms":7,"reason":"3 findings",)"
      R"("log_ref":"L1","log_bytes":2048,"log_tail":"a.go:1 bad\n\n"},)"
      R"({"id":"unit","state":"timeout","required":true,"command":"go test","wall_ms":90000,"log_ref":null}])";
  // In the table the id is padded to 20 columns, the state to 8, and the time is set right in 7,
  // so 1200 is written with three blanks before it. The two newlines that end the lint tail come
  // out as one.
  const std::string head = "FAIL  head " + std::string(40, 'a') + "  base " + std::string(40, 'b') +
                           "  report R9\n"
                           "  build                pass        1200ms  make\n"
                           "  lint                 fail           7ms  - (not required)\n"
                           "  unit                 timeout    90000ms  go test\n"
                           "\n== lint: fail\nreason: 3 findings\nlog: L1 (2048 bytes; zelto check log L1)\na.go:1 bad\n"
                           "\n== unit: timeout\n";
  // Left without its closing brace so that a row can add a triage member or just close the object.
  const std::string doc = R"({"report_id":"R9","overall":"fail","head_sha":")" + std::string(40, 'a') +
                          R"(","base_sha":")" + std::string(40, 'b') + R"(",)" + checks;
  // An absent triage and a null one must give the same text. An object without a model still
  // prints its heading, with "-" in place of the name.
  const std::vector<row> rows = {
      {"no triage", doc + "}", head},
      {"null triage", doc + R"(,"triage":null})", head},
      {"triage object",
       doc + R"(,"triage":{"model":"m1","groups":[{"checks":["lint","unit"],"likely_cause":"flaky env"}]}})",
       head + "\ntriage (m1, advisory)\n  lint, unit: flaky env\n"},
      {"triage without a model", doc + R"(,"triage":{"groups":[]}})", head + "\ntriage (-, advisory)\n"},
      {"a not-run report", R"({"report_id":"R2","overall":"not-run","reason":"no runner","checks":[]})",
       "NOT-RUN  head -  base -  report R2\nreason: no runner\n"},
  };
  for (const auto& r : rows) {
    std::ostringstream out;
    renderCheckReport(out, reportOf(r.json));
    EXPECT_EQ(out.str(), r.want) << r.name;
  }
  std::ostringstream out;
  // A string where an object is expected: the report itself is still printed in full, followed by
  // the unreadable note. The match is on a prefix because the rest of the message is the JSON
  // reader's wording.
  renderCheckReport(out, reportOf(doc + R"(,"triage":"just text"})"));
  EXPECT_THAT(out.str(),
              ::testing::StartsWith(head + "\ntriage (advisory): unreadable: json: cannot unmarshal string"));
}

// Drives the command from CmdCheck down, with string streams for the terminal and a fake server
// for the coordinator, so routing, flags and HTTP errors are covered together.
class CheckShow : public mail::testing::EnvTest {
 protected:
  struct got {
    base::Error err;
    std::string out, errs;
  };
  // Makes a new client and new streams for each call, so no output carries over. The error is
  // empty when the command succeeded.
  got Run(const std::vector<std::string>& args) {
    Client c(server_.URL(), "tok");
    std::istringstream in;
    std::ostringstream out, errs;
    auto r = CmdCheck(checkCtx, c, args, Streams{in, out, errs});
    return {r ? base::Error() : r.error(), out.str(), errs.str()};
  }
  httpc::testing::FakeServer server_;
};

TEST_F(CheckShow, JSONIsVerbatimWithOneNewlineAndLogsSayWhenCut) {
  using httpc::testing::Answer;
  // A not-run report is refused before git is started, so the --verify cases below need no
  // repository.
  const std::string doc = R"({"report_id":"R1","overall":"not-run","checks":[]})";
  server_.On("GET", "/check-reports/R1", Answer::Text(200, doc));
  // The same body with its newline already stored. Both forms must come out with exactly one.
  server_.On("GET", "/check-reports/R2", Answer::Text(200, doc + "\n"));
  server_.On("GET", "/check-reports/bad", Answer::Text(200, "{not json"));
  server_.On("GET", "/check-reports/none", Answer::Text(404, "no check report none"));
  server_.On("GET", "/check-logs/L1",
             Answer::Text(200, "stored").With("X-Check-Log-Full-Bytes", "2000000").With("X-Check-Log-SHA256", "abc"));
  server_.On("GET", "/check-logs/L2", Answer::Text(200, "whole").With("X-Check-Log-Full-Bytes", "5"));
  server_.On("GET", "/check-logs/L3", Answer::Text(200, "no header"));

  EXPECT_EQ(Run({"show", "R1", "--json"}).out, doc + "\n");
  EXPECT_EQ(Run({"show", "R2", "--json"}).out, doc + "\n");
  auto verified = Run({"show", "R1", "--json", "--verify", "--repo", home_});
  EXPECT_EQ(verified.out, "");  // a failed verdict prints no report
  EXPECT_EQ(verified.errs, "MISMATCH: report R1 is not-run and carries no head_sha, so there is nothing to verify\n");
  // The error must be an ExitError and not just any failure, since it is what carries exit code 1.
  const auto* coded = base::As<ExitError>(verified.err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, 1);
  // Without --json the verdict belongs on the output stream, and the report must not follow it.
  auto plain_verify = Run({"show", "R1", "--verify"});
  EXPECT_EQ(plain_verify.out,
            "MISMATCH: report R1 is not-run and carries no head_sha, so there is nothing to verify\n");
  EXPECT_EQ(Run({"show", "R1"}).out, "NOT-RUN  head -  base -  report R1\n");

  const std::string usage(kCheckUsage);
  struct row {
    std::vector<std::string> args;
    std::string want;
  };
  // Covers missing and misplaced arguments, an unknown flag, a body that is not JSON, a 404 and an
  // unknown subcommand. An id placed after a flag is refused with the usage text.
  const std::vector<row> refusals = {
      {{}, usage},
      {{"show"}, usage},
      {{"show", "--json", "R1"}, usage},
      {{"show", "R1", "extra", "more"}, "unexpected arguments [\"extra\" \"more\"] (" + usage + ")"},
      {{"show", "R1", "--nope"}, "flag provided but not defined: -nope (" + usage + ")"},
      {{"show", "bad"}, "check report bad is not readable JSON: "},
      {{"show", "none"}, "get check report: GET /check-reports/none: not found: no check report none"},
      {{"log"}, usage},
      {{"log", "a", "b"}, usage},
      {{"frob"}, "unknown check subcommand \"frob\" (want show|log)"},
  };
  for (const auto& r : refusals) {
    auto g = Run(r.args);
    ASSERT_TRUE(g.err) << base::JoinStrings(r.args, " ");
    EXPECT_THAT(g.err.Message(), ::testing::StartsWith(r.want));
    // A refusal travels in the error alone; neither stream may have received part of an answer.
    EXPECT_EQ(g.out + g.errs, "");
  }

  auto cut = Run({"log", "L1"});
  ASSERT_FALSE(cut.err);
  EXPECT_EQ(cut.out, "stored");
  EXPECT_EQ(cut.errs, "zelto check log: printed 6 stored bytes of 2000000 (sha256 of the log as posted abc)\n");
  // L2 announces 5 bytes and "whole" is 5 bytes long, while L3 has no length header. Neither may
  // be reported as cut.
  for (const char* whole : {"L2", "L3"}) {
    auto g = Run({"log", whole});
    ASSERT_FALSE(g.err);
    EXPECT_EQ(g.errs, "");
  }
}

TEST_F(CheckShow, HelpModePrintsOnlyTheShowFlags) {
  // The help switch is not part of the fixture, so it is set back before the expectations and
  // cannot reach other tests.
  setHelpModeForTest(true);
  auto show = Run({"show", "-h"});
  auto log = Run({"log", "-h"});
  setHelpModeForTest(false);
  EXPECT_FALSE(show.err);
  EXPECT_THAT(show.errs, HasSubstr("the git checkout --verify runs in"));
  EXPECT_FALSE(log.err);
  EXPECT_EQ(log.out + log.errs, "");
  // Help has to work without a coordinator, so not a single request may have been sent.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace zk::cli
