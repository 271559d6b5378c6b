// The work commands as seats run them against this build's coordinator,
// whose reactor runs the pipelines for real: a task filed, drafted by a
// coder seat, reviewed by a reviewer seat with a condition met by a new
// head, and landed; the forms of task done read back as stored; the board,
// task show and the upkeep commands.
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "cli/gitrepo_test.h"
#include "program_test.h"

namespace {

using namespace zelto_testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zk::cli::testing::Commit;
using zk::cli::testing::Git;
using zk::cli::testing::InitRepo;

// Gives the text of one top-level field. A body that does not parse and a key that is absent both
// come back as an empty string, which lets the polling below treat a failed or early answer as
// "not yet".
std::string jsonField(const std::string& body, const std::string& key) {
  auto v = zk::base::json::Parse(body);
  const auto* f = v ? v->Find(key) : nullptr;
  return f ? f->Text : "";
}

// Fixture for the work commands. Tests act either as the operator, with the environment from
// Admin(), or as a named seat from Seat(); Run() starts the command under that environment, while
// coord_.Raw() goes straight to the API for set-up and for reading back what was stored.
class WorkProgram : public ZeltoProgram {
 protected:
  // One caller's identity: env is handed to Run() so that the command acts with this token and
  // keeps its state under this seat's own home.
  struct seat {
    std::string token;
    std::map<std::string, std::string> env;
  };

  // A session seat with its own runner token (granted caps) and worker,
  // both of its name: the coordinator knows a seat's calls by the token's.
  seat Seat(const std::string& name, const std::string& caps) {
    // The order matters: the token is minted with the admin token first, because the registration
    // at the end already runs under the seat's own environment and needs that token in it.
    seat s;
    auto body = zk::base::json::MarshalObject([&](zk::base::json::ObjectWriter& o) {
      o.Field("name", name).Field("role", "runner").Field("session", true);
      // Only a privileged capability is granted to the token.
      if (caps == "can-review") o.Field("caps", std::vector<std::string>{caps});
    });
    auto minted = coord_.Raw("POST", "/tokens", admin(), body.value_or("{}"));
    // A non-fatal check, since gtest's ASSERT macros work only in functions that return void; the
    // body is printed to show why a mint was refused.
    EXPECT_EQ(minted.Status, 200) << minted.Body;
    s.token = jsonField(minted.Body, "secret");
    const std::string home = Home(name);
    // Home and config directory are built from the seat's name, so a coder and a reviewer in one
    // test do not share local state. PATH is handed on because commands such as condition-met run
    // git.
    s.env = {{"HOME", home},
             {"ZELTO_CONFIG_DIR", home + "/cfg"},
             {"ZELTO_COORDINATOR", coord_.URL()},
             {"ZELTO_TOKEN", s.token},
             {"PATH", getenv("PATH")}};
    run r = Run({"session", "register", "--name", name, "--role", name, "--caps", caps, "--meta", "kind=session",
                 "--max-tier", "100"},
                s.env);
    EXPECT_EQ(r.code, 0) << r.err;
    return s;
  }
  // The operator's environment: the admin token and no registered session. No worker name is set
  // here either, and the repair-ref check in BoardShowAndUpkeep depends on that.
  std::map<std::string, std::string> Admin() {
    return {{"HOME", Home("admin")},
            {"ZELTO_CONFIG_DIR", Home("admin") + "/cfg"},
            {"ZELTO_COORDINATOR", coord_.URL()},
            {"ZELTO_TOKEN", admin()},
            {"PATH", getenv("PATH")}};
  }
  // The bare admin token for Raw() calls; Admin() is the whole environment for Run().
  const std::string& admin() const { return coord_.AdminToken(); }

