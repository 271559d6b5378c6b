// Each row names what the run prints and how it ends; what it left
// behind is read back through the coordinator's API.
#include "program_test.h"

namespace {

using namespace zelto_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The coordinator, its token and the two homes are built once and shared by the rows, so a row
// that changed the coordinator's data would be seen by the rows after it.
TEST_F(ZeltoProgram, Rows) {
  zk::client::testing::RealCoordinator coord;
  const std::string admin = coord.AdminToken();
  const std::string version = zk::version::Text();
  const std::string usage_head = "Usage: zelto <command> [args...]\n\nCommands:\n";
  // A home with two seats' directories: the client refuses to guess.
  const std::string two = Home("two-seats");
  // The row for this home passes the coordinator's address and token in its environment, so it can
  // still end with 0 although neither directory is chosen.
  for (const char* d : {"/.zelto-a", "/.zelto-b"}) {
    fs::create_directories(two + d);
    std::ofstream(two + d + "/config.json") << "{}";
  }
  // A home with one seat's directory: used with a warning, once.
  const std::string one = Home("one-seat");
  // The row for this home passes only HOME, so this config file is the one place where the row
  // supplies an address and a token. The warning it expects names this very path.
  fs::create_directories(one + "/.zelto-lead");
  std::ofstream(one + "/.zelto-lead/config.json")
      << R"({"coordinator":")" << coord.URL() << R"(","token":")" << admin << R"("})";

  // One run of the program and what it must give. The out and err matchers cover the text as a
  // whole; more is for what they can't express, such as a count of lines.
  struct row {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // HOME added when absent
    std::string stdin_text;
    int exit;
    text out, err;
    std::function<void(const run&)> more = nullptr;
  };
  // The address and token for rows that need no home of their own. HOME is left out on purpose of
  // the loop below, which then adds a separate one for each such row.
  const std::map<std::string, std::string> seat = {{"ZELTO_COORDINATOR", coord.URL()}, {"ZELTO_TOKEN", admin}};
  // clang-format off
  const std::vector<row> rows = {
      {"no arguments", {}, seat, "", 2, text::Is(""), text::StartsWith(usage_head),
       [](const run& r) { EXPECT_EQ(countLines(r.err, [](const std::string&) { return true; }), 147u); }},
      {"version", {"--version", "-h"}, {}, "", 0, text::Is(version + "\n"), text::Is("")},
      {"help as the first argument", {"-h"}, seat, "", 0, text::StartsWith(usage_head), text::Is(""),
       [](const run& r) {
         // Counts the command entries: a line with exactly two leading spaces is one, while a
         // continuation line, indented further, has a space at l[2] and is passed over. A line of
         // just two spaces is still valid to index, since l[2] is then the terminating null. A new
         // command in the usage text changes this number.
         EXPECT_EQ(countLines(r.out, [](const std::string& l) { return l.starts_with("  ") && l[2] != ' '; }), 90u);
         // What a new user looks for: how a task changes the repository,
         // and how one that nothing will finish is ended.
         EXPECT_THAT(r.out, HasSubstr("\n                            a change to the repository needs a pipeline "
                                      "such as\n                            --pipeline execute-review"));
         // The newline and two spaces in front require an entry of its own at the start of a line;
         // a mention inside another command's description would not match.
         EXPECT_THAT(r.out, HasSubstr("\n  task cancel <id>  "));
       }},
      {"the word help is a verb nobody knows", {"help"}, seat, "", 2, text::Is(""),
       text::StartsWith("zelto: unknown command \"help\"\n" + usage_head)},
      {"an unknown verb", {"frobnicate", "x"}, seat, "", 2, text::Is(""),
       text::StartsWith("zelto: unknown command \"frobnicate\"\n" + usage_head)},
      {"an unknown verb asking for help", {"frobnicate", "--help"}, seat, "", 0,
       text::StartsWith("Usage:\n" + usage_head), text::Is("")},
      {"msg send help", {"msg", "send", "-h"}, seat, "", 0, text::StartsWith("Usage:\n  msg send <to>"),
       text::Is(""),
       [](const run& r) { EXPECT_EQ(countLines(r.out, [](const std::string&) { return true; }), 15u); }},
      {"budget show help falls back to the verb", {"budget", "show", "--help"}, seat, "", 0,
       text::Is("Usage:\n  budget <show [--project P] | set --limit <usd> [--alert-pct N] [--hard-stop] | rm "
                "[--project P]>\n"),
       text::Is("Usage of budget show:\n  -project string\n    \tproject (default \"default\")\n")},
      {"pipeline help is its own", {"pipeline", "set", "-h"}, seat, "", 0,
       text::StartsWith("usage: zelto pipeline <list|show|set|validate|rm> [args]\n\n  list"), text::Is("")},
      {"roadmap help is its own", {"roadmap", "-help"}, seat, "", 0,
       text::StartsWith("Usage:\nzelto roadmap — per-project ordered work"), text::Is("")},
      {"a help flag after -- is an argument", {"job", "--", "-h"}, seat, "", 1, text::Is(""),
       text::Is("unknown job subcommand \"--\" (want set|rm)\n")},
      {"a sub-verb missing", {"job"}, seat, "", 1, text::Is(""), text::Is("usage: zelto job <set|rm> ...\n")},
      {"a sub-verb unknown", {"job", "frob"}, seat, "", 1, text::Is(""),
       text::Is("unknown job subcommand \"frob\" (want set|rm)\n")},
      {"a sub-verb missing in help mode", {"job", "-h"}, seat, "", 0,
       text::Is("Usage:\n  job set --name <n> [--host] [--schedule] [--recipe] [--status]\n  job rm <name>\n"),
       text::Is("")},
      {"two seats' directories: nothing is guessed", {"claims"},
       {{"HOME", two}, {"ZELTO_COORDINATOR", coord.URL()}, {"ZELTO_TOKEN", admin}}, "", 0, text{}, text::Is("")},
      {"one seat's directory: a warning", {"facts"}, {{"HOME", one}}, "", 0, text{},
       text::Is("⚠ ZELTO_CONFIG_DIR is unset; using the only per-role config dir on this host: " + one +
                "/.zelto-lead\n  Set it explicitly to make this deterministic: export ZELTO_CONFIG_DIR=" + one +
                "/.zelto-lead\n")},
  };
  // clang-format on
  for (const auto& r : rows) {
    // The checks below don't stop the loop, so several rows can fail in one run; this puts the
    // row's name on each failure.
    SCOPED_TRACE(r.name);
    auto env = r.env;
    // The distance from the first element is the row's index, so the first row gets home-0 and the
    // third home-2. This holds only while r is a reference into the vector; with a copy the
    // subtraction would be meaningless.
    if (!env.contains("HOME")) env["HOME"] = Home("home-" + std::to_string(&r - rows.data()));
    run got = Run(r.args, env, r.stdin_text);
    EXPECT_EQ(got.code, r.exit) << got.err;
    r.out.Check(got.out, "stdout");
    r.err.Check(got.err, "stderr");
    // Calling an empty std::function throws, and rows without extra checks leave this one null.
    if (r.more) r.more(got);
  }
}

// A help request runs the handler with no network and no files: a
// listening coordinator sees no request and the home stays empty.
TEST_F(ZeltoProgram, HelpReachesNoNetworkAndWritesNoFile) {
  // The two servers prove different things: the fake one keeps a list of the requests it got, and
  // the real one could carry a request out, so a task would show up in it.
  zk::httpc::testing::FakeServer listening;
  zk::client::testing::RealCoordinator coord;
  for (const std::string& url : {listening.URL(), coord.URL()}) {
    // The URL's length and its port keep the two homes apart, so each pass checks a directory only
    // it has used. A URL of 21 characters ending in :8080 gives help-218080.
    const std::string home = Home("help-" + std::to_string(url.size()) + url.substr(url.rfind(':') + 1));
    // Without the last argument this would be a complete task creation with a working token, so
    // the help flag alone has to hold it back.
    run got = Run({"task", "add", "x", "-h"},
                  {{"HOME", home}, {"ZELTO_COORDINATOR", url}, {"ZELTO_TOKEN", coord.AdminToken()}});
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_THAT(got.out, StartsWith("Usage:\n  task add \"<brief>\""));
    EXPECT_THAT(got.err, StartsWith("Usage of task add:\n  -caps string\n"));
    EXPECT_TRUE(entriesOf(home).empty());
  }
  EXPECT_TRUE(listening.Requests().empty());
  auto tasks = coord.Raw("GET", "/tasks", coord.AdminToken());
  EXPECT_EQ(tasks.Status, 200);
  // The brief given above is x, so finding it in the task list would mean that the command ran in
  // spite of the help flag.
  EXPECT_EQ(tasks.Body.find("\"brief\":\"x\""), std::string::npos) << tasks.Body;
}

}  // namespace
