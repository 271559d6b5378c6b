// What a new user meets when a command cannot go on: the exit code and a
// first line that says what to do next; and remote text that cannot drive
// the terminal.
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
      {"init without a token", {"init", "--ollama", down}, {{"ZELTO_COORDINATOR", coord.URL()}}, 1,
       text::Is("zelto init: mint join token: POST /tokens: 401: unauthorized: bearer token required — no token was sent: set "
                "ZELTO_TOKEN (on a new coordinator, to the bootstrap admin token its first start with -auth "
                "printed)")},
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
    run reg = Run({"session", "register", "--name", s == &lead ? "lead" : "other", "--role", "dev"}, s->env);
    ASSERT_EQ(reg.code, 0) << reg.err;
  }
  const std::string brief = "first line\nsecond \x1b]0;pwned\x07line\r\x1b[2Kgone";
  run add = Run({"task", "add", brief, "--no-pipeline"}, lead.env);
  ASSERT_EQ(add.code, 0) << add.err;
  run sent = Run({"msg", "send", "lead", "hello\nsecond row\x1b[31m red"}, other.env);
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
