// Machine setup as operators run it: init next to a real coordinator with
// -auth, runner join in another home with stand-in loginctl and systemctl,
// and runner update through a gate that can tamper with what the
// coordinator serves.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/digest.h"
#include "base/file.h"
#include "base/host.h"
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
using zk::httpc::testing::Recorded;

class SetupProgram : public ZeltoProgram {
 protected:
  std::string WriteFile(const std::string& path, const std::string& text, fs::perms mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
    return path;
  }
  std::string Read(const std::string& path) {
    auto r = zk::base::ReadFile(path);
    return r ? *r : "<unreadable>";
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // A directory of stand-ins that append their argv to log and exit 0.
  std::string StandIns(const std::string& dir, const std::string& log) {
    for (const char* name : {"loginctl", "systemctl"}) {
      WriteFile(dir + "/" + name, std::string("#!/bin/sh\necho \"") + name + " $*\" >> \"" + log + "\"\nexit 0\n",
                fs::perms::owner_all);
    }
    return dir;
  }
  std::string Closed() const { return "http://127.0.0.1:" + std::to_string(zk::httpc::testing::ClosedPort()); }
};

TEST_F(SetupProgram, InitThenJoinOnAnAuthenticatingCoordinator) {
  RealCoordinator coord;
  const std::string admin = Home("operator");
  const std::string config =
      WriteFile(admin + "/.zelto/config.json",
                R"({"coordinator":")" + coord.URL() + R"(","token":")" + coord.AdminToken() + R"("})", fs::perms(0600));
  FakeServer ollama;
  ollama.On("GET", "/api/tags", Answer::JSON(200, R"({"models":[{"name":"llama3:8b"},{"name":"qwen2.5:7b"}]})"));

  run init = Run({"init", "--coordinator", coord.URL(), "--ollama", ollama.URL()}, {{"HOME", admin}});
  ASSERT_EQ(init.code, 0) << init.out << init.err;
  EXPECT_THAT(init.out, StartsWith("enrollment profile set (no frontier providers — set OPENAI_API_KEY/XAI_API_KEY "
                                   "to add)\nregistered ollama/llama3:8b (id "));
  // The join token is kept in config.json and shown by its start alone;
  // the join line takes it on standard input, from this machine alone.
  const std::string saved = Read(config), key = R"("joinToken":")";
  const size_t at = saved.find(key);
  ASSERT_NE(at, std::string::npos) << saved;
  const size_t from = at + key.size();
  const std::string join = saved.substr(from, saved.find('"', from) - from);
  ASSERT_GT(join.size(), 8u);
  EXPECT_THAT(init.out, ::testing::Not(HasSubstr(join)));
  EXPECT_THAT(init.out,
              ::testing::EndsWith("\n✓ join token:  " + join.substr(0, 8) + "… (minted now; kept in " + config +
                                  " as \"joinToken\")\n\nThis coordinator is on a loopback "
                                  "address: only this machine reaches it, so runners join it from this "
                                  "machine alone:\n  zelto runner join " +
                                  coord.URL() +
                                  " --token - --install\n  (it asks for the join token, the "
                                  "\"joinToken\" of " +
                                  config + " here; or ZELTO_JOIN_TOKEN holds it)\n"));

