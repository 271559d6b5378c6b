// The settings, token, account, file, request and listing commands as a
// seat runs them: each row names what the run prints and how it ends, and
// what it left behind is read back through the coordinator's own routes.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "program_test.h"

namespace {

using namespace zelto_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One table row for RunRows. The rows of a test share one coordinator and one home and run from
// top to bottom, so a row may build on what an earlier one stored; moving or dropping a row can
// break those below it.
struct deliverRow {
  std::string name;
  std::vector<std::string> args;
  std::string stdin_text;
  int exit;
  text out, err;
  // Called after the exit code and both streams are checked and before the next row starts, so it
  // sees the coordinator as this row left it. Rows use it to read state back, or to keep an id or
  // a secret for later.
  std::function<void(const run&)> more = nullptr;
};

// GoogleTest builds a new fixture object for each test, and with it a new coordinator, so a table
// can expect "(no accounts)" before it creates one. RunIn and RunAtTerminal start the program;
// Get, Find and Field read back what it stored.
class DeliverCommands : public ZeltoProgram {
 protected:
  void SetUp() override {
    ZeltoProgram::SetUp();
    home_ = Home("seat");
    // These four variables are all the program gets: RunIn turns inheritance off and RunAtTerminal
    // hands this map to execve. A coordinator address set in the developer's own shell cannot
    // reach a run, and a variable a command comes to need has to be added here.
    env_ = {{"HOME", home_},
            {"ZELTO_COORDINATOR", coord_.URL()},
            {"ZELTO_TOKEN", coord_.AdminToken()},
            {"PATH", getenv("PATH")}};
  }
  // The run in dir (the home when empty).
  run RunIn(const std::vector<std::string>& args, const std::string& stdin_text = "", const std::string& dir = "") {
    zk::base::RunOptions o;
    o.Argv = {ZK_ZELTO_BIN};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.InheritEnv = false;
    for (const auto& [k, v] : env_) o.Env.push_back(k + "=" + v);
    o.StdinText = stdin_text;
    // dir is for commands that write to the current directory, as file get does when no
    // destination is given.
    o.Dir = dir.empty() ? home_ : dir;
    o.Timeout = std::chrono::seconds(60);
    auto r = zk::base::RunProgram(o);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    return {r->ExitCode, r->Stdout, r->Stderr};
  }
  // The checks here are EXPECT, not ASSERT, so a failing row is reported and the next ones still
  // run. When several rows fail, start with the first: the later ones may only lack what it should
  // have stored.
  void RunRows(const std::vector<deliverRow>& rows) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      run got = RunIn(r.args, r.stdin_text);
      EXPECT_EQ(got.code, r.exit) << got.err;
      r.out.Check(got.out, "stdout");
      r.err.Check(got.err, "stderr");
      if (r.more) r.more(got);
    }
  }
  // Asks the coordinator directly, past the program under test, so what a command claims is
  // compared with what was stored. A status other than 200 is recorded as a failure, yet the body
  // is still returned and the caller goes on with it.
  std::string Get(const std::string& path) {
    auto a = coord_.Raw("GET", path, coord_.AdminToken());
    EXPECT_EQ(a.Status, 200) << path << ": " << a.Body;
    return a.Body;
  }
  // The element of a JSON list whose key holds want.
  zk::base::json::Value Find(const std::string& list, const std::string& key, const std::string& want) {
    // A list that does not parse ends in the same failure as a missing element; the message prints
    // the whole text so the two can be told apart.
    auto v = zk::base::json::Parse(list);
    if (v) {
      for (const auto& item : v->Items) {
        const auto* k = item.Find(key);
        if (k != nullptr && k->Text == want) return item;
      }
    }
    ADD_FAILURE() << "no " << key << "=" << want << " in " << list;
    return {};
  }
  // Turns a member into text so that a plain string comparison fits each kind: true gives "true",
  // null gives "null", and a missing key gives "<absent>", which keeps "not there" apart from
  // "there but null". Kinds without a branch of their own give their Text, so the priority 3 is
  // compared as "3".
  static std::string Field(const zk::base::json::Value& v, const std::string& key) {
    const auto* f = v.Find(key);
    if (f == nullptr) return "<absent>";
    if (f->Kind == zk::base::json::Kind::Bool) return f->Boolean ? "true" : "false";
    // Elements are joined by one blank, so ["a b"] and ["a","b"] both give "[a b]"; a test that
    // must tell these apart cannot use this form.
    if (f->Kind == zk::base::json::Kind::Array) {
      std::vector<std::string> items;
      for (const auto& i : f->Items) items.push_back(i.Text);
      return "[" + zk::base::JoinStrings(items, " ") + "]";
    }
    if (f->Kind == zk::base::json::Kind::Null) return "null";
    return f->Text;
  }
  std::string Write(const std::string& rel, const std::string& content) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a run opens it. Binary mode keeps "\r\n" as given, which the token files need.
    // An existing file is replaced.
    std::ofstream(home_ + "/" + rel, std::ios::binary) << content;
    return home_ + "/" + rel;
  }

  // The program at a terminal: a pseudo-terminal is its standard input,
  // output and error. Each step waits for its text to show, then types its
  // line; the run is what the terminal showed and the exit code.
  struct typed {
    // await must show after the text the previous step matched; line is given without its newline,
    // which RunAtTerminal adds.
    std::string await, line;
  };
  // Plays the user on the master side while the program runs on the slave side. Output and error
  // text arrive as one stream in out.out, and out.err stays empty, so callers look for error
  // messages in out.out.
  run RunAtTerminal(const std::vector<std::string>& args, const std::vector<typed>& steps) {
    run out;
    // O_NOCTTY keeps this terminal from becoming the test process's own. O_CLOEXEC closes the
    // master in the child at execve; a copy kept there would hold the terminal open after the
    // parent closes its side, and no hang-up would follow.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return out;
    }
    const std::string slave = ::ptsname(master);
    std::vector<std::string> argv = {ZK_ZELTO_BIN}, envs;
    argv.insert(argv.end(), args.begin(), args.end());
    for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
    // execve takes arrays of char pointers that end in a null pointer. These point into argv and
    // envs, so neither vector may change from here on. Building them before the fork leaves the
    // child with nothing to allocate.
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    for (auto& e : envs) ev.push_back(e.data());
    av.push_back(nullptr);
    ev.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      // setsid left the child without a controlling terminal. On Linux, the terminal such a
      // session leader opens without O_NOCTTY becomes its controlling one, so the program can
      // reach it through /dev/tty too. That is why setsid comes first.
      const int fd = ::open(slave.c_str(), O_RDWR);
      // The child must not return into the test runner, so a failed setup leaves through _exit,
      // which skips the exit handlers copied from the parent. No row expects 127, so the failure
      // shows as a wrong exit code.
      if (fd < 0 || ::chdir(home_.c_str()) != 0) ::_exit(127);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    // Reads what the terminal shows until want is there past from, or it
    // closes; each wait bounded.
    auto readUntil = [&](const std::string& want, size_t from) {
      char buf[4096];
      // The search covers the collected text, not just the latest piece, because one read may end
      // in the middle of a prompt. An empty want skips the search, and the loop then runs until
      // the terminal closes.
      while (want.empty() || out.out.find(want, from) == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        // Thirty seconds without output, or a poll error, gives false. The limit starts anew with
        // each piece read, so it bounds a silence and not the whole run.
        if (::poll(&p, 1, 30000) <= 0) return false;
        const ssize_t n = ::read(master, buf, sizeof buf);
        // On Linux, reading the master fails with EIO once the slave side has been closed
        // everywhere, so a negative result counts as the end just as zero does. That end is what
        // an empty want waits for; for a named text it means the text never came.
        if (n <= 0) return want.empty();
        out.out.append(buf, static_cast<size_t>(n));
      }
      return true;
    };
    // The end of the last match. Each search starts from here, so a prompt that was already
    // answered cannot satisfy the next step: a 5-character text found at index 10 moves this to
    // 15.
    size_t from = 0;
    for (const auto& step : steps) {
      // Leaves the loop rather than the function, because the child still has to be drained, hung
      // up and reaped below.
      if (!readUntil(step.await, from)) {
        ADD_FAILURE() << "no " << step.await << " in " << out.out;
        break;
      }
      from = out.out.find(step.await, from) + step.await.size();
      const std::string line = step.line + "\n";
      EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Collects what the program prints after the last typed line. This comes before the wait
    // because a program blocked on a full terminal would not get to its exit.
    readUntil("", 0);
    ::close(master);
    // The master is closed by now, so a program still waiting for input gets a hang-up, and the
    // wait below does not depend on input that will not come.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code; -1 matches neither the 0 nor the 1 that the
    // rows expect.
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }

  zk::client::testing::RealCoordinator coord_;
  std::string home_;
  std::map<std::string, std::string> env_;
};

