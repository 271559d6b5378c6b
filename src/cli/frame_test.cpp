/*
 * Tests the program's frame at three levels: its small helpers called directly, the usage text and
 * verb table checked against each other, and whole runs of Main over string streams. Many expected
 * values are exact counts or exact texts, so adding a verb, a sub-verb or a usage line means
 * changing the numbers here too. Help mode outlives a call, so tests that switch it on hold a
 * guard that switches it off again before the next case or test begins.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "base/flag.h"
#include "base/text.h"
#include "cli/frame.h"
#include "cli/frame_internal.h"
#include "mail/env_test.h"
#include "version/version.h"

namespace zk::cli {
namespace {

using ::testing::HasSubstr;

// The final newline does not give an extra empty line, but a blank line inside or at the end of
// the text is kept: "a\n\n" gives "a" and "".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A blank line gives npos, which is larger than any column the tests allow.
size_t indentOf(const std::string& line) { return line.find_first_not_of(' '); }

// Help mode is process state: each test that turns it on turns it off.
struct helpModeOff {
  // Done in a destructor so that it also happens when an ASSERT leaves the test early.
  ~helpModeOff() { setHelpModeForTest(false); }
};

// The counts fit together: 3 lines of head, 142 lines of commands and 2 of foot make 147. The 142
// are 90 command lines and the 52 continuation lines that the table below adds up to.
TEST(Usage, LinesCountsAndIndents) {
  const std::string& text = usageText();
  const auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), 147u);
  EXPECT_EQ(lines[0], "Usage: zelto <command> [args...]");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Commands:");
  EXPECT_EQ(lines[145], "");
  EXPECT_EQ(lines[146], "Connection: set ZELTO_COORDINATOR (default http://localhost:7000) and ZELTO_TOKEN.");
  EXPECT_TRUE(text.ends_with(".\n"));
  // A "%s" left over would mean that a placeholder in the text was never filled in.
  EXPECT_EQ(text.find("%s"), std::string::npos);
  EXPECT_THAT(lines[3], ::testing::StartsWith("  task add \"<brief>\" [--type] [--priority]"));
  EXPECT_THAT(lines[3], ::testing::EndsWith("[--deps id1,id2] [--tags dimension:value,...]"));

  // Every command line with its continuation lines: how many, at which
  // indents, and where a remark on the command line itself starts.
  struct entry {
    std::string line;
    std::vector<size_t> indents;
  };
  std::vector<entry> entries;
  for (size_t i = 3; i < 145; ++i) {
    const std::string& l = lines[i];
    // An indent of two opens a new entry; a deeper line belongs to the entry before it, so the
    // first line must be a command line. A blank line would be taken in with npos as its indent
    // and fail the checks further down.
    if (indentOf(l) == 2) {
      entries.push_back({l, {}});
    } else {
      ASSERT_FALSE(entries.empty());
      ASSERT_GE(indentOf(l), 3u) << l;
      entries.back().indents.push_back(indentOf(l));
    }
  }
  ASSERT_EQ(entries.size(), 90u);
  struct want {
    size_t count, min, max, remark;  // remark: the column a same-line remark starts at, 0 for none
  };
  // Command lines that continue are keyed by their opening words. A line that fits no key must
  // have no continuation lines, so a new one that wraps has to be added here.
  const std::map<std::string, want> described = {
      {"review", {7, 5, 5, 0}},
      {"pipeline", {2, 5, 5, 0}},
      {"roadmap", {4, 5, 5, 0}},
      {"tags list", {2, 28, 28, 28}},
      {"lessons for-task", {4, 28, 28, 0}},
      {"lessons add", {4, 28, 28, 0}},
      {"bundle fetch", {2, 35, 35, 35}},
      {"msg send", {13, 8, 12, 0}},
      {"inbox", {2, 28, 28, 28}},
      {"backup", {2, 5, 5, 0}},
      {"init", {2, 28, 28, 0}},
      {"task add", {3, 28, 28, 0}},
      {"runner join", {3, 28, 28, 0}},
      {"account", {2, 28, 28, 0}},
  };
  size_t matched = 0;
  for (const auto& e : entries) {
    std::string key;
    for (const auto& [k, _] : described) {
      // The space after the key makes it end at a word boundary, so "init" cannot match a longer
      // word. Should two keys fit, the longer one is taken.
      if (e.line.starts_with("  " + k + " ") && k.size() > key.size()) key = k;
    }
    SCOPED_TRACE(e.line);
    if (key.empty()) {
      EXPECT_TRUE(e.indents.empty());
      continue;
    }
    ++matched;
    const want& w = described.at(key);
    EXPECT_EQ(e.indents.size(), w.count);
    for (size_t in : e.indents) {
      EXPECT_GE(in, w.min);
      EXPECT_LE(in, w.max);
    }
    if (w.remark > 0) {
      // The length is asserted first because the next lines index into the text. With a remark at
      // 28, columns 26 and 27 must be blank and 28 must not.
      ASSERT_GT(e.line.size(), w.remark);
      EXPECT_EQ(e.line[w.remark - 1], ' ');
      EXPECT_NE(e.line[w.remark], ' ');
      EXPECT_EQ(e.line.substr(w.remark - 2, 2), "  ");
    }
  }
  // A key that no line starts with leaves the count short, which catches a renamed command whose
  // entry here was left behind.
  EXPECT_EQ(matched, described.size());
}

// The line counts include the "Usage:" heading: "msg send" has one command line and 13
// continuation lines, so 15 in all, and "task add" has 1 + 3 + 1 = 5. An unknown verb prints 149:
// the 147 lines of the full text, the heading, and a blank line, because the text already ends in
// a newline and printVerbHelp adds another.
TEST(Help, SelectionByPath) {
  struct Case {
    std::vector<std::string> path;
    std::vector<std::string> first;  // the first lines printed
    size_t lines;
    std::string absent;  // a text that must not be printed
    // clang-format off
  } cases[] = {
      {{"budget", "show"}, {"Usage:", "  budget <show [--project P] | set --limit <usd> [--alert-pct N] [--hard-stop] "
                                     "| rm [--project P]>"}, 2, ""},
      {{"msg", "send", "bob", "hi"}, {"Usage:", "  msg send <to> \"<body>\" [--kind task]"}, 15, "msg ack"},
      {{"task", "add", "a brief"}, {"Usage:"}, 5, "task show"},
      {{"task"}, {"Usage:"}, 13, "image"},
      {{"workers", "rm"}, {"Usage:", "  workers rm <id...>"}, 2, ""},
      {{"workers"}, {"Usage:", "  workers", "  workers rm <id...>"}, 3, ""},
      {{"nosuch", "verb"}, {"Usage:", "Usage: zelto <command> [args...]", "", "Commands:"}, 149, ""},
      {{"pipeline", "show"}, {"usage: zelto pipeline <list|show|set|validate|rm> [args]", ""}, 20, "Usage:"},
      {{"roadmap", "items"}, {"Usage:", "zelto roadmap — per-project ordered work, cut into scope slices (design §3)"},
       28, ""},
      {{"coordinator", "update"}, {"Usage:", "  coordinator update              (trigger an immediate update check on "
                                             "the coordinator)"}, 2, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.front() + (c.path.size() > 1 ? " " + c.path[1] : ""));
    std::ostringstream out;
    printVerbHelp(c.path, out);
    const auto lines = linesOf(out.str());
    EXPECT_EQ(lines.size(), c.lines) << out.str();
    // Bounded by both sizes, so that output that is too short fails on its count instead of being
    // read past its end.
    for (size_t i = 0; i < c.first.size() && i < lines.size(); ++i) EXPECT_EQ(lines[i], c.first[i]);
    if (!c.absent.empty()) {
      EXPECT_EQ(out.str().find(c.absent), std::string::npos);
    }
  }
  EXPECT_TRUE(matchesPath("  budget <show | set>", {"budget"}));
  // The second word of the line is "<show", not "show". This is why helpFor needs its second try
  // with the verb alone.
  EXPECT_FALSE(matchesPath("  budget <show | set>", {"budget", "show"}));
  // A path longer than the line cannot match.
  EXPECT_FALSE(matchesPath("  workers", {"workers", "rm"}));
}

// Covers where the search for a help flag stops and what is handed on. "-x" ends the path, so
// "bob" is dropped and "-h" put back after "send". The empty word in the "fact" case is no flag
// and stays in the path; no line starts with "fact" and an empty word, so the lines of "fact"
// alone are printed. "--" hides the "-h" after it. An unknown verb still turns help mode on and
// goes to dispatch.
TEST(Help, RequestStep) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    std::vector<std::string> after;  // the arguments dispatch receives
    bool help_mode;
    std::string out_starts;
    // clang-format off
  } cases[] = {
      {{"-h"}, 0, {}, false, "Usage: zelto <command> [args...]\n"},
      {{"--help=yes", "task"}, 0, {}, false, "Usage: zelto <command> [args...]\n"},
      {{"task", "add", "x", "--help=1"}, std::nullopt, {"task", "add", "x", "--help=1"}, true, "Usage:\n  task add"},
      {{"msg", "send", "-x", "bob", "-h"}, std::nullopt, {"msg", "send", "-h"}, true, "Usage:\n  msg send"},
      {{"fact", "", "k", "-help"}, std::nullopt, {"fact", "", "k", "-help"}, true, "Usage:\n  fact set"},
      {{"task", "add", "--", "-h"}, std::nullopt, {"task", "add", "--", "-h"}, false, ""},
      {{"task", "add", "-help-me"}, std::nullopt, {"task", "add", "-help-me"}, false, ""},
      {{"pipeline", "-h"}, 0, {}, false, "usage: zelto pipeline"},
      {{"roadmap", "new", "--h"}, 0, {}, false, "Usage:\nzelto roadmap"},
      {{"nosuch", "-h"}, std::nullopt, {"nosuch", "-h"}, true, "Usage:\nUsage: zelto <command>"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    // Made anew for each case, so a case that turns help mode on cannot change what the next one
    // sees.
    helpModeOff off;
    std::ostringstream out;
    helpRequest got = beginHelpRequest(c.args, out);
    EXPECT_EQ(got.Exit, c.exit);
    // With an exit code set nothing is dispatched, so the arguments are compared only without one.
    if (!c.exit) {
      EXPECT_EQ(got.Args, c.after);
    }
    EXPECT_EQ(inHelpMode(), c.help_mode);
    EXPECT_TRUE(out.str().starts_with(c.out_starts)) << out.str().substr(0, 80);
    if (c.out_starts.empty()) {
      EXPECT_EQ(out.str(), "");
    }
  }
}

// The value after "=" is ignored, even "false" or none at all. Case matters, and so does the
// number of dashes: "---help" still has one left after two are taken off.
TEST(Help, FlagSpellings) {
  for (const char* yes : {"-h", "--h", "-help", "--help", "-h=1", "--help=false", "-help="}) {
    EXPECT_TRUE(IsHelpFlagArg(yes)) << yes;
  }
  for (const char* no : {"help", "h", "---help", "-H", "--Help", "-hh", "-", "--", "", "-x=help", "--helpme"}) {
    EXPECT_FALSE(IsHelpFlagArg(no)) << no;
  }
}

class FrameRun : public mail::testing::EnvTest {
 protected:
  struct ran {
    int code;
    std::string out, err;
  };
  // Runs the whole program with empty standard input. Main flushes its own streams before it
  // returns, so both strings are complete when they are read.
  ran Run(const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    int code = Main(args, in, out, err);
    return {code, out.str(), err.str()};
  }
};

TEST_F(FrameRun, NoArgumentsVersionAndUnknownVerbs) {
  auto none = Run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, usageText());
  EXPECT_EQ(none.out, "");
  // One line says what was wrong, then the usage.
  for (const char* verb : {"help", "nosuch", "Task", "lesson"}) {
    auto r = Run({verb, "x"});
    EXPECT_EQ(r.code, 2) << verb;
    EXPECT_EQ(r.err, "zelto: unknown command \"" + std::string(verb) + "\"\n" + usageText());
  }
  // help with a known verb: that verb's usage rather than the whole text.
  auto help = Run({"help", "budget", "show", "--project", "p"});
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err,
            "zelto: unknown command \"help\"; the usage of \"budget show\" (also: zelto budget --help):\nUsage:\n  "
            "budget <show [--project P] | set --limit <usd> [--alert-pct N] [--hard-stop] | rm [--project P]>\n");
  // A verb that prints its name back cannot drive the terminal.
  auto hostile = Run({"\x1b]0;t\x07"});
  EXPECT_EQ(hostile.code, 2);
  EXPECT_THAT(hostile.err, ::testing::StartsWith("zelto: unknown command \"\\x1b]0;t\\a\"\n"));
  // In the last case the version request wins over the help flag, since Main looks at the first
  // argument before it searches for help.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"version"}, {"-version"}, {"--version", "-h"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, version::Text() + "\n");
  }
}

TEST(VerbTable, EveryRowIsFoundAndServed) {
  size_t verbs = 0, subs = 0;
  for (const auto& c : commandTable()) {
    SCOPED_TRACE(c.Verb + " " + c.Sub);
    ASSERT_NE(findVerb(c.Verb), nullptr);
    if (c.Sub.empty()) {
      ++verbs;
      // Compared by address, so a second row for the same verb, or a lookup that lands on a
      // sub-verb's row, would fail.
      EXPECT_EQ(findVerb(c.Verb), &c);
      // A verb has its own handler, or the usage errors of its sub-verbs.
      EXPECT_NE(static_cast<bool>(c.Run), !c.Missing.empty());
      // The two usage errors come as a pair: Main uses Missing when no word follows the verb and
      // Unknown when one does.
      EXPECT_EQ(c.Missing.empty(), c.Unknown.empty());
    } else {
      ++subs;
      // Main calls a sub-verb's handler without testing that there is one, so each such row needs
      // it.
      EXPECT_TRUE(c.Run);
      EXPECT_EQ(findSubVerb(c.Verb, c.Sub), &c);
    }
  }
  EXPECT_EQ(verbs, 62u);
  // One term for each verb, in the order of the cases in SubVerbUsage below, and 3 for the last
  // group: 38 rows.
  EXPECT_EQ(subs, 9u + 2 + 2 + 2 + 6 + 7 + 4 + 2 + 1 + 3);  // the nine sub-verb verbs, then land, workers, protocol
  EXPECT_EQ(findVerb("task add"), nullptr);
  // A verb's own row has an empty Sub, so an empty word must not be answered with that row.
  EXPECT_EQ(findSubVerb("task", ""), nullptr);
}

// The usage text cannot drift from the verbs: each row's command lines
// start with its own words, and every verb has a line.
TEST(VerbTable, UsageLinesNameTheirRow) {
  std::set<std::string> listed;
  for (const auto& c : commandTable()) {
    SCOPED_TRACE(c.Verb + " " + c.Sub);
    for (const auto& line : linesOf(c.Usage)) {
      // Continuation lines are indented further and need not name the verb.
      if (indentOf(line) != 2) continue;
      const auto fields = base::Fields(line);
      ASSERT_FALSE(fields.empty());
      EXPECT_EQ(fields[0], c.Verb) << line;
      if (!c.Sub.empty()) {
        ASSERT_GE(fields.size(), 2u) << line;
        EXPECT_EQ(fields[1], c.Sub) << line;
      }
      // Collected by verb and not by row, because a row's Usage may be empty when the lines of
      // another row cover it.
      listed.insert(c.Verb);
    }
  }
  for (const auto& c : commandTable()) EXPECT_TRUE(listed.contains(c.Verb)) << c.Verb;
}

// These errors come from the frame itself, so they exit with 1 and carry no "zelto <verb>:" in
// front. An empty unknown in the table means that the text is the same as for a missing sub-verb.
TEST_F(FrameRun, SubVerbUsage) {
  struct Case {
    std::string verb, missing, unknown;
    // clang-format off
  } cases[] = {
      {"task", "usage: zelto task <add|show|revalidate|done|cancel|claim|project> ...",
       "unknown task subcommand \"frob\" (want add|show|revalidate|done|cancel|claim|project)"},
      {"session", "usage: zelto session <register|heartbeat> ...",
       "unknown session subcommand \"frob\" (want register|heartbeat)"},
      {"fact", "usage: zelto fact <set|get> ...", "unknown fact subcommand \"frob\" (want set|get)"},
      {"job", "usage: zelto job <set|rm> ...", "unknown job subcommand \"frob\" (want set|rm)"},
      {"msg", "usage: zelto msg <send|show|ack|read|unread|status> ...",
       "unknown msg subcommand \"frob\" (want send|show|ack|read|unread|status)"},
      {"project", "usage: zelto project <use|create> <name>",
       "usage: zelto project <use|create|retire|reactivate|delete|set|show> <name>"},
      {"endpoint", "usage: zelto endpoint <add --provider <p> --model <m> [...] | add --preset "
                   "<llamacpp|vllm|lmstudio> [--model <m>] [...] | add-ollama [--url] [--tier] | rm <id...> | "
                   "hosted <id> <yes|no|unset>>", ""},
      {"runner", "usage: zelto runner <join <coordinator> --token <t> [--name] [--ollama] [--install] | update "
                 "[--restart] [--runner-bin]>", ""},
      {"coordinator", "usage: zelto coordinator <update>", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    auto missing = Run({c.verb});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, c.missing + "\n");
    // "frob" appears in the message only where the row's text has a %q to take it; "project"
    // answers any unknown word with a fixed line.
    auto unknown = Run({c.verb, "frob"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, (c.unknown.empty() ? c.missing : c.unknown) + "\n");
  }
  // The three verbs whose one sub-verb is taken on its exact word only.
  EXPECT_EQ(Run({"land", "deny-identity", "frob"}).err,
            "zelto land: unknown subcommand \"frob\": want add, remove or show\n");
  // Any other word is land's task id: its own refusals show it got there.
  const std::string land_extra =
      " — it would be silently discarded\n  land takes exactly one task id; put every flag after it\n  usage: zelto "
      "land <task-id> [--branch b] [--base b] [--force] [--squash]\n";
  EXPECT_EQ(Run({"land", "T1", "x"}).err, "zelto land: unexpected argument \"x\"" + land_extra);
  EXPECT_EQ(Run({"land"}).err,
            "zelto land: usage: zelto land <task-id> [--branch b] [--base b] [--head-sha s] [--force] [--squash]\n");
  // The prefix names the verb without its sub-verb, because Main passes only the verb to
  // finishRun.
  EXPECT_EQ(Run({"workers", "rm"}).err, "zelto workers: usage: zelto workers rm <id>\n");
  // In capitals the word is no sub-verb, so land takes it as the task id and refuses "y" as one
  // argument too many.
  EXPECT_EQ(Run({"land", "DENY-IDENTITY", "y"}).err, "zelto land: unexpected argument \"y\"" + land_extra);
  EXPECT_EQ(Run({"protocol", "set"}).err, "zelto protocol: usage: zelto protocol set <file>|-\n");
}

// Each way a run can end, by the code and the line finishRun gives. The wrapped exit error keeps
// its code 5 although another error surrounds it, and its line shows the text of both. The usage
// line is printed as it stands, without "zelto backup:".
TEST(Frame, HowARunEnds) {
  struct Case {
    std::string name;
    base::Error err;
    bool help;
    int code;
    std::string line;
    // clang-format off
  } cases[] = {
      {"success", {}, false, 0, ""},
      {"an error", base::NewError("list tasks: GET /tasks: 500: down"), false, 1,
       "zelto backup: list tasks: GET /tasks: 500: down\n"},
      {"a wrapped exit error", base::Errorf("backup: %w", exitf(5, "snapshot %s is stale", "zelto-1.db")), false, 5,
       "zelto backup: backup: snapshot zelto-1.db is stale\n"},
      {"a silent exit", base::MakeError<exitNow>(2, ""), false, 2, ""},
      {"a usage line", fatalUsage("usage: zelto job <set|rm> ..."), false, 1, "usage: zelto job <set|rm> ...\n"},
      {"help mode takes any error", exitf(7, "stale"), true, 0, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helpModeOff off;
    // Set only after the table is built: fatalUsage reads help mode when it is called, so the
    // usage case above was made with code 1 and its line kept.
    setHelpModeForTest(c.help);
    std::ostringstream errs;
    EXPECT_EQ(finishRun("backup", c.err, errs), c.code);
    EXPECT_EQ(errs.str(), c.line);
  }
  // An exit error's text is its cause's, and the cause stays reachable.
  const base::Error sentinel = base::NewError("stale");
  // exitf formats its cause with %w, so the sentinel is reached through two layers, the ExitError
  // and the wrapped text.
  base::Error coded = exitf(7, "backup: %w", sentinel);
  EXPECT_EQ(coded.Message(), "backup: stale");
  EXPECT_TRUE(base::Is(coded, sentinel));
  helpModeOff off;
  setHelpModeForTest(true);
  // The error is held: As points into it.
  const base::Error usage = fatalUsagef("usage: %s", "x");
  // Made in help mode, the error already carries code 0 and no line, so it is silent even before
  // finishRun looks at the mode.
  const auto* silent = base::As<exitNow>(usage);
  ASSERT_NE(silent, nullptr);
  EXPECT_EQ(silent->Code, 0);
  EXPECT_EQ(silent->Line, "");
}

// A build of 0 is found and differs from none at all, which is why the flag is compared along with
// the number. The sign and the space are refused by the digit check; the twenty nines pass it and
// fail in the conversion, being above the int64_t maximum of 9223372036854775807.
TEST(Frame, BuildNumber) {
  struct Case {
    std::string version;
    int64_t n;
    bool ok;
  } cases[] = {
      {"0.1.0+3550.abc123", 3550, true},
      {"0.1.0+0.unknown", 0, true},
      {"0.1.0+42", 42, true},
      {"0.1.0", 0, false},
      {"0.1.0+.abc", 0, false},
      {"0.1.0+35a0.abc", 0, false},
      {"0.1.0+-5.abc", 0, false},
      {"0.1.0+ 5.abc", 0, false},
      {"0.1.0+99999999999999999999.x", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildNumber(c.version), std::make_pair(c.n, c.ok)) << c.version;
  }
}

TEST(Frame, RejectFlagsAndLeftovers) {
  const std::string usage = "zelto report <bug|feature> \"<title>\"";
  // "--body" is accepted, "-" counts as text, and the others do not start with a dash.
  EXPECT_FALSE(rejectFlaglikeArg(usage, {"a", "-", "--body", "text"}, {"--body"}));
  EXPECT_EQ(rejectFlaglikeArg(usage, {"a", "--body=x"}, {"--body", "--kind"}).Message(),
            "unknown flag \"--body=x\" — this command takes positional text, and an unrecognised flag would "
            "otherwise be recorded as part of it\n  the flags it does accept: --body --kind\n  usage: " +
                usage);
  // With nothing accepted, the line that lists the accepted flags is left out.
  EXPECT_EQ(rejectFlaglikeArg(usage, {"--"}, {}).Message(),
            "unknown flag \"--\" — this command takes positional text, and an unrecognised flag would otherwise be "
            "recorded as part of it\n  usage: " +
                usage);
  // "--" has no special standing: it passes only because it is listed.
  EXPECT_FALSE(rejectFlaglikeArg(usage, {"--"}, {"--"}));
  EXPECT_FALSE(rejectLeftoverArgs(usage, "hint", {}));
  // Only the first leftover is named, however many there are.
  EXPECT_EQ(
      rejectLeftoverArgs(usage, "put the title in quotes", {"extra", "more"}).Message(),
      "unexpected argument \"extra\" — it would be silently discarded\n  put the title in quotes\n  usage: " + usage);
}

TEST(Frame, ParseOrExit) {
  std::istringstream in;
  std::ostringstream out, err;
  const Streams io{in, out, err};
  {
    base::FlagSet fs("job set");
    std::string* name = fs.String("name", "", "the job's name");
    // Parsing ends at the first word that is no flag, so "rest" is left over without an error.
    EXPECT_FALSE(parseOrExit(fs, {"--name", "nightly", "rest"}, io));
    EXPECT_EQ(*name, "nightly");
  }
  {
    base::FlagSet fs("job set");
    (void)fs.String("name", "", "the job's name");
    const base::Error stop = parseOrExit(fs, {"-h"}, io);
    const auto* help = base::As<exitNow>(stop);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->Code, 0);
    EXPECT_THAT(err.str(), HasSubstr("the job's name"));
  }
  {
    base::FlagSet fs("job set");
    const base::Error stop = parseOrExit(fs, {"--nope"}, io);
    const auto* bad = base::As<exitNow>(stop);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->Code, 2);
    EXPECT_EQ(bad->Line, "");
    // err gathers the output of all three blocks, so this looks for a text that only the unknown
    // flag causes.
    EXPECT_THAT(err.str(), HasSubstr("flag provided but not defined: -nope"));
  }
  // Flag lists and parse errors go to the error stream, even for a help request.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace zk::cli