  // The operator's token stays; the coordinator holds a live runner token,
  // the profile and the local models.
  EXPECT_THAT(Read(config), HasSubstr(R"("token":")" + coord.AdminToken() + "\""));
  EXPECT_THAT(sqlite3Rows(coord, "SELECT role, revoked FROM auth_tokens WHERE name GLOB 'runner-join-[0-9]*-[0-9]*'"),
              "runner|0\n");
  EXPECT_EQ(sqlite3Rows(coord, "SELECT count(*) FROM settings WHERE key = 'enroll_profile'"), "1\n");
  EXPECT_EQ(sqlite3Rows(coord,
                        "SELECT provider, address, model, capability_tier, cost_in_per_mtok, available FROM endpoints "
                        "ORDER BY model"),
            "ollama|" + ollama.URL() + "|llama3:8b|3|0.0|1\nollama|" + ollama.URL() + "|qwen2.5:7b|3|0.0|1\n");
  // The join token on the routes a joining machine uses.
  EXPECT_EQ(coord.Raw("GET", "/enroll", join).Status, 200);
  EXPECT_EQ(coord.Raw("PUT", "/enroll", join, R"({"capabilities":[]})").Status, 403);
  EXPECT_EQ(coord.Raw("POST", "/workers/register", join, R"({"name":"joined"})").Status, 200);

  // A machine joins, from a home with a blank in its path.
  const std::string home = Home("join home");
  const std::string log = home + "/standins.log";
  const std::string bin = StandIns(home + "/bin", log);
  const std::string runner_json = home + "/.zelto/runner.json";
  run joined = Run({"runner", "join", coord.URL(), "--token", join, "--ollama", Closed(), "--install"},
                   {{"HOME", home}, {"PATH", bin}});
  ASSERT_EQ(joined.code, 0) << joined.out << joined.err;
  EXPECT_EQ(joined.out, "wrote runner config to " + runner_json +
                            " (0 endpoints)\ncapabilities: can-execute\n✓ installed + started the zelto-runner "
                            "systemd service\n");
  EXPECT_THAT(joined.err, StartsWith("warning: no local Ollama at "));
  auto host = zk::base::Hostname();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(Read(runner_json),
            "{\n"
            "  \"coordinator\": \"" +
                coord.URL() +
                "\",\n"
                "  \"token\": \"" +
                join +
                "\",\n"
                "  \"name\": \"" +
                *host +
                "\",\n"
                "  \"host\": \"" +
                *host +
                "\",\n"
                "  \"capabilities\": [\n"
                "    \"can-execute\"\n"
                "  ],\n"
                "  \"endpoints\": null,\n"
                "  \"pollIntervalSec\": 3,\n"
                "  \"heartbeatIntervalSec\": 30,\n"
                "  \"frontierRefInPerMtok\": 3,\n"
                "  \"frontierRefOutPerMtok\": 15\n"
                "}");
  EXPECT_EQ(Mode(runner_json), 0600u);
  EXPECT_EQ(Mode(home + "/.zelto"), 0700u);
  EXPECT_EQ(Read(home + "/.config/systemd/user/zelto-runner.service"),
            "[Unit]\nDescription=ZeltoKorva runner\nAfter=network-online.target\n\n[Service]\n"
            "ExecStart=zelto-runner --config \"" +
                runner_json +
                "\"\nRestart=always\nRestartSec=5\n\n"
                "[Install]\nWantedBy=default.target\n");
  EXPECT_EQ(Read(log),
            "loginctl enable-linger\nsystemctl --user daemon-reload\nsystemctl --user enable --now zelto-runner\n");

  // Without systemd the command still succeeds and says what to run.
  const std::string bare = Home("bare");
  fs::create_directories(bare + "/bin");
  run manual = Run({"runner", "join", coord.URL(), "--token", join, "--ollama", Closed(), "--install"},
                   {{"HOME", bare}, {"PATH", bare + "/bin"}});
  ASSERT_EQ(manual.code, 0) << manual.out << manual.err;
  EXPECT_EQ(manual.out,
            "wrote runner config to " + bare +
                "/.zelto/runner.json (0 endpoints)\n"
                "capabilities: can-execute\n"
                "systemd not available (exec: \"systemctl\": executable file not found in $PATH); run "
                "manually:\n  systemctl --user daemon-reload && systemctl --user enable --now zelto-runner\n"
                "start it with:  zelto-runner --config " +
                bare + "/.zelto/runner.json\n");

  // A user token cannot read the profile.
  run refused = Run({"runner", "join", coord.URL(), "--token", coord.MintToken("u", "user")}, {{"HOME", Home("u")}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "zelto runner: get enroll profile from " + coord.URL() +
                             ": GET /enroll: 403: forbidden: requires role runner\n");
}