// At a terminal the password's rule is said first and the password asked
// twice, unseen: a short one or two that differ send nothing.
TEST_F(DeliverCommands, APasswordTypedAtATerminalIsAskedTwice) {
  // Both prompts are spelled out in full because a step types only after its exact text has shown.
  // A reworded prompt therefore fails at the waiting step.
  const std::string first = "type the password (at least 8 characters), then press Enter (it is not shown): ";
  const std::string again = "type the password again, then press Enter (it is not shown): ";
  struct row {
    std::string name, user;
    std::vector<typed> steps;
    int exit;
    std::string shown;
  };
  // Steps stop where the program should stop. "longenough" has ten characters and passes the
  // minimum of 8; "longenougx" differs from it in the last one alone; "seven77" has seven, so that
  // run ends before the second prompt and has no step for it.
  const std::vector<row> rows = {
      {"the same twice", "tia", {{first, "longenough"}, {again, "longenough"}}, 0, "created account tia (role user)"},
      {"two that differ",
       "tib",
       {{first, "longenough"}, {again, "longenougx"}},
       1,
       "zelto account: the two passwords typed differ: nothing was sent"},
      {"too short",
       "tic",
       {{first, "seven77"}},
       1,
       "zelto account: the password typed has 7 characters, fewer than 8: nothing was sent"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    run got = RunAtTerminal({"account", "create", r.user, "--password", "-"}, r.steps);
    EXPECT_EQ(got.code, r.exit) << got.out;
    EXPECT_THAT(got.out, HasSubstr(r.shown));
    // A terminal shows what is typed unless the program turns echo off, and the echo would land in
    // got.out. "longenou" begins both long passwords, so this one check covers the mistyped one as
    // well.
    EXPECT_THAT(got.out, ::testing::Not(HasSubstr("longenou")));
    EXPECT_THAT(got.out, ::testing::Not(HasSubstr("seven77")));
  }
  // Read once after all the rows: an entry for tib or tic would mean a refused run had still
  // reached the coordinator. The escaped quotes make each match a whole JSON string.
  const std::string accounts = Get("/accounts");
  EXPECT_THAT(accounts, HasSubstr("\"tia\""));
  EXPECT_THAT(accounts, ::testing::Not(HasSubstr("\"tib\"")));
  EXPECT_THAT(accounts, ::testing::Not(HasSubstr("\"tic\"")));
}

// Rows use projects of their own so they do not disturb each other: p1 is set and later shown, p3
// is set and later removed. The default forge is read while unset, then set, then read again.
// newproj has nothing stored, so it shows as acme/newproj, the default's owner plus the project's
// name, and that row has to stay below the one that sets the default.
TEST_F(DeliverCommands, ForgeTokensComeOnlyFromAFileOrStandardInput) {
  // The p2 and p3 rows read this file and must succeed, so neither a blank inside the token nor a
  // CRLF at its end makes a run fail.
  const std::string crlf = Write("crlf.token", "  tok en \r\n");
  // Not an empty file, yet nothing is left once the line ending is off; the command must refuse it
  // rather than store an empty token.
  const std::string empty = Write("empty.token", "\n");
  auto forge = [&](const std::string& project) {
    return zk::base::json::Parse(Get("/integrations/forge?project=" + project)).value_or(zk::base::json::Value());
  };
  // clang-format off
  RunRows({
      {"a literal token is refused and nothing is sent", {"forge", "set", "--repo", "o/n", "--token", "lit"}, "", 1,
       text::Is(""),
       text::Is("zelto forge: refused: a literal --token value puts the secret on the command line (process list, "
                "shell history).\n  use --token-file <path>  (read the token from a file), or\n  --token -        "
                "       (read the token from STDIN, e.g. printf 'T\\n' | zelto forge set …)\n"),
       [&](const run&) { EXPECT_EQ(Field(forge("default"), "configured"), "false"); }},
      {"an empty literal is refused too", {"forge", "set", "--repo", "o/n", "--token="}, "", 1, text::Is(""),
       text::Holds("refused: a literal --token value")},
      {"both sources, the file missing", {"forge", "set", "--repo", "o/n", "--token", "-", "--token-file", "/no/such"},
       "t\n", 1, text::Is(""),
       text::Is("zelto forge: refused: --token - and --token-file <path> were both given, so the token has two "
                "sources.\n  pass exactly one: --token-file <path>, or --token - (STDIN)\n")},
      {"a file of only a newline", {"forge", "set", "--repo", "o/n", "--token-file", empty}, "", 1, text::Is(""),
       text::Is("zelto forge: the token is empty: the source carried no credential\n")},
      {"no source", {"forge", "set", "--repo", "o/n"}, "", 1, text::Is(""),
       text::StartsWith("zelto forge: --token is required, from one of the two safe forms")},
      {"no repo: standard input is not read", {"forge", "set", "--token", "-"}, "secret\n", 1, text::Is(""),
       text::Is("zelto forge: --repo is required\n")},
      {"CRLF comes off, inner and leading blanks stay", {"forge", "set", "--repo", "o/n", "--token", "-",
       "--project", "p1", "--server", "http://127.0.0.1:1"}, "  tok en \r\n", 0,
       text::Is("forge integration set for project \"p1\" -> forgejo o/n (http://127.0.0.1:1)\n"), text::Is(""),
       [&](const run&) {
         // This run gave no merge-title flag, and the route still reports the field as false; a
         // field left out would read as "<absent>" here.
         auto v = forge("p1");
         EXPECT_EQ(Field(v, "repo"), "o/n");
         EXPECT_EQ(Field(v, "genericMergeTitle"), "false");
       }},
      {"the merge-title flag given false is sent", {"forge", "set", "--repo", "o/m", "--token-file", crlf,
       "--project", "p2", "--generic-merge-title=false"}, "", 0,
       text::Is("forge integration set for project \"p2\" -> forgejo o/m ()\n  generic merge title: false\n"),
       text::Is("")},
      {"the merge-title flag true", {"forge", "set", "--repo", "o/m", "--token-file", crlf, "--project", "p3",
       "--generic-merge-title"}, "", 0, text::Holds("  generic merge title: true\n"), text::Is(""),
       [&](const run&) { EXPECT_EQ(Field(forge("p3"), "genericMergeTitle"), "true"); }},
      {"show checks the token against a closed port", {"forge", "show", "--project", "p1"}, "", 0,
       text::StartsWith("project p1: forgejo o/n @ http://127.0.0.1:1\n  generic merge title: false\n"
                        "  token: unreachable ("), text::Is("")},
      {"show of a project without a forge", {"forge", "show", "--project", "nope"}, "", 0,
       text::Is("project nope: no forge integration\n"), text::Is("")},
      {"github show of nothing", {"github", "show", "--project", "g9"}, "", 0,
       text::Is("project g9: no GitHub integration\n"), text::Is("")},
      {"rm", {"forge", "rm", "--project", "p3"}, "", 0, text::Is("removed forge integration for project \"p3\"\n"),
       text::Is(""), [&](const run&) { EXPECT_EQ(Field(forge("p3"), "configured"), "false"); }},
      {"default alone shows it", {"forge", "default"}, "", 0, text::Is("no default forge configured\n"),
       text::Is("")},
      {"default set needs server and owner first", {"forge", "default", "set", "--owner", "acme"}, "t\n", 1,
       text::Is(""), text::Is("zelto forge: --server and --owner are required\n")},
      {"default set", {"forge", "default", "set", "--server", "http://forge.local", "--owner", "acme", "--token",
       "-"}, "t\n", 0, text::Is("default forge set -> forgejo @ http://forge.local (owner acme)\n"), text::Is("")},
      {"default show", {"forge", "default", "show", "ignored"}, "", 0,
       text::Is("default forge: forgejo @ http://forge.local (owner acme) — new projects map to acme/<project>\n"),
       text::Is("")},
      {"derived from the default", {"forge", "show", "--project", "newproj"}, "", 0,
       text::StartsWith("project newproj: forgejo acme/newproj @ http://forge.local (derived from the default "
                        "forge)\n"), text::Is("")},
      {"another word", {"forge", "frob"}, "", 1, text::Is(""),
       text::Is("zelto forge: unknown forge subcommand \"frob\" (want set|show)\n")},
      {"github needs both", {"github", "set", "--repo", "o/g"}, "", 1, text::Is(""),
       text::Is("zelto github: --repo and --token are required\n")},
      {"github token from standard input", {"github", "set", "--repo", "o/g", "--token", "-", "--project", "g1"},
       "ghp_x\r\n", 0, text::Is("github integration set for project \"g1\" -> o/g\n"), text::Is("")},
      {"github empty standard input", {"github", "set", "--repo", "o/g", "--token", "-", "--project", "g2"}, "\n",
       1, text::Is(""), text::Is("zelto github: the token is empty: the source carried no credential\n")},
      {"github literal still works", {"github", "set", "--repo", "o/h", "--token", "ghp_lit", "--project", "g3"},
       "", 0, text::Is("github integration set for project \"g3\" -> o/h\n"), text::Is("")},
      {"github show", {"github", "show", "--project", "g1"}, "", 0, text::Is("project g1: repo o/g\n"),
       text::Is("")},
  });
  // clang-format on
}

// Many rows need earlier ones. only-name is minted with two capabilities, listed, granted down to
// can-review and then to none. alice and bob are created after the empty listing, alice is
// disabled as ALICE, and the listing comes before bob is deleted. Of the scores only m-one is
// stored, since the m-two runs are refused, so it is the one line listed.
TEST_F(DeliverCommands, TokensAccountsAndCapabilityScores) {
  // Declared outside the table because the minting row fills it and the ls row searches for it,
  // both by reference.
  std::string minted_secret;
  // clang-format off
  RunRows({
      {"create alone mints nothing", {"token", "create"}, "", 1, text::Is(""),
       text::StartsWith("zelto token: usage: zelto token create --role <user|runner|admin>"),
       [&](const run& r) {
         EXPECT_THAT(r.err, HasSubstr("\n\nthis verb takes no positional arguments.\nnothing was minted."));
         // The predicate accepts each line, so this counts them all: a line added to or dropped
         // from the usage text fails here.
         EXPECT_EQ(countLines(r.err, [](const std::string&) { return true; }), 12u);
       }},
      {"a positional mints nothing", {"token", "create", "--name", "x", "extra"}, "", 1, text::Is(""),
       text::StartsWith("zelto token: usage: zelto token create")},
      {"a name alone mints a user token", {"token", "create", "--name", "only-name", "--caps", " can-review, ,can-land ,"},
       "", 0, text::StartsWith("id:     "), text::Is(""),
       [&](const run& r) {
         // The row passes " can-review, ,can-land ,". Blanks around a name come off, and the blank
         // member and the one behind the last comma are dropped, which leaves two capabilities. No
         // --role was given, so user is the default.
         EXPECT_THAT(r.out, HasSubstr("\nrole:   user\ncaps:   can-review,can-land\nsecret: "));
         EXPECT_THAT(r.out, HasSubstr("\n\nStore the secret now — it is not shown again.\n"));
         // The label "secret: " is 8 characters long, so the copy starts at the secret itself; the
         // next line cuts it at the line's end.
         minted_secret = r.out.substr(r.out.find("secret: ") + 8);
         minted_secret = minted_secret.substr(0, minted_secret.find('\n'));
       }},
      {"a session seat's token", {"token", "create", "--role", "runner", "--name", "seat-tok", "--session"}, "", 0,
       text::Holds("caps:   none\n"), text::Is(""),
       [&](const run& r) {
         EXPECT_THAT(r.out, ::testing::EndsWith(
             "not shown again.\nsession: marked -- this token may create a new session-seat worker identity\n"));
       }},
      {"ls never shows a secret", {"token", "ls"}, "", 0, text::StartsWith("ID  "), text::Is(""),
       [&](const run& r) {
         // An empty string is found at position 0 of any text, so without this check a failed
         // minting would look like a secret shown. ASSERT leaves only this lambda, and the rows
         // below still run.
         ASSERT_FALSE(minted_secret.empty());
         EXPECT_EQ(r.out.find(minted_secret), std::string::npos);
         EXPECT_THAT(r.out, HasSubstr("NAME"));
         // The pattern allows any number of blanks between columns, so widths may change. The
         // first of the two booleans is false here and true for seat-tok, the token made with
         // --session; an empty capability set shows as "-".
         EXPECT_THAT(r.out, ::testing::ContainsRegex("only-name +user +\\* +can-review,can-land +false +false"));
         EXPECT_THAT(r.out, ::testing::ContainsRegex("seat-tok +runner +\\* +- +true +false"));
       }},
      {"grant with both id and name", {"token", "grant", "--id", "a", "--name", "b", "--caps", "x"}, "", 1,
       text::Is(""), text::Is("zelto token: usage: zelto token grant (--id <id> | --name <token>) --caps "
                               "can-review[,can-land]\n")},
      {"grant replaces the set", {"token", "grant", "--name", "only-name", "--caps", "can-review"}, "", 0,
       text::StartsWith("caps for "), text::Is(""),
       [&](const run& r) {
         // The given list becomes the whole set: going from can-review,can-land to can-review
         // drops can-land, and the run has to say so. In the next row a lone comma has only empty
         // members, so the set ends up empty.
         EXPECT_THAT(r.out, HasSubstr(": can-review,can-land → can-review\n⛔ REMOVED can-land from this token -- a "
                                      "grant REPLACES the set; re-run with the full list if that seat still needs it\n"));
       }},
      {"a lone comma clears the set", {"token", "grant", "--name", "only-name", "--caps", ","}, "", 0,
       text::Holds(": can-review → -\n⛔ REMOVED can-review"), text::Is("")},
      {"set-session needs on or off", {"token", "set-session", "x", "maybe"}, "", 1, text::Is(""),
       text::Is("zelto token: usage: zelto token set-session <id> on|off\n")},
      {"revoke needs an id", {"token", "revoke"}, "", 1, text::Is(""),
       text::Is("zelto token: usage: zelto token revoke <id>\n")},
      {"revoke of an unknown id", {"token", "revoke", "bf2d"}, "", 1, text::Is(""),
       text::Is("zelto token: no token has the id \"bf2d\": zelto token ls lists the tokens by id\n")},
      {"another word", {"token", "mint"}, "", 1, text::Is(""),
       text::Is("zelto token: unknown token subcommand \"mint\" (want create|ls|grant|set-session|revoke)\n")},

      {"no accounts yet", {"account"}, "", 0, text::Is("(no accounts)\n"), text::Is("")},
      {"create, the name first", {"account", "create", "alice", "--password", "longenough", "--name", "Alice A"}, "",
       0, text::Is("created account alice (role user)\n"), text::Is("")},
      {"create, the name last", {"account", "create", "--password", "longenough", "--role", "admin", "bob"}, "", 0,
       text::Is("created account bob (role admin)\n"), text::Is("")},
      {"two names", {"account", "create", "--password", "longenough", "c1", "c2"}, "", 1, text::Is(""),
       text::StartsWith("zelto account: usage: zelto account create <username>")},
      {"no password", {"account", "create", "carol"}, "", 1, text::Is(""),
       text::Is("zelto account: --password is required (min 8 chars)\n")},
      {"disable finds the name ignoring case", {"account", "disable", "ALICE"}, "", 0, text::Is("disabled ALICE\n"),
       text::Is("")},
      {"ls", {"account", "ls"}, "", 0,
       text::Is("  alice                user    disabled Alice A\n  bob                  admin   active   \n"),
       text::Is("")},
      {"role", {"account", "role", "bob", "runner"}, "", 0, text::Is("bob is now runner\n"), text::Is("")},
      {"an unknown name changes nothing", {"account", "rm", "zed"}, "", 1, text::Is(""),
       text::Is("zelto account: no account \"zed\"\n")},
      {"rm", {"account", "rm", "bob"}, "", 0, text::Is("permanently deleted bob\n"), text::Is("")},
      {"the password from standard input", {"account", "create", "dave", "--password", "-"}, "longenough\n", 0,
       text::Is("created account dave (role user)\n"), text::Is("")},
      // Seven bytes and the line's end: the end comes off, so the length is refused.
      {"its line ending is no part of it", {"account", "create", "erin", "--password", "-"}, "seven77\n", 1,
       text::Is(""), text::Holds("password must be at least 8 characters")},
      {"an empty standard input is no password", {"account", "create", "erin", "--password", "-"}, "", 1,
       text::Is(""), text::Is("zelto account: --password is required (min 8 chars)\n")},

      {"no scores", {"capability"}, "", 0, text::Is("(no capability scores recorded)\n"), text::Is("")},
      {"a score above 1 is sent as it is", {"capability", "set", "m-one", "1.5"}, "", 0,
       text::Is("set m-one = 1.500\n"), text::Is("")},
      {"not a number", {"capability", "set", "m-two", "high"}, "", 1, text::Is(""),
       text::Is("zelto capability: invalid score \"high\": strconv.ParseFloat: parsing \"high\": invalid syntax\n")},
      {"not finite", {"capability", "set", "m-two", "NaN"}, "", 1, text::Is(""),
       text::Is("zelto capability: invalid score \"NaN\": not a finite number\n")},
      {"infinite", {"capability", "set", "m-two", "-Inf"}, "", 1, text::Is(""),
       text::Is("zelto capability: invalid score \"-Inf\": not a finite number\n")},
      {"ls", {"capability", "ls"}, "", 0, text::Is("  m-one                    1.500\n"), text::Is("")},
      {"help does nothing", {"capability", "set", "-h"}, "", 0, text::StartsWith("Usage:\n  capability"),
       text::Is("")},
  });
  // clang-format on
}

// The first table stores two files whose ids the downloads below need; one stored body is then
// altered on disk. The second table queues tasks, which are read back together from one listing.
TEST_F(DeliverCommands, FilesRenderAndImageRequests) {
  const std::string input = Write("in.bin", std::string(5000, 'i'));
  // Used twice: as an upload that must be refused, and as an empty directory for file get to write
  // into.
  fs::create_directories(home_ + "/adir");
  std::string stored_id, nested_id;
  // clang-format off
  RunRows({
      {"a directory is refused", {"file", "add", home_ + "/adir"}, "", 1, text::Is(""),
       text::Is("zelto file: " + home_ + "/adir is a directory (single files only for now)\n")},
      {"add", {"file", "add", input, "--kind", "training", "--fast"}, "", 0, text::Holds("\tin.bin\tinline\t5000 bytes\n"),
       text::Is(""), [&](const run& r) { stored_id = r.out.substr(0, r.out.find('\t')); }},
      {"add under a nested name", {"file", "add", "--name", "deep/dir/out.txt", input}, "", 0,
       text::Holds("\tdeep/dir/out.txt\t"), text::Is(""),
       [&](const run& r) { nested_id = r.out.substr(0, r.out.find('\t')); }},
  });
  // clang-format on
  auto meta = zk::base::json::Parse(Get("/files/" + stored_id + "/meta")).value_or(zk::base::json::Value());
  EXPECT_EQ(Field(meta, "kind"), "training");
  EXPECT_THAT(Field(meta, "src"), ::testing::EndsWith(":" + input));

  // Only the last element of a stored name is written, in the current directory.
  run got = RunIn({"file", "get", nested_id}, "", home_ + "/adir");
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "wrote out.txt (5000 bytes)\n");
  EXPECT_EQ(fs::file_size(home_ + "/adir/out.txt"), 5000u);
  // A correct out.txt does not rule out folders made along the way, so their absence is checked
  // too.
  EXPECT_FALSE(fs::exists(home_ + "/adir/deep"));

  // A body that is not the recorded one leaves the destination as it was.
  const std::string dest = Write("keep.bin", "earlier");
  // The stored body lies in a file named after its digest, so the test can change the bytes while
  // the recorded digest stays the same.
  const std::string blob = coord_.Dir() + "/blobs/" + Field(meta, "sha256");
  std::string bytes(5000, 'i');
  // Still 5000 bytes, with only the eleventh changed, so a comparison of sizes would pass and only
  // the digest tells the two bodies apart.
  bytes[10] = 'X';
  std::ofstream(blob, std::ios::binary | std::ios::trunc) << bytes;
  got = RunIn({"file", "get", stored_id, dest});
  EXPECT_EQ(got.code, 1);
  EXPECT_THAT(got.err, StartsWith("zelto file: file " + stored_id + ": sha256 mismatch (got "));
  EXPECT_THAT(got.err, HasSubstr(", want " + Field(meta, "sha256") + ")"));
  std::ifstream kept(dest);
  // The earlier content survives only if the digest is checked before the destination is touched.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "earlier");
  // dest lies in home_, so this looks for a partly written download left beside it.
  for (const auto& e : fs::directory_iterator(home_)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".part-")));
  }

  // render and image print the new task's id on standard output, while notices such as "stored
  // in.bin" go to standard error, so the trimmed output is the id. In the row whose file list ends
  // in a comma, the empty second name fails only after the first file has been stored.
  std::string render_id, image_id, plain_image_id;
  // clang-format off
  RunRows({
      {"ls of a task that is not there", {"file", "ls", "--task", "none"}, "", 1, text::Is(""),
       text::Is("zelto file: task none not found\n")},
      {"ls needs a task", {"file", "ls"}, "", 1, text::Is(""), text::Is("zelto file: usage: zelto file ls --task <id>\n")},
      {"another word", {"file", "put"}, "", 1, text::Is(""),
       text::Is("zelto file: unknown file subcommand \"put\" (want add|get|ls)\n")},
      {"render: an empty member of the file list", {"render", "make it", "--file", input + ","}, "", 1,
       text::Is(""), text::Holds("\nzelto render: transfer : stat : no such file or directory\n"),
       [&](const run& r) { EXPECT_THAT(r.err, StartsWith("stored in.bin on server (")); }},
      {"render without a command", {"render", "--priority", "2"}, "", 1, text::Is(""),
       text::Is("zelto render: command is required: zelto render \"<command>\" [flags]\n")},
      {"render", {"render", "--workdir", "/w", "--timeout", "60", "--file", input, "--output", "a.png,b.png",
       "--training", "blender -b x"}, "", 0, text::Holds(""), text::StartsWith("stored in.bin on server ("),
       [&](const run& r) { render_id = zk::base::TrimSpace(r.out); }},
      {"image with a model and a capital X", {"image", "a cat", "--size", "1024X768", "--model", "FLUX.1 Dev",
       "--seed", "-7", "--negative", "dogs"}, "", 0, text::Holds(""), text::Is(""),
       [&](const run& r) { image_id = zk::base::TrimSpace(r.out); }},
      {"image without flags", {"image", "a dog"}, "", 0, text::Holds(""), text::Is(""),
       [&](const run& r) { plain_image_id = zk::base::TrimSpace(r.out); }},
      {"image 0x0 sends no size", {"image", "tiny", "--size", "0x0"}, "", 0, text::Holds(""), text::Is("")},
      {"image size not two numbers", {"image", "x", "--size", "big"}, "", 1, text::Is(""),
       text::Is("zelto image: invalid --size \"big\" (want WxH, e.g. 1024x1024)\n")},
  });
  // clang-format on
  const std::string tasks = Get("/tasks");
  auto render = Find(tasks, "id", render_id);
  EXPECT_EQ(Field(render, "type"), "render");
  EXPECT_EQ(Field(render, "brief"), "blender -b x");
  EXPECT_EQ(Field(render, "requiredCaps"), "[gpu-render]");
  // The file's id changes from run to run, so only its form is checked: sixteen hex digits.
  // "a.png,b.png" becomes two output entries.
  EXPECT_THAT(Field(render, "contextRefs"),
              ::testing::MatchesRegex("\\[workdir=/w timeout=60 file:[0-9a-f]{16} output:a.png output:b.png\\]"));
  auto image = Find(tasks, "id", image_id);
  // The capability is derived from the model's name: "FLUX.1 Dev" is put in lower case and its dot
  // and blank become hyphens. The reference below keeps the name as typed.
  EXPECT_EQ(Field(image, "requiredCaps"), "[image-gen image-model:flux-1-dev]");
  // "1024X768" is split at the capital X into width 1024 and height 768. Sizes and seed must be
  // JSON numbers, and the exact comparison also fixes the order of the keys.
  EXPECT_EQ(Field(image, "contextRefs"),
            R"([{"height":768,"model":"FLUX.1 Dev","negative":"dogs","seed":-7,"width":1024}])");
  EXPECT_EQ(Field(image, "priority"), "3");
  auto plain = Find(tasks, "id", plain_image_id);
  // Without flags an empty object is still sent, and no image-model capability is asked for.
  EXPECT_EQ(Field(plain, "contextRefs"), "[{}]");
  EXPECT_EQ(Field(plain, "requiredCaps"), "[image-gen]");
}

