// The operator commands run as an operator runs them: an admin seat whose
// config.json holds the coordinator and the admin token, a user seat for
// refusals, and what each command left behind read back from the
// coordinator's database with sqlite3.
#include <chrono>

#include "base/file.h"
#include "base/text.h"
#include "program_test.h"

namespace {

using namespace zelto_testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zk::client::testing::RealCoordinator;
using zk::httpc::testing::Answer;
using zk::httpc::testing::FakeServer;

// One command line and what it must leave behind. exit, out and err are compared on each run,
// stdin_text is what the command reads when an argument is "-", and more is an optional last look
// at the effects, such as database rows or files, that the two streams don't show.
struct adminRow {
  std::string name;
  std::vector<std::string> args;
  int exit;
  text out, err;
  std::string stdin_text = "";
  std::function<void(const run&)> more = nullptr;
};

// Fixture for commands run against a real coordinator. Each test starts its own coordinator,
// writes one or more seats for it and hands tables to Rows. Rows of one table share that
// coordinator, so a later row often depends on what an earlier one stored. Moving, dropping or
// inserting a row can change what the rows after it should expect.
class AdminProgram : public ZeltoProgram {
 protected:
  // A home whose config.json names the coordinator, the token and the project.
  std::string Seat(const RealCoordinator& coord, const std::string& token, const std::string& project = "") {
    // The counter is raised before it is used, so the first seat is "seat-1" and the next
    // "seat-2". A test that needs an administrator and a user at once therefore gets two separate
    // config.json files.
    const std::string home = Home("seat-" + std::to_string(++seats_));
    fs::create_directories(home + "/.zelto");
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // file is complete before a command can read it. Values go in without JSON escaping, so token
    // and project must not hold quotes or backslashes. An empty project leaves the key out
    // altogether, which is how a test gets a seat with no project configured.
    std::ofstream(home + "/.zelto/config.json")
        << R"({"coordinator":")" << coord.URL() << R"(","token":")" << token << R"(")"
        << (project.empty() ? "" : R"(,"project":")" + project + "\"") << "}";
    return home;
  }

  // Runs the rows in order against one home. The checks don't abort, so a failing row is reported
  // and the following ones still run; when an early row fails to store something, expect the rows
  // that build on it to fail as well.
  void Rows(const std::string& home, const std::vector<adminRow>& rows) {
    for (const auto& r : rows) {
      // Puts the row's name into failures raised inside Check and more, whose own source positions
      // are shared by many rows.
      SCOPED_TRACE(r.name);
      // HOME is what selects the seat: the command finds its coordinator, token and project in the
      // .zelto directory under it.
      run got = Run(r.args, {{"HOME", home}}, r.stdin_text);
      // On a mismatch both streams are printed, since an unexpected exit code is usually explained
      // by the error text.
      EXPECT_EQ(got.code, r.exit) << got.out << got.err;
      r.out.Check(got.out, "stdout");
      r.err.Check(got.err, "stderr");
      // Called after the command has returned, so the hook reads finished state. It is empty in
      // rows that have nothing more to check, and calling an empty std::function would throw.
      if (r.more) r.more(got);
    }
  }

  // googletest builds a new fixture object for each test, so the numbering starts again at 1 in
  // each of them.
  int seats_ = 0;
};

// Tells the exit codes of backup apart: 0 for a snapshot written or a report within the limit, 1
// for a flag error, 5 when the snapshot can't be written and 7 when the newest one is stale or
// there is none. The first two rows leave two snapshots behind, which the later steps age, then
// delete, and finally replace with an obstacle.
TEST_F(AdminProgram, BackupExitCodesAndTheUpdateCheckWithoutAChannel) {
  RealCoordinator coord;
  const std::string admin = Seat(coord, coord.AdminToken());
  const std::string dir = coord.Dir() + "/backups";
  // Lists the directory afresh on each call, so the same lambda gives 1 after the first row and 2
  // after the second. It returns a finished vector, which lets the loops further down change or
  // remove the files while walking the result.
  auto snapshots = [&] {
    std::vector<fs::path> found;
    // directory_iterator throws on a path that is missing or not a directory. With this guard such
    // a path counts as no snapshots.
    if (fs::is_directory(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path());
    }
    return found;
  };
  // clang-format off
  Rows(admin, {
      {"a snapshot, verified", {"backup"}, 0, text::StartsWith("backup written and verified: " + dir + "/zelto-"),
       text::Is(""), "", [&](const run&) { EXPECT_EQ(snapshots().size(), 1u); }},
      {"-max-age without -check takes a snapshot", {"backup", "-max-age", "1s"}, 0,
       text::StartsWith("backup written and verified: "), text::Is(""), "",
       [&](const run&) { EXPECT_EQ(snapshots().size(), 2u); }},
      {"a flag error is returned", {"backup", "-nope"}, 1, text::Is(""),
       text::Holds("zelto backup: flag provided but not defined: -nope\n")},
      {"the flag list on a help flag", {"backup", "-h"}, 0,
       text::StartsWith("Usage:\n  backup [-max-age <dur>] [-check]"), text::Holds("  -allow-unverified\n")},
      {"no update channel", {"coordinator", "update"}, 1, text::Is(""),
       text::Is("zelto coordinator: update check: POST /update/check: 503: "
                "{\"error\":\"self-update is not configured\"}\n")},
  });
  // clang-format on
  // Two days old: the coordinator judges the age, the client only reports it.
  for (const auto& p : snapshots()) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(48));
  // clang-format off
  Rows(admin, {
      {"stale under a schedule's limit", {"backup", "-check", "-max-age", "26h"}, 7,
       text::StartsWith("newest snapshot: "), text::StartsWith("zelto backup: backup: "),
       "", [&](const run& r) {
         // The age is printed in front of this text and varies with the clock, so the check pins
         // the fixed end of the line, including the directory.
         EXPECT_THAT(r.out, HasSubstr(" old) in " + dir + "\n"));
         // The predicate accepts any line, so this counts the whole output: the report must be a
         // single line even though two snapshots exist.
         EXPECT_EQ(countLines(r.out, [](const std::string&) { return true; }), 1u);
       }},
      {"no limit: only the age", {"backup", "-check"}, 0, text::StartsWith("newest snapshot: "), text::Is("")},
  });
  // clang-format on
  for (const auto& p : snapshots()) fs::remove(p);
  // The directory still exists here but is empty. The exit code is the same 7 as for an old
  // snapshot, while stdout stays empty because there is no newest snapshot to describe.
  Rows(admin, {{"no snapshot at all is stale",
                {"backup", "-check"},
                7,
                text::Is(""),
                text::StartsWith("zelto backup: backup: ")}});
  // The directory has to go first, since a file can't be created under a name that a directory
  // holds.
  fs::remove_all(dir);
  // With a regular file at this path the coordinator can't put a snapshot there. The next row
  // expects 5, which keeps a failed backup distinct from a stale one (7) and from a mistyped flag
  // (1).
  std::ofstream(dir) << "not a directory";
  Rows(admin, {{"a file where the directory should be",
                {"backup"},
                5,
                text::Is(""),
                text::StartsWith("zelto backup: backup: ")}});
}