// Init run again, as the README's first run does on every paste: the
// session registered here survives it, and the join token it minted is
// offered again rather than a second one left live.
TEST_F(SetupProgram, InitAgainKeepsTheSessionAndItsJoinToken) {
  RealCoordinator coord;
  const std::string admin = Home("operator");
  WriteFile(admin + "/.zelto/config.json",
            R"({"coordinator":")" + coord.URL() + R"(","token":")" + coord.AdminToken() + R"("})", fs::perms(0600));
  run registered = Run({"session", "register", "--name", "operator-seat"}, {{"HOME", admin}});
  ASSERT_EQ(registered.code, 0) << registered.out << registered.err;
  auto joinToken = [&] {
    const std::string saved = Read(admin + "/.zelto/config.json"), key = R"("joinToken":")";
    const size_t at = saved.find(key);
    return at == std::string::npos ? ""
                                   : saved.substr(at + key.size(), saved.find('"', at + key.size()) - at - key.size());
  };
  std::string first;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("init " + std::to_string(round));
    run init = Run({"init", "--coordinator", coord.URL(), "--ollama", Closed()}, {{"HOME", admin}});
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    if (round == 1) first = joinToken();
    ASSERT_FALSE(first.empty()) << init.out;
    // Never printed whole; the second run offers the one kept.
    EXPECT_THAT(init.out, ::testing::Not(HasSubstr(first))) << init.out;
    EXPECT_THAT(init.out,
                HasSubstr("✓ join token:  " + first.substr(0, 8) +
                          (round == 1 ? "… (minted now; kept in " : "… (minted before and still good; kept in ") +
                          admin + "/.zelto/config.json as \"joinToken\")\n"));
    EXPECT_EQ(joinToken(), first);
    EXPECT_EQ(sqlite3Rows(coord, "SELECT count(*) FROM auth_tokens WHERE name GLOB 'runner-join-*' AND revoked = 0"),
              "1\n");
    run inbox = Run({"inbox"}, {{"HOME", admin}});
    EXPECT_EQ(inbox.code, 0) << inbox.out << inbox.err;
  }
  EXPECT_THAT(Read(admin + "/.zelto/config.json"), HasSubstr(R"("workerName":"operator-seat")"));

  // The flag list names the token's value rather than a command.
  run help = Run({"runner", "join", "--help"}, {{"HOME", admin}});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, HasSubstr("  -token token\n    \tthe join token (required), which zelto init keeps as "
                                  "\"joinToken\" in its config.json (~/.zelto/config.json unless ZELTO_CONFIG_DIR "
                                  "names another folder); - reads it from standard input, asking for it at a "
                                  "terminal; without the flag, ZELTO_JOIN_TOKEN holds it\n"));
}

// init against a second coordinator and back: each configuration it
// replaces is kept beside the new one, owner-only and never written over,
// and the one line that says where names a file that holds it; init run
// again as it was says nothing of the kind and keeps nothing.
TEST_F(SetupProgram, InitAgainstAnotherCoordinatorKeepsTheOneBefore) {
  RealCoordinator first, second;
  const std::string home = Home("operator");
  const std::string config = home + "/.zelto/config.json";
  auto init = [&](const RealCoordinator& coord) {
    return Run({"init", "--coordinator", coord.URL(), "--ollama", Closed(), "--token", "-"}, {{"HOME", home}},
               coord.AdminToken() + "\n");
  };
  auto keptLine = [](const std::string& out) {
    const size_t at = out.find("the configuration this replaces");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  run one = init(first);
  ASSERT_EQ(one.code, 0) << one.out << one.err;
  EXPECT_EQ(keptLine(one.out), "");
  const std::string with_first = Read(config);

  run two = init(second);
  ASSERT_EQ(two.code, 0) << two.out << two.err;
  EXPECT_EQ(keptLine(two.out), "the configuration this replaces (coordinator " + first.URL() +
                                   ", with its token) is kept in " + config + ".previous-1");
  EXPECT_EQ(Read(config + ".previous-1"), with_first);
  EXPECT_THAT(with_first, HasSubstr(R"("token":")" + first.AdminToken() + "\""));
  EXPECT_EQ(Mode(config + ".previous-1"), 0600u);
  EXPECT_THAT(Read(config), HasSubstr(R"("token":")" + second.AdminToken() + "\""));
  const std::string with_second = Read(config);

  // Back to the first: the second's is kept too, the first copy untouched.
  run back = init(first);
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_EQ(keptLine(back.out), "the configuration this replaces (coordinator " + second.URL() +
                                    ", with its token) is kept in " + config + ".previous-2");
  EXPECT_EQ(Read(config + ".previous-1"), with_first);
  EXPECT_EQ(Read(config + ".previous-2"), with_second);

  // The same coordinator and token once more: nothing new.
  run again = init(first);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(keptLine(again.out), "");
  EXPECT_FALSE(fs::exists(config + ".previous-3"));
}

