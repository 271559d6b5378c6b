/*
 * Runs the check report routes against a test server and its SQLite file, then checks the error
 * table on its own. The fixture seeds parent P, finished draft D, claimed check task C and the
 * pipeline row that joins them, with a separate token for each of the two workers. The report
 * text, the task's context refs and the pipeline row have to agree with each other, since a report
 * is accepted only when it is bound to its task. Seeding goes straight to the database before the
 * server starts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/evidence_internal.h"
#include "api/testserver_test.h"
#include "base/digest.h"
#include "base/json.h"
#include "store/sqlite.h"
#include "store/tasks/checks.h"
#include "store/tasks/tasks.h"
#include "wire/evidence.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

// The report and the context refs of task C are both built from these two ids, so changing one
// here keeps both sides in step.
const std::string kReportHead(40, 'a');
const std::string kBase(40, 'b');
const std::string kBuildLog = "ok\n";

// A report that check task C of parent P (draft D, attempt 2) may post, with
// one log named build.log.
std::string Report() {
  // Several values depend on others: attempt 2 is the pipeline's attempts, the check id build is
  // the one hashed into the task's refs, and log_bytes 3 counts the bytes of kBuildLog (o, k,
  // newline). The times are written in different forms; 14:00 at +02:00 is 12:00 UTC, the same
  // instant as started.
  return R"({"report_version":1,"check_task":"C","parent_task":"P","attempt":2,"draft_task":"D",)"
         R"("branch":"zk/d","base_sha":")" +
         kBase + R"(","head_sha":")" + kReportHead +
         R"(","brief_sha256":"b1","gate_sha256":"g1","definition":"execute-review",)"
         R"("worker":{"id":"w2","name":"runner-2","build":"1.0"},"started":"2025-05-01T12:00:00Z",)"
         R"("finished":"2025-05-01T12:01:00.25Z","deadline":"2025-05-01T14:00:00+02:00","reason":"",)"
         R"("checks":[{"id":"build","kind":"build","required":true,"routes":"executor","state":"pass",)"
         R"("reason":"","command":"make","toolchain":"gcc","exit_code":0,"wall_ms":10,"cpu_ms":9,)"
         R"("max_rss_kb":100,"timeout_s":60,"log_sha256":")" +
         base::Sha256Hex(kBuildLog) +
         R"(","log_bytes":3,"log_tail":"ok","log_ref":"build.log","detail":{"a":1}}],)"
         R"("triage":{"model":"m","groups":[]}})";
}

// "ok\n" in base64, broken by a CR/LF inside and ending in one, as JSON text.
const std::string kBuildLog64 = R"(b2\r\nsK\r\n)";

// The arguments are pasted in without escaping. That lets a case pass null or [1] as the report,
// and it lets the \r\n in kBuildLog64 reach the server as JSON escapes, which decode to a real CR
// and LF inside the base64 text.
std::string Post(const std::string& worker, const std::string& report, const std::string& log64 = kBuildLog64) {
  return R"({"worker":")" + worker + R"(","report":)" + report + R"(,"logs":{"build.log":")" + log64 + R"("}})";
}

// Start comes last in SetUp because the options, tokens and rows must be in place by then; each
// test can send requests at once.
class CheckReportTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    options_.AuthEnabled = true;
    checker_ = NamedToken("checker-seat", "runner");
    other_ = NamedToken("other-seat", "runner");
    // Each worker is registered under its own token, so the checker's token cannot speak for the
    // drafter, nor the drafter's for the checker.
    Exec("INSERT INTO workers (id, name, status, registered_token) VALUES ('w-check', 'checker', 'idle', '" +
         checker_.ID + "'), ('w-draft', 'drafter', 'idle', '" + other_.ID + "')");
    Exec(
        "INSERT INTO tasks (id, type, status, assigned_worker, project, created) VALUES "
        "('P', 'execute', 'blocked', NULL, 'default', 1), ('D', 'execute', 'done', 'w-draft', 'default', 1)");
    // These refs tie task C to one draft, head, base and set of check ids. The digest covers only
    // build, so adding a check to Report() means adding its id here too.
    auto refs = zk::wire::EncodeStrList({"check-draft=D", "check-head=" + kReportHead, "check-base=" + kBase,
                                         "check-ids-sha256=" + zk::wire::CheckIDsSHA256({"build"})});
    // The encoded refs are bound as a parameter because Exec below takes no values, and splicing
    // them into the SQL would need quoting.
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec("INSERT INTO tasks (id, type, status, assigned_worker, context_refs, result_ref, created) "
                       "VALUES ('C', 'check', 'claimed', 'w-check', ?, '', 1)",
                       {*refs})
                    .has_value());
    Exec(
        "INSERT INTO pipelines (parent_task, template, draft_task, attempts, status, check_task) "
        "VALUES ('P', 'execute-review', 'D', 2, 'active', 'C')");
    Start();
  }
  void Exec(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec(sql, {}).has_value()) << sql;
  }
  int64_t Reports() {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow("SELECT COUNT(*) FROM check_reports", {});
    EXPECT_TRUE(row.has_value());
    // A failed read gives -1, which cannot be mistaken for the expected count of 0.
    return row ? zk::store::RowReader(*row).Int() : -1;
  }

  zk::wire::IssuedToken checker_, other_;
};

// Each refusal in the post's order: a fault is caught by its own step even
// when later steps would also refuse, and nothing is stored.
TEST_F(CheckReportTest, RefusalsComeInOrderAndStoreNothing) {
  struct refusal {
    std::string name, body;
    std::string token;
    int status;
    std::string text;  // the whole answer, or a part of it when partial
    bool partial = false;
  };
  // An admin may post for any worker, so the cases using this token are stopped by the step under
  // test and not by the token check.
  const std::string admin = Token("admin");
  // clang-format off
  const std::vector<refusal> cases = {
      {"undefined key", R"({"worker":"ghost","report":{},"extra":1})", admin, 400,
       "check report: json: unknown field \"extra\"\n"},
      {"not JSON", "{", admin, 400, "check report: unexpected EOF\n"},
      {"blank worker", R"({"worker":"  ","report":{}})", admin, 400, "check report: worker is required\n"},
      {"absent report, unknown worker", R"({"worker":"ghost"})", admin, 400, "check report: report is required\n"},
      {"log not base64", Post("ghost", "{}", "b2s"), admin, 400,
       "check report: log \"build.log\" is not base64: illegal base64 data at input byte 0\n"},
      {"unknown worker, invalid report", Post("ghost", "[1]"), admin, 404,
       "check report: worker ghost is not registered\n"},
      {"exact name only", Post("Checker", Report()), admin, 404, "check report: worker Checker is not registered\n"},
      {"another token's worker", Post("checker", Report()), other_.Secret, 403,
       "worker w-check is registered under another token", true},
      {"null report", Post("checker", "null"), checker_.Secret, 400, "the body is not a valid report", true},
      {"the draft's worker", Post("drafter", Report()), other_.Secret, 409, "", true},
  };
  // clang-format on
  for (const refusal& c : cases) {
    // Bodies carry later faults on purpose of the order: the bad base64 case also names the
    // unregistered ghost yet gets 400, and ghost with report [1] gets 404 because the report's
    // content is judged after the lookup. A null report counts as present, being the text null,
    // and is refused only by the store.
    Reply r = Send("POST", "/tasks/C/check-report", c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.partial) {
      EXPECT_THAT(r.body, HasSubstr(c.text)) << c.name;
    } else {
      EXPECT_EQ(r.body, c.text) << c.name;
    }
  }
  // One count after the loop covers all the cases, since they share one database.
  EXPECT_EQ(Reports(), 0);
}

TEST_F(CheckReportTest, APostedReportAndItsLogReadBackUnchanged) {
  Reply posted = Send("POST", "/tasks/C/check-report", checker_.Secret, Post("checker", Report()));
  ASSERT_EQ(posted.status, 201) << posted.body;
  auto answer = base::json::Parse(posted.body);
  ASSERT_TRUE(answer.has_value());
  const std::string id = answer->Find("report_id")->Text;
  EXPECT_EQ(answer->Find("overall")->Text, "pass");
  EXPECT_EQ(answer->Find("result_ref")->Text, "check=pass report=" + id + " head=" + kReportHead);

  // The stored document, byte for byte, with the digest of those bytes.
  auto stored = zk::store::GetCheckReport(*store_, ctx_, id);
  // The comparison is with what the store holds, not with the text that was posted.
  ASSERT_TRUE(stored.has_value());
  Reply report = Do("GET", "/check-reports/" + id, checker_.Secret);
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.body, stored->Body);
  EXPECT_EQ(report.Header("X-Check-Report-SHA256"), base::Sha256Hex(report.body));
  EXPECT_THAT(report.Header("Content-Type"), HasSubstr("application/json"));

  // The log is fetched by the log_ref the report gave it. Its body is the decoded three bytes,
  // which shows that the line breaks inside the base64 were skipped.
  Reply log = Do("GET", "/check-logs/build.log", checker_.Secret);
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.body, kBuildLog);
  EXPECT_EQ(log.Header("X-Check-Log-SHA256"), base::Sha256Hex(kBuildLog));
  EXPECT_EQ(log.Header("X-Check-Log-Full-Bytes"), "3");
  EXPECT_EQ(log.Header("X-Check-Report"), id);
  EXPECT_EQ(log.Header("Content-Type"), "text/plain; charset=utf-8");

  EXPECT_EQ(Do("GET", "/check-reports/nope", checker_.Secret).body, "no check report nope\n");
  EXPECT_EQ(Do("GET", "/check-logs/nope", checker_.Secret).body, "no check log nope\n");
  EXPECT_EQ(Do("GET", "/check-logs/nope", checker_.Secret).status, 404);
}

TEST(CheckReportStatusTest, EachRefusalHasItsStatus) {
  namespace st = zk::store;
  // clang-format off
  const std::vector<std::pair<const base::Error*, int>> cases = {
      {&st::ErrNotClaimedCheckTask(), 409}, {&st::ErrPosterIsDraftWorker(), 409},
      {&st::ErrCheckTaskHasReport(), 409},  {&st::ErrReportNotBound(), 409},
      {&st::ErrCheckIDsMismatch(), 400},    {&st::ErrReportInvalid(), 400},
      {&base::ErrNoRows(), 500},
  };
  // clang-format on
  for (const auto& [sentinel, status] : cases) {
    // The sentinel is wrapped with %w, so the table must match through the wrapping while the body
    // shows the whole message. ErrNoRows has no row in this table and ends as 500; the read
    // handlers get their 404 by passing a notFound entry.
    const base::Error err = base::Errorf("post: %w", *sentinel);
    httpd::Response raw;
    Response w(raw);
    writeFailure(w, err, checkReportRefusals());
    EXPECT_EQ(raw.Status, status) << sentinel->Message();
    EXPECT_EQ(raw.Body, err.Message() + "\n");
  }
}

}  // namespace
}  // namespace zk::api