// Runs the same command against coordinators started with different update flags. In all the
// variants the exit code is 0 and stderr is empty: an update that is withheld or not published
// counts as an answer, not as a failure, so a script has to read stdout to tell them apart.
TEST_F(AdminProgram, CoordinatorUpdateSaysWhatTheCoordinatorDecided) {
  // Declared before the coordinators that poll it, so it is still answering while each of them is
  // running.
  FakeServer channel;
  // A channel version without a build number is nothing to compare: up to date.
  channel.On("GET", "/update/manifest", Answer::JSON(200, R"({"version":"0.1.0","sha256":"00aa"})"));
  // The manifest of one pinned build, 5. Nothing is registered for build 7, which is what makes
  // the last variant's pin an unpublished one.
  channel.On("GET", "/update/v/5/manifest", Answer::JSON(200, R"({"version":"0.1.0+5.abc","sha256":"00bb"})"));
  // The base that the coordinator extends: "/manifest" for the newest version and "/v/5/manifest"
  // for pin 5.
  const std::string url = channel.URL() + "/update";
  struct variant {
    std::string name;
    std::vector<std::string> flags;
    text out;
  };
  // The frozen variant needs a version that could really be installed, otherwise there would be
  // nothing to withhold. Pin 5 gives it one, so the answer shows the freeze taking effect and not
  // a plain lack of updates.
  const variant variants[] = {
      {"up to date", {"-update-url", url}, text::Is("already up to date\n")},
      {"frozen",
       {"-update-url", url, "-update-pin", "5", "-downgrade-same-schema", "5", "-freeze-updates"},
       text::Is("update available, but WITHHELD: updates are frozen on this coordinator (restart it without "
                "--freeze-updates to apply)\n")},
      {"an unpublished pin",
       {"-update-url", url, "-update-pin", "7"},
       text::StartsWith("NOT updated (pin-not-published): ")},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    // The update settings are start flags, so each variant needs a coordinator of its own. It goes
    // away at the end of the pass, before the next one starts.
    RealCoordinator coord("ZK_HARNESS_DIR", v.flags);
    // The seat is written inside the loop because its config.json must name this pass's
    // coordinator and token.
    Rows(Seat(coord, coord.AdminToken()), {{v.name, {"coordinator", "update"}, 0, v.out, text::Is("")}});
  }
}

// Covers how endpoints are registered, marked as hosted and removed, then the same stop at the
// first failure for workers. One fake server plays the several model servers, told apart by path,
// and the stored rows are compared to see which defaults each way of adding fills in.
TEST_F(AdminProgram, EndpointsAndDiscovery) {
  RealCoordinator coord;
  const std::string admin = Seat(coord, coord.AdminToken());
  FakeServer models;
  // The first entry has an empty id and must be skipped. Of the two listed models one, "a", is
  // registered.
  models.On("GET", "/v1/models", Answer::JSON(200, R"({"object":"list","data":[{"id":""},{"id":"a"}]})"));
  models.On("GET", "/api/tags", Answer::JSON(200, R"({"models":[{"name":"llama3:8b"},{"name":"qwen:32b"}]})"));
  // Reached through the address at + "/empty/". The command adds "v1/models" without doubling the
  // slash, whereas for an address that already ends in "/v1" it adds just "/models".
  models.On("GET", "/empty/v1/models", Answer::JSON(200, R"({"data":[]})"));
  const std::string at = models.URL();
  // The stored row of one model as a line of fields split by "|", or an empty string when the
  // model isn't registered. coalesce turns a missing price into the word NULL, so that an unknown
  // price can be told from a price of zero. The name is pasted into the SQL, so it must not hold a
  // single quote.
  auto price = [&](const std::string& model) {
    return sqlite3Rows(
        coord,
        "SELECT provider, address, coalesce(cost_in_per_mtok, 'NULL'), coalesce(cost_out_per_mtok, 'NULL'), "
        "capability_tier, machine FROM endpoints WHERE model = '" +
            model + "'");
  };
  auto idOf = [&](const std::string& model) {
    // The result ends in a newline, which would spoil an argument, so the id is cut at the first
    // one. With no row the text is empty, find gives npos and substr returns the empty string;
    // with several rows the first id is taken.
    std::string id = sqlite3Rows(coord, "SELECT id FROM endpoints WHERE model = '" + model + "'");
    return id.substr(0, id.find('\n'));
  };
  // clang-format off
  Rows(admin, {
      {"a preset discovers the server's models", {"endpoint", "add", "--preset", "vllm", "--address", at + "/v1"}, 0,
       text::StartsWith("registered openai-compatible/a on  (id "), text::Is(""), "", [&](const run& r) {
         // A second line here would mean that the entry with the empty id had been registered too.
         EXPECT_EQ(countLines(r.out, [](const std::string&) { return true; }), 1u);
         // Neither price was given and the server's list has none, so both stay NULL. The tier of
         // 45 is filled in without a flag, and the machine is empty, which explains the two spaces
         // after "on" in the printed line.
         EXPECT_EQ(price("a"), "openai-compatible|" + at + "/v1|NULL|NULL|45|\n");
       }},
      {"an explicit tier wins even at the flag's default",
       {"endpoint", "add", "--preset", "llamacpp", "--model", "m", "--cost-in", "0", "--tier", "90", "--machine",
        "h1"}, 0, text::StartsWith("registered openai-compatible/m on h1 (id "), text::Is(""), "", [&](const run&) {
         // The model is named, so nothing is asked of a server and the preset's own address is
         // stored. An input price of 0 that was given is kept as 0.0, while the output price that
         // wasn't given stays NULL.
         EXPECT_EQ(price("m"), "openai-compatible|http://localhost:8080/v1|0.0|NULL|90|h1\n");
       }},
      {"nothing to register", {"endpoint", "add", "--preset", "lmstudio", "--address", at + "/empty/"}, 0,
       text::Is("no models found at " + at + "/empty/v1/models\n"), text::Is("")},
      {"a provider without a model", {"endpoint", "add", "--provider", "openai"}, 1, text::Is(""),
       text::Is("zelto endpoint: usage: zelto endpoint add --provider <p> --model <m> [--address --machine --tier "
                "--cost-in --cost-out] | --preset <llamacpp|lmstudio|vllm> [--model <m>] [same flags]\n")},
      {"an unknown preset", {"endpoint", "add", "--preset", "foo"}, 1, text::Is(""),
       text::Is("zelto endpoint: unknown preset \"foo\" (valid: llamacpp, lmstudio, vllm)\n")},
      {"a price JSON cannot carry is refused unsent",
       {"endpoint", "add", "--provider", "x", "--model", "nan-model", "--cost-out", "NaN"}, 1, text::Is(""),
       text::Is("zelto endpoint: --cost-out \"NaN\" is not a finite number\n"),
       "", [&](const run&) { EXPECT_EQ(price("nan-model"), ""); }},
      {"a flag error exits 2", {"endpoint", "add", "--tier", "x"}, 2, text::Is(""),
       text::StartsWith("invalid value \"x\" for flag -tier: ")},
      {"ollama's models, free", {"endpoint", "add-ollama", "--url", at}, 0,
       text::StartsWith("registered ollama/llama3:8b (id "), text::Is(""), "", [&](const run& r) {
         // The row's own check sees the first line; this one finds the second model, so both
         // entries of the server's list must have been registered.
         EXPECT_THAT(r.out, HasSubstr("\nregistered ollama/qwen:32b (id "));
         // For ollama both prices are stored as 0.0, a known price of nothing, unlike the NULLs
         // that the vllm preset leaves.
         EXPECT_EQ(price("qwen:32b"), "ollama|" + at + "|0.0|0.0|45|\n");
       }},
      {"ollama answering 404", {"endpoint", "add-ollama", "--url", at + "/nothing"}, 1, text::Is(""),
       text::Is("zelto endpoint: detect ollama models: ollama /api/tags: status 404\n")},
      {"hosted: a word it does not know", {"endpoint", "hosted", "e1", "maybe"}, 1, text::Is(""),
       text::Is("zelto endpoint: usage: zelto endpoint hosted <id> <yes|no|unset> (got \"maybe\")\n")},
      {"rm without ids", {"endpoint", "rm"}, 1, text::Is(""), text::Is("zelto endpoint: usage: zelto endpoint rm <id>\n")},
  });
  // Looked up between the two tables because a table's arguments are built in full before its
  // first row runs. Asked for any earlier, both ids would be empty.
  const std::string a = idOf("a"), m = idOf("m");
  Rows(admin, {
      {"hosted yes", {"endpoint", "hosted", a, "yes"}, 0, text::Is("endpoint " + a + " hosted=yes\n"), text::Is(""),
       "", [&](const run&) { EXPECT_EQ(sqlite3Rows(coord, "SELECT hosted FROM endpoints WHERE id = '" + a + "'"), "1\n"); }},
      {"hosted no", {"endpoint", "hosted", a, "no"}, 0, text::Is("endpoint " + a + " hosted=no\n"), text::Is(""),
       "", [&](const run&) { EXPECT_EQ(sqlite3Rows(coord, "SELECT hosted FROM endpoints WHERE id = '" + a + "'"), "0\n"); }},
      {"hosted unset", {"endpoint", "hosted", a, "unset"}, 0, text::Is("endpoint " + a + " hosted=unset\n"),
       text::Is(""), "", [&](const run&) {
         EXPECT_EQ(sqlite3Rows(coord, "SELECT coalesce(hosted, 'NULL') FROM endpoints WHERE id = '" + a + "'"), "NULL\n");
       }},
      {"rm stops at the first failure", {"endpoint", "rm", a, "nosuch", m}, 1,
       text::Is("removed endpoint " + a + "\n"), text::StartsWith("zelto endpoint: remove endpoint nosuch: "),
       "", [&](const run&) {
         // The ids are handled in the order given: a was removed before "nosuch" failed, and that
         // removal is not undone.
         EXPECT_EQ(idOf("a"), "");
         // m came after the failing id, so it was not reached and keeps its row.
         EXPECT_EQ(idOf("m"), m);
       }},
  });
  // clang-format on
  auto worker = [&](const std::string& name) {
    auto r = coord.Raw("POST", "/workers/register", coord.AdminToken(), R"({"name":")" + name + R"("})");
    // This can't be an ASSERT: a fatal assertion returns without a value, and the lambda returns a
    // string. After a failure the code goes on and the body is simply parsed.
    EXPECT_EQ(r.Status, 200) << r.Body;
    auto v = zk::base::json::Parse(r.Body);
    // A body that doesn't parse or has no id gives an empty string. The text is copied out before
    // the parsed value goes out of scope.
    return v && v->Find("id") ? v->Find("id")->Text : std::string();
  };
  const std::string w1 = worker("rm-a"), w3 = worker("rm-c");
  Rows(admin,
       {{"workers rm stops at the first failure",
         {"workers", "rm", w1, "nosuch", w3},
         1,
         text::Is("removed worker " + w1 + "\n"),
         text::StartsWith("zelto workers: remove worker nosuch: "),
         "",
         [&](const run&) { EXPECT_EQ(sqlite3Rows(coord, "SELECT name FROM workers ORDER BY name"), "rm-c\n"); }}});
}

