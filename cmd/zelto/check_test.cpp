// `zelto check show` and `zelto check log` on reports that came the
// coordinator's own way: a pipeline whose review carries one check gate
// gets a check task, a testing seat claims it and posts its report, and
// the program reads what was stored.
#include <thread>

#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/gitrepo_test.h"
#include "program_test.h"

namespace {

using namespace zelto_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads one member of a JSON answer as text. Failure to parse and a missing key look the same to
// the caller, an empty string, and that is what lets Await use it as its "not yet" signal.
std::string fieldOf(const std::string& body, const std::string& key) {
  auto v = zk::base::json::Parse(body);
  const auto* f = v ? v->Find(key) : nullptr;
  return f ? f->Text : "";
}

// The draft's commits: main at base on the remote, feat/x one commit on.
struct checkedCommits {
  // The first two are directories, the last two commit ids. Reports are built from base and head,
  // and the expected output is compared with the same values.
  std::string remote, clone, base, head;
};

// SetUp builds the repositories, the two workers and the pipeline definition. CheckTask then
// drives one pipeline as far as a claimed check task, and Post reports on it with the ids
// CheckTask returned, so the two are called in that order for each report.
class CheckProgram : public ZeltoProgram {
 protected:
  void SetUp() override {
    ZeltoProgram::SetUp();
    admin_ = coord_.AdminToken();
    c_.remote = root_ + "/remote.git";
    c_.clone = root_ + "/clone";
    const std::string work = root_ + "/work";
    fs::create_directories(work);
    // The remote is bare because git by default refuses a push to a branch that is checked out,
    // and the test pushes feat/x again near its end.
    zk::cli::testing::Git(root_, {"init", "-q", "--bare", "-b", "main", c_.remote});
    zk::cli::testing::Git(work, {"init", "-q", "-b", "main"});
    std::ofstream(work + "/README") << "base\n";
    zk::cli::testing::Git(work, {"add", "README"});
    zk::cli::testing::Git(work, {"commit", "-q", "-m", "base"});
    c_.base = zk::cli::testing::Git(work, {"rev-parse", "HEAD"});
    zk::cli::testing::Git(work, {"checkout", "-q", "-b", "feat/x"});
    std::ofstream(work + "/x.txt") << "x\n";
    zk::cli::testing::Git(work, {"add", "x.txt"});
    zk::cli::testing::Git(work, {"commit", "-q", "-m", "x"});
    c_.head = zk::cli::testing::Git(work, {"rev-parse", "HEAD"});
    zk::cli::testing::Git(work, {"push", "-q", c_.remote, "main", "feat/x"});
    // Cloned after both branches are pushed, so the clone knows feat/x at head. Later commits are
    // pushed from the work directory and this clone is not told of them.
    zk::cli::testing::Git(root_, {"clone", "-q", c_.remote, c_.clone});
    work_ = work;

    // The fleet the definition needs: a drafter, and a tester that may
    // also review (granted to its token) at the review stage's tier.
    auto drafter = coord_.Raw("POST", "/workers/register", admin_,
                              R"({"name":"drafter","capabilities":["can-execute"],"pipelines":["checked"]})");
    // A fatal failure in SetUp keeps the test body from running, so a fleet that is only half
    // registered is reported here and not as a puzzling timeout later.
    ASSERT_EQ(drafter.Status, 200) << drafter.Body;
    auto minted = coord_.Raw("POST", "/tokens", admin_, R"({"name":"tester","role":"runner","caps":["can-review"]})");
    ASSERT_EQ(minted.Status, 200) << minted.Body;
    // The secret appears in the answer to the mint request. From here on the tester registers,
    // beats, claims and reports with this token and not with the admin's.
    tester_token_ = fieldOf(minted.Body, "secret");
    auto tester = coord_.Raw("POST", "/workers/register", tester_token_,
                             R"({"name":"tester","capabilities":["can-test","can-review"],"pipelines":["checked"]})");
    ASSERT_EQ(tester.Status, 200) << tester.Body;
    tester_ = fieldOf(tester.Body, "id");
    ASSERT_FALSE(tester_.empty()) << tester.Body;
    // The heartbeat is what carries the tester's tier, since the registration above says nothing
    // of it. It therefore goes out before the definition that needs such a reviewer is stored.
    Beat();
    // One gate with one item: kind make and target lint. That pair is the source of the check id
    // make:lint used in the posted reports. The gate asks for can-test, which the tester has and
    // the drafter lacks.
    auto stored = coord_.Raw("POST", "/pipeline-config", admin_,
                             R"({"name":"checked","stages":[{"name":"execute","runs_on_execute_host":true},
      {"name":"review","gates":[{"kind":"pre-review-checks","with":{"caps":["can-test"],
      "items":[{"kind":"make","target":"lint"}]}}]}],"parent_lands":false})");
    ASSERT_EQ(stored.Status, 200) << stored.Body;
  }

  void Beat() {
    // The path takes the worker's id, not its name, so tester_ must be filled in first. CheckTask
    // beats again before it completes each draft, which presents the tester as idle when the check
    // task is made.
    auto beat =
        coord_.Raw("POST", "/workers/" + tester_ + "/heartbeat", tester_token_, R"({"status":"idle","maxTier":60})");
    EXPECT_EQ(beat.Status, 204) << beat.Body;
  }

  // Waits up to 30 s for a non-empty answer.
  static std::string Await(const std::function<std::string()>& get) {
    for (int i = 0; i < 300; ++i) {
      // An empty string means "ask again", so a getter must return one for anything it cannot read
      // yet, including a body that does not parse.
      if (std::string got = get(); !got.empty()) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Time ran out. Callers test for the empty string and add to the failure what they were
    // waiting for.
    return "";
  }

  // The ids that tie a report to its work. Post copies each of them, and the attempt number, into
  // the report body.
  struct bound {
    std::string parent, draft, check;
    int64_t attempt = 0;
  };
  // A pipeline whose draft finished on the commits, and the check task the
  // coordinator made for it, claimed by the tester.
  bound CheckTask() {
    bound b;
    b.parent = fieldOf(
        coord_.Raw("POST", "/tasks", admin_, R"({"brief":"checked work","type":"execute","pipeline":"checked"})").Body,
        "id");
    b.draft =
        Await([&] { return fieldOf(coord_.Raw("GET", "/pipelines/by-task/" + b.parent, admin_).Body, "draftTask"); });
    EXPECT_FALSE(b.draft.empty()) << "no draft for " << b.parent;
    EXPECT_EQ(coord_.Raw("POST", "/tasks/" + b.draft + "/claim", admin_, R"({"worker":"drafter"})").Status, 204);
    Beat();
    // The commits named here are the ones Post later gives as base_sha and head_sha, so the report
    // and the draft agree on what was checked.
    auto done = coord_.Raw("POST", "/tasks/" + b.draft + "/complete", admin_,
                           R"({"resultRef":"committed=true passed=true branch=feat/x head=)" + c_.head +
                               " base=" + c_.base + R"(","lessons":"none"})");
    EXPECT_EQ(done.Status, 204) << done.Body;
    // The check task is found by searching the whole task list. The type alone would not do: the
    // test calls CheckTask three times against one coordinator, so on the third call two older
    // check tasks can be in the list. Matching spawnedFrom with this parent picks the right one.
    b.check = Await([&] {
      auto tasks = zk::base::json::Parse(coord_.Raw("GET", "/tasks", admin_).Body);
      if (!tasks) return std::string();
      for (const auto& t : tasks->Items) {
        const auto* type = t.Find("type");
        const auto* from = t.Find("spawnedFrom");
        if (type && type->Text == "check" && from && from->Text == b.parent) return t.Find("id")->Text;
      }
      return std::string();
    });
    EXPECT_FALSE(b.check.empty()) << "no check task for " << b.parent << "\n" << coord_.Log();
    // The claim names the worker by its name, while the token shows who is asking. The report is
    // posted later with the same token.
    auto claimed = coord_.Raw("POST", "/tasks/" + b.check + "/claim", tester_token_, R"({"worker":"tester"})");
    EXPECT_EQ(claimed.Status, 204) << claimed.Body;
    auto p = zk::base::json::Parse(coord_.Raw("GET", "/pipelines/by-task/" + b.parent, admin_).Body);
    // The attempt is read from the pipeline and not assumed to be 1. An answer without the member
    // gives 0.
    b.attempt = p && p->Find("attempts") ? std::stoll(p->Find("attempts")->Text) : 0;
    return b;
  }

  // Posts one make:lint result as the tester; the answer's status and body.
  zk::client::testing::RawAnswer Post(const bound& b, const std::string& state, const std::string& log,
                                      const std::string& log_ref, const std::string& triage) {
    // Only the exact word "fail" gives exit code 2 and a log tail. Another state is posted with
    // exit code 0 and an empty tail.
    const bool failed = state == "fail";
    // The digest and the byte count describe the log as handed in, before the coordinator cuts
    // anything for storage. The arguments are spliced in without escaping, so state and log_ref
    // must not hold quotes or backslashes.
    std::string check = R"({"id":"make:lint","kind":"make","required":true,"routes":"executor","state":")" + state +
                        R"(","reason":"","command":"make lint","toolchain":"","exit_code":)" + (failed ? "2" : "0") +
                        R"(,"wall_ms":12,"cpu_ms":3,"max_rss_kb":100,"timeout_s":600,)" + R"("log_sha256":")" +
                        zk::base::Sha256Hex(log) + R"(","log_bytes":)" + std::to_string(log.size()) +
                        R"(,"log_tail":")" + (failed ? "lint is unhappy" : "") + R"(","log_ref":")" + log_ref +
                        R"(","detail":{}})";
    // The triage argument is raw JSON: the word null posts a null, a quoted string posts a string,
    // an object posts an object, and an empty argument leaves the member out altogether.
    std::string report = R"({"report_version":1,"check_task":")" + b.check + R"(","parent_task":")" + b.parent +
                         R"(","attempt":)" + std::to_string(b.attempt) + R"(,"draft_task":")" + b.draft +
                         R"(","branch":"feat/x","base_sha":")" + c_.base + R"(","head_sha":")" + c_.head +
                         R"(","brief_sha256":"b","gate_sha256":"g","definition":"checked",)" + R"("worker":{"id":")" +
                         tester_ + R"(","name":"tester","build":"0.1.0+1.abc"},)" +
                         R"("started":"2026-01-02T03:04:05Z","finished":"2026-01-02T03:05:05Z",)" +
                         R"("deadline":"2026-01-02T04:04:05Z","checks":[)" + check + "]" +
                         (triage.empty() ? "" : R"(,"triage":)" + triage) + "}";
    // The log travels beside the report, filed under the same log_ref the check names. Base64
    // keeps its newlines from breaking the JSON string.
    const std::string body = R"({"worker":"tester","report":)" + report + R"(,"logs":{")" + log_ref + R"(":")" +
                             zk::base::Base64Encode(log) + R"("}})";
    return coord_.Raw("POST", "/tasks/" + b.check + "/check-report", tester_token_, body);
  }

  std::map<std::string, std::string> Env() const {
    return {{"HOME", root_ + "/home"},
            {"ZELTO_COORDINATOR", coord_.URL()},
            {"ZELTO_TOKEN", admin_},
            {"PATH", getenv("PATH")},
            {"TZ", "UTC"}};
  }

  zk::client::testing::RealCoordinator coord_;
  // tester_ is the id the coordinator gave at registration. It goes into the heartbeat path and
  // the report, while claims use the name "tester". work_ is kept so the test can move the branch
  // on the remote later.
  std::string admin_, tester_, tester_token_, work_;
  checkedCommits c_;
};