  // The pipeline field once the reactor has set it.
  std::string Await(const std::string& task, const std::string& key, const std::string& want = "") {
    // Polls every 50 ms for up to 60 seconds, on the steady clock so that a change of the wall
    // clock cannot shorten or stretch the wait.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
      std::string got = jsonField(coord_.Raw("GET", "/pipelines/by-task/" + task, admin()).Body, key);
      // With no wanted value, the first non-empty text ends the wait, as for a draftTask id that
      // is not known beforehand. With one, the text must match exactly, so "approved" does not
      // stop on an earlier status.
      if (want.empty() ? !got.empty() : got == want) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A timeout marks the test failed but does not stop it: the caller goes on with an empty
    // string, and later failures may only follow from this one.
    ADD_FAILURE() << "pipeline of " << task << ": no " << key << " " << want;
    return "";
  }
  // The stored task record.
  zk::base::json::Value Task(const std::string& id) {
    // Fetches the whole list and picks the record by its full id, so what the tests compare is the
    // coordinator's stored state and not a command's rendering of it.
    auto v = zk::base::json::Parse(coord_.Raw("GET", "/tasks", admin()).Body);
    if (v) {
      for (const auto& t : v->Items) {
        const auto* f = t.Find("id");
        if (f != nullptr && f->Text == id) return t;
      }
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  std::string ResultRef(const std::string& id) {
    // An absent resultRef reads as empty. Tests compare with "" after a refused command to show
    // that nothing was written to the task.
    auto t = Task(id);
    const auto* f = t.Find("resultRef");
    return f ? f->Text : "";
  }
  // A task of no pipeline, claimed by a worker, ready for task done.
  std::string Claimed(const std::string& brief, const std::string& project = "") {
    // Filed through the API with type verify and no pipeline, so task done accepts a plain note or
    // a header without the pipeline checks. An empty project is stored as "default", as
    // BoardShowAndUpkeep confirms.
    auto body = zk::base::json::MarshalObject([&](zk::base::json::ObjectWriter& o) {
      o.Field("brief", brief).Field("type", "verify").Field("project", project);
    });
    const std::string id = jsonField(coord_.Raw("POST", "/tasks", admin(), body.value_or("")).Body, "id");
    // The same worker name is registered on each call, also when a test claims several tasks in a
    // loop. The result is not checked here; the claim on the next line is what must succeed.
    coord_.Raw("POST", "/workers/register", admin(), R"({"name":"hand","capabilities":[]})");
    EXPECT_EQ(coord_.Raw("POST", "/tasks/" + id + "/claim", admin(), R"({"worker":"hand"})").Status, 204);
    return id;
  }

  // gtest builds a new fixture object for each test, so each test starts with its own coordinator
  // and sees no tasks, tokens or projects of another.
  zk::client::testing::RealCoordinator coord_;
};

// Walks one change through the whole pipeline. Each step depends on the one before: the draft must
// be done before a review task appears, the review approved before a condition head counts, and
// the head recorded before the land names it.
TEST_F(WorkProgram, APipelineFromTaskAddToLand) {
  const auto env = Admin();
  // The checkout the reviewer reads: the reviewed commit A, its condition
  // head B on top, and a rewritten head beside them.
  const std::string repo = root_ + "/repo";
  InitRepo(repo);
  Git(repo, {"checkout", "-q", "-b", "fix/x"});
  const std::string a = Commit(repo, "f.txt", "first\n");
  const std::string b = Commit(repo, "g.txt", "condition\n");
  // A third commit on top of b. It descends from the recorded head, so the local ancestry check
  // lets it through and only the coordinator is left to refuse it when the wrong seat sends it.
  const std::string c = Commit(repo, "h.txt", "more\n");
  // Branches from main and not from fix/x, so its commit lacks a in its history. The checkout also
  // stays on this branch, so the commands below must work from the commits they are given and not
  // from HEAD.
  Git(repo, {"checkout", "-q", "-b", "rewritten", "main"});
  const std::string rewritten = Commit(repo, "f.txt", "other\n");

  run r = Run({"task", "add", "x", "--type", "execute"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zelto task: task add: this is an execute row (type=\"execute\", caps=[]) and a row "
                                "with no pipeline can never be reviewed"));
  r = Run({"task", "add", "fix the thing", "--type", "execute", "--pipeline", "execute-review", "--target", "T-9"},
          env);
  // Fatal, because the rest of the test uses the id printed here; the output is that id and a line
  // end, which TrimSpace removes.
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string parent = zk::base::TrimSpace(r.out);
  // The reactor starts the pipeline on its own tick; its draft carries the
  // parent's target too, so the check below counts both once it is there.
  const std::string draft = Await(parent, "draftTask");
  r = Run({"task", "add", "fix it again", "--target", "T-9", "--target-strict"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("warning: 2 open task(s) already target \"T-9\":\n"));
  EXPECT_THAT(r.err, HasSubstr("\n         " + parent + "  status="));
  EXPECT_THAT(r.err, HasSubstr("\n         " + draft + "  status="));
  EXPECT_THAT(r.err, HasSubstr("refusing to create the task (--target-strict)\nzelto task: task add: an open task "
                               "already targets \"T-9\" and --target-strict was set\n"));

  // The show of a draft task includes its pipeline, under the parent's id, and ends with the brief
  // taken over from the parent.
  r = Run({"task", "show", draft}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\npipeline:\n  parent: " + parent +
                               "\n  current stage: draft\n  attempts: 1 of 2\n  stages:\n    - draft: queued\n\nfix "
                               "the thing\n"));

  seat coder = Seat("coder", "can-execute");
  r = Run({"task", "claim", draft}, coder.env);
  EXPECT_EQ(r.out, "claimed " + draft + "\n") << r.err;
  // A pipeline task needs a result that names its branch, so prose alone is refused. The empty ref
  // shows that nothing was stored, and the task stays claimed, which lets the same seat finish it
  // properly just below.
  r = Run({"task", "done", draft, "-note", "all good"}, coder.env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zelto task: task " + draft + " belongs to pipeline \"" + parent + "\""));
  EXPECT_EQ(ResultRef(draft), "");
  r = Run({"task", "done", draft, "-branch", "fix/x", "-pr", "7", "--lessons", "none"}, coder.env);
  EXPECT_EQ(r.out, "task " + draft + " done\n") << r.err;
  // Only the branch and pr were given: committed and passed default to true, and the text after
  // the blank line defaults to "done" when there is no note.
  EXPECT_EQ(ResultRef(draft), "branch=fix/x committed=true passed=true pr=7\n\ndone");

  // The review task comes from the reactor once the draft is done, so its id has to be waited for
  // and cannot be read from the output of task done.
  const std::string review = Await(parent, "reviewTask");
  seat reviewer = Seat("reviewer", "can-review");
  EXPECT_EQ(Run({"session", "heartbeat"}, reviewer.env).code, 0);
  r = Run({"review", "list"}, reviewer.env);
  EXPECT_THAT(r.out, StartsWith("ID                STATUS  ATTEMPTS  CAVEATS  PROJECT  BRIEF\n" + review +
                                "  queued  1 of 2             default  Review the draft"));
  // A ten-character prefix is enough to name the task; the answer prints the full id it was
  // resolved to.
  r = Run({"review", "claim", review.substr(0, 10)}, reviewer.env);
  EXPECT_EQ(r.out, "claimed " + review + "\n") << r.err;
  // The words left after the flags are joined into the condition, "add f" here. The sha fixes a as
  // the reviewed head, from which later condition heads must descend.
  r = Run({"review", "approve", review, "--sha", a, "--lessons", "none", "add", "f"}, reviewer.env);
  EXPECT_EQ(r.out, "approved " + review + " — add f\n") << r.err;
  // The list changes only after the reactor has moved the parent to approved; reading it earlier
  // could still show the old state.
  Await(parent, "status", "approved");
  r = Run({"review", "list"}, reviewer.env);
  EXPECT_EQ(r.out, "AWAITING REVIEW BEFORE LAND\nID                REVIEW ID         BRANCH  CONDITION  BRIEF\n" +
                       parent + "  " + review + "          add f      fix the thing\n");

  // Condition heads: refusals first, each before anything is recorded.
  struct refusal {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  // Each err is the start of the expected message. The "-x" case shows that a value with a leading
  // dash is taken as the sha and then refused by git, and the branch name "rewritten" is reported
  // as the full commit it resolves to.
  const std::vector<refusal> refusals = {
      {"not a commit",
       {"--sha", "-x", "-C", repo},
       "zelto review: -x is not a commit in " + repo + " (fetch the branch first): git rev-parse"},
      {"a rewritten branch",
       {"--sha", "rewritten", "-C", repo},
       "zelto review: refused: " + rewritten + " does not descend from " + a + ", the latest recorded head of review " +
           review},
      {"a blank checkout", {"--sha", b, "-C", " "}, "zelto review: -C needs a value\nusage: zelto review"},
      {"no head", {"-C", repo}, "zelto review: --sha <commit> is required: the head that meets the condition\n"},
  };
  // All cases run as the reviewer who owns the review, so it is the arguments that are refused and
  // not the seat.
  for (const auto& f : refusals) {
    std::vector<std::string> args = {"review", "condition-met", review};
    args.insert(args.end(), f.args.begin(), f.args.end());
    run got = Run(args, reviewer.env);
    EXPECT_EQ(got.code, 1) << f.name;
    EXPECT_THAT(got.err, StartsWith(f.err)) << f.name;
  }
  // The last --sha wins: main would fail the ancestry check, while the nine-character short form
  // of b is accepted and expanded. The result is condition head 1, which also proves that the
  // refusals above recorded nothing. From a to b there is one commit, adding one line to g.txt,
  // hence the counts in the output.
  r = Run({"review", "condition-met", review, "--sha", "main", "--sha", b.substr(0, 9), "-C", repo}, reviewer.env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "recorded " + b + " as condition head 1 of review " + review + " (from " + a +
                       ", 1 commit(s)); zelto land now pins it\ng.txt | 1 +\n 1 file changed, 1 insertion(+)\n");
  // The same commit in capitals. It resolves to b before it is compared, so it is recognised as
  // the latest head and no second entry is made.
  std::string upper = b;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  r = Run({"review", "condition-met", review, "--sha", upper, "-C", repo}, reviewer.env);
  EXPECT_EQ(r.err, "zelto review: " + b + " is the latest recorded head already; nothing to record\n");
  // Another seat's head passes the local checks and the coordinator refuses it.
  r = Run({"review", "condition-met", review, "--sha", c, "-C", repo}, coder.env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zelto review: POST /tasks/" + review + "/condition-heads: 403: "));

  // Must be set before the checks below: with the manual effect, show and board tell the operator
  // to merge by hand, and land records that merge.
  EXPECT_EQ(coord_.Raw("POST", "/land-policy/effect", admin(), R"({"effect":"manual"})").Status, 200);
  // Approved, the parent waits for a land that nothing runs by itself: the
  // show and the board say so, the show with what the land names.
  r = Run({"task", "show", parent}, env);
  // The head named for the land is b, the condition head, and no longer the reviewed commit a.
  EXPECT_THAT(
      r.out,
      HasSubstr("\n  current stage: parent\n  waiting for: land — the review approved this change, and "
                "it lands only when someone runs the command below\n  branch: fix/x\n  head sha: " +
                b +
                "\n  run: merge fix/x into the base branch of the repository the drafter pushed it to (its checkout's "
                "origin) by hand and push it, then: zelto land " +
                parent + " --branch fix/x --head-sha " + b + "\n  attempts: "))
      << r.out;
  r = Run({"board"}, env);
  EXPECT_THAT(r.out, HasSubstr("→land"));
  EXPECT_THAT(r.out, HasSubstr("  →land = the review approved it; it waits for an operator: zelto land <id> (zelto "
                               "task show <id> names the branch and head). Without a forge (land effect manual) merge "
                               "the branch by hand first: land then only records that merge\n"));
  // A hand merge is recorded, said to be only a record, and nothing is
  // said of a forge.
  r = Run({"land", parent, "--branch", "fix/x", "--head-sha", b}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out,
              StartsWith("recorded the merge made by hand for " + parent +
                         ": nothing was merged here, and the origin was not checked for the head named below\n"));
  EXPECT_THAT(r.out, HasSubstr(" external-branch=fix/x external-head=" + b + "\n"));
  // "landed <id>" is the wording for a land the coordinator carried out, as in the last test of
  // the file, so it must not appear for a mere record.
  EXPECT_THAT(r.out, Not(HasSubstr("landed " + parent)));
  EXPECT_THAT(r.out, Not(HasSubstr("forge")));
  EXPECT_EQ(Await(parent, "status", "done"), "done");
  r = Run({"task", "show", parent}, env);
  EXPECT_THAT(r.out, HasSubstr("  stages:\n    - draft: done\n    - review: done\n\nfix the thing\n"));
}

// Rejects the first draft and checks that the parent's next try is announced as its last. No git
// repository is needed, since the branch is only recorded by name.
TEST_F(WorkProgram, ARejectSpendsTheLastAttempt) {
  const auto env = Admin();
  run r = Run({"task", "add", "reject me", "--type", "execute", "--pipeline", "execute-review"}, env);
  const std::string parent = zk::base::TrimSpace(r.out);
  const std::string draft = Await(parent, "draftTask");
  seat coder = Seat("coder", "can-execute");
  ASSERT_EQ(Run({"task", "claim", draft}, coder.env).code, 0);
  ASSERT_EQ(Run({"task", "done", draft, "-branch", "fix/r", "--lessons", "none"}, coder.env).code, 0);
  const std::string review = Await(parent, "reviewTask");
  seat reviewer = Seat("reviewer", "can-review");
  r = Run({"review", "show", review}, reviewer.env);
  EXPECT_THAT(r.out, HasSubstr("\nAttempts: 1 of 2\n\n--- change under review ---\n"));
  ASSERT_EQ(Run({"review", "claim", review}, reviewer.env).code, 0);
  // The unknown flag is refused before the reject is sent. The review stays claimed, so the proper
  // reject below still works.
  r = Run({"review", "reject", review, "--sha", std::string(40, 'c'), "-escalate", "x"}, reviewer.env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zelto review: unknown flag \"-escalate\""));
  // Flags may come before the id here. The reason is a single blank, which counts as none and is
  // replaced by "changes requested", both in the output and in the stored ref.
  r = Run({"review", "reject", "--lessons", "none", review, " "}, reviewer.env);
  EXPECT_EQ(r.out, "rejected " + review + ": changes requested\n") << r.err;
  EXPECT_EQ(ResultRef(review), "reject: changes requested");
  // The stored field counts the attempts already spent, while show prints the one now running:
  // after one reject the field is 1 and show says "2 of 2".
  Await(parent, "attempts", "1");
  r = Run({"task", "show", parent}, env);
  EXPECT_THAT(r.out, HasSubstr("\n  attempts: 2 of 2  ⛔ LAST ATTEMPT — the next reject is TERMINAL\n"));
}

// Drafts that fail until no attempt is left: the parent's failure names
// the stage and the last attempt's first line, not only that attempts ran
// out.
TEST_F(WorkProgram, AParentFailedAfterItsAttemptsSaysWhy) {
  const auto env = Admin();
  run r = Run({"task", "add", "fail me", "--type", "execute", "--pipeline", "execute-review"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string parent = zk::base::TrimSpace(r.out);
  std::string draft = Await(parent, "draftTask");
  // Five is only an upper bound that keeps the test finite; the test does not fix how many drafts
  // the template allows, and leaves the loop when the pipeline fails.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Two lines on purpose: the parent's result must quote the first and leave out "git says
    // more". The attempt number shows which failure was quoted.
    const std::string reason = "the checkout changed while attempt " + std::to_string(attempt) + " ran\ngit says more";
    auto body = zk::base::json::MarshalObject([&](zk::base::json::ObjectWriter& o) { o.Field("reason", reason); });
    ASSERT_EQ(coord_.Raw("POST", "/tasks/" + draft + "/fail", admin(), body.value_or("")).Status, 204);
    // The reactor either redrafts or fails the pipeline.
    std::string next;
    // Waits for the reactor's decision with the sleep in the loop's step, so each pass reads the
    // pipeline afresh until next is set or 60 seconds are over.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until && next.empty();
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      // Status and draft id are taken from one response, so they belong to the same moment. A
      // draft id equal to the one just failed means that the reactor has not acted yet.
      const std::string got = coord_.Raw("GET", "/pipelines/by-task/" + parent, admin()).Body;
      if (jsonField(got, "status") == "failed") next = "failed";
      if (const std::string d = jsonField(got, "draftTask"); d != draft) next = d;
    }
    // Fatal, because without a new draft id the next pass would fail the same task a second time.
    ASSERT_FALSE(next.empty()) << "attempt " << attempt << ": the reactor neither redrafted nor failed";
    if (next != "failed") {
      draft = next;
      continue;
    }
    r = Run({"task", "show", parent}, env);
    EXPECT_THAT(r.out, HasSubstr("\nstatus: failed\n"));
    // If the second draft was the last, the text reads "draft failed: the checkout changed while
    // attempt 2 ran; execute stage failed after max attempts".
    EXPECT_THAT(r.out, HasSubstr("\nresult ref: draft failed: the checkout changed while attempt " +
                                 std::to_string(attempt) + " ran; execute stage failed after max attempts\n"))
        << r.out;
    return;
  }
  ADD_FAILURE() << "five failed drafts and the pipeline still runs";
}

TEST_F(WorkProgram, TaskDoneWritesEachHeaderForm) {
  const auto env = Admin();
  ASSERT_EQ(Run({"project", "create", "forms"}, env).code, 0);
  // One set of flags with the ref it must store and the text expected after the "done" line, where
  // %s stands for the task id. The table also shows which flag prevails: a branch beats
  // -no-branch, -already-landed drops the committed and passed fields, and a note with no header
  // flags is stored as it is.
  struct form {
    std::vector<std::string> flags;
    std::string stored, out;
  };
  // clang-format off
  const std::vector<form> forms = {
      {{"-branch", "fix/a"}, "branch=fix/a committed=true passed=true\n\ndone", ""},
      {{"-branch", "fix/a", "-committed=false", "-pr", "9", "-note", "n"},
       "branch=fix/a committed=false passed=true pr=9\n\nn", ""},
      {{"--no-branch", "--branch", "fix/b", "-passed=false"}, "branch=fix/b committed=true passed=false\n\ndone", ""},
      {{"-no-branch"}, "committed=false no-branch\n\ndone",
       "note: %s recorded committed=false with no branch — if this is a pipeline task the reactor will FAIL its "
       "parent with \"result ref parses but names no branch\". That is the accurate refusal rather than the "
       "misleading \"does not parse\"; use -already-landed instead if the work is in fact on main.\n"},
      {{"-already-landed", "-pr", "12"}, "already-landed=true pr=12\n\ndone", ""},
      {{"-already-landed", "-pr", "12", "-branch", "b", "-no-branch"}, "already-landed=true branch=b pr=12\n\ndone", ""},
      {{"-note", "a plain note"}, "a plain note", ""},
  };
  // clang-format on
  for (const auto& f : forms) {
    // Each form gets a new task, because a result ref can be written only once.
    const std::string id = Claimed("forms", "forms");
    std::vector<std::string> args = {"task", "done", id};
    args.insert(args.end(), f.flags.begin(), f.flags.end());
    run r = Run(args, env);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string note = f.out;
    if (const size_t at = note.find("%s"); at != std::string::npos) note.replace(at, 2, id);
    EXPECT_EQ(r.out, "task " + id + " done\n" + note) << f.stored;
    EXPECT_EQ(ResultRef(id), f.stored);
  }
  // One task serves all three refusals; its ref is checked once at the end and must still be
  // empty.
  const std::string id = Claimed("unproven");
  run r = Run({"task", "done", id, "-already-landed"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zelto task: -already-landed needs evidence: prefer -pr <n> alone"));
  // The id has to come straight after done. With a flag in front, the trailing id is not picked up
  // and the command reports it as missing.
  r = Run({"task", "done", "-note", "x", id}, env);
  EXPECT_EQ(r.err, "zelto task: task id is required: zelto task done <id>\n");
  r = Run({"task", "done", id, "-note", "x", "y"}, env);
  EXPECT_THAT(r.err, StartsWith("zelto task: unexpected argument \"y\" — it would be silently discarded\n  use -note "
                                "to record a result note\n  usage: zelto task done <id> [flags]\n"));
  EXPECT_EQ(ResultRef(id), "");

  // The board of those tasks: the failed verification is marked.
  r = Run({"board", "--project", "forms", "--status", "done"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("PROJECT forms  (--all for every project)\nID  "));
  EXPECT_THAT(r.out, HasSubstr("  done!   "));
  EXPECT_THAT(r.out, HasSubstr("\n  done!   = reported done, but its own verification FAILED — read the diff\n  "
                               "failed+ = reported failed, but a branch exists — the work may be salvageable\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("  ~ ")));
  r = Run({"board", "--all", "--project", "forms"}, env);
  EXPECT_EQ(r.err, "zelto board: --all and --project are mutually exclusive: --all shows every project\n");
}

TEST_F(WorkProgram, BundleRouteUploadsTheBranch) {
  const auto env = Admin();
  ASSERT_EQ(Run({"project", "create", "bp"}, env).code, 0);
  // Set before the task is added, so that its draft is delivered as an uploaded bundle of the
  // branch.
  ASSERT_EQ(Run({"project", "set", "bp", "--delivery", "bundle"}, env).code, 0);
  const std::string repo = root_ + "/drafting";
  InitRepo(repo);
  Git(repo, {"checkout", "-q", "-b", "fix/b"});
  const std::string tip = Commit(repo, "b.txt", "b\n");
  run r =
      Run({"task", "add", "bundle me", "--type", "execute", "--pipeline", "execute-review", "--project", "bp"}, env);
  const std::string parent = zk::base::TrimSpace(r.out);
  const std::string draft = Await(parent, "draftTask");
  // The task is claimed through the API by a worker with can-execute, the capability that coder
  // seats also register for draft tasks.
  coord_.Raw("POST", "/workers/register", admin(), R"({"name":"drafter","capabilities":["can-execute"]})");
  ASSERT_EQ(coord_.Raw("POST", "/tasks/" + draft + "/claim", admin(), R"({"worker":"drafter"})").Status, 204);
  // -repo names the checkout from which the branch is bundled; the expected output and ref both
  // carry its tip commit.
  r = Run({"task", "done", draft, "-branch", "fix/b", "-pr", "9", "-repo", repo, "--lessons", "none"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string marker = "bundle ";
  // Cuts the 16-character file id that follows "bundle " in the output. The id is not known
  // beforehand, and the full comparison on the next line confirms that the cut was right.
  const std::string file = r.out.substr(marker.size(), 16);
  EXPECT_EQ(r.out, "bundle " + file + " uploaded: fix/b at " + tip + "\ntask " + draft + " done\n");
  EXPECT_EQ(ResultRef(draft),
            "branch=fix/b committed=true passed=true pr=9 bundle=" + file + " tip=" + tip + "\n\ndone");
  r = Run({"file", "ls", "--task", draft}, env);
  // The file is named after the branch with its slash turned into an underscore, and is listed
  // under the draft task.
  EXPECT_THAT(r.out, HasSubstr(file + "  fix_b.bundle  bundle"));
}

TEST_F(WorkProgram, BoardShowAndUpkeep) {
  const auto env = Admin();
  ASSERT_EQ(Run({"project", "create", "bx"}, env).code, 0);
  ASSERT_EQ(Run({"project", "create", "empty"}, env).code, 0);
  // Briefs on both sides of the board's limit of 40 characters. The leading é takes two bytes in
  // UTF-8, so a limit counted in bytes would already cut the 40-character brief, which is 41 bytes
  // long.
  const std::string forty = "é" + std::string(39, 'b');
  const std::string forty_one = "é" + std::string(40, 'c');
  for (const std::string& brief : {forty, forty_one}) {
    ASSERT_EQ(Run({"task", "add", brief, "--project", "bx"}, env).code, 0);
  }
  run r = Run({"board", "--project", "bx"}, env);
  EXPECT_THAT(r.out, HasSubstr("  " + forty + "\n"));
  // The 41-character brief is cut to 37 characters, é and 36 c, plus three dots, which makes 40
  // again.
  EXPECT_THAT(r.out, HasSubstr("  é" + std::string(36, 'c') + "...\n"));
  // The legend for a mark is left out when no row carries it.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("done!")));
  r = Run({"board", "--project", "empty"}, env);
  EXPECT_EQ(r.out, "PROJECT empty  (--all for every project)\nno tasks in project empty (--all for every project)\n");

  const std::string moved = Claimed("move me");
  // Every id is found before any task is moved.
  r = Run({"task", "project", moved, "no-such-task", "bx"}, env);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelto task: task no-such-task not found\n");
  // The valid id came first in the command, so its unchanged project shows that the unknown second
  // id stopped the whole move.
  EXPECT_EQ(Task(moved).Find("project")->Text, "default");
  r = Run({"task", "project", moved.substr(0, 10), "bx"}, env);
  EXPECT_EQ(r.out, "task " + moved + " -> project bx\n");
  auto t = Task(moved);
  EXPECT_EQ(t.Find("project")->Text, "bx");

  r = Run({"task", "show", moved}, env);
  EXPECT_THAT(r.out, StartsWith("id: " + moved + "\nstatus: claimed\ntype: verify\nproject: bx\nassigned worker: "));
  // Ages depend on the run, so only the start and the end of the output are compared.
  EXPECT_THAT(r.out, ::testing::EndsWith("ago\n\nmove me\n"));
  EXPECT_EQ(Run({"task", "show", moved, "--brief-only"}, env).out, "move me\n");
  EXPECT_EQ(Run({"task", "show", "nope"}, env).err, "zelto task: task nope not found\n");

  r = Run({"task", "add", "live", "--type", "execute", "--pipeline", "execute-review"}, env);
  const std::string parent = zk::base::TrimSpace(r.out);
  // The pipeline must exist before it can be examined or cancelled, and the reactor creates it
  // some time after the add.
  Await(parent, "draftTask");
  r = Run({"task", "recover-stalled", "--dry-run", parent}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("recover-stalled --dry-run (nothing written) " + parent +
                                "\n  template:      "
                                "execute-review\n"));
  // A healthy pipeline is not a stalled one. The dry run reports this and still exits with 0,
  // since looking was all it was asked to do.
  EXPECT_THAT(r.out, ::testing::EndsWith("  ⇒ NOT RECOVERABLE: this row is not the pre-#1273 stall.\n"));
  EXPECT_THAT(Run({"task", "recover-stalled", parent, "x", "-dry-run"}, env).err,
              StartsWith("zelto task: usage: zelto task recover-stalled <parent-id> [--dry-run]\n"));
  r = Run({"task", "cancel", parent}, env);
  EXPECT_EQ(r.out, "pipeline " + parent +
                       " cancelled (was active)\na seat at work on one of its stages stops it within seconds; a draft "
                       "then checks and pushes the work it has so far before its seat takes other work\n")
      << r.err;

  // Three refusals with different causes: a blank reason counts as missing, the operator's
  // environment has no worker name, and a word left without its flag is named in the message ahead
  // of the missing reason.
  EXPECT_EQ(Run({"task", "repair-ref", moved, "-ref", "x", "-reason", "  "}, env).err,
            "zelto task: -reason is required: a rewritten write-once field must say why\n");
  EXPECT_EQ(Run({"task", "repair-ref", moved, "-ref", "x", "-reason", "why"}, env).err,
            "zelto task: no worker name is configured, so there is no one to record as the repairer\n");
  EXPECT_THAT(
      Run({"task", "repair-ref", moved, "-ref", "x", "why"}, env).err,
      StartsWith("zelto task: unexpected argument \"why\" — it would be silently discarded\n  quote the ref and "
                 "the reason\n"));
}

// A coordinator that cannot say whether the task is in a pipeline gets no
// note: the ref is write-once.
TEST_F(ZeltoProgram, TaskDoneWritesNothingWhenThePipelineIsUnknown) {
  // A fake server, because the test needs a lookup that fails on demand. For T1 the lookup breaks
  // with 500, so the answer is unknown; for T2 a 404 is a definite "no pipeline", and the note may
  // be written.
  zk::httpc::testing::FakeServer fake;
  fake.On("GET", "/pipelines/by-task/T1", zk::httpc::testing::Answer::Text(500, "database is locked"));
  fake.On("GET", "/pipelines/by-task/T2", zk::httpc::testing::Answer::Text(404, "no pipeline"));
  fake.On("POST", "/tasks/T2/complete", zk::httpc::testing::Answer::Text(204));
  // Both lands of T3 get this same answer with an empty merged field, so the forge hint in the
  // second output comes from the options given and not from the reply.
  fake.On("POST", "/tasks/T3/land", zk::httpc::testing::Answer::JSON(200, R"({"result":"ok","merged":""})"));
  const std::map<std::string, std::string> env = {
      {"HOME", Home("h")}, {"ZELTO_COORDINATOR", fake.URL()}, {"ZELTO_TOKEN", "t"}};
  run r = Run({"task", "done", "T1", "-note", "prose"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "zelto task: cannot tell whether task T1 is in a pipeline, so nothing was written: pipeline by task T1: "
            "GET /pipelines/by-task/T1: 500: database is locked\n");
  r = Run({"task", "done", "T2", "-note", "prose"}, env);
  EXPECT_EQ(r.out, "task T2 done\n") << r.err;
  // The message alone would not prove it: the count shows that no completion request was sent for
  // T1.
  EXPECT_EQ(fake.Count("POST", "/tasks/T1/complete"), 0);
  ASSERT_EQ(fake.Count("POST", "/tasks/T2/complete"), 1);

  // A land without options sends no body; one option sends all five keys.
  EXPECT_EQ(Run({"land", "T3"}, env).out, "landed T3\nok\n");
  r = Run({"land", "T3", "--squash", "--branch", "b"}, env);
  EXPECT_EQ(r.out,
            "landed T3\nok\n(forge auto-merge did not complete — see coordinator logs; is b pushed to the "
            "forge?)\n");
  // Collects what was sent to the land endpoint alone, leaving out the requests made for T1 and
  // T2.
  std::vector<std::string> bodies;
  for (const auto& req : fake.Requests()) {
    if (req.Target == "/tasks/T3/land") bodies.push_back(req.Body);
  }
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"", R"({"branch":"b","base":"","force":false,"squash":true,"headSha":""})"}));
}

}  // namespace