// init mints a join token only for a configuration it can keep: a folder
// that cannot be made stops it before anything is minted, and a file the
// disk refuses (a limit on file size, as a full disk) has the token minted
// for it revoked. Run from a second home, init names the join token the
// first left live, and the line it gives revokes it.
TEST_F(SetupProgram, InitMintsOnlyAJoinTokenItCanKeepAndNamesTheLiveOnes) {
  RealCoordinator coord;
  auto joins = [&](const std::string& where) {
    return sqlite3Rows(coord, "SELECT count(*) FROM auth_tokens WHERE name GLOB 'runner-join-*'" + where);
  };
  auto init = [&](const std::string& home, const std::map<std::string, std::string>& more = {},
                  const std::string& limit = "") {
    std::map<std::string, std::string> env = {{"HOME", home}};
    env.insert(more.begin(), more.end());
    if (limit.empty()) {
      return Run({"init", "--coordinator", coord.URL(), "--ollama", Closed(), "--token", "-"}, env,
                 coord.AdminToken() + "\n");
    }
    zk::base::RunOptions o;
    o.Argv = {"bash",          "-c",         "trap '' XFSZ; ulimit -f " + limit + " && exec \"$@\"",
              "bash",          ZK_ZELTO_BIN, "init",
              "--coordinator", coord.URL(),  "--ollama",
              Closed(),        "--token",    "-"};
    o.InheritEnv = false;
    for (const auto& [k, v] : env) o.Env.push_back(k + "=" + v);
    o.StdinText = coord.AdminToken() + "\n";
    auto r = zk::base::RunProgram(o);
    return r ? run{r->ExitCode, r->Stdout, r->Stderr} : run{};
  };

  const std::string blocked = Home("blocked");
  WriteFile(blocked + "/a-file", "x", fs::perms(0600));
  run unmade = init(blocked, {{"ZELTO_CONFIG_DIR", blocked + "/a-file/admin"}});
  EXPECT_EQ(unmade.code, 1) << unmade.out;
  EXPECT_THAT(unmade.err, HasSubstr("zelto init: save config: "));
  EXPECT_THAT(unmade.err, HasSubstr(": not a directory\n"));
  EXPECT_EQ(joins(""), "0\n") << "a join token was minted for a folder that cannot be made";

  const std::string full = Home("full");
  run refused = init(full, {}, "0");
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_THAT(refused.err, HasSubstr("zelto init: save config: write config: "));
  EXPECT_THAT(refused.err, ::testing::ContainsRegex("; the join token minted for it \\(id [^)]+\\) was revoked\n$"));
  EXPECT_FALSE(fs::exists(full + "/.zelto/config.json"));
  EXPECT_EQ(joins(" AND revoked = 0"), "0\n") << "a join token no file keeps is live";

  const std::string first = Home("first"), second = Home("second");
  run one = init(first);
  ASSERT_EQ(one.code, 0) << one.out << one.err;
  EXPECT_THAT(one.out, Not(HasSubstr("still live")));
  const std::string first_join =
      sqlite3Rows(coord, "SELECT id || ' ' || name FROM auth_tokens WHERE name GLOB 'runner-join-*' AND revoked = 0");
  ASSERT_EQ(std::count(first_join.begin(), first_join.end(), '\n'), 1) << first_join;
  const std::string id = first_join.substr(0, first_join.find(' '));
  const std::string name = first_join.substr(id.size() + 1, first_join.size() - id.size() - 2);

  run two = init(second);
  ASSERT_EQ(two.code, 0) << two.out << two.err;
  const std::string said = "another join token of this coordinator is still live: " + name + " (id " + id +
                           "); a runner may still join with it: zelto token revoke " + id + " revokes it\n";
  EXPECT_THAT(two.out,
              HasSubstr("(minted now; kept in " + second + "/.zelto/config.json as \"joinToken\")\n" + said + "\n"));
  // Run again in the first home, init offers its own and names the other.
  run again = init(first);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("(minted before and still good; kept in "));
  EXPECT_THAT(again.out, HasSubstr("another join token of this coordinator is still live: runner-join-"));
  EXPECT_THAT(again.out, Not(HasSubstr("(id " + id + ")")));

  // The line as given, in the second home.
  const size_t at = two.out.find("zelto token revoke ");
  const std::string line = two.out.substr(at + 6, two.out.find(' ', at + 19) - at - 6);
  std::vector<std::string> args;
  for (std::string_view word : zk::base::Fields(line)) args.emplace_back(word);
  run revoked = Run(args, {{"HOME", second}});
  EXPECT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_EQ(joins(" AND revoked = 0"), "1\n");
}

