// What a new user meets when a command cannot go on: the exit code and a
// first line that says what to do next; and remote text that cannot drive
// the terminal.
#include <chrono>
#include <thread>

#include "base/text.h"
#include "program_test.h"

namespace {

using namespace zelto_testing;
using zk::httpc::testing::Answer;
using zk::httpc::testing::FakeServer;

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

bool holdsControl(const std::string& s, bool newlines_allowed) {
  for (unsigned char c : s) {
    if (c == '\n' && newlines_allowed) continue;
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string jsonText(const std::string& body, const std::string& key) {
  auto v = zk::base::json::Parse(body);
  const auto* f = v ? v->Find(key) : nullptr;
  return f ? f->Text : "";
}

// Approved pipelines on a coordinator whose reactor runs them: each filed
// by the administrator, its draft finished by a coder seat with a result
// ref, its review approved by a reviewer seat on a commit.
class approvedPipelines {
 public:
  approvedPipelines(const zk::client::testing::RealCoordinator& coord,
                    std::function<run(const std::vector<std::string>&, const std::map<std::string, std::string>&)> run,
                    std::function<std::string(const std::string&)> home)
      : coord_(coord), run_(std::move(run)) {
    admin_ = Env(home("approver-admin"), coord.AdminToken());
    coder_ = Seat(home("approver-coder"), "coder", "can-execute");
    reviewer_ = Seat(home("approver-reviewer"), "reviewer", "can-review");
  }

  struct approved {
    std::string parent, review;
  };
  // A parent whose draft reports result_ref and whose review approved sha.
  approved Approve(const std::string& brief, const std::string& result_ref, const std::string& sha) {
    run filed = run_({"task", "add", brief, "--type", "execute", "--pipeline", "execute-review"}, admin_);
    EXPECT_EQ(filed.code, 0) << filed.err;
    approved a;
    a.parent = zk::base::TrimSpace(filed.out);
    const std::string draft = Await(a.parent, "draftTask");
    EXPECT_EQ(run_({"task", "claim", draft}, coder_).code, 0);
    const std::string body = zk::base::json::MarshalObject([&](zk::base::json::ObjectWriter& o) {
                               o.Field("resultRef", result_ref).Field("lessons", "none");
                             }).value_or("{}");
    auto done = coord_.Raw("POST", "/tasks/" + draft + "/complete", coder_.at("ZELTO_TOKEN"), body);
    EXPECT_EQ(done.Status, 204) << done.Body;
    a.review = Await(a.parent, "reviewTask");
    EXPECT_EQ(run_({"session", "heartbeat"}, reviewer_).code, 0);
    run claimed = run_({"review", "claim", a.review}, reviewer_);
    EXPECT_EQ(claimed.code, 0) << claimed.err;
    run approve = run_({"review", "approve", a.review, "--sha", sha, "--lessons", "none", "ok"}, reviewer_);
    EXPECT_EQ(approve.code, 0) << approve.err;
    Await(a.parent, "status", "approved");
    return a;
  }
  const std::map<std::string, std::string>& Admin() const { return admin_; }

 private:
  std::map<std::string, std::string> Env(const std::string& home, const std::string& token) const {
    return {{"HOME", home},
            {"ZELTO_CONFIG_DIR", home + "/cfg"},
            {"ZELTO_TOKEN", token},
            {"ZELTO_COORDINATOR", coord_.URL()}};
  }
  std::map<std::string, std::string> Seat(const std::string& home, const std::string& name, const std::string& caps) {
    auto body = zk::base::json::MarshalObject([&](zk::base::json::ObjectWriter& o) {
      o.Field("name", name).Field("role", "runner").Field("session", true);
      if (caps == "can-review") o.Field("caps", std::vector<std::string>{caps});
    });
    auto minted = coord_.Raw("POST", "/tokens", coord_.AdminToken(), body.value_or("{}"));
    EXPECT_EQ(minted.Status, 200) << minted.Body;
    auto env = Env(home, jsonText(minted.Body, "secret"));
    run r = run_({"session", "register", "--name", name, "--role", name, "--caps", caps, "--meta", "kind=session",
                  "--max-tier", "100"},
                 env);
    EXPECT_EQ(r.code, 0) << r.err;
    return env;
  }
  // The pipeline's key once the reactor has set it (to want, when given).
  std::string Await(const std::string& parent, const std::string& key, const std::string& want = "") {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
      const std::string got =
          jsonText(coord_.Raw("GET", "/pipelines/by-task/" + parent, coord_.AdminToken()).Body, key);
      if (want.empty() ? !got.empty() : got == want) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "pipeline of " << parent << ": no " << key << " " << want;
    return "";
  }

  const zk::client::testing::RealCoordinator& coord_;
  std::function<run(const std::vector<std::string>&, const std::map<std::string, std::string>&)> run_;
  std::map<std::string, std::string> admin_, coder_, reviewer_;
};

TEST_F(ZeltoProgram, RefusalsNameTheNextStep) {
  zk::client::testing::RealCoordinator coord;
  const int closed = zk::httpc::testing::ClosedPort();
  const std::string down = "http://127.0.0.1:" + std::to_string(closed);
  FakeServer hostile;
  hostile.On("GET", "/tasks?project=default", Answer::Text(500, "\x1b]0;owned\x07 disk\nfull\r\x1b[2K"));
  // A seat whose token is in its configuration file.
  const std::string seat_home = Home("seat");
  const std::string seat_dir = seat_home + "/cfg";
  fs::create_directories(seat_dir);
  std::ofstream(seat_dir + "/config.json")
      << R"({"coordinator":")" << coord.URL() << R"(","token":"stale-token-from-file"})";

  const std::map<std::string, std::string> admin = {{"ZELTO_COORDINATOR", coord.URL()},
                                                    {"ZELTO_TOKEN", coord.AdminToken()}};

  const std::string kSha(40, 'a');
  // Two pipelines approved on a project that lands by hand: one whose
  // draft pushed the commit its review approved, one whose draft's head
  // is later than the approved commit, so its branch moved after review.
  approvedPipelines approver(
      coord, [this](const auto& args, const auto& env) { return Run(args, env); },
      [this](const std::string& name) { return Home(name); });
  const std::string reviewed(40, 'b'), later(40, 'c'), made_up(40, 'e');
  const auto landed = approver.Approve(
      "land me", "branch=fix/a committed=true passed=true head=" + reviewed + " base=" + kSha + "\n\ndone", reviewed);
  const auto moved = approver.Approve(
      "moved after review", "branch=fix/m committed=true passed=true head=" + later + " base=" + kSha + "\n\ndone",
      reviewed);
  ASSERT_EQ(Run({"land-policy", "effect", "manual"}, approver.Admin()).code, 0);
  // Tasks enough that two ids share a first character: a prefix of both.
  std::map<char, std::vector<std::string>> by_first;
  std::string shared;
  while (shared.empty()) {
    const std::string id = jsonText(
        coord.Raw("POST", "/tasks", coord.AdminToken(), R"({"brief":"one of many","type":"verify"})").Body, "id");
    ASSERT_FALSE(id.empty());
    auto& ids = by_first[id.front()];
    ids.push_back(id);
    if (ids.size() == 2) shared = id.substr(0, 1);
  }
  size_t sharing = 0;
  if (auto all = zk::base::json::Parse(coord.Raw("GET", "/tasks", coord.AdminToken()).Body)) {
    for (const auto& t : all->Items) {
      const auto* id = t.Find("id");
      if (id != nullptr && id->Text.starts_with(shared)) ++sharing;
    }
  }
  // A unique prefix is shown as its task.
  run shown = Run({"task", "show", landed.parent.substr(0, 12)}, approver.Admin());
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_THAT(shown.out, ::testing::StartsWith("id: " + landed.parent + "\n"));

  struct row {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit;
    text first;
  };
  // clang-format off
  const std::vector<row> rows = {
      {"no coordinator listening", {"board"}, {{"ZELTO_COORDINATOR", down}}, 1,
       text::Is("zelto board: list tasks: do GET /tasks?project=default: Get \"" + down +
                "/tasks\": connection refused — is the coordinator running at " + down + "? (ZELTO_COORDINATOR)")},
      {"init without a token", {"init", "--ollama", down}, {{"ZELTO_COORDINATOR", coord.URL()}, {"HOME", Home("no-token")}}, 1,
       text::Is("zelto init: mint join token: POST /tokens: 401: unauthorized: bearer token required — no token was sent: run "
                "zelto init --coordinator " + coord.URL() + " --token - and paste your token when asked (or set "
                "ZELTO_TOKEN); without a token, ask this coordinator's administrator for one, or sign in at " +
                coord.URL() + "/app")},
      {"init with a token from the environment refused", {"init", "--ollama", down},
       {{"ZELTO_COORDINATOR", coord.URL()}, {"ZELTO_TOKEN", "stale-token"}}, 1,
       text::Is("zelto init: mint join token: POST /tokens: 401: unauthorized: invalid token — the token from "
                "ZELTO_TOKEN was refused")},
      {"a token from the environment refused", {"board"},
       {{"ZELTO_COORDINATOR", coord.URL()}, {"ZELTO_TOKEN", "stale-token"}}, 1,
       text::Holds(": 401: unauthorized: invalid token — the token from ZELTO_TOKEN was refused")},
      {"a token from the configuration file refused", {"board"}, {{"HOME", seat_home}, {"ZELTO_CONFIG_DIR", seat_dir}},
       1, text::Holds(": 401: unauthorized: invalid token — the token from " + seat_dir + "/config.json was refused")},
      {"a coordinator URL without a scheme", {"runner", "join", "127.0.0.1:7402", "--token", "t"}, {}, 1,
       text::Is("zelto runner: get enroll profile from 127.0.0.1:7402: new request GET /enroll: "
                "coordinator URL \"127.0.0.1:7402\" has no http:// or https:// in front: write http://127.0.0.1:7402")},
      {"the same from the environment", {"board"}, {{"ZELTO_COORDINATOR", "localhost:7000"}}, 1,
       text::Is("zelto board: list tasks: new request GET /tasks?project=default: coordinator URL \"localhost:7000\" "
                "(ZELTO_COORDINATOR) has no http:// or https:// in front: write http://localhost:7000")},
      {"an error body with escapes", {"board"}, {{"ZELTO_COORDINATOR", hostile.URL()}}, 1,
       text::Is("zelto board: list tasks: GET /tasks?project=default: 500: \\x1b]0;owned\\x07 disk full\\r\\x1b[2K")},
      {"an empty brief", {"task", "add", "", "--no-pipeline"}, {{"ZELTO_COORDINATOR", coord.URL()}}, 1,
       text::Is("zelto task: task add: the brief is empty: a task is run from its brief, so say what it should do: "
                "zelto task add \"<brief>\" [flags]")},
      {"a dependency that does not exist", {"task", "add", "x", "--deps", "nosuch", "--no-pipeline"}, admin, 1,
       text::Is("zelto task: create task: POST /tasks: 400: deps name no task: nosuch. A task waits until every "
                "dependency is done, so it would never run; `zelto board --all` lists the task ids")},
      // A task id left empty lets the next flag take its place; a head named
      // short or symbolically is not the reviewed one. Refused before
      // anything is sent (nothing listens there).
      {"land with its task id left out", {"land", "--branch", "co/b", "--head-sha", kSha}, {{"ZELTO_COORDINATOR", down}},
       1, text::Is("zelto land: usage: zelto land <task-id> [--branch b] [--base b] [--head-sha s] [--force] [--squash]")},
      {"land with a short head", {"land", "t1", "--head-sha", "ba72358"}, {{"ZELTO_COORDINATOR", down}}, 1,
       text::Is("zelto land: --head-sha \"ba72358\" is not a full commit id (40 lowercase hex digits): give the one "
                "`git rev-parse ba72358` prints")},
      {"land with a ref for a head", {"land", "t1", "--head-sha", "origin/"}, {{"ZELTO_COORDINATOR", down}}, 1,
       text::Is("zelto land: --head-sha \"origin/\" is not a full commit id (40 lowercase hex digits): give the one "
                "`git rev-parse origin/` prints")},
      {"a review shown by a flag", {"review", "show", "--branch"}, {{"ZELTO_COORDINATOR", down}}, 1,
       text::Is("zelto review: usage: zelto review show <task-id>")},
      {"a task shown by a flag", {"task", "show", "--", "-x"}, {{"ZELTO_COORDINATOR", down}}, 1,
       text::Is("zelto task: usage: zelto task show <task-id>")},
      {"a revalidation of a flag", {"task", "revalidate", "-x"}, {{"ZELTO_COORDINATOR", down}}, 1,
       text::Is("zelto task: usage: zelto task revalidate <task-id>")},
      {"an approval of a flag", {"approve", "--sha", kSha, "--", "-x"}, {{"ZELTO_COORDINATOR", down}}, 1,
       text::Is("zelto approve: usage: zelto approve <parent-id> --sha <commit>")},
      // A land that names the wrong branch or head says which is the
      // reviewed one; a branch that truly moved keeps the moved text.
      {"land on another branch", {"land", landed.parent, "--branch", "fix/b", "--head-sha", reviewed}, admin, 1,
       text::Is("zelto land: POST /tasks/" + landed.parent + "/land: 409: land refused: --branch fix/b is not the "
                "branch review " + landed.review + " approved; that is fix/a. Nothing was merged and the pipeline is "
                "left approved: land with --branch fix/a.")},
      {"land of a head that is not the reviewed one", {"land", landed.parent, "--branch", "fix/a", "--head-sha", made_up},
       admin, 1,
       text::Is("zelto land: POST /tasks/" + landed.parent + "/land: 409: land refused: --head-sha " + made_up +
                " is not the head of fix/a on the origin that review " + landed.review + " approved, " + reviewed +
                ". Nothing was merged and the pipeline is left approved: land that head, --head-sha " + reviewed +
                ".")},
      {"land of a branch that moved after review", {"land", moved.parent, "--branch", "fix/m", "--head-sha", later},
       admin, 1,
       text::StartsWith("zelto land: POST /tasks/" + moved.parent + "/land: 409: land blocked: review " +
                        moved.review + " approved commit " + reviewed + ", but the head being landed is " + later +
                        ". The branch moved after it was reviewed, so landing it would merge code no reviewer read. "
                        "Nothing was merged. ⇒ Either land with force")},
      {"a board of an unknown status", {"board", "--status", "nosuch"}, admin, 1,
       text::Is("zelto board: unknown --status \"nosuch\": a task is queued, claimed, blocked, done, failed")},
      {"a task shown by a prefix of several", {"task", "show", shared}, admin, 1,
       text::StartsWith("zelto task: \"" + shared + "\" matches " + std::to_string(sharing) + " tasks (" + shared)},
      {"an unknown verb", {"nosuch"}, {}, 2, text::Is("zelto: unknown command \"nosuch\"")},
      {"lesson is not lessons", {"lesson"}, {}, 2, text::Is("zelto: unknown command \"lesson\"")},
      {"help before a verb", {"help", "task", "show"}, {}, 2,
       text::Is("zelto: unknown command \"help\"; the usage of \"task show\" (also: zelto task --help):")},
  };
  // clang-format on
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto env = r.env;
    if (!env.contains("HOME")) env["HOME"] = Home("home-" + std::to_string(&r - rows.data()));
    run got = Run(r.args, env);
    EXPECT_EQ(got.code, r.exit) << got.err;
    EXPECT_EQ(got.out, "");
    r.first.Check(firstLine(got.err), "first line of stderr");
    EXPECT_FALSE(holdsControl(got.err, true)) << got.err;
  }
}

// A redirect off the coordinator's origin is not followed: nothing reaches
// the other host, and the one line names where it pointed.
TEST_F(ZeltoProgram, RedirectOffTheCoordinatorFails) {
  FakeServer coordinator;
  FakeServer elsewhere;
  coordinator.On("GET", "/tasks?project=default", Answer::Redirect(302, elsewhere.URL() + "/tasks"));
  coordinator.On("POST", "/tasks", Answer::Redirect(307, elsewhere.URL() + "/tasks"));
  elsewhere.On("GET", "/tasks", Answer::JSON(200, "[]"));
  elsewhere.On("POST", "/tasks", Answer::JSON(200, R"({"id":"t1"})"));
  const std::map<std::string, std::string> env = {
      {"HOME", Home("redirect")}, {"ZELTO_COORDINATOR", coordinator.URL()}, {"ZELTO_TOKEN", "secret-token"}};

  run board = Run({"board"}, env);
  EXPECT_EQ(board.code, 1);
  EXPECT_EQ(board.out, "");
  EXPECT_EQ(board.err, "zelto board: list tasks: do GET /tasks?project=default: Get \"" + coordinator.URL() +
                           "/tasks\": redirected (302) off " + coordinator.URL() + " to \"" + elsewhere.URL() +
                           "/tasks\"; not followed\n");

  run add = Run({"task", "add", "a brief that must stay here", "--no-pipeline"}, env);
  EXPECT_EQ(add.code, 1);
  EXPECT_THAT(add.err, ::testing::HasSubstr("redirected (307) off " + coordinator.URL() + " to \"" + elsewhere.URL() +
                                            "/tasks\"; not followed\n"));
  EXPECT_EQ(countLines(add.err, [](const std::string&) { return true; }), 1u) << add.err;
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// Briefs and message bodies are remote text: a table keeps one row per
// record, and no escape sequence reaches the terminal; a body view keeps
// its line breaks.
TEST_F(SeatsProgram, RemoteTextCannotBreakTheTerminal) {
  StartCoordinator();
  seat lead = Seat("lead");
  seat other = Seat("other");
  for (seat* s : {&lead, &other}) {
    // A role is one token's: each seat declares its own.
    run reg =
        Run({"session", "register", "--name", s == &lead ? "lead-seat" : "other", "--role", s == &lead ? "dev" : "ops"},
            s->env);
    ASSERT_EQ(reg.code, 0) << reg.err;
  }
  const std::string brief = "first line\nsecond \x1b]0;pwned\x07line\r\x1b[2Kgone";
  run add = Run({"task", "add", brief, "--no-pipeline"}, lead.env);
  ASSERT_EQ(add.code, 0) << add.err;
  run sent = Run({"msg", "send", "lead-seat", "hello\nsecond row\x1b[31m red"}, other.env);
  ASSERT_EQ(sent.code, 0) << sent.err;

  run board = Run({"board"}, lead.env);
  ASSERT_EQ(board.code, 0) << board.err;
  EXPECT_FALSE(holdsControl(board.out, true)) << board.out;
  // The heading, the column names and the one task.
  EXPECT_EQ(countLines(board.out, [](const std::string&) { return true; }), 3u) << board.out;
  EXPECT_THAT(board.out, ::testing::HasSubstr("first line second \\x1b]0;pwned\\x07lin..."));

  run inbox = Run({"inbox"}, lead.env);
  ASSERT_EQ(inbox.code, 0) << inbox.err;
  EXPECT_FALSE(holdsControl(inbox.out, true)) << inbox.out;
  EXPECT_EQ(countLines(inbox.out, [](const std::string&) { return true; }), 2u) << inbox.out;
  EXPECT_THAT(inbox.out, ::testing::HasSubstr("hello second row\\x1b[31m red"));

  const std::string id = firstLine(add.out);
  run show = Run({"task", "show", id}, lead.env);
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_FALSE(holdsControl(show.out, true)) << show.out;
  EXPECT_THAT(show.out, ::testing::HasSubstr("\nfirst line\nsecond \\x1b]0;pwned\\x07line\\r\\x1b[2Kgone\n"));
}

}  // namespace