// Follows the monthly budget of one project and the caps of the account-wide pools. Refused
// commands are followed by a count of the table, which shows that nothing was stored, and the
// later "show" rows print what the earlier "set" rows left.
TEST_F(AdminProgram, BudgetsAndPools) {
  RealCoordinator coord;
  // The seat names project p1, so the budget commands act on it without a --project flag.
  const std::string admin = Seat(coord, coord.AdminToken(), "p1");
  // clang-format off
  Rows(admin, {
      {"no budget: show is the default", {"budget"}, 0,
       text::Is("budget: none set for project \"p1\"\n        set one: zelto budget set --limit <usd> [--alert-pct 80] "
                "[--hard-stop]\n"), text::Is("")},
      {"a limit is required and nothing is sent", {"budget", "set", "--alert-pct", "50"}, 1, text::Is(""),
       text::Is("zelto budget: --limit must be > 0\n"),
       "", [&](const run&) { EXPECT_EQ(sqlite3Rows(coord, "SELECT count(*) FROM budget"), "0\n"); }},
      {"NaN is no limit", {"budget", "set", "--limit", "NaN"}, 1, text::Is(""),
       text::Is("zelto budget: --limit \"NaN\" is not a finite number\n")},
      {"set", {"budget", "set", "--limit", "120.5", "--hard-stop"}, 0,
       text::Is("budget set: project \"p1\" → $120.50/mo (alert 80%, hard-stop=true)\n"), text::Is(""),
       "", [&](const run&) {
         // The pool and the alert level were not on the command line: api_credit and 80 are
         // defaults that end up in the stored row. The hard stop was asked for and is stored as 1.
         EXPECT_EQ(sqlite3Rows(coord, "SELECT project, pool, monthly_limit, alert_pct, hard_stop FROM budget"),
                   "p1|api_credit|120.5|80|1\n");
       }},
      {"show", {"budget", "show"}, 0, text::StartsWith("budget (p1)\n  monthly limit: $120.50\n"), text::Is(""),
       "", [](const run& r) { EXPECT_THAT(r.out, HasSubstr("  enforcement:   HARD-STOP at limit\n")); }},
      {"the pool help", {"budget", "pool", "--help"}, 0,
       text::Holds("zelto budget pool — the ACCOUNT-WIDE spend caps (#543 §1)\n"), text::Is("")},
      {"no pools", {"budget", "pool"}, 0, text::StartsWith("budget pool: no cap set for any pool\n"), text::Is("")},
      {"a cap is required", {"budget", "pool", "set", "--pool", "api_credit"}, 1, text::Is(""),
       text::Is("zelto budget: --cap is required and must be >= 0\n")},
      {"an anchor that is no date", {"budget", "pool", "set", "--pool", "api_credit", "--cap", "0", "--unit", "usd",
       "--window", "billing_cycle", "--anchor", "2026-02-30"}, 1, text::Is(""),
       text::Is("zelto budget: --anchor \"2026-02-30\": want YYYY-MM-DD: parsing time \"2026-02-30\": day out of "
                "range\n"), "", [&](const run&) { EXPECT_EQ(sqlite3Rows(coord, "SELECT count(*) FROM budget_pool"), "0\n"); }},
      {"a cap of zero, hard stop on by default", {"budget", "pool", "set", "--pool", "api_credit", "--cap", "0",
       "--unit", "usd", "--window", "billing_cycle", "--anchor", "2026-03-01"}, 0,
       text::Is("budget pool set: api_credit → cap 0.00 usd, billing_cycle window anchored 2026-03-01T00:00:00Z "
                "(alert 80%, hard-stop=true)\n"), text::Is(""), "", [&](const run&) {
         // The anchor is kept as Unix seconds: 2026-03-01 is 59 days after 2026-01-01, so
         // 1767225600 + 59 * 86400 = 1772323200, midnight UTC. A cap of 0 is a real cap, stored as
         // 0.0, and the hard stop is 1 though no flag asked for it.
         EXPECT_EQ(sqlite3Rows(coord, "SELECT pool, cap, unit, window_kind, anchor, hard_stop FROM budget_pool"),
                   "api_credit|0.0|usd|billing_cycle|1772323200|1\n");
       }},
      {"an unknown pool word is the coordinator's to refuse", {"budget", "pool", "show", "--pool", "nope"}, 0,
       text::StartsWith("budget pool: no cap set for pool \"nope\"\n"), text::Is("")},
      {"pools render", {"budget", "pool", "show"}, 0, text::StartsWith("budget pool (api_credit)\n  cap:           0.00 usd\n"),
       text::Is(""), "", [](const run& r) { EXPECT_THAT(r.out, HasSubstr("(n/a (no cap), 0 rows)")); }},
      {"endpoint-pool set needs three words", {"budget", "endpoint-pool", "set", "e1"}, 1, text::Is(""),
       text::Is("zelto budget: usage: zelto budget endpoint-pool set <endpoint-id> <subscription|api_credit|none>\n"
                "   or: zelto budget endpoint-pool clear <endpoint-id>\n")},
      {"model-pool set", {"budget", "model-pool", "set", "gpt-x", "none"}, 0,
       text::Is("model \"gpt-x\" → pool none\n"), text::Is("")},
      {"model-pool clear", {"budget", "model-pool", "clear", "gpt-x"}, 0,
       text::Is("model \"gpt-x\" → mapping REMOVED (its rows are unattributed again)\n"), text::Is("")},
      {"attribution sends both keys when one is given", {"budget", "attribution", "--from", "2026-01-01"}, 1,
       text::Is(""), text::StartsWith("zelto budget: pool attribution: GET /budget/attribution?from=2026-01-01&to=: 400")},
      {"attribution over a window", {"budget", "attribution", "--from", "2026-01-01", "--to", "2026-02-01"}, 0,
       text::StartsWith("pool attribution for [2026-01-01T00:00:00Z, 2026-02-01T00:00:00Z)\n"), text::Is("")},
      {"attribution help", {"budget", "attribution", "-h"}, 0,
       text::Holds("zelto budget endpoint-pool | model-pool | attribution — #543 §3 pool attribution\n"),
       text::Is("")},
      {"rm", {"budget", "rm"}, 0, text::Is("budget removed for project \"p1\"\n"), text::Is(""),
       "", [&](const run&) { EXPECT_EQ(sqlite3Rows(coord, "SELECT count(*) FROM budget"), "0\n"); }},
      {"an unknown sub-command", {"budget", "frob"}, 1, text::Is(""),
       text::Is("zelto budget: unknown budget subcommand \"frob\" "
                "(want show|set|rm|pool|endpoint-pool|model-pool|attribution)\n")},
  });
  // clang-format on
}