// A user's token: init says what it does and what an administrator does
// for it, and each line it gives works as given; a command that needs a
// session says the same rather than advise a registration it would refuse.
TEST_F(SetupProgram, AUsersTokenIsAdvisedWhatWorksForIt) {
  RealCoordinator coord;
  const std::string home = Home("bob");
  const std::map<std::string, std::string> env = {{"HOME", home}};
  run init = Run({"init", "--coordinator", coord.URL(), "--token", "-"}, env, coord.MintToken("bob", "user") + "\n");
  ASSERT_EQ(init.code, 0) << init.out << init.err;
  EXPECT_THAT(init.out, Not(HasSubstr("To take tasks on /app, register your worker")));
  // The command line after what introduces it, as arguments to zelto, the
  // account's name in its place.
  auto commandAfter = [](const std::string& out, const std::string& before) {
    std::vector<std::string> args;
    const size_t at = out.find(before + "\n  zelto ");
    if (at == std::string::npos) return args;
    const size_t from = at + before.size() + 9;
    std::string line = out.substr(from, out.find('\n', from) - from);
    if (const size_t name = line.find("<your account name>"); name != std::string::npos) line.replace(name, 19, "bob");
    for (std::string_view word : zk::base::Fields(line)) args.emplace_back(word);
    return args;
  };
  const std::vector<std::string> mint = commandAfter(init.out, "hands you its secret:");
  const std::vector<std::string> reinit = commandAfter(init.out, "With it, here:");
  ASSERT_FALSE(mint.empty()) << init.out;
  ASSERT_FALSE(reinit.empty()) << init.out;

  // What it may do works; what needs a session says what to do instead.
  run board = Run({"board"}, env);
  EXPECT_EQ(board.code, 0) << board.err;
  run added = Run({"task", "add", "something to do"}, env);
  EXPECT_EQ(added.code, 0) << added.err;
  run inbox = Run({"inbox"}, env);
  EXPECT_EQ(inbox.code, 1);
  EXPECT_THAT(inbox.err, HasSubstr(", and this token (role user) cannot register one: that takes a runner's token. "
                                   "An administrator mints a session token for your worker: zelto token create "
                                   "--role runner --session --name <your account name>"));
  EXPECT_THAT(inbox.err, Not(HasSubstr("run `zelto session register` first")));

  // The administrator's line, then the person's, as given.
  const std::string admin = Home("admin");
  run minted = Run(mint, {{"HOME", admin}, {"ZELTO_COORDINATOR", coord.URL()}, {"ZELTO_TOKEN", coord.AdminToken()}});
  ASSERT_EQ(minted.code, 0) << minted.err;
  const size_t at = minted.out.find("secret: ");
  ASSERT_NE(at, std::string::npos) << minted.out;
  const std::string secret = minted.out.substr(at + 8, minted.out.find('\n', at) - at - 8);
  run again = Run(reinit, env, secret + "\n");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("the configuration this replaces (coordinator " + coord.URL() +
                                   ", with its token) is kept in " + home + "/.zelto/config.json.previous-1\n"));
  run registered = Run({"session", "register", "--name", "bob"}, env);
  ASSERT_EQ(registered.code, 0) << registered.err;
  EXPECT_THAT(registered.out, StartsWith("registered session bob as worker "));
}

