/*
 * Tests the path of a check report from posted JSON to stored rows: validation on its own,
 * rewriting of the body for storage, capping of long logs, and then the store calls that tie these
 * together. One known good document, checkReportDoc, is the root of nearly every case; Edit
 * changes a single spot in it, so a failure points at one rule. The Refusals table runs twice,
 * once against the validator and once through PostCheckReport, where the database must also stay
 * unchanged. Binding, Logs, the two check builders and the rows from Seed describe the same task
 * and have to be changed together.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "store/events.h"
#include "store/tasks/checks_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::CheckIDsSHA256;

// Forty lower-case characters is the shape the tasks's refs need: the store tests below show 39
// characters or upper case being refused. The two values share no letter, so an Edit that searches
// for one can't land in the other.
const std::string kHead(40, 'a');
const std::string kBase(40, 'b');
const std::string kBuildLog = "ok\n";

// The values are positional: parent, draft, attempt, head, base, then the hash of the expected
// check ids. They must agree with checkReportDoc and, for the store tests, with the rows Seed
// inserts, such as attempts 2 in pipelines. The id hash covers "build" and "unit" in the order the
// report lists them.
checkTaskBinding Binding() { return checkTaskBinding{"P", "D", 2, kHead, kBase, CheckIDsSHA256({"build", "unit"})}; }

// Maps a log name to its raw bytes. The single key has to equal the log_ref in BuildCheck, since a
// named log that was not posted and a posted log that no check names are both refused.
CheckLogs Logs() { return CheckLogs{{"build.log", kBuildLog}}; }

// The check that has a log. Its log_bytes of 3 and its hash both describe kBuildLog ("ok" plus a
// newline), so a change to that constant needs a new byte count here, while the hash follows by
// itself.
std::string BuildCheck() {
  return R"({"id":"build","kind":"build","required":true,"routes":"executor","state":"pass","reason":"",)"
         R"("command":"make","toolchain":"gcc","exit_code":0,"wall_ms":10,"cpu_ms":9,"max_rss_kb":100,)"
         R"("timeout_s":60,"log_sha256":")" +
         base::Sha256Hex(kBuildLog) + R"(","log_bytes":3,"log_tail":"ok","log_ref":"build.log","detail":{"a":1}})";
}

// The check without a log: log_ref is null, so log_bytes has to be 0. Its null exit_code and null
// detail also show that these fields accept null. Several edits rely on texts found only here,
// such as "log_ref":null and "log_bytes":0.
std::string UnitCheck() {
  return R"({"id":"unit","kind":"test","required":true,"routes":"reviewer","state":"pass","reason":"",)"
         R"("command":"make test","toolchain":"gcc","exit_code":null,"wall_ms":1,"cpu_ms":1,"max_rss_kb":1,)"
         R"("timeout_s":60,"log_sha256":"","log_bytes":0,"log_tail":"","log_ref":null,"detail":null})";
}

// A report that passes against Binding() and Logs().
std::string checkReportDoc() {
  // The times are varied on purpose of coverage: a plain Z, a fraction of a second, and an offset
  // of +02:00 all have to parse as RFC 3339. The deadline of 14:00 at +02:00 is 12:00 in UTC, the
  // same instant as started, and the report still passes. Key order and spacing matter to the
  // tests, because Edit matches literal text.
  return R"({"report_version":1,"check_task":"C","parent_task":"P","attempt":2,"draft_task":"D",)"
         R"("branch":"zk/d","base_sha":")" +
         kBase + R"(","head_sha":")" + kHead +
         R"(","brief_sha256":"b1","gate_sha256":"g1","definition":"execute-review",)"
         R"("worker":{"id":"w2","name":"runner-2","build":"1.0"},"started":"2025-05-01T12:00:00Z",)"
         R"("finished":"2025-05-01T12:01:00.25Z","deadline":"2025-05-01T14:00:00+02:00","reason":"",)"
         R"("checks":[)" +
         BuildCheck() + "," + UnitCheck() + R"(],"triage":{"model":"m","groups":[]}})";
}

// The document with the first occurrence of from replaced by to.
std::string Edit(std::string doc, const std::string& from, const std::string& to) {
  // Only the first match changes, and the build check comes before the unit check. An edit of
  // "state":"pass" therefore hits build; to reach unit, the search text must hold something only
  // unit has, such as "command":"make test". Searching for "{" hits the opening brace of the whole
  // document, which is how a top-level key is added.
  size_t at = doc.find(from);
  // EXPECT is used because ASSERT returns without a value and so can't be used in a function that
  // returns a string. The test is marked as failed and goes on with the unedited document; without
  // the guard on the next line, replace would throw on npos.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

// Messages are compared as whole texts, so these two prefixes are part of the expected behaviour:
// a changed word in the validator's wording breaks most rows of the table.
const std::string kInvalid = "check report refused: the body is not a valid report: ";
const std::string kNotBound = "check report refused: the body is not bound to this check task: ";

TEST(CheckReportValidationTest, AValidReportPasses) {
  // The second argument is the id of the check task the report is posted for, compared with the
  // report's own check_task. It is passed separately because the binding doesn't carry it.
  auto overall = validateCheckReportBody(checkReportDoc(), "C", Binding(), Logs());
  ASSERT_TRUE(overall.has_value()) << overall.error().Message();
  EXPECT_EQ(overall->overall, "pass");
  // ASSERT stops the test here if the count is wrong, so that the index on the next line can't run
  // past the end.
  ASSERT_EQ(overall->body.Checks.size(), 2u);
  EXPECT_EQ(overall->body.Checks[0].LogRef, "build.log");
}

// One row of the refusal table. The sentinel is the error kind that base::Is must recognise, and
// want is the text shown to the caller; both are checked because several rules share one kind.
struct Refusal {
  std::string name;
  std::string doc;
  CheckLogs logs;
  // Held by reference, so the error object has to outlive the table. The accessors such as
  // ErrReportInvalid() are expected to hand out long-lived objects.
  const Error& sentinel;
  std::string want;  // the whole text, or its start when prefix
  // Set for rows whose text ends in the JSON parser's own words; for these only the part before
  // that is pinned down.
  bool prefix = false;
};

// One refusal per validation step, in step order; each fault is alone in an
// otherwise valid report, so the text also shows which step caught it.
std::vector<Refusal> Refusals() {
  // Each row starts again from this good document, so faults never add up. Some rows need care to
  // isolate their fault: "log differs" posts "ok!", which has 3 bytes like the real log, so only
  // the hash can give it away. The "id order" row edits twice, build to B and then unit to build;
  // in the reverse order the second edit would find the first "build" again and give a different
  // list.
  std::string r = checkReportDoc();
  // clang-format off
  return {
      {"not an object", "[1]", Logs(), ErrReportInvalid(), kInvalid + "not a JSON object: ", true},
      {"trailing data", r + " {}", Logs(), ErrReportInvalid(),
       kInvalid + "not a JSON object: invalid character '{' after top-level value"},
      {"report_id", Edit(r, "{", R"({"report_id":"x",)"), Logs(), ErrReportInvalid(),
       kInvalid + R"(the body carries "report_id", which only the coordinator writes)"},
      {"overall", Edit(r, "{", R"({"overall":"pass",)"), Logs(), ErrReportInvalid(),
       kInvalid + R"(the body carries "overall", which only the coordinator writes)"},
      {"capital key", Edit(r, R"("check_task")", R"("Check_task")"), Logs(), ErrReportInvalid(),
       kInvalid + R"(the report has key "Check_task", which is not a field (keys are case-sensitive))"},
      {"unknown worker key", Edit(r, R"("build":"1.0")", R"("build":"1.0","host":"h")"), Logs(), ErrReportInvalid(),
       kInvalid + R"(the report.worker has key "host", which is not a field (keys are case-sensitive))"},
      {"unknown check key", Edit(r, R"("log_ref":null)", R"("log_ref":null,"extra":1)"), Logs(), ErrReportInvalid(),
       kInvalid + R"(the report.checks[1] has key "extra", which is not a field (keys are case-sensitive))"},
      {"repeat in detail", Edit(r, R"("detail":{"a":1})", R"("detail":{"a":1,"b":[{"a":1,"a":2}]})"), Logs(),
       ErrReportInvalid(), kInvalid + R"(the report.checks[0].detail.b[0] has key "a" twice)"},
      {"repeat in triage", Edit(r, R"("model":"m")", R"("model":"m","model":"n")"), Logs(), ErrReportInvalid(),
       kInvalid + R"(the report.triage has key "model" twice)"},
      {"repeat at the top", Edit(r, R"("branch":"zk/d")", R"("branch":"zk/d","branch":"zk/e")"), Logs(),
       ErrReportInvalid(), kInvalid + R"(the report has key "branch" twice)"},
      {"missing top key", Edit(r, R"("branch":"zk/d",)", ""), Logs(), ErrReportInvalid(),
       kInvalid + R"(report has no "branch")"},
      {"checks not a list", Edit(r, R"("checks":[)" + BuildCheck() + "," + UnitCheck() + "]", R"("checks":"x")"),
       Logs(), ErrReportInvalid(), kInvalid + "checks is not a list of objects: ", true},
      {"check without reason", Edit(r, R"("state":"pass","reason":"","command":"make test")",
                                    R"("state":"pass","command":"make test")"),
       Logs(), ErrReportInvalid(), kInvalid + R"(check 1 has no "reason")"},
      {"fraction for an integer", Edit(r, R"("attempt":2)", R"("attempt":2.0)"), Logs(), ErrReportInvalid(),
       kInvalid + "json: cannot unmarshal number 2.0", true},
      {"string for an integer", Edit(r, R"("wall_ms":10)", R"("wall_ms":"10")"), Logs(), ErrReportInvalid(),
       kInvalid + "json: cannot unmarshal string", true},
      {"version", Edit(r, R"("report_version":1)", R"("report_version":2)"), Logs(), ErrReportInvalid(),
       kInvalid + "report_version 2, want 1"},
      {"check task", Edit(r, R"("check_task":"C")", R"("check_task":"C2")"), Logs(), ErrReportNotBound(),
       kNotBound + R"(check_task is "C2", the check task says "C")"},
      {"parent", Edit(r, R"("parent_task":"P")", R"("parent_task":"Q")"), Logs(), ErrReportNotBound(),
       kNotBound + R"(parent_task is "Q", the check task says "P")"},
      {"draft", Edit(r, R"("draft_task":"D")", R"("draft_task":"E")"), Logs(), ErrReportNotBound(),
       kNotBound + R"(draft_task is "E", the check task says "D")"},
      {"head in upper case", Edit(r, kHead, std::string(40, 'A')), Logs(), ErrReportNotBound(),
       kNotBound + "head_sha is \"" + std::string(40, 'A') + "\", the check task says \"" + kHead + "\""},
      {"base", Edit(r, kBase, std::string(40, 'c')), Logs(), ErrReportNotBound(),
       kNotBound + "base_sha is \"" + std::string(40, 'c') + "\", the check task says \"" + kBase + "\""},
      {"attempt", Edit(r, R"("attempt":2)", R"("attempt":3)"), Logs(), ErrReportNotBound(),
       kNotBound + "attempt is 3, the pipeline says 2"},
      {"id order", Edit(Edit(r, R"("id":"build")", R"("id":"B")"), R"("id":"unit")", R"("id":"build")"), Logs(),
       ErrCheckIDsMismatch(),
       "check report refused: the checks are not the expected id list: the posted ids [B build] hash to " +
           CheckIDsSHA256({"B", "build"}) + ", the check task expects " + CheckIDsSHA256({"build", "unit"})},
      {"started", Edit(r, R"("started":"2025-05-01T12:00:00Z")", R"("started":"yesterday")"), Logs(),
       ErrReportInvalid(), kInvalid + R"(started is not RFC 3339: "yesterday")"},
      {"deadline", Edit(r, R"(14:00:00+02:00)", R"(14:00:00)"), Logs(), ErrReportInvalid(),
       kInvalid + R"(deadline is not RFC 3339: "2025-05-01T14:00:00")"},
      {"kind", Edit(r, R"("kind":"build")", R"("kind":"lint")"), Logs(), ErrReportInvalid(),
       kInvalid + R"(check "build" has kind "lint")"},
      {"routes", Edit(r, R"("routes":"executor")", R"("routes":"Executor")"), Logs(), ErrReportInvalid(),
       kInvalid + R"(check "build" has routes "Executor")"},
      {"pass with a reason", Edit(r, R"("state":"pass","reason":"")", R"("state":"pass","reason":"x")"), Logs(),
       ErrReportInvalid(), kInvalid + R"(check "build" is pass with a reason)"},
      {"error without a reason", Edit(r, R"("state":"pass","reason":"")", R"("state":"error","reason":" ")"), Logs(),
       ErrReportInvalid(), kInvalid + R"(check "build" is error with no reason)"},
      {"unknown state", Edit(r, R"("state":"pass")", R"("state":"passed")"), Logs(), ErrReportInvalid(),
       kInvalid + R"(check "build" has state "passed")"},
      {"bytes without a log", Edit(r, R"("log_bytes":0)", R"("log_bytes":5)"), Logs(), ErrReportInvalid(),
       kInvalid + R"(check "unit" has 5 log bytes and no log_ref)"},
      {"empty log name", Edit(r, R"("log_ref":null)", R"("log_ref":"")"), Logs(), ErrReportInvalid(),
       kInvalid + R"(check "unit" has an empty or repeated log_ref "")"},
      {"repeated log name", Edit(r, R"("log_ref":null)", R"("log_ref":"build.log")"), Logs(), ErrReportInvalid(),
       kInvalid + R"(check "unit" has an empty or repeated log_ref "build.log")"},
      {"log not posted", r, CheckLogs{}, ErrReportInvalid(),
       kInvalid + R"(check "build" names log "build.log", which was not posted)"},
      {"log differs", r, CheckLogs{{"build.log", "ok!"}}, ErrReportInvalid(),
       kInvalid + R"(check "build": log "build.log" is 3 bytes, sha256 )" + base::Sha256Hex("ok!") +
           "; the check says 3, " + base::Sha256Hex(kBuildLog)},
      {"stray log", r, CheckLogs{{"build.log", kBuildLog}, {"extra.log", "x"}}, ErrReportInvalid(),
       kInvalid + R"(log "extra.log" is named by no check)"},
  };
  // clang-format on
}

TEST(CheckReportValidationTest, EachStepRefuses) {
  for (const Refusal& c : Refusals()) {
    // The binding stays the same for each row; only the document and the logs vary.
    auto got = validateCheckReportBody(c.doc, "C", Binding(), c.logs);
    // This has to be an ASSERT, since the lines below read got.error(), which exists only on a
    // refusal. The streamed got->overall is evaluated only when the assertion fails, which is when
    // there is a value to read.
    ASSERT_FALSE(got.has_value()) << c.name << " passed as " << got->overall;
    EXPECT_TRUE(base::Is(got.error(), c.sentinel)) << c.name << ": " << got.error().Message();
    if (c.prefix) {
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << c.name << ": " << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

// The counterpart to the refusal table: these variants look close to refused ones but must pass.
// The top reason and triage may be absent, though a missing branch is refused; a null branch
// counts as present. Key "a" may occur in two separate objects of a list, whereas twice within one
// object is refused at any depth.
TEST(CheckReportValidationTest, AcceptedVariants) {
  std::string r = checkReportDoc();
  struct Case {
    std::string name;
    std::string doc;
    // clang-format off
  } cases[] = {
      {"no top reason", Edit(r, R"("reason":"",)", "")},
      {"no triage", Edit(r, R"(,"triage":{"model":"m","groups":[]})", "")},
      {"null for a string", Edit(r, R"("branch":"zk/d")", R"("branch":null)")},
      {"null exit code and empty worker", Edit(r, R"({"id":"w2","name":"runner-2","build":"1.0"})", "{}")},
      {"repeated key names in separate objects", Edit(r, R"("detail":{"a":1})", R"("detail":[{"a":1},{"a":1}])")},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto got = validateCheckReportBody(c.doc, "C", Binding(), Logs());
    EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
  }
}

TEST(CheckReportValidationTest, OverallLooksOnlyAtRequiredChecks) {
  // Rewrites required, state and reason of one check, found by its id. It works by literal search
  // for the untouched values, so it can be applied once per check: a second call for build would
  // skip past it and alter unit.
  auto set = [](std::string doc, const std::string& id, const std::string& state, bool required) {
    std::string from = R"("id":")" + id + R"(","kind")";
    size_t at = doc.find(from);
    size_t req = doc.find(R"("required":true)", at);
    // The count 15 is the length of "required":true with its quotes. Writing false makes the
    // document one character longer, so the position of state is looked up only after this
    // replacement; at stays valid because it lies before the change.
    doc.replace(req, 15, required ? R"("required":true)" : R"("required":false)");
    size_t st = doc.find(R"("state":"pass","reason":"")", at);
    // A timeout, skipped or error state needs a reason to get through validation, and pass must
    // not have one. Without this, the cases would be refused before an overall result was worked
    // out.
    std::string reason = state == "pass" || state == "fail" ? "" : "ran out of time";
    // The count 26 is the length of "state":"pass","reason":"" including quotes. The closing quote
    // of the new reason is added at the end of the expression.
    doc.replace(st, 26, R"("state":")" + state + R"(","reason":")" + reason + "\"");
    return doc;
  };
  std::string r = checkReportDoc();
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
    // clang-format off
  } cases[] = {
      {"fail beats timeout", set(set(r, "build", "timeout", true), "unit", "fail", true), "fail"},
      {"timeout alone", set(r, "unit", "timeout", true), "incomplete"},
      {"skipped", set(r, "build", "skipped", true), "incomplete"},
      {"optional fail", set(r, "build", "fail", false), "pass"},
      {"optional error", set(r, "unit", "error", false), "pass"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The logs stay posted even when build did not pass, because build still names build.log in
    // its log_ref.
    auto got = validateCheckReportBody(c.doc, "C", Binding(), Logs());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->overall, c.want) << c.name;
  }
  // No checks at all pass when the task expects none.
  std::string empty = Edit(r, R"("checks":[)" + BuildCheck() + "," + UnitCheck() + "]", R"("checks":[])");
  checkTaskBinding none = Binding();
  // The hash of an empty list must match too: with the usual hash for build and unit, a report
  // without checks would be refused as a mismatch. The logs are empty for a similar reason, as
  // build.log would now be named by no check.
  none.idsSHA = CheckIDsSHA256({});
  auto got = validateCheckReportBody(empty, "C", none, CheckLogs{});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->overall, "pass");
}

TEST(StoredCheckBodyTest, SortedTopKeysNestedAsPosted) {
  std::string posted = "{\"z\": 1, \"checks\": [{\"b\": 1, \"a\": \"<&>\"}],\n \"a\": {\"y\": 2.50, \"x\": null}}";
  auto got = storedCheckBody(posted, "r1", "pass");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, R"({"a":{"y":2.50,"x":null},"checks":[{"b":1,"a":"\u003c\u0026\u003e"}],"overall":"pass",)"
                  R"("report_id":"r1","z":1})");
  // An array is valid JSON but has no top-level keys to add to, so it is refused with the same
  // error kind as a bad report.
  auto bad = storedCheckBody("[]", "r1", "pass");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrReportInvalid()));
}

TEST(CapCheckLogTest, KeepsHeadAndTailAroundAMarker) {
  const size_t mib = 1 << 20;
  EXPECT_EQ(capCheckLog(""), "");
  // Exactly 1 MiB is still returned unchanged; the limit itself is allowed.
  std::string whole(mib, 'x');
  EXPECT_EQ(capCheckLog(whole), whole);

  // One byte over the limit. The first 65536 bytes become h and the last 983040 become t; together
  // these are 1048576 bytes, so a single m is left at offset 65536. That byte is the one that must
  // vanish, and the marker must say 1.
  std::string big(mib + 1, 'm');
  big.replace(0, 65536, std::string(65536, 'h'));
  big.replace(big.size() - 983040, 983040, std::string(983040, 't'));
  std::string capped = capCheckLog(big);
  const std::string marker = "\n[... 1 bytes omitted ...]\n";
  // The marker comes on top of the 1 MiB that is kept, so a capped log is slightly larger than the
  // limit and, in this case, even longer than its input. Code that sizes a buffer or column for
  // stored logs has to allow for that.
  ASSERT_EQ(capped.size(), 65536 + marker.size() + 983040);
  EXPECT_EQ(capped.substr(0, 65536), std::string(65536, 'h'));
  EXPECT_EQ(capped.substr(65536, marker.size()), marker);
  EXPECT_EQ(capped.substr(65536 + marker.size()), std::string(983040, 't'));

  std::string huge(3 * mib, 'y');
  // 3145728 bytes less the 1048576 kept leaves 2097152 omitted. The kept parts don't grow with the
  // input; only the digits in the marker do.
  EXPECT_EQ(capCheckLog(huge).size(), 65536 + std::string("\n[... 2097152 bytes omitted ...]\n").size() + 983040);
}

// Unix seconds, the same instant as the started time in checkReportDoc. Tests move the clock on
// from here to tell a stored time from the starting one.
constexpr int64_t kNow = 1746100800;

// A claimed check task C of pipeline P, bound to draft D that worker
// w-draft executed; worker w-check holds C.
class CheckPostTest : public testing::ClockedStoreTest {
 protected:
  CheckPostTest() : ClockedStoreTest(kNow) {}
  void SetUp() override {
    // The base class has to set up first, because Seed already runs statements against the store.
    ClockedStoreTest::SetUp();
    Seed();
  }
  // The fixture's rows, afresh.
  void Seed() {
    // Emptying the tables first lets a test call Seed again between cases. Clearing events also
    // matters: tests expect exact event counts.
    for (const char* table : {"workers", "tasks", "pipelines", "check_reports", "check_logs", "events"})
      Exec(std::string("DELETE FROM ") + table);
    // Two different workers are needed, because a worker that executed the draft may not post the
    // check report on it.
    Exec("INSERT INTO workers (id, name) VALUES ('w-draft', 'drafter'), ('w-check', 'checker')");
    Exec(
        "INSERT INTO tasks (id, type, status, assigned_worker, project) VALUES "
        "('P', 'execute', 'blocked', NULL, 'default'), ('D', 'execute', 'done', 'w-draft', 'default')");
    Exec(
        "INSERT INTO tasks (id, type, status, assigned_worker, context_refs, result_ref) "
        "VALUES ('C', 'check', 'claimed', 'w-check', ?, '')",
        {Refs(kHead)});
    Exec(
        "INSERT INTO pipelines (parent_task, template, draft_task, attempts, status, check_task) "
        "VALUES ('P', 'execute-review', 'D', 2, 'active', 'C')");
  }
  // Builds the refs that bind task C to its draft, commits and check ids. The head is a parameter
  // so that a test can store a malformed one; the other refs stay good. The result is dereferenced
  // without a check, on the premise that encoding this fixed list succeeds.
  static std::string Refs(const std::string& head) {
    return *wire::EncodeStrList({"check-draft=D", "check-head=" + head, "check-base=" + kBase,
                                 "check-ids-sha256=" + CheckIDsSHA256({"build", "unit"})});
  }
  // Always posts for task C. The worker can be replaced to play somebody who doesn't hold the
  // task.
  Result<wire::CheckReport> Post(const std::string& doc, const CheckLogs& logs, const std::string& worker = "w-check") {
    return PostCheckReport(*store_, ctx_, "C", worker, doc, logs);
  }
  // Nothing of a refused post may remain: the task still claimed by its
  // poster, no report, log or completion event.
  void ExpectNothingStored(const std::string& name) {
    // The status is checked along with the tables, since the completion and the inserts must
    // succeed or fail as one.
    EXPECT_EQ(Get("C").Status, "claimed") << name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM check_reports"), 0) << name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM check_logs"), 0) << name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'task.completed'"), 0) << name;
  }
};

TEST_F(CheckPostTest, StoresReportAndLogsAndCompletesTheTask) {
  // Seven seconds after the fixture's start, so that Created, Updated and the event's Ts prove
  // that the time is read when the post happens.
  clock_.SetUnix(kNow + 7);
  auto rep = Post(checkReportDoc(), Logs());
  ASSERT_TRUE(rep.has_value()) << rep.error().Message();
  EXPECT_EQ(rep->ReportID.size(), 16u);
  EXPECT_EQ(rep->CheckTask, "C");
  EXPECT_EQ(rep->ParentTask, "P");
  EXPECT_EQ(rep->Attempt, 2);
  EXPECT_EQ(rep->HeadSHA, kHead);
  EXPECT_EQ(rep->BaseSHA, kBase);
  EXPECT_EQ(rep->Overall, "pass");
  EXPECT_EQ(rep->Created, kNow + 7);
  EXPECT_EQ(rep->BodySHA256, base::Sha256Hex(rep->Body));
  // The stored body contains the generated report id, so the expected text can't be written out
  // beforehand; it is rebuilt from the posted document and the returned id. BodySHA256 is
  // accordingly the hash of this rewritten body, not of what was posted.
  EXPECT_EQ(rep->Body, *storedCheckBody(checkReportDoc(), rep->ReportID, "pass"));

  auto stored = GetCheckReport(*store_, ctx_, rep->ReportID);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->Body, rep->Body);
  EXPECT_EQ(stored->CheckTask, "C");
  EXPECT_EQ(stored->Created, kNow + 7);

  wire::Task c = Get("C");
  // This one string serves as both the task's result_ref and the data of the completion event, so
  // a reader of either can find the report and the head it judged.
  std::string ref = "check=pass report=" + rep->ReportID + " head=" + kHead;
  EXPECT_EQ(c.Status, "done");
  EXPECT_EQ(c.ResultRef, ref);
  EXPECT_EQ(c.Updated, kNow + 7);
  auto events = EventsSince(*store_, ctx_, 0);
  ASSERT_TRUE(events.has_value());
  // Seed cleared the table, so exactly one event means that the post added the completion and
  // nothing else.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->at(0).Kind, "task.completed");
  EXPECT_EQ(events->at(0).TaskID, "C");
  EXPECT_EQ(events->at(0).WorkerID, "w-check");
  EXPECT_EQ(events->at(0).Data, ref);
  EXPECT_EQ(events->at(0).Ts, kNow + 7);

  auto log = GetCheckLog(*store_, ctx_, "build.log");
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  EXPECT_EQ(log->ReportID, rep->ReportID);
  EXPECT_EQ(log->Bytes, kBuildLog);
  EXPECT_EQ(log->SHA256, base::Sha256Hex(kBuildLog));
  EXPECT_EQ(log->FullBytes, 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM check_logs"), 1) << "a check without log_ref stores no log";
}

TEST_F(CheckPostTest, ALogAboveOneMebibyteIsCappedButDescribedWhole) {
  // 1048577 bytes is 1 MiB plus one, the smallest size that gets capped. The distinct first and
  // last bytes show that both ends survive.
  std::string full(1048577, 'x');
  full.front() = 'F';
  full.back() = 'L';
  // The document has to describe the whole log, as validation compares size and hash with the
  // posted bytes before capping. Describing the shortened log would be refused.
  std::string doc = Edit(Edit(checkReportDoc(), base::Sha256Hex(kBuildLog), base::Sha256Hex(full)), R"("log_bytes":3)",
                         R"("log_bytes":1048577)");
  auto rep = Post(doc, CheckLogs{{"build.log", full}});
  ASSERT_TRUE(rep.has_value()) << rep.error().Message();
  auto log = GetCheckLog(*store_, ctx_, "build.log");
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  const std::string marker = "\n[... 1 bytes omitted ...]\n";
  EXPECT_EQ(log->Bytes.size(), 65536 + marker.size() + 983040);
  EXPECT_EQ(log->Bytes.front(), 'F');
  EXPECT_EQ(log->Bytes.back(), 'L');
  EXPECT_EQ(log->Bytes.substr(65536, marker.size()), marker);
  // SHA256 and FullBytes belong to the log as posted, whereas Bytes holds the capped text. For a
  // capped log, hashing the stored bytes therefore doesn't give the stored hash.
  EXPECT_EQ(log->SHA256, base::Sha256Hex(full));
  EXPECT_EQ(log->FullBytes, 1048577);
}

TEST_F(CheckPostTest, EveryValidationRefusalStoresAndCompletesNothing) {
  // No call to Seed is needed between rows: a refused post has to leave C claimed, so the next row
  // finds the same state. ExpectNothingStored checks this after each one.
  for (const Refusal& c : Refusals()) {
    auto got = Post(c.doc, c.logs);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), c.sentinel)) << c.name << ": " << got.error().Message();
    if (!c.prefix) {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
    ExpectNothingStored(c.name);
  }
}

TEST_F(CheckPostTest, RefusesWhatTheTaskIsNotBoundTo) {
  const std::string not_claimed = "check report refused: the task is not a check task claimed by this worker: ";
  // One text covers both a missing ref and a malformed one, such as a head of 39 characters or in
  // upper case, so the message lists all four names.
  const std::string lacks =
      "check report refused: the body is not bound to this check task: task C lacks its "
      "check-draft/check-head/check-base/check-ids-sha256 refs";
  // Here the document and logs are good and the database or the poster is at fault. Each row
  // changes one fact before the post. The "no poster" row sets assigned_worker to an empty string
  // and posts with an empty worker: the two match, yet the post is refused.
  struct Case {
    std::string name;
    std::string setup;  // one statement run before the post
    Params params;
    std::string worker;
    const Error& sentinel;
    std::string want;
    // clang-format off
  } cases[] = {
      {"no such task", "DELETE FROM tasks WHERE id = 'C'", {}, "w-check", ErrNotClaimedCheckTask(),
       not_claimed + "task C does not exist"},
      {"not a check", "UPDATE tasks SET type = 'review' WHERE id = 'C'", {}, "w-check", ErrNotClaimedCheckTask(),
       not_claimed + R"(task C is type "review", status "claimed")"},
      {"queued", "UPDATE tasks SET status = 'queued' WHERE id = 'C'", {}, "w-check", ErrNotClaimedCheckTask(),
       not_claimed + R"(task C is type "check", status "queued")"},
      {"another worker", "", {}, "w-other", ErrNotClaimedCheckTask(),
       not_claimed + R"(task C is type "check", status "claimed")"},
      {"no poster", "UPDATE tasks SET assigned_worker = '' WHERE id = 'C'", {}, "", ErrNotClaimedCheckTask(),
       not_claimed + R"(task C is type "check", status "claimed")"},
      {"upper-case head ref", "UPDATE tasks SET context_refs = ? WHERE id = 'C'", {Refs(std::string(40, 'A'))},
       "w-check", ErrReportNotBound(), lacks},
      {"short head ref", "UPDATE tasks SET context_refs = ? WHERE id = 'C'", {Refs(std::string(39, 'a'))},
       "w-check", ErrReportNotBound(), lacks},
      {"no refs", "UPDATE tasks SET context_refs = '[]' WHERE id = 'C'", {}, "w-check", ErrReportNotBound(), lacks},
      {"draft gone", "DELETE FROM tasks WHERE id = 'D'", {}, "w-check", ErrReportNotBound(),
       "check report refused: the body is not bound to this check task: draft D of task C cannot be read: sql: no "
       "rows in result set"},
      {"poster ran the draft", "UPDATE tasks SET assigned_worker = 'w-check' WHERE id = 'D'", {}, "w-check",
       ErrPosterIsDraftWorker(), "check report refused: the poster is the draft's worker: worker w-check executed draft D"},
      {"no pipeline", "UPDATE pipelines SET check_task = 'C2'", {}, "w-check", ErrReportNotBound(),
       "check report refused: the body is not bound to this check task: no pipeline names task C as its check task: "
       "sql: no rows in result set"},
      {"pipeline moved on", "UPDATE pipelines SET draft_task = 'D2'", {}, "w-check", ErrReportNotBound(),
       "check report refused: the body is not bound to this check task: the pipeline's draft is D2, the task's "
       "check-draft is D"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Needed for each row, because the setup statements delete or alter rows that later cases
    // depend on.
    Seed();
    if (!c.setup.empty()) Exec(c.setup, c.params);
    auto got = Post(checkReportDoc(), Logs(), c.worker);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), c.sentinel)) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    // ExpectNothingStored doesn't fit here, as some setups leave C queued or deleted; only the
    // absence of a report and of a completion event is checked.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM check_reports"), 0) << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'task.completed'"), 0) << c.name;
  }
}

TEST_F(CheckPostTest, ASecondPostIsRefusedAsNotClaimed) {
  ASSERT_TRUE(Post(checkReportDoc(), Logs()).has_value());
  // The same worker and the same document are refused because the first post moved C from claimed
  // to done. A client that repeats a post after losing the reply will get this error.
  auto again = Post(checkReportDoc(), Logs());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrNotClaimedCheckTask())) << again.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM check_reports"), 1);
}

TEST_F(CheckPostTest, TwoConcurrentPostsStoreOneReport) {
  Result<wire::CheckReport> results[2];
  // Each thread writes its own array element, and the elements are read only after both joins, so
  // the test itself needs no lock.
  std::thread a([&] { results[0] = Post(checkReportDoc(), Logs()); });
  std::thread b([&] { results[1] = Post(checkReportDoc(), Logs()); });
  a.join();
  b.join();
  int ok = 0;
  for (const auto& r : results) {
    if (r) {
      ++ok;
    } else {
      // The loser must see the ordinary "not claimed" refusal, whichever thread it is, and not
      // some database locking error.
      EXPECT_TRUE(base::Is(r.error(), ErrNotClaimedCheckTask())) << r.error().Message();
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM check_reports"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'task.completed'"), 1);
}

TEST_F(CheckPostTest, InsertRefusalsRollTheCompletionBack) {
  // A report already stored for the task while it is still claimed.
  Exec(
      "INSERT INTO check_reports (report_id, check_task, parent_task, attempt, head_sha, base_sha, overall, body, "
      "body_sha256, created) VALUES ('r0', 'C', 'P', 1, ?, ?, 'pass', '{}', '', 1)",
      {kHead, kBase});
  // The earlier row has attempt 1 and this post has attempt 2, but it is refused all the same: a
  // check task can have one report, whatever the attempt.
  auto got = Post(checkReportDoc(), Logs());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrCheckTaskHasReport())) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "check report refused: the check task already has a report: C");
  EXPECT_EQ(Get("C").Status, "claimed");
  // Without this the next post would fail on the existing report again and never get as far as the
  // log name.
  Exec("DELETE FROM check_reports");

  // A log name an earlier report already used refuses the whole post.
  Exec("INSERT INTO check_logs (log_ref, report_id, bytes, sha256, full_bytes) VALUES ('build.log', 'r0', '', '', 0)");
  // Log names are unique across all reports, not just within one. This differs from the "repeated
  // log name" row of the table, which is caught from the document alone; here the clash shows up
  // only when the log is inserted.
  got = Post(checkReportDoc(), Logs());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrReportInvalid())) << got.error().Message();
  EXPECT_EQ(got.error().Message(),
            "check report refused: the body is not a valid report: log build.log: UNIQUE constraint failed: "
            "check_logs.log_ref");
  EXPECT_EQ(Get("C").Status, "claimed");
  // The table was emptied above, so zero rows shows that the failed log insert left no report
  // behind; the task's claim and the events are checked for the same reason.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM check_reports"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(CheckPostTest, NotRunReportsAreRowsOfTheirOwn) {
  auto first = StoreNotRunReport(*store_, ctx_, "P", 2, "no eligible worker <&>", "");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Body, R"({"attempt":2,"check_task":"","checks":[],"overall":"not-run","parent_task":"P",)"
                         R"("reason":"no eligible worker \u003c\u0026\u003e","report_id":")" +
                             first->ReportID + R"(","report_version":1})");
  EXPECT_EQ(first->BodySHA256, base::Sha256Hex(first->Body));
  // Same parent and attempt as the first, and still accepted: not-run reports may repeat.
  auto second = StoreNotRunReport(*store_, ctx_, "P", 2, "check task overdue", "C");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  // The check task is named only in the body. The column stays NULL, as the count below shows for
  // both rows, and so the read further down gives an empty CheckTask although C was passed in.
  EXPECT_NE(second->Body.find(R"("check_task":"C")"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM check_reports WHERE parent_task = 'P' AND overall = 'not-run' AND "
                  "check_task IS NULL AND head_sha IS NULL AND base_sha IS NULL"),
            2);
  auto read = GetCheckReport(*store_, ctx_, second->ReportID);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->CheckTask, "");
  EXPECT_EQ(read->HeadSHA, "");
  EXPECT_EQ(read->Overall, "not-run");
  EXPECT_EQ(Get("C").Status, "claimed") << "a not-run report completes nothing";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);

  // Both pairs deduce to pairs of const char pointers, which the braced list needs to have a
  // single type. The values show that a string of blanks or a tab counts as empty, for the parent
  // as well as for the reason.
  for (auto [parent, reason] : {std::pair{" ", "why"}, std::pair{"P", "\t"}}) {
    auto bad = StoreNotRunReport(*store_, ctx_, parent, 1, reason, "");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(),
              "check report refused: the body is not a valid report: a not-run report needs a parent and a reason");
  }
}

TEST_F(CheckPostTest, ReadsAndThePipelineBinding) {
  auto report = GetCheckReport(*store_, ctx_, "nope");
  ASSERT_FALSE(report.has_value());
  // The lookup key is added to the message while base::Is still recognises the cause, so callers
  // can test for "not found" without parsing text.
  EXPECT_TRUE(base::Is(report.error(), base::ErrNoRows()));
  EXPECT_EQ(report.error().Message(), "check report \"nope\": sql: no rows in result set");
  auto log = GetCheckLog(*store_, ctx_, "nope.log");
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().Message(), "check log \"nope.log\": sql: no rows in result set");

  // A later time, so that the updated column checked below can only have come from
  // SetPipelineCheck.
  clock_.SetUnix(kNow + 60);
  ASSERT_TRUE(SetPipelineCheck(*store_, ctx_, "P", "C9", kNow + 3600).has_value());
  auto bound = PipelineCheck(*store_, ctx_, "P");
  ASSERT_TRUE(bound.has_value()) << bound.error().Message();
  EXPECT_EQ(bound->CheckTask, "C9");
  EXPECT_EQ(bound->Deadline, kNow + 3600);
  // Count is used here to read a single integer column, not to count rows.
  EXPECT_EQ(Count("SELECT updated FROM pipelines WHERE parent_task = 'P'"), kNow + 60);

  // Setting a check on an unknown parent is an error; an UPDATE that matches no row must not pass
  // as a success.
  auto unknown = SetPipelineCheck(*store_, ctx_, "Q", "C9", 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), base::ErrNoRows()));
  EXPECT_EQ(unknown.error().Message(), "set pipeline check \"Q\": sql: no rows in result set");
  auto missing = PipelineCheck(*store_, ctx_, "Q");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "pipeline check \"Q\": sql: no rows in result set");
  // A pipeline that exists but has no check task reads as an empty name and deadline 0 without an
  // error, which keeps it apart from the missing pipeline Q above.
  Exec("INSERT INTO pipelines (parent_task, template) VALUES ('R', 'solo')");
  auto unset = PipelineCheck(*store_, ctx_, "R");
  ASSERT_TRUE(unset.has_value()) << unset.error().Message();
  EXPECT_EQ(unset->CheckTask, "");
  EXPECT_EQ(unset->Deadline, 0);
}

}  // namespace
}  // namespace zk::store