// Covers the rules on where work may run and who may land it. The seat has no project, so the
// commands act on "default". The land effect "forge" is stored as an empty word: its check reads a
// bare newline, one row with an empty column, which is not the same as the empty string that a
// missing row gives.
TEST_F(AdminProgram, DispatchAndLandPolicy) {
  RealCoordinator coord;
  const std::string admin = Seat(coord, coord.AdminToken());
  // Shows why the "=" form matters. With "--local-only false" the flag alone already means true
  // and the loose word doesn't change it, so the column reads 1; "--local-only=false" makes it 0.
  auto localOnly = [&] {
    return sqlite3Rows(coord, "SELECT local_only FROM project_policy WHERE project = 'default'");
  };
  // clang-format off
  Rows(admin, {
      {"a boolean takes no separate word", {"policy", "set", "--local-only", "false"}, 0,
       text::Is("policy set: project \"default\" local-only=true\n"), text::Is(""),
       "", [&](const run&) { EXPECT_EQ(localOnly(), "1\n"); }},
      {"show", {"policy"}, 0, text::StartsWith("policy (default)\n  data egress: LOCAL-ONLY"), text::Is("")},
      {"=false turns it off", {"policy", "set", "--local-only=false"}, 0,
       text::Is("policy set: project \"default\" local-only=false\n"), text::Is(""),
       "", [&](const run&) { EXPECT_EQ(localOnly(), "0\n"); }},
      {"rm", {"policy", "rm", "--project", "default"}, 0, text::Is("policy removed for project \"default\"\n"),
       text::Is("")},
      {"landers trimmed, empties dropped", {"land-policy", "set", "--landers", " a, ,b "}, 0,
       text::Is("land-policy set: project \"default\" → 1 approver(s), landers=[a b] (land effect unchanged)\n"),
       text::Is(""), "", [&](const run&) {
         // " a, ,b " splits into " a", " " and "b "; trimming leaves "a", "" and "b", and the
         // empty one is dropped, giving "a,b". One approver is the default, and the empty last
         // field means that no effect has been chosen.
         EXPECT_EQ(sqlite3Rows(coord, "SELECT min_approvers, allowed_landers, effect FROM land_policy"), "1|a,b|\n");
       }},
      {"the effect after the flag", {"land-policy", "effect", "--project", "default", "manual"}, 0,
       text::StartsWith("land effect for \"default\" → MANUAL"), text::Is(""),
       "", [&](const run&) { EXPECT_EQ(sqlite3Rows(coord, "SELECT min_approvers, effect FROM land_policy"), "1|manual\n"); }},
      {"the effect before the flag", {"land-policy", "effect", "forge", "--project", "default"}, 0,
       text::Is("land effect for \"default\" → forge merge. Approvers and landers are unchanged.\n"), text::Is(""),
       "", [&](const run&) { EXPECT_EQ(sqlite3Rows(coord, "SELECT effect FROM land_policy"), "\n"); }},
      {"two effect words", {"land-policy", "effect", "manual", "forge"}, 1, text::Is(""),
       text::Is("zelto land-policy: usage: zelto land-policy effect <manual|forge> [--project p] (the effect and "
                "--project may appear in either order; got 2 positional arguments)\n")},
      {"the help names every sub-verb", {"land-policy", "--help"}, 0,
       text::Is("Usage:\n  land-policy <show [--project P] | set --min-approvers N [--landers a,b] | effect "
                "<manual|forge> [--project P] | rm [--project P]>\n"), text::Is("")},
      {"an unknown sub-verb", {"land-policy", "frob"}, 1, text::Is(""),
       text::Is("zelto land-policy: unknown land-policy subcommand \"frob\" (want show|set|effect|rm)\n")},
      {"show", {"land-policy"}, 0,
       text::Is("land-policy (default)\n  min approvers: 1\n  may land:      a, b\n  land effect:   forge merge (the "
                "coordinator merges through the project's forge)\n"), text::Is("")},
      {"a capability, trimmed", {"land-capability", "set", "  lander  "}, 0,
       text::StartsWith("land-capability: lander\n"), text::Is(""), "", [&](const run&) {
         // The spaces around the word are gone in the stored value. The setting is found by its
         // key alone, without a project.
         EXPECT_EQ(sqlite3Rows(coord, "SELECT value FROM settings WHERE key = 'land_task_capability'"), "lander\n");
       }},
      {"off", {"land-capability", "off"}, 0, text::StartsWith("land-capability: (unset)\n"), text::Is("")},
      {"set needs a capability", {"land-capability", "set", " "}, 1, text::Is(""),
       text::Is("zelto land-capability: land-capability set: needs a capability (use `off` to emit no land task)\n")},
      {"deny one address", {"land", "deny-identity", "add", "Bot@Example.com"}, 0,
       text::Is("deny-identity (default): added\n"), text::Is(""),
       "", [&](const run&) { EXPECT_EQ(sqlite3Rows(coord, "SELECT project, email FROM identity_denylist"), "default|bot@example.com\n"); }},
      {"two addresses are refused unsent", {"land", "deny-identity", "add", "x@y.z", "w@y.z"}, 1, text::Is(""),
       text::Is("zelto land: usage: zelto land deny-identity add --project <p> <address>\n"),
       "", [&](const run&) { EXPECT_EQ(sqlite3Rows(coord, "SELECT count(*) FROM identity_denylist"), "1\n"); }},
      {"the list", {"land", "deny-identity"}, 0,
       text::Is("deny-identity (default): 1 address(es) that may never be merged\n  bot@example.com\n"), text::Is("")},
      {"remove", {"land", "deny-identity", "remove", "bot@example.com"}, 0,
       text::Is("deny-identity (default): removed\n"), text::Is("")},
      {"the deny set's flags are named with the sub-command", {"land", "deny-identity", "show", "-x"}, 2,
       text::Is(""), text::Holds("Usage of land deny-identity show:\n")},
      {"frontier on", {"frontier", "on"}, 0,
       text::Is("frontier: on\n          on — frontier tasks dispatch whenever a frontier worker is free\n"),
       text::Is("")},
      {"frontier status", {"frontier"}, 0, text::StartsWith("frontier: on\n"), text::Is("")},
      {"frontier word unknown", {"frontier", "max"}, 1, text::Is(""),
       text::Is("zelto frontier: unknown frontier subcommand \"max\" (want status|off|on|auto)\n")},
  });
  // clang-format on
}