// Another local user reads every command line in /proc, so a seat's token
// also comes from standard input or the join token's own variable; the
// caller's ZELTO_TOKEN, often an administrator's, is never taken for it.
TEST_F(SetupProgram, JoinTakesItsTokenOffTheCommandLine) {
  RealCoordinator coord;
  const std::string token = coord.MintToken("runner-join-quiet", "runner");
  struct Case {
    std::string what;
    std::vector<std::string> flags;
    std::string stdin_text;
    std::map<std::string, std::string> env;
    std::string err;  // empty: it joins with token
  };
  const std::vector<Case> cases = {
      {"standard input", {"--token", "-"}, token + "\n", {}, ""},
      {"standard input before the variable", {"--token", "-"}, token + "\r\n", {{"ZELTO_JOIN_TOKEN", "stale"}}, ""},
      {"the variable", {}, "", {{"ZELTO_JOIN_TOKEN", token}}, ""},
      {"a literal value still works", {"--token", token}, "", {}, ""},
      {"the caller's own token is not the seat's",
       {},
       "",
       {{"ZELTO_TOKEN", coord.AdminToken()}},
       "zelto runner: --token is required\n"},
      {"empty standard input",
       {"--token", "-"},
       "",
       {},
       "zelto runner: the token is empty: the source carried no credential\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = Home("quiet " + c.what);
    std::map<std::string, std::string> env = c.env;
    env["HOME"] = home;
    std::vector<std::string> args = {"runner", "join", coord.URL(), "--ollama", Closed()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    run joined = Run(args, env, c.stdin_text);
    if (!c.err.empty()) {
      EXPECT_EQ(joined.code, 1) << joined.out;
      EXPECT_EQ(joined.err, c.err);
      EXPECT_FALSE(fs::exists(home + "/.zelto/runner.json"));
      continue;
    }
    ASSERT_EQ(joined.code, 0) << joined.out << joined.err;
    EXPECT_THAT(Read(home + "/.zelto/runner.json"), HasSubstr("\n  \"token\": \"" + token + "\",\n"));
  }
}

// init takes the administrator's token from standard input and keeps it,
// so that no command line or shell history holds it; a value on the
// command line is refused before anything is sent.
TEST_F(SetupProgram, InitTakesTheAdministratorsTokenFromStandardInput) {
  RealCoordinator coord;
  const std::string admin = Home("operator");
  run refused = Run({"init", "--coordinator", coord.URL(), "--ollama", Closed(), "--token", coord.AdminToken()},
                    {{"HOME", admin}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "zelto init: refused: a literal --token value puts the secret on the command line (process list, shell "
            "history): give --token - and paste the token when asked\n");
  EXPECT_FALSE(fs::exists(admin + "/.zelto/config.json"));

  run init = Run({"init", "--coordinator", coord.URL(), "--ollama", Closed(), "--token", "-"}, {{"HOME", admin}},
                 coord.AdminToken() + "\n");
  ASSERT_EQ(init.code, 0) << init.out << init.err;
  EXPECT_THAT(init.out, HasSubstr("\n✓ coordinator: " + coord.URL() + "\n"));
  EXPECT_THAT(Read(admin + "/.zelto/config.json"), HasSubstr(R"("token":")" + coord.AdminToken() + "\""));
  // Kept: the next command needs no token given again.
  run board = Run({"workers"}, {{"HOME", admin}});
  EXPECT_EQ(board.code, 0) << board.out << board.err;
}

// A machine with an eligible check block joins again: can-test is written
// and shown where the check sandbox starts (bwrap on PATH), and not where it
// cannot.
TEST_F(SetupProgram, JoinAdvertisesCanTestWhereChecksCanBeIsolated) {
  RealCoordinator coord;
  const std::string token = coord.MintToken("runner-join-check", "runner");
  struct Case {
    std::string what, path;
    bool canTest;
  };
  const std::vector<Case> cases = {
      {"isolation works", "/usr/local/bin:/usr/bin:/bin", true},
      {"no sandbox on PATH", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = Home("check " + c.what);
    const std::string go = WriteFile(home + "/go/bin/go", "#!/bin/sh\n", fs::perms::owner_all);
    const std::string runner_json =
        WriteFile(home + "/.zelto/runner.json",
                  R"({"token":"old","check":{"toolchains":{"go1":")" + go + R"("},"scratch":")" + home +
                      R"(/scratch","mod_cache":")" + home + R"(/mod"}})",
                  fs::perms(0600));
    const std::string path = c.path.empty() ? home + "/bin" : home + "/bin:" + c.path;
    run joined =
        Run({"runner", "join", coord.URL(), "--token", token, "--ollama", Closed()}, {{"HOME", home}, {"PATH", path}});
    ASSERT_EQ(joined.code, 0) << joined.out << joined.err;
    if (c.canTest && joined.err.find("check isolation: unavailable") != std::string::npos) {
      GTEST_SKIP() << "checks cannot be isolated on this machine: " << joined.err;
    }
    const std::string written = Read(runner_json);
    EXPECT_THAT(written, HasSubstr("\"check\": {"));
    if (c.canTest) {
      EXPECT_THAT(joined.out, HasSubstr("\ncapabilities: can-execute, can-test\n"));
      EXPECT_THAT(written, HasSubstr("\"can-execute\",\n    \"can-test\"\n"));
      EXPECT_THAT(joined.err, HasSubstr("check isolation: on"));
    } else {
      EXPECT_THAT(joined.out, HasSubstr("\ncapabilities: can-execute\n"));
      EXPECT_THAT(written, Not(HasSubstr("can-test")));
      EXPECT_THAT(joined.err, HasSubstr("warn: not advertising \"can-test\": cannot run a command in a loopback-only "
                                        "network namespace: check isolation needs Linux"));
    }
  }
}