// The reports are filed before they are listed, and the bug is there so that --kind feature has
// something to leave out. cost, runs and workers are read with nothing recorded, so they show
// zeros or the header alone. Endpoints are added through the API at the end.
TEST_F(DeliverCommands, ReportsAuditAndListings) {
  // 40 bytes, then a three-byte character across the 39-byte cut.
  const std::string long_title = std::string(38, 't') + "€€";
  // 42 bytes are shown whole, while long_title, 38 plus two characters of three bytes each, has 44
  // and is cut. A cut after 39 bytes would split the first "€", which fills bytes 39 to 41, so the
  // listing goes back to 38 and adds "…".
  const std::string exact = std::string(42, 'e');
  // clang-format off
  RunRows({
      {"a title after the flags", {"report", "bug", "--body", "steps", "crash on start"}, "", 0,
       text::StartsWith("filed bug report "), text::Is("")},
      {"no title", {"report", "feature", "--body", "b"}, "", 1, text::Is(""),
       text::Is("zelto report: title required: zelto report feature \"<title>\" [--body ...]\n")},
      {"a long title", {"report", "feature", long_title}, "", 0, text::StartsWith("filed feature report "),
       text::Is("")},
      {"an exact title", {"report", "feature", exact}, "", 0, text::StartsWith("filed feature report "),
       text::Is("")},
      {"status needs two words", {"report", "status", "x"}, "", 1, text::Is(""),
       text::Is("zelto report: usage: zelto report status <id> <open|triaged|done|wontfix>\n")},
      {"another word", {"report", "idea"}, "", 1, text::Is(""),
       text::Is("zelto report: unknown report subcommand \"idea\" (want bug|feature|status)\n")},
      {"reports cut titles on a character", {"reports", "--kind", "feature"}, "", 0,
       text::Holds(std::string(38, 't') + "…\n"), text::Is(""),
       [&](const run& r) {
         EXPECT_THAT(r.out, StartsWith("ID  "));
         EXPECT_THAT(r.out, HasSubstr(exact + "\n"));
         EXPECT_EQ(r.out.find("crash on start"), std::string::npos);
       }},
      {"audit verify", {"audit", "verify"}, "", 0, text::StartsWith("audit chain intact — "), text::Is("")},
      {"audit", {"audit", "--limit", "2"}, "", 0, text::Holds(" -> 200\n"), text::Is(""),
       [&](const run& r) { EXPECT_EQ(countLines(r.out, [](const std::string&) { return true; }), 2u); }},
      {"cost", {"cost"}, "", 0, text::Is("frontier avoided: $0.0000\nfrontier spent:   $0.0000\n"), text::Is("")},
      {"runs", {"runs", "--since", "5"}, "", 0,
       text::Is("TASK  STAGE  ENDPOINT  TOKENS_IN  TOKENS_OUT  COST  FRONTIER_EQ  WHEN  PROJECT  OUTCOME\n"),
       text::Is("")},
      {"workers", {"workers", "ignored"}, "", 0, text::Is("ID  NAME  STATUS  AGE  ROLE  CAPS\n"), text::Is("")},
  });
  // clang-format on
  // Endpoints: free, priced and unpriced.
  for (const char* body : {R"({"provider":"ollama","model":"free","costInPerMtok":0,"costOutPerMtok":0})",
                           R"({"provider":"openai","model":"priced","costInPerMtok":1,"costOutPerMtok":2.5})",
                           R"({"provider":"local","model":"unpriced"})"}) {
    auto a = coord_.Raw("POST", "/endpoints", coord_.AdminToken(), body);
    // Stops the test, because each check of the listing below needs these endpoints.
    ASSERT_EQ(a.Status, 200) << a.Body;
  }
  run all = RunIn({"endpoints"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_THAT(all.out, ::testing::ContainsRegex("ollama +free +0 +0.0000 +true"));
  // The rate shown is the output one: this endpoint costs 1 in and 2.5 out and shows 2.5000. A
  // price of 0 shows as 0.0000, and a price never given as "unpriced".
  EXPECT_THAT(all.out, ::testing::ContainsRegex("openai +priced +0 +2.5000 +true"));
  EXPECT_THAT(all.out, ::testing::ContainsRegex("local +unpriced +0 +unpriced +true"));
  run zero = RunIn({"endpoints", "--zero-rate"});
  // The header and one endpoint make two lines, so an endpoint without a price does not pass as
  // one with a zero rate.
  EXPECT_EQ(countLines(zero.out, [](const std::string&) { return true; }), 2u) << zero.out;
  EXPECT_THAT(zero.out, HasSubstr(" free "));
}

}  // namespace