// Takes a pipeline definition through its life: checked, refused, stored, removed. Mistakes in the
// arguments or the file are reported by the client, and a missing right to store is reported by
// the coordinator as a 403. The shipped definition is listed and shown without having a row in
// pipeline_config.
TEST_F(AdminProgram, PipelineDefinitions) {
  RealCoordinator coord;
  const std::string admin = Seat(coord, coord.AdminToken());
  // Has a valid token with the role "user", so a refusal concerns the role and not the sign-in.
  const std::string user = Seat(coord, coord.MintToken("pipeline-user", "user"));
  // A worker that can both execute and review is registered first, so that the stages of the
  // definitions used here have someone able to take them.
  auto reg = coord.Raw("POST", "/workers/register", coord.AdminToken(),
                       R"({"name":"fleet","capabilities":["can-execute","can-review"]})");
  // Fatal, because the heartbeat below is addressed with the id from this answer.
  ASSERT_EQ(reg.Status, 200) << reg.Body;
  auto fleet = zk::base::json::Parse(reg.Body);
  ASSERT_TRUE(fleet && fleet->Find("id"));
  // A tier the review stage's floor accepts.
  auto beat = coord.Raw("POST", "/workers/" + fleet->Find("id")->Text + "/heartbeat", coord.AdminToken(),
                        R"({"status":"idle","maxTier":90})");
  // Until the heartbeat is accepted the worker has not reported its tier. It sends 90, which is
  // above the 60 that the custom definition's review stage asks for.
  ASSERT_EQ(beat.Status, 204) << beat.Body;
  const std::string dir = Home("defs");
  // Written on purpose with spaces inside the braces and with "name" as the second key. The stored
  // text must begin with {"name":"custom-x", and this input doesn't, so a coordinator handed the
  // raw bytes would fail that check.
  const std::string custom = R"({ "parent_lands": false, "name": "custom-x",)"
                             R"( "stages": [{"name": "execute"}, {"name": "review", "minimum_complexity": 60}] })";
  std::ofstream(dir + "/custom.json") << custom;
  // Valid JSON with a usable stage and one key that the definition doesn't have, so "bogus" is the
  // one thing that can be refused.
  std::ofstream(dir + "/unknown-key.json") << R"({"name":"bad","stages":[{"name":"execute"}],"bogus":1})";
  // The names held in the database, sorted so that the comparison doesn't depend on insertion
  // order. An empty string means that no definition has been stored.
  auto stored = [&] { return sqlite3Rows(coord, "SELECT name FROM pipeline_config ORDER BY name"); };
  // clang-format off
  Rows(admin, {
      {"no sub-command", {"pipeline"}, 1, text::Is(""),
       text::StartsWith("usage: zelto pipeline <list|show|set|validate|rm> [args]\n"), "",
       [](const run& r) { EXPECT_THAT(r.err, ::testing::EndsWith("zelto pipeline: pipeline: a subcommand is required\n")); }},
      {"list", {"pipeline", "list"}, 0,
       text::StartsWith("NAME                     SOURCE    LANDS   STAGES\n"), text::Is(""),
       "", [](const run& r) {
         // The list shows the shipped definition with "land" as its last stage, and the LANDS
         // column is true to match.
         EXPECT_THAT(r.out, HasSubstr("\nexecute-review           shipped   true    execute -> review -> land\n"));
       }},
      {"show", {"pipeline", "show", "execute-review"}, 0,
       text::StartsWith("name:   execute-review\nsource: shipped\nlands:  true\nstages:\n  0 execute  minComplexity=0 caps=[]\n"),
       text::Is("")},
      {"--json anywhere", {"pipeline", "show", "--json", "execute-review"}, 0,
       text::StartsWith("{\n  \"name\": \"execute-review\",\n  \"stages\": [\n"), text::Is("")},
      {"an unknown key is refused before any request", {"pipeline", "set", "--file", dir + "/unknown-key.json"}, 1,
       text::Is(""), text::Is("zelto pipeline: pipeline set: " + dir + "/unknown-key.json is not a valid definition: "
                              "parse pipeline: json: unknown field \"bogus\"\n"),
       "", [&](const run&) { EXPECT_EQ(stored(), ""); }},
      {"--file as the last word", {"pipeline", "set", "--file"}, 1, text::Is(""),
       text::Is("zelto pipeline: pipeline set: --file needs a path (or - for stdin)\n")},
      {"the = form is not read", {"pipeline", "validate", "--file=" + dir + "/custom.json"}, 1, text::Is(""),
       text::StartsWith("zelto pipeline: pipeline validate: --file <path>|- is required\nusage: zelto pipeline")},
      {"validate writes nothing", {"pipeline", "validate", "-file", dir + "/custom.json"}, 0,
       text::Is("custom-x: would be accepted (nothing was written)\n"), text{},
       "", [&](const run&) { EXPECT_EQ(stored(), ""); }},
  });
  // The file is one that the client accepts, so the request is really sent and the refusal comes
  // from the coordinator. The message names the definition because the file was read and parsed
  // first.
  Rows(user, {
      {"a user may not store one", {"pipeline", "set", "--file", dir + "/custom.json"}, 1, text::Is(""),
       text::StartsWith("zelto pipeline: set pipeline definition \"custom-x\": POST /pipeline-config: 403")},
  });
  // Here the definition comes in on stdin, through the row's stdin_text. The removals after it
  // have three outcomes, all with exit code 0: a stored definition goes away, a shipped one was in
  // effect anyway, and an unknown name has nothing to remove.
  Rows(admin, {
      {"set from stdin", {"pipeline", "set", "--file", "-"}, 0, text::Is("custom-x: stored\n"), text{}, custom,
       [&](const run&) {
         EXPECT_EQ(stored(), "custom-x\n");
         // The loaded definition is what travels, re-encoded: not the file's bytes.
         EXPECT_THAT(sqlite3Rows(coord, "SELECT definition FROM pipeline_config"), StartsWith("{\"name\":\"custom-x\","));
       }},
      {"rm", {"pipeline", "rm", "custom-x"}, 0, text::Is("custom-x: removed\n"), text::Is("")},
      {"rm of the shipped one", {"pipeline", "rm", "execute-review"}, 0,
       text::Is("execute-review: nothing to remove; the shipped definition was already in effect\n"), text::Is("")},
      {"rm of nothing", {"pipeline", "rm", "nowhere"}, 0,
       text::Is("nowhere: nothing to remove; no definition by that name is stored\n"), text::Is("")},
  });
  // clang-format on
}