// Passes every request on to the coordinator and lets tamper change the
// answer before it goes back.
class gate {
 public:
  gate(const RealCoordinator& coord, std::function<void(const Recorded&, Answer&)> tamper) {
    server_.Screen([&coord, tamper](const Recorded& r) -> std::optional<Answer> {
      auto req = zk::httpc::NewRequest(r.Method, coord.URL() + r.Target, r.Body);
      if (!req) return Answer::Text(599, req.error().Message());
      if (r.Has("Authorization")) req->Header.push_back({"Authorization", r.Get("Authorization")});
      auto resp = zk::httpc::SharedClient(std::chrono::seconds(30)).Do(zk::base::Context::Background(), *req);
      if (!resp) return Answer::Text(599, resp.error().Message());
      Answer a = Answer::Text(resp->Status, resp->Body);
      for (const char* h : {"Content-Type", "X-Runner-Sha256"}) {
        if (!resp->Get(h).empty()) a.With(h, resp->Get(h));
      }
      tamper(r, a);
      return a;
    });
  }
  std::string URL() const { return server_.URL(); }

 private:
  FakeServer server_;
};

void setHeader(Answer& a, const std::string& name, const std::string& value) {
  std::erase_if(a.Header, [&](const zk::httpc::Header& h) { return h.Name == name; });
  a.With(name, value);
}