// Three reports are posted, each on its own pipeline and with its own log reference. The
// references must differ because `zelto check log` is given nothing else to find a log by. Moving
// the branch is left to the end, since the VERIFIED case needs feat/x still at head.
TEST_F(CheckProgram, ReportsPostedByASeatAreShownVerifiedAndTheirLogsRead) {
  // A pass with a null triage: the summary line and the check, nothing more.
  const bound pass = CheckTask();
  auto posted = Post(pass, "pass", "linted\n", "a000000000000001", "null");
  ASSERT_EQ(posted.Status, 201) << posted.Body;
  const std::string pass_id = fieldOf(posted.Body, "report_id");
  EXPECT_EQ(fieldOf(posted.Body, "overall"), "pass");
  // The one-line result names verdict, report and head, for example "check=pass report=<id>
  // head=<commit>".
  EXPECT_EQ(fieldOf(posted.Body, "result_ref"), "check=pass report=" + pass_id + " head=" + c_.head);
  const auto env = Env();
  run shown = Run({"check", "show", pass_id}, env);
  EXPECT_EQ(shown.code, 0) << shown.err;
  // The 12ms is the posted wall_ms and the last column the posted command. A passing check gets no
  // log section, although a log was stored for it.
  EXPECT_EQ(shown.out, "PASS  head " + c_.head + "  base " + c_.base + "  report " + pass_id +
                           "\n  make:lint            pass          12ms  make lint\n");
  EXPECT_EQ(shown.err, "");

  // --json is the stored body as the coordinator serves it.
  run as_json = Run({"check", "show", pass_id, "--json"}, env);
  EXPECT_EQ(as_json.code, 0) << as_json.err;
  const std::string stored = coord_.Raw("GET", "/check-reports/" + pass_id, admin_).Body;
  // The program's output ends in a newline either way: one is added when the stored body has none,
  // and none is doubled when it has.
  EXPECT_EQ(as_json.out, stored.ends_with('\n') ? stored : stored + "\n");
  EXPECT_EQ(fieldOf(as_json.out, "report_id"), pass_id);
  // The null has to survive storage and printing as a null, not vanish from the body.
  EXPECT_THAT(as_json.out, HasSubstr(R"("triage":null)"));

  // --verify against the remote, before and after the branch moves.
  run verified = Run({"check", "show", pass_id, "--verify", "--repo", c_.clone}, env);
  EXPECT_EQ(verified.code, 0) << verified.err;
  // main was not moved after the base commit, so the same id is expected twice: once as the
  // report's base and once as the tip of main. The usual summary follows the verdict line.
  EXPECT_THAT(verified.out, StartsWith("VERIFIED: feat/x is at head " + c_.head + "; base " + c_.base +
                                       " is an ancestor of head and of main (" + c_.base + ")\nPASS  head "));

  // A fail whose log is over 1 MiB: stored cut, the whole length remembered;
  // the triage object is shown as advice.
  const bound fail = CheckTask();
  // The length is 11 + 1048576 + 5000 + 11 = 1053598 bytes, which is 5022 more than 1 MiB. The
  // distinct first and last lines make it visible that both ends are kept.
  const std::string big = "FIRST LINE\n" + std::string((1 << 20) + 5000, 'x') + "\nLAST LINE\n";
  posted = Post(fail, "fail", big, "b000000000000002",
                R"({"model":"m","groups":[{"checks":["make:lint"],"likely_cause":"lint is unhappy"}]})");
  ASSERT_EQ(posted.Status, 201) << posted.Body;
  const std::string fail_id = fieldOf(posted.Body, "report_id");
  EXPECT_EQ(fieldOf(posted.Body, "overall"), "fail");
  shown = Run({"check", "show", fail_id}, env);
  EXPECT_EQ(shown.code, 0) << shown.err;
  // A failing check gets a section of its own after the summary: the log reference with the full
  // posted length, then the posted tail. The exit code is still 0, because showing a failed report
  // is itself a success.
  EXPECT_EQ(shown.out, "FAIL  head " + c_.head + "  base " + c_.base + "  report " + fail_id +
                           "\n  make:lint            fail          12ms  make lint\n"
                           "\n== make:lint: fail\nlog: b000000000000002 (" +
                           std::to_string(big.size()) +
                           " bytes; zelto check log b000000000000002)\nlint is unhappy\n"
                           "\ntriage (m, advisory)\n  make:lint: lint is unhappy\n");

  run log = Run({"check", "log", "b000000000000002"}, env);
  EXPECT_EQ(log.code, 0) << log.err;
  // The two kept parts come to 64 KiB + 960 KiB = 1 MiB exactly. Most of the room goes to the end
  // of the log.
  const size_t head_part = 64 << 10, tail_part = 960 << 10;
  // With 1 MiB kept, the marker must say that 5022 bytes were omitted. The marker's own text comes
  // on top of the kept bytes.
  EXPECT_EQ(log.out, big.substr(0, head_part) + "\n[... " + std::to_string(big.size() - (1 << 20)) +
                         " bytes omitted ...]\n" + big.substr(big.size() - tail_part));
  // The first number counts what was printed, marker included: 1048576 + 30 = 1048606. The digest
  // is that of the whole posted log, so it will not match a digest taken of this output. The note
  // goes to standard error, which leaves standard output as the log alone.
  EXPECT_EQ(log.err, "zelto check log: printed " + std::to_string(log.out.size()) + " stored bytes of " +
                         std::to_string(big.size()) + " (sha256 of the log as posted " + zk::base::Sha256Hex(big) +
                         ")\n");
  // A log stored whole prints as it was, with no note.
  log = Run({"check", "log", "a000000000000001"}, env);
  EXPECT_EQ(log.code, 0) << log.err;
  // This log belongs to the first report, so storing the long one since then has not disturbed it.
  EXPECT_EQ(log.out, "linted\n");
  EXPECT_EQ(log.err, "");

  // A triage that is a bare string cannot be read as advice: one line says so.
  const bound odd = CheckTask();
  // The inner quotes matter: they make the argument a JSON string. The coordinator accepts and
  // stores it, and the trouble appears only when the report is shown.
  posted = Post(odd, "pass", "linted again\n", "c000000000000003", R"("looks flaky")");
  ASSERT_EQ(posted.Status, 201) << posted.Body;
  const std::string odd_id = fieldOf(posted.Body, "report_id");
  shown = Run({"check", "show", odd_id}, env);
  EXPECT_EQ(shown.code, 0) << shown.err;
  // Just the start of the line is pinned down, since the reason after "unreadable: " is left open.
  // The check itself is still shown and the command still succeeds.
  EXPECT_THAT(shown.out,
              HasSubstr("  make:lint            pass          12ms  make lint\n\ntriage (advisory): unreadable: "));
  EXPECT_EQ(countLines(shown.out, [](const std::string& l) { return l.starts_with("triage"); }), 1u);

  // The branch moves on the remote: the same report is now stale.
  zk::cli::testing::Git(work_, {"commit", "-q", "--allow-empty", "-m", "more"});
  // An empty commit changes no file but has a new id, which is enough to move the head.
  const std::string moved = zk::cli::testing::Git(work_, {"rev-parse", "HEAD"});
  // The push comes from the work directory, so the clone's own record of feat/x is out of date. A
  // STALE answer therefore shows that the remote was consulted.
  zk::cli::testing::Git(work_, {"push", "-q", c_.remote, "feat/x"});
  run stale = Run({"check", "show", pass_id, "--verify", "--repo", c_.clone}, env);
  EXPECT_EQ(stale.code, 1);
  // The verdict stands alone on standard output: unlike the VERIFIED case, no summary follows. It
  // is repeated on standard error with the program's prefix, and the exit code is 1.
  EXPECT_EQ(stale.out, "STALE: report ran on " + c_.head + ", branch is at " + moved + "\n");
  EXPECT_EQ(stale.err, "zelto check: STALE: report ran on " + c_.head + ", branch is at " + moved + "\n");
}

}  // namespace