// Walks project p1 from creation to deletion, then moves to p3. The order carries the test: an
// active project can't be deleted, a retired one can't be used, and the protocol rows at the end
// act on p3 because "project use p3" has rewritten the seat's configuration.
TEST_F(AdminProgram, Projects) {
  RealCoordinator coord;
  const std::string admin = Seat(coord, coord.AdminToken());
  // Reads the file anew on each call, as "create --use" and "use" rewrite it. Seat has already
  // created it by the time of the first call.
  auto saved = [&] { return *zk::base::ReadFile(admin + "/.zelto/config.json"); };
  const std::string proto = Home("proto") + "/protocol.md";
  // Seven letters and spaces plus the newline make the 8 bytes reported later. The newline belongs
  // to the content, so printing the protocol, which ends its output with one more, gives "be kind"
  // and an empty line.
  std::ofstream(proto) << "be kind\n";
  // clang-format off
  Rows(admin, {
      {"create and switch", {"project", "create", "p1", "--use"}, 0,
       text::Is("created project \"p1\"\nnow on project p1\n"), text::Is(""),
       "", [&](const run&) {
         // The switch is lasting: it is written to config.json, and the following commands, each a
         // new process, read it from there.
         EXPECT_THAT(saved(), HasSubstr("\"project\":\"p1\""));
         // Rewriting the file for a new project must carry the other keys along. If the token were
         // lost here, the rest of the table would fail for lack of access.
         EXPECT_THAT(saved(), HasSubstr("\"token\":\"" + coord.AdminToken() + "\""));
       }},
      {"the configured project is marked", {"projects"}, 0, text::Is("  default\n* p1\n"), text::Is("")},
      {"an existing name", {"project", "create", "p1"}, 0, text::Is("project \"p1\" already exists\n"), text::Is("")},
      {"an unknown flag", {"project", "create", "p2", "-x"}, 1, text::Is(""),
       text::Is("zelto project: unknown flag \"-x\" (usage: zelto project create <name> [--use])\n")},
      {"a value that looks like a flag", {"project", "set", "p1", "--repo", "--base", "main"}, 1, text::Is(""),
       text::Is("zelto project: --repo requires a value, got \"--base\" (which looks like a flag — did you omit "
                "the value?)\n")},
      {"a delivery it does not know", {"project", "set", "p1", "--delivery", "carrier-pigeon"}, 1, text::Is(""),
       text::Is("zelto project: --delivery must be push or bundle, got \"carrier-pigeon\"\n")},
      {"only the given keys", {"project", "set", "p1", "--delivery", "bundle", "--repo", "https://git/r.git"}, 0,
       text::Is("updated config for project \"p1\"\n"), text::Is(""), "", [&](const run&) {
         // No --base was given, so the middle column stays empty; a "set" sends the keys it was
         // given and doesn't invent the rest.
         EXPECT_EQ(sqlite3Rows(coord, "SELECT repo_url, base_ref, delivery FROM projects WHERE name = 'p1'"),
                   "https://git/r.git||bundle\n");
       }},
      {"push is stored as no route", {"project", "set", "p1", "--delivery", "push", "--base", "-dev"}, 0,
       text::Is("updated config for project \"p1\"\n"), text::Is(""), "", [&](const run&) {
         // The repository from the row before is still there, which shows that keys not given are
         // left alone. "push" is stored as an empty delivery, and "-dev" passes as a value
         // although "--base" in the same place was refused: it is two dashes that make a word look
         // like a forgotten value.
         EXPECT_EQ(sqlite3Rows(coord, "SELECT repo_url, base_ref, delivery FROM projects WHERE name = 'p1'"),
                   "https://git/r.git|-dev|\n");
       }},
      {"show", {"project", "show", "p1"}, 0,
       text::Is("project p1:\n  repo:    https://git/r.git\n  base:    -dev\n  build:   \n  delivery: push\n"),
       text::Is("")},
      {"delete without the word sends nothing", {"project", "delete", "p1"}, 1, text::Is(""),
       text::StartsWith("zelto project: refusing to delete \"p1\" without --yes: "),
       "", [&](const run&) { EXPECT_EQ(sqlite3Rows(coord, "SELECT count(*) FROM projects WHERE name = 'p1'"), "1\n"); }},
      {"delete of an active project", {"project", "delete", "p1", "--yes"}, 1, text::Is(""),
       text::Holds("project must be retired before it can be deleted")},
      {"retire", {"project", "retire", "p1"}, 0,
       text::Is("retired project \"p1\" (reactivate with: zelto project reactivate p1)\n"), text::Is("")},
      {"use of a retired project", {"project", "use", "p1"}, 1, text::Is(""),
       text::Is("zelto project: project \"p1\" is retired — reactivate it first with: zelto project reactivate p1\n")},
      {"the default cannot be retired", {"project", "retire", "default"}, 1, text::Is(""),
       text::Holds("the default project cannot be retired")},
      {"delete with -y", {"project", "delete", "p1", "-y"}, 0,
       text::Is("deleted project \"p1\" and all of its data\n"), text::Is("")},
      {"use creates a missing project", {"project", "use", "p3"}, 0, text::Is("now on project p3\n"), text::Is(""),
       "", [&](const run&) { EXPECT_THAT(saved(), HasSubstr("\"project\":\"p3\"")); }},
      {"no protocol yet", {"protocol"}, 0,
       text::Is("(no protocol set for project \"p3\" — set one with: zelto protocol set <file>)\n"), text::Is("")},
      {"protocol from a file", {"protocol", "set", proto}, 0,
       text::Is("protocol set for project \"p3\" (8 bytes)\n"), text::Is("")},
      {"protocol", {"protocol"}, 0, text::Is("be kind\n\n"), text::Is("")},
      {"an empty protocol from stdin", {"protocol", "set", "-"}, 0,
       text::Is("protocol set for project \"p3\" (0 bytes)\n"), text::Is(""), "", [&](const run&) {
         // An empty protocol is stored as a row of length 0 and doesn't remove the row. length()
         // is compared because an empty content column would be hard to see in the output.
         EXPECT_EQ(sqlite3Rows(coord, "SELECT project, length(content) FROM protocols"), "p3|0\n");
       }},
  });
  // clang-format on
}