TEST_F(SetupProgram, RunnerUpdateSwapsOnlyAVerifiedBuild) {
  const std::string served =
      WriteFile(root_ + "/served/zelto-runner", "#!/bin/sh\necho served runner\n", fs::perms(0755));
  RealCoordinator coord("ZK_HARNESS_DIR", {"-runner-bin", served});
  const std::string runner_token = coord.MintToken("runner-join-x", "runner");
  const std::string home = Home("runner home");
  WriteFile(home + "/.zelto/runner.json",
            R"({"coordinator":")" + coord.URL() + R"(","token":")" + runner_token + R"("})", fs::perms(0600));
  const std::string old_bytes = "#!/bin/sh\necho old runner\n";
  const std::string b = WriteFile(home + "/opt/zelto-runner", old_bytes, fs::perms(0755));
  const std::string want = zk::base::Sha256Hex(Read(served)), have = zk::base::Sha256Hex(old_bytes);
  const std::map<std::string, std::string> env = {{"HOME", home}, {"PATH", home + "/bin"}};

  // Tampered answers: nothing is swapped, nothing is left beside B.
  struct tamperCase {
    std::string what;
    std::function<void(const Recorded&, Answer&)> tamper;
    std::string err;
  };
  const std::string mismatch_same =
      "checksum mismatch after download (want " + want.substr(0, 12) + ", got " + want.substr(0, 12) + ")";
  std::string flipped = Read(served);
  flipped[3] ^= 1;
  const tamperCase cases[] = {
      {"the announced digest",
       [](const Recorded& r, Answer& a) {
         if (r.Target == "/runner/binary") setHeader(a, "X-Runner-Sha256", std::string(64, 'a'));
       },
       mismatch_same},
      {"one byte of the binary",
       [](const Recorded& r, Answer& a) {
         if (r.Target == "/runner/binary") a.Body[3] ^= 1;
       },
       "checksum mismatch after download (want " + want.substr(0, 12) + ", got " +
           zk::base::Sha256Hex(flipped).substr(0, 12) + ")"},
      {"an empty version digest",
       [](const Recorded& r, Answer& a) {
         if (r.Target == "/runner/version") a.Body = R"({"sha256":"","version":"x"})";
       },
       "coordinator is not serving a runner binary (start it with --runner-bin)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gate g(coord, c.tamper);
    run got = Run({"runner", "update", "--runner-bin", b, "--coordinator", g.URL(), "--restart=false"}, env);
    EXPECT_EQ(got.code, 1);
    EXPECT_THAT(got.err, StartsWith("zelto runner: " + c.err));
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(Read(b), old_bytes);
    EXPECT_FALSE(fs::exists(fs::symlink_status(b + ".new")));
  }

  // Straight from the coordinator: swapped in, then up to date.
  run updated = Run({"runner", "update", "--runner-bin", b, "--restart=false"}, env);
  ASSERT_EQ(updated.code, 0) << updated.out << updated.err;
  EXPECT_EQ(updated.out, "updated zelto-runner " + b + ": " + have.substr(0, 12) + " -> " + want.substr(0, 12) +
                             "\nrestart the service to run it:  systemctl --user restart zelto-runner\n");
  EXPECT_EQ(Read(b), Read(served));
  EXPECT_EQ(Mode(b), 0755u);
  EXPECT_FALSE(fs::exists(b + ".new"));
  run again = Run({"runner", "update", "--runner-bin", b}, env);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "zelto-runner already up to date (" + want.substr(0, 12) + ")\n");

  // Without runner.json: config.json's coordinator and token.
  fs::remove(home + "/.zelto/runner.json");
  WriteFile(home + "/.zelto/config.json",
            R"({"coordinator":")" + coord.URL() + R"(","token":")" + runner_token + R"("})", fs::perms(0600));
  WriteFile(b, old_bytes, fs::perms(0755));
  const std::string log = home + "/standins.log";
  StandIns(home + "/bin", log);
  run restarted = Run({"runner", "update", "--runner-bin", b}, env);
  ASSERT_EQ(restarted.code, 0) << restarted.out << restarted.err;
  EXPECT_THAT(restarted.out, HasSubstr("\n✓ restarted the zelto-runner service on the new binary\n"));
  EXPECT_EQ(Read(log), "systemctl --user restart zelto-runner\n");
}

TEST_F(SetupProgram, RunnerUpdateAgainstACoordinatorWithoutARunner) {
  const std::string home = Home("h");
  const std::string b = WriteFile(home + "/zelto-runner", "x", fs::perms(0755));
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-runner-bin", home + "/missing"}}) {
    RealCoordinator coord("ZK_HARNESS_DIR", extra);
    WriteFile(home + "/.zelto/runner.json",
              R"({"coordinator":")" + coord.URL() + R"(","token":")" + coord.MintToken("r", "runner") + R"("})",
              fs::perms(0600));
    run got = Run({"runner", "update", "--runner-bin", b, "--restart=false"}, {{"HOME", home}});
    EXPECT_EQ(got.code, 1) << got.out;
    EXPECT_THAT(got.err, StartsWith("zelto runner: runner version: GET /runner/version: "));
    EXPECT_EQ(Read(b), "x");
    EXPECT_FALSE(fs::exists(b + ".new"));
  }
}

}  // namespace