// Covers the two kinds of outside service that hold secrets. Each secret arrives on stdin through
// "--token -", and the checks then look for it in the places where it must not show up: the stored
// column and the printed settings.
TEST_F(AdminProgram, TrackerAndNotify) {
  RealCoordinator coord;
  // The two commands treat the seat's project p1 differently: tracker ignores it and works on
  // "default" unless --project is given, while notify uses it.
  const std::string admin = Seat(coord, coord.AdminToken(), "p1");
  // Stands in for the webhook's far end and records what it is sent, which lets the test see the
  // headers of the alert.
  FakeServer receiver;
  receiver.On("POST", "/hook/s3cret?sig=abc", Answer::Text(200, "ok"));
  // The path and the query both carry something secret, as webhook URLs commonly do. "notify show"
  // must therefore print just the scheme, host and port.
  const std::string hook = receiver.URL() + "/hook/s3cret?sig=abc";
  // clang-format off
  Rows(admin, {
      {"a token is required and nothing is sent", {"tracker", "set", "--provider", "jira", "--base-url", "https://j"}, 1,
       text::Is(""), text::Is("zelto tracker: --provider, --base-url and --token are required\n"),
       "", [&](const run&) { EXPECT_EQ(sqlite3Rows(coord, "SELECT count(*) FROM tracker_config"), "0\n"); }},
      {"the token from stdin", {"tracker", "set", "--provider", "jira", "--base-url", "https://bob:pw@j.example/jira",
       "--token", "-", "--label", "zk"}, 0,
       text::Is("tracker configured: project \"default\" → jira (https://j.example/jira)\n"), text::Is(""),
       "tok-123\r\n", [&](const run&) {
         // Project and token are read together: the project shows that "default" was used in spite
         // of the seat's p1, and the token shows how it was stored.
         const std::string row = sqlite3Rows(coord, "SELECT project, token FROM tracker_config");
         EXPECT_THAT(row, StartsWith("default|enc:"));
         // The prefix alone would also be there if the plain token had merely been given a label,
         // so its text is looked for as well.
         EXPECT_THAT(row, Not(HasSubstr("tok-123")));
       }},
      {"show is the default project's, without the token", {"tracker"}, 0,
       text::StartsWith("tracker (default)\n  provider:    jira\n  baseUrl:     https://j.example/jira\n"), text::Is(""),
       "", [](const run& r) {
         // The two status lines end in a space because their values are empty. The token's line
         // says that one is set without printing any part of it.
         EXPECT_THAT(r.out, HasSubstr("  label:       zk\n  statusStart: \n  statusDone:  \n"
                                      "  token:       (set, encrypted at rest — not shown)\n"));
         EXPECT_THAT(r.out, Not(HasSubstr("tok-123")));
         // The base URL was entered with "bob:pw@" in it. That part is dropped, so the password
         // must not come back in the output.
         EXPECT_THAT(r.out, Not(HasSubstr("pw")));
       }},
      {"another project has none", {"tracker", "show", "--project", "p1"}, 0,
       text::StartsWith("tracker: not configured for project \"p1\"\n         configure with: zelto tracker set "
                        "--provider <"), text::Is("")},
      {"providers", {"tracker", "providers"}, 0, text::StartsWith("supported tracker providers:\n  "), text::Is("")},
      {"rm", {"tracker", "rm"}, 0, text::Is("tracker removed for project \"default\"\n"), text::Is("")},
      {"no channels", {"notify"}, 0,
       text::Is("notify: no channels for project \"p1\"\n        add one: zelto notify set --target "
                "<slack|teams|webhook> --url <webhook-url>\n"), text::Is("")},
      {"target and url are required", {"notify", "set", "--target", "webhook"}, 1, text::Is(""),
       text::Is("zelto notify: --target and --url are required\n")},
      {"a webhook with its secret from stdin", {"notify", "set", "--target", "webhook", "--url", hook, "--token", "-"},
       0, text::Is("notify channel set: project \"p1\" → webhook\n"), text::Is(""), "bearer-1\n", [&](const run&) {
         // The token is compared with the empty string inside the query, so the result says 1 for
         // "there is one" without bringing the value into the test's output. The severity "info"
         // is a default, as no flag set it.
         EXPECT_EQ(sqlite3Rows(coord, "SELECT project, target, min_severity, token != '' FROM notify_target"),
                   "p1|webhook|info|1\n");
       }},
      {"show hides the URL's path and query", {"notify", "show"}, 0,
       text::Is("notify channels (p1)\n  webhook   url=" + receiver.URL() + "  channel=—  min=info  token=set\n"),
       text::Is("")},
      {"test", {"notify", "test"}, 0, text::Is("sent test alert to 1 channel(s)\n  ✓ webhook\n"), text::Is(""),
       "", [&](const run&) {
         // Fatal because the next line indexes the first element; it leaves this lambda, not the
         // whole test. The count of one also shows that setting and showing the channel sent
         // nothing to the receiver.
         ASSERT_EQ(receiver.Requests().size(), 1u);
         // The secret was typed as "bearer-1" and a newline. It comes back without the newline, so
         // it was trimmed on input and could be read again from the store for sending.
         EXPECT_EQ(receiver.Requests()[0].Get("Authorization"), "Bearer bearer-1");
       }},
      {"rm all", {"notify", "rm"}, 0, text::Is("removed all notify channels for project \"p1\"\n"), text::Is("")},
      {"test with nothing to send", {"notify", "test"}, 0, text::Is("sent test alert to 0 channel(s)\n"), text::Is("")},
      {"targets", {"notify", "targets"}, 0, text::Is("supported notify channels:\n  slack\n  teams\n  webhook\n"),
       text::Is("")},
  });
  // clang-format on
}

// A revoked token's advice is its holder's way back: a person's session
// token is replaced by a new one of theirs, which the lines given keep and
// register with; a seat's token by a new join.
TEST_F(AdminProgram, RevokeAdvisesTheWayBackOfWhatTheTokenWas) {
  RealCoordinator coord;
  const std::string admin = Seat(coord, coord.AdminToken());
  // Takes a value out of printed output: the text from behind the first occurrence of key to the
  // end of its line, or an empty string when key isn't there.
  auto field = [](const std::string& out, const std::string& key) {
    const size_t at = out.find(key);
    // For "id:     abc" and a newline, at is 0, the key is 8 long and the newline is at 11, so 11
    // - 0 - 8 = 3 characters are returned. Without a newline the count is huge and substr stops at
    // the end of the text.
    return at == std::string::npos ? std::string() : out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  };
  // Turns an advised command line into arguments for Run, with the real account name filled in. A
  // line without the placeholder passes through unchanged apart from the splitting.
  auto words = [](std::string line, const std::string& name) {
    // The placeholder is 20 characters long and contains spaces, so it has to be replaced before
    // the line is split, or it would become three arguments. The loop ends when none is left,
    // which requires that name doesn't contain the placeholder itself.
    for (size_t at; (at = line.find("<their account name>")) != std::string::npos;) line.replace(at, 20, name);
    std::vector<std::string> args;
    // Each word is copied into a string of its own, since line is gone once the lambda returns.
    for (std::string_view w : zk::base::Fields(line)) args.emplace_back(w);
    if (!args.empty()) args.erase(args.begin());  // zelto itself
    return args;
  };
  const std::string refused = "every request with it is refused from now on: ";
  // Both tokens have the role "runner"; what sets them apart is --session. The differing advice
  // must therefore come from what was recorded about the token when it was created.
  run person = Run({"token", "create", "--role", "runner", "--session", "--name", "alice"}, {{"HOME", admin}});
  run seat = Run({"token", "create", "--role", "runner", "--name", "seat-one"}, {{"HOME", admin}});
  // Fatal, because the ids used for the revocations are cut out of these two outputs.
  ASSERT_EQ(person.code + seat.code, 0) << person.err << seat.err;

  run gone = Run({"token", "revoke", field(seat.out, "id:     ")}, {{"HOME", admin}});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_THAT(gone.out, HasSubstr("\n" + refused +
                                  "a seat that used it is no longer served until it joins again with a new token "
                                  "(zelto runner join <coordinator> --token - --name <the seat's name>)\n"));

  run revoked = Run({"token", "revoke", field(person.out, "id:     ")}, {{"HOME", admin}});
  EXPECT_EQ(revoked.code, 0) << revoked.err;
  // These three lines are first compared with the printed advice and then run as commands, so the
  // test fails if the advice changes or if it stops working.
  const std::string mint = "zelto token create --role runner --session --name <their account name>";
  const std::string keep = "zelto init --coordinator " + coord.URL() + " --token -";
  const std::string reg = "zelto session register --name <their account name>";
  // The whole output is compared, not a part, so any further advice would be noticed. The name
  // alice stands in the sentence, while the command lines keep the placeholder.
  EXPECT_EQ(revoked.out, "revoked " + field(person.out, "id:     ") + "\n" + refused +
                             "the person who used it (alice) takes tasks again once an administrator mints them a "
                             "new session token (" +
                             mint + "), which they keep with " + keep + " and register with " + reg + "\n");
  EXPECT_THAT(revoked.out, Not(HasSubstr("runner join")));

  // The lines as given: the administrator's, then the person's.
  run minted = Run(words(mint, "alice"), {{"HOME", admin}});
  // Without a new token there is no secret to hand on, so the remaining steps would have nothing
  // to test.
  ASSERT_EQ(minted.code, 0) << minted.err;
  // A home that Seat has not prepared: the configuration must come from the advised init line, as
  // it would for the person following it.
  const std::string home = Home("alice");
  // The line ends in "--token -", so the new secret is given on stdin with a newline, and not as
  // an argument.
  run kept = Run(words(keep, "alice"), {{"HOME", home}}, field(minted.out, "secret: ") + "\n");
  ASSERT_EQ(kept.code, 0) << kept.err;
  // No token or coordinator appears on this line. It works just because the step before stored
  // both under the same home.
  run registered = Run(words(reg, "alice"), {{"HOME", home}});
  EXPECT_EQ(registered.code, 0) << registered.err;
  EXPECT_THAT(registered.out, StartsWith("registered session alice as worker "));
}

// Covers the two ways of signing on through an outside identity provider. Turning one on or off
// reads the stored settings and sends them back with the flag changed, so the checks look at
// whether the parts that aren't typed again, the client secret and the metadata document, outlast
// such a change.
TEST_F(AdminProgram, SignOn) {
  RealCoordinator coord;
  const std::string admin = Seat(coord, coord.AdminToken());
  const std::string user = Seat(coord, coord.MintToken("signon-user", "user"));
  const std::string metadata = Home("idp") + "/metadata.xml";
  // A minimal document with just an entity ID. The stream closes at the end of the statement, so
  // the file is complete before the command reads it.
  std::ofstream(metadata) << R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" )"
                          << R"(entityID="https://idp.example/"/>)";
  // The client secret as the database holds it. What is compared is the "enc:" in front, which is
  // there when a secret is stored and sealed.
  auto secret = [&] { return sqlite3Rows(coord, "SELECT client_secret FROM sso_config"); };
  // clang-format off
  Rows(admin, {
      {"sso not configured", {"sso"}, 0, text::StartsWith("sso: not configured\n"), text::Is("")},
      {"three flags are required", {"sso", "set", "--issuer", "https://idp"}, 1, text::Is(""),
       text::Is("zelto sso: --issuer, --client-id and --redirect-url are required\n")},
      {"enable before set", {"sso", "enable"}, 1, text::Is(""),
       text::Is("zelto sso: sso is not configured yet; run `zelto sso set` first\n")},
      {"the secret from stdin", {"sso", "set", "--issuer", "https://idp", "--client-id", "zk", "--redirect-url",
       "https://c/sso/callback", "--client-secret", "-"}, 0,
       text::Is("sso configured (issuer https://idp, enabled=false)\n"), text::Is(""), "s3cret\n",
       [&](const run&) { EXPECT_THAT(secret(), StartsWith("enc:")); }},
  });
  // The store seals the kept secret afresh on every write, so its text
  // changes; that one is still there is what the answers say.
  Rows(admin, {
      {"no secret keeps the stored one", {"sso", "set", "--issuer", "https://idp2", "--client-id", "zk",
       "--redirect-url", "https://c/sso/callback"}, 0,
       text::Is("sso configured (issuer https://idp2, enabled=false)\n"), text::Is(""),
       "", [&](const run&) {
         EXPECT_THAT(secret(), StartsWith("enc:"));
         // No flag gave a default role, so "user" was filled in when the settings were stored.
         EXPECT_EQ(sqlite3Rows(coord, "SELECT default_role FROM sso_config"), "user\n");
       }},
      {"enable re-sends what it read", {"sso", "enable"}, 0, text::Is("sso enabled\n"), text::Is(""),
       "", [&](const run&) {
         // The settings shown to a client say that a secret is set but not what it is, so enabling
         // has to succeed without wiping the stored one.
         EXPECT_THAT(secret(), StartsWith("enc:"));
         // The issuer is still the one from the last "set", which shows that enabling sent the
         // other settings back as they were and changed the flag.
         EXPECT_EQ(sqlite3Rows(coord, "SELECT issuer, enabled FROM sso_config"), "https://idp2|1\n");
       }},
      {"show", {"sso", "show"}, 0,
       text::Is("sso (ENABLED)\n  issuer:        https://idp2\n  client id:     zk\n  client secret: set\n"
                "  redirect url:  https://c/sso/callback\n  default role:  user\n  default proj:  —\n"), text::Is("")},
      {"an unreadable metadata file comes first", {"saml", "set", "--idp-metadata-file", "/nonexistent/md.xml"}, 1,
       text::Is(""), text::StartsWith("zelto saml: read idp metadata file: ")},
      {"metadata is required", {"saml", "set", "--sp-entity-id", "https://c/saml/metadata", "--acs-url",
       "https://c/saml/acs"}, 1, text::Is(""),
       text::Is("zelto saml: provide --idp-metadata-url or --idp-metadata-file\n")},
      {"set from a file", {"saml", "set", "--sp-entity-id", "https://c/saml/metadata", "--acs-url",
       "https://c/saml/acs", "--idp-metadata-file", metadata, "--enabled"}, 0,
       text::Is("saml configured (sp https://c/saml/metadata, enabled=true)\nhand your IdP the SP metadata at: " +
                coord.URL() + "/saml/metadata\n"), text::Is("")},
      {"disable keeps the document", {"saml", "disable"}, 0, text::Is("saml disabled\n"), text::Is(""),
       "", [&](const run&) {
         // Tests that the document has some length instead of comparing its text. Disabling clears
         // the flag, and the pasted metadata stays for a later enable.
         EXPECT_EQ(sqlite3Rows(coord, "SELECT enabled, length(idp_metadata_xml) > 0 FROM saml_config"), "0|1\n");
       }},
      {"show", {"saml"}, 0,
       text::Is("saml (disabled)\n  sp entity id:   https://c/saml/metadata\n  acs url:        https://c/saml/acs\n"
                "  idp metadata:   (pasted XML)\n  sp keypair:     generated\n  idp-initiated:  false\n"
                "  default role:   user\n  default proj:   —\n  metadata for IdP: " + coord.URL() +
                "/saml/metadata\n"), text::Is("")},
  });
  // The message begins with "get sso", so the user is turned away at the reading step, before any
  // change is sent. This follows from disable having to read the settings first.
  Rows(user, {
      {"a user may not change sign-on", {"sso", "disable"}, 1, text::Is(""), text::StartsWith("zelto sso: get sso: ")},
  });
  // clang-format on
}

}  // namespace
