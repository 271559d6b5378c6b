/*
 * Tests the steps by which a session-start hook reaches a seat: parsing the override file, running
 * a script with --resolve-only to learn the coordinator, role and caps it would register, deciding
 * whether to withhold a refresh, and wiring the hook into the settings JSON. State passes between
 * the steps through files under the fixture's home, namely the override file, the installed hook,
 * the settings file and its backup, and through opts_. The last two tests run the shipped script
 * itself, and one of them feeds it the same table as the parser so that both readings stay equal.
 * Product messages are compared as text, so rewording one means changing it here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <zk_testdata.h>
#include <fstream>

#include "wake/seat_test.h"

namespace zk::wake {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A resolution that must finish gets this long: the shipped hook starts
// python3 up to six times, which a loaded machine takes seconds for. The
// product's own 20 s is for a seat, not for a test sharing its cores.
constexpr resolveLimits kUnhurried{std::chrono::seconds(120), std::chrono::seconds(2)};

// \n, \r, \t, \xHH and \\ of the cases file.
std::string unescapeCase(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the string has nothing to escape and is kept as it stands.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x') {
      // Takes the two digits after the x: for \x41, substr gives "41" and the result is 'A'.
      // Moving i by 2 leaves it on the last digit, and the loop's own ++i then steps past it. The
      // cast keeps values above 0x7f as raw bytes, so a row can hold text that is not valid UTF-8.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      // An unlisted escape yields the character itself, which is how a doubled backslash becomes a
      // single one.
      out += c;
    }
  }
  return out;
}

// Adds the override file's location and a lookup of the hook payload to the common seat fixture.
// The wiring tests build on it as well.
class HookSeat : public seat::Seat {
 protected:
  // Has to agree with what fleetOverridePath derives from HOME, because the tests write here while
  // the code under test finds the file by its own means.
  std::string OverridePath() const { return home_ + "/.zelto/session-start.env"; }
  // Hands out a reference, so a test that keeps the result also keeps its vector in a local
  // variable for as long.
  const File& Hook(const std::vector<File>& files) { return seat::Named(files, "zelto-session-start.sh"); }
};

// Runs the parser over a tab-separated table whose columns are the case name, the escaped file
// content, the variable asked for, yes or no for whether it is stated, and the expected value.
TEST_F(HookSeat, OverrideCases) {
  std::ifstream in(std::string(ZK_TESTDATA_DIR) + "/override_cases.tsv");
  ASSERT_TRUE(in);
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    // Splits by hand so that empty columns survive: a row ending in a tab still gets a last column
    // "", which is how the table expresses a variable that is stated as empty.
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Must be an ASSERT, since the lines below index up to cols[4].
    ASSERT_EQ(cols.size(), 5u) << line;
    Write(OverridePath(), unescapeCase(cols[1]));
    const auto stated = overrideStated(OverridePath(), cols[2]);
    // Stated and empty differs from not stated at all, so presence is checked apart from the
    // value.
    EXPECT_EQ(stated.has_value(), cols[3] == "yes") << cols[0];
    if (stated) {
      EXPECT_EQ(*stated, cols[4]) << cols[0];
    }
    ++cases;
  }
  // Without a lower bound, a table reduced to comments would pass with no case run.
  EXPECT_GE(cases, 20);
  EXPECT_FALSE(overrideStated(home_ + "/none", "ZELTO_COORDINATOR"));
  // When HOME occurs more than once the last entry wins. An empty last entry gives no path at all
  // rather than falling back to the earlier /a.
  EXPECT_EQ(fleetOverridePath({"HOME=/a", "X=1", "HOME=/b"}), "/b/.zelto/session-start.env");
  EXPECT_EQ(fleetOverridePath({"HOME=/a", "HOME="}), "");
  EXPECT_EQ(fleetOverridePath({}), "");
}

TEST_F(HookSeat, ResolutionAndItsFailures) {
  // The values are chosen to show that a role may contain a space and that empty caps are a valid
  // answer, not a missing line.
  auto ok = resolveHookScript(seat::kEnvHook,
                              {"HOOK_COORD=http://c", "HOOK_ROLE=a b", "HOOK_CAPS=", "PATH=/usr/bin:/bin"}, kUnhurried);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->coordinator, "http://c");
  EXPECT_EQ(ok->role, "a b");
  EXPECT_EQ(ok->caps, "");

  // The second line is the marker by which a script claims the resolve-only mode. Each body below
  // needs it, or the script would be refused as too old, like the one at the end of this test.
  const std::string head = "#!/usr/bin/env bash\n# zelto-session-start: resolve-only v1\n";
  struct failCase {
    std::string body, message;
    // The first limit bounds the script's own run, the second how long its output may stay open
    // after that. The default keeps the first long and the second short, so the row with a
    // background sleep ends after 200ms while ordinary rows still get time to start bash.
    resolveLimits limits = {kUnhurried.timeout, 200ms};
  };
  // The two bounds are met by scripts that never end (a sleep far longer
  // than any bound), so the answers do not depend on the machine's speed.
  const std::vector<failCase> cases = {
      {"printf 'coordinator=a\\nrole=b\\ncaps=c\\nextra=d\\n'", "resolving printed 4 line(s), want exactly 3"},
      {"printf 'coordinator=a\\nrole=b\\nrole=c\\n'", "resolving printed an unreadable line \"role=c\""},
      {"printf 'coordinator=a\\nRole=b\\ncaps=c\\n'", "resolving printed an unknown key \"Role\""},
      {"printf 'coordinator=a\\nrole\\ncaps=c\\n'", "resolving printed an unreadable line \"role\""},
      {"printf ''", "resolving printed 1 line(s), want exactly 3"},
      {"echo '  boom ' >&2; exit 3", "resolving exited exit status 3: boom"},
      {"exec sleep 3600", "resolving did not finish within 300ms", {300ms, 200ms}},
      {"sleep 3600 & printf 'coordinator=a\\nrole=b\\ncaps=c\\n'",
       "resolving left a process holding its output open past 200ms"},
  };
  for (const auto& c : cases) {
    // The line counts in the messages ignore a final newline: four printed lines count as 4, while
    // empty output still counts as one line. In the exit 3 row, the text after the colon is the
    // script's standard error with its outer blanks trimmed.
    auto r = resolveHookScript(head + c.body + "\n", {"PATH=/usr/bin:/bin"}, c.limits);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  auto old = resolveHookScript("#!/usr/bin/env bash\necho registered\n", {});
  ASSERT_FALSE(old);
  // Compared by error identity instead of by text, because hookRefreshWithheld has to tell a copy
  // that predates the mode from one that claims it and fails.
  EXPECT_TRUE(base::Is(old.error(), errPredatesResolveOnly()));
}

// The resolve time-out a seat sets in its environment, and the default for
// anything that is not a positive duration.
TEST_F(HookSeat, TheResolveTimeOutComesFromTheEnvironment) {
  const std::string name(kHookResolveTimeoutEnv);
  const char* was = getenv(name.c_str());
  // Copies the value before the first setenv, which may invalidate the pointer getenv returned.
  // Afterwards `was` serves only to tell unset from set.
  const std::string saved = was ? was : "";
  const std::vector<std::pair<std::optional<std::string>, std::chrono::nanoseconds>> cases = {
      {std::nullopt, kHookResolveTimeout}, {"2m", std::chrono::minutes(2)}, {" 90s ", std::chrono::seconds(90)},
      {"0s", kHookResolveTimeout},         {"-5s", kHookResolveTimeout},    {"soon", kHookResolveTimeout},
      {"", kHookResolveTimeout},
  };
  for (const auto& [value, want] : cases) {
    // Unset and set to "" are separate rows, hence the optional.
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
    // DefaultOptions reads the variable on each call, so it has to be set first. EXPECT lets the
    // loop run on to the restore below, where an ASSERT would return early and leave the variable
    // changed for later tests.
    EXPECT_EQ(DefaultOptions(home_, "v").HookResolveTimeout, want) << value.value_or("(unset)");
  }
  if (was) {
    setenv(name.c_str(), saved.c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

// The script reports on its own surroundings through the three answer fields: the working
// directory as coordinator, the mode of its own file as role, and its first argument as caps.
TEST_F(HookSeat, ResolutionRunsACopyInATemporaryDirectoryItRemoves) {
  const std::string tmp = home_ + "/tmp";
  fs::create_directories(tmp);
  const char* was = getenv("TMPDIR");
  const std::string saved = was ? was : "";
  // TMPDIR belongs to the whole process, so it is put back before the first ASSERT that could
  // leave the test.
  setenv("TMPDIR", tmp.c_str(), 1);
  auto r = resolveHookScript(
      "#!/usr/bin/env bash\n# zelto-session-start: resolve-only v1\n"
      "printf 'coordinator=%s\\nrole=%s\\ncaps=%s\\n' \"$PWD\" \"$(stat -c %a \"$0\")\" \"$1${UNSET_HERE-}\"\n",
      {"PATH=/usr/bin:/bin"}, kUnhurried);
  if (was) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_TRUE(r) << r.error().Message();
  // Only the prefix is fixed, as the rest of the directory's name is not known in advance.
  EXPECT_THAT(r->coordinator, StartsWith(tmp + "/zelto-resolve-"));
  // Owner-only permissions: the copy can be executed, but no other user can read or change it.
  EXPECT_EQ(r->role, "700");
  EXPECT_EQ(r->caps, "--resolve-only");
  // The private TMPDIR held nothing beforehand, so any entry found now would be a leftover of the
  // resolution.
  EXPECT_TRUE(fs::is_empty(tmp));
}

// Follows the decision through its stages: resolve both copies, compare the fields, and let a
// changed field pass only if the override file states the new value. The sections share opts_ and
// the override path, so each one sets or removes the file it depends on.
TEST_F(HookSeat, WithholdingCases) {
  const auto files = seat::Seat::WithHook(seat::kEnvHook);
  const File& hook = Hook(files);
  opts_.Env->insert(opts_.Env->end(), {"HOOK_COORD=http://new", "HOOK_ROLE=coder", "HOOK_CAPS=go"});
  const std::string next = stamp(seat::kEnvHook, "v");
  // The closing advice shared by the full-text comparisons below. It names the file and the three
  // variables that can vouch for a change.
  const std::string hint = "state the field in " + OverridePath() +
                           " (ZELTO_COORDINATOR=…, ZELTO_SESSION_DEFAULT_ROLE=…, ZELTO_SESSION_DEFAULT_CAPS=…) so "
                           "that the new copy resolves to what it says, and converge again";

  // An installed copy from before resolve-only, no override file.
  const std::string ancient = "#!/usr/bin/env bash\nzelto session register\n";
  // With no answer from the installed copy there is nothing to compare, so all three fields count
  // as possible changes and each needs its own statement.
  withholding w = hookRefreshWithheld(hook, ancient, opts_, next);
  EXPECT_TRUE(w.withheld);
  EXPECT_EQ(w.reason,
            "the INSTALLED zelto-session-start.sh predates --resolve-only, so what it registers this seat as cannot be "
            "computed and EVERY field is a possible change (it would become coordinator \"http://new\", role "
            "\"coder\", caps \"go\"), and that is not vouched for — coordinator: nothing on this seat states it; "
            "role: nothing on this seat states it; caps: nothing on this seat states it. The installed hook was left "
            "alone. " +
                hint);

  // The override states exactly what the new copy resolves to.
  Write(OverridePath(),
        "ZELTO_COORDINATOR=http://new\nexport ZELTO_SESSION_DEFAULT_ROLE=coder\n"
        "ZELTO_SESSION_DEFAULT_CAPS=\"go\"\n");
  // The installed copy still cannot be resolved, yet the refresh goes ahead because each new value
  // is stated. The three lines also cover the plain, exported and quoted forms of an assignment.
  EXPECT_FALSE(hookRefreshWithheld(hook, ancient, opts_, next).withheld);

  // One field differs and the override states another value; one is unset.
  Write(OverridePath(), "ZELTO_SESSION_DEFAULT_ROLE=lead\nZELTO_COORDINATOR=\n");
  // Differs from the new copy in coordinator and role but shares caps "go", so caps must not
  // appear in the reason.
  const std::string installed = seat::fixedHook("http://old", "lead", "go");
  // The two changed fields fail for different reasons: an empty assignment states no value, and
  // lead is a value but not the coder that the new copy would register.
  w = hookRefreshWithheld(hook, installed, opts_, next);
  EXPECT_TRUE(w.withheld);
  EXPECT_EQ(w.reason,
            "refreshing zelto-session-start.sh would change what this seat registers as — coordinator \"http://old\" "
            "-> \"http://new\"; role \"lead\" -> \"coder\", and that is not vouched for — coordinator: "
            "ZELTO_COORDINATOR is set to nothing, which states no value; role: the override sets "
            "ZELTO_SESSION_DEFAULT_ROLE=\"lead\" but the new copy resolves \"coder\", so the new value is not the "
            "one stated. The installed hook was left alone. " +
                hint);
  fs::remove(OverridePath());
  // Only caps differ here, sh against go, so caps alone lacks a statement once the override file
  // is gone.
  w = hookRefreshWithheld(hook, seat::fixedHook("http://new", "coder", "sh"), opts_, next);
  EXPECT_THAT(w.reason, HasSubstr("caps: nothing on this seat states it."));

  // Equal resolutions: no withholding, and the override file is never read
  // (a FIFO there would block a read).
  ASSERT_EQ(mkfifo(OverridePath().c_str(), 0600), 0);
  EXPECT_FALSE(hookRefreshWithheld(hook, seat::fixedHook("http://new", "coder", "go"), opts_, next).withheld);
  fs::remove(OverridePath());

  // The new copy cannot be resolved: the payload is at fault.
  w = hookRefreshWithheld(hook, installed, opts_, "#!/bin/bash\n# zelto-session-start: resolve-only v1\nexit 2\n");
  // The script wrote nothing to standard error, so the message ends with an empty text after "2:
  // ".
  EXPECT_THAT(w.reason, StartsWith("what the NEW zelto-session-start.sh would resolve to could not be computed "
                                   "(resolving exited exit status 2: ), so whether"));
  // The installed copy claims the mode and fails it: no override can vouch.
  Write(OverridePath(), "ZELTO_COORDINATOR=http://new\n");
  // This copy carries the marker, so it is not treated as merely old. Its failure has a wording
  // and advice of its own, and the coordinator stated in the override does not help.
  w = hookRefreshWithheld(hook, "#!/bin/bash\n# zelto-session-start: resolve-only v1\necho 1\n", opts_, next);
  EXPECT_THAT(w.reason, StartsWith("the INSTALLED zelto-session-start.sh advertises --resolve-only and then did not "
                                   "answer (resolving printed 1 line(s), want exactly 3)"));
  EXPECT_THAT(w.reason, EndsWith("diff it against tooling/session-start/zelto-session-start.sh, or delete it to "
                                 "accept the shipped copy, and converge again"));

  // A new copy that hangs is cut off at the seat's resolve time-out.
  opts_.HookResolveTimeout = 300ms;
  // The 300ms limit comes from opts_, which shows that the seat's setting reaches the resolution.
  w = hookRefreshWithheld(hook, installed, opts_,
                          "#!/bin/bash\n# zelto-session-start: resolve-only v1\nexec sleep 3600\n");
  EXPECT_THAT(w.reason, StartsWith("what the NEW zelto-session-start.sh would resolve to could not be computed "
                                   "(resolving did not finish within 300ms), so whether"));
  // Goes back to the long limit, because the next check runs scripts that have to finish even on a
  // loaded machine.
  opts_.HookResolveTimeout = kUnhurried.timeout;

  // Without HOME there is no override file to point at.
  opts_.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOOK_COORD=x"};
  // Replacing Env drops HOME, so the override path is empty and the advice can only ask for HOME
  // to be set.
  w = hookRefreshWithheld(hook, ancient, opts_, next);
  EXPECT_THAT(w.reason, EndsWith("set $HOME so the fleet override file can be located, then converge again"));
  // Other files are never withheld.
  EXPECT_FALSE(hookRefreshWithheld(seat::Named(files, "role-wake.sh"), ancient, opts_, next).withheld);
}

// ---- wiring

class WiringSeat : public HookSeat {
 protected:
  void SetUp() override {
    HookSeat::SetUp();
    // Derived after the base SetUp has run, because it depends on opts_.
    hook_ = opts_.HookDir + "/zelto-session-start.sh";
  }
  // Serves both as the file staleHookBlocksWiring inspects and as the command text
  // wireSessionStart looks for and adds.
  std::string hook_;
};

// Each row is a settings state that the merge must refuse. Besides the outcome and message, the
// test checks that the bytes are unchanged and that no backup appeared, since a backup belongs to
// a merge that really writes.
TEST_F(WiringSeat, EveryRefusalLeavesTheFileAlone) {
  struct row {
    std::string name, settings;  // settings: file content; "<dir>" a directory; "<none>" no file
    bool noScope;
    Outcome outcome;
    std::string detail;  // prefix
  };
  const std::vector<row> rows = {
      {"missing", "<none>", false, Outcome::Absent,
       "no settings file on this seat — a converge reports that, it does not create one"},
      {"unreadable", "<dir>", false, Outcome::Failed, "read "},
      {"list", "[1]", false, Outcome::Failed, "settings file does not parse as JSON (json: cannot unmarshal array"},
      {"empty", "", false, Outcome::Failed, "settings file does not parse as JSON (unexpected end of JSON input)"},
      {"number", "5", false, Outcome::Failed, "settings file does not parse as JSON ("},
      {"null", " null\n", false, Outcome::Failed, "settings file holds the JSON literal `null` rather than an object"},
      {"env-not-strings", R"({"env": {"A": 1}})", false, Outcome::Failed,
       "settings file has an `env` key that is not an object of strings ("},
      {"no-scope", R"({"env": {"ZELTO_SESSION_PIPELINES": " , "}})", true, Outcome::Withheld,
       "no pipeline scope is configured for this seat — neither"},
      {"hooks-not-object", R"({"hooks": []})", false, Outcome::Failed,
       "settings file has a `hooks` key that is not an object ("},
      {"list-not-list", R"({"hooks": {"SessionStart": {}}})", false, Outcome::Failed,
       "settings file has a hooks.SessionStart that is not a list ("},
      {"entry-shape", R"({"hooks": {"SessionStart": [{"hooks": []}, {"hooks": "x"}]}})", false, Outcome::Failed,
       "hooks.SessionStart[1] does not have the expected shape ("},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    fs::remove_all(opts_.Settings, ec);
    if (r.settings == "<dir>") {
      fs::create_directories(opts_.Settings);
    } else if (r.settings != "<none>") {
      Write(opts_.Settings, r.settings);
    }
    ConvergeOptions o = opts_;
    // A blank entry counts as no scope. The matching row also records " , " in the settings file,
    // so both possible sources are present yet empty and the outcome is Withheld rather than a
    // wiring without scope.
    if (r.noScope) o.Scope = {" "};
    const Result got = wireSessionStart(hook_, o);
    EXPECT_EQ(got.Name, kSettingsResultName);
    EXPECT_EQ(got.Path, opts_.Settings);
    EXPECT_EQ(got.Outcome, r.outcome) << got.Detail;
    EXPECT_THAT(got.Detail, StartsWith(r.detail));
    // The two marker rows have no file content to compare.
    if (r.settings != "<dir>" && r.settings != "<none>") {
      EXPECT_EQ(Read(opts_.Settings), r.settings);
    }
    EXPECT_FALSE(fs::exists(opts_.Settings + ".zelto-pre-converge.bak"));
  }
  ConvergeOptions none = opts_;
  none.Settings = "";
  EXPECT_EQ(wireSessionStart(hook_, none).Detail, "no settings path was resolved, so the hook cannot be wired");
  fs::remove_all(opts_.Settings);
  // The link's target is never created. A check that follows links would see a missing file, which
  // is the Absent case above, but a dangling link must be reported as Failed and left in place.
  fs::create_symlink(home_ + "/elsewhere.json", opts_.Settings);
  const Result dangling = wireSessionStart(hook_, opts_);
  EXPECT_EQ(dangling.Outcome, Outcome::Failed);
  EXPECT_EQ(dangling.Detail, "the settings path is a symlink to \"" + home_ +
                                 "/elsewhere.json\", which does not exist — left untouched; a converge follows the "
                                 "link, it does not replace it with a file of its own");
}

TEST_F(WiringSeat, AppendsMergesAndKeepsOrderAndEscapes) {
  // The input mixes things a careless merge would lose: an unrelated env key, another hook event,
  // an existing SessionStart entry, keys out of alphabetical order and characters that the writer
  // escapes.
  const std::string before =
      R"({"z": {"b": 1, "a": "<x> & y"}, "env": {"KEEP": "1"}, "hooks": {"Stop": [{"hooks": []}], )"
      R"("SessionStart": [{"matcher": "m", "hooks": [{"type": "command", "command": "other"}]}]}})";
  // 0640 is neither the backup's mode nor a temporary file's usual 0600, so finding it afterwards
  // proves that the merge kept the file's own mode.
  Write(opts_.Settings, before, 0640);
  Result r = wireSessionStart(hook_, opts_);
  EXPECT_EQ(r.Outcome, Outcome::Written);
  EXPECT_EQ(r.Detail, "wired hooks.SessionStart to run " + hook_ +
                          " and set ZELTO_SESSION_PIPELINES=\"solo,bench\" (from ZELTO_SESSION_PIPELINES in the "
                          "converge environment)");
  EXPECT_EQ(Read(opts_.Settings),
            "{\n  \"env\": {\n    \"KEEP\": \"1\",\n    \"ZELTO_SESSION_PIPELINES\": \"solo,bench\"\n  },\n"
            "  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"matcher\": \"m\",\n        \"hooks\": [\n"
            "          {\n            \"type\": \"command\",\n            \"command\": \"other\"\n          }\n"
            "        ]\n      },\n      {\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
            "            \"command\": \"" +
                hook_ +
                "\"\n          }\n        ]\n      }\n    ],\n"
                "    \"Stop\": [\n      {\n        \"hooks\": []\n      }\n    ]\n  },\n"
                "  \"z\": {\n    \"b\": 1,\n    \"a\": \"\\u003cx\\u003e \\u0026 y\"\n  }\n}\n");
  // The backup holds the exact bytes from before the merge, not a reformatted copy.
  EXPECT_EQ(Read(opts_.Settings + ".zelto-pre-converge.bak"), before);
  struct stat st;
  ASSERT_EQ(stat(opts_.Settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat((opts_.Settings + ".zelto-pre-converge.bak").c_str(), &st), 0);
  // The backup stays private to the owner even though the settings file is readable by its group.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Run again: nothing to change.
  const std::string after = Read(opts_.Settings);
  // The merge must recognise its own entry, or each converge would append another one and the hook
  // would run several times per session.
  r = wireSessionStart(hook_, opts_);
  EXPECT_EQ(r.Outcome, Outcome::UpToDate);
  EXPECT_EQ(r.Detail, "hooks.SessionStart already runs " + hook_ +
                          ", and ZELTO_SESSION_PIPELINES is already \"solo,bench\" (from ZELTO_SESSION_PIPELINES in "
                          "the converge environment)");
  EXPECT_EQ(Read(opts_.Settings), after);
}

TEST_F(WiringSeat, ScopeOnlyDryRunRecordedScopeAndSymlink) {
  // Wired through a longer command line: only the scope changes.
  const std::string wired = R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "bash )" + hook_ +
                            R"( --quiet"}]}]}, "env": {"ZELTO_SESSION_PIPELINES": "a, b"}})";
  Write(opts_.Settings, wired);
  ConvergeOptions dry = opts_;
  dry.DryRun = true;
  // There is a change to make here, since the recorded scope is not the solo,bench of opts_, so
  // the unchanged file shows that the dry run held the write back.
  EXPECT_EQ(wireSessionStart(hook_, dry).Detail, "dry run — not written");
  EXPECT_EQ(Read(opts_.Settings), wired);

  ConvergeOptions recorded = opts_;
  // With no scope from the options, the one in the settings file is used. It is normalised from
  // "a, b" to "a,b", and that difference alone causes a write.
  recorded.Scope = {};
  Result r = wireSessionStart(hook_, recorded);
  EXPECT_EQ(r.Outcome, Outcome::Written);
  EXPECT_EQ(r.Detail, "hooks.SessionStart already ran the hook; set ZELTO_SESSION_PIPELINES=\"a,b\"");
  // The file now holds the normalised form, so the same call finds nothing to do and names the
  // settings file as the scope's source.
  EXPECT_EQ(wireSessionStart(hook_, recorded).Detail,
            "hooks.SessionStart already runs " + hook_ +
                ", and ZELTO_SESSION_PIPELINES is already \"a,b\" (from the scope already recorded in the settings "
                "file)");

  // A settings path that is a symlink: the target is written, the link stays.
  const std::string target = home_ + "/dotfiles/settings.json";
  Write(target, "{}");
  // The earlier part left a regular file at this path, and create_symlink fails on an existing
  // name.
  fs::remove(opts_.Settings);
  fs::create_symlink(target, opts_.Settings);
  r = wireSessionStart(hook_, opts_);
  EXPECT_EQ(r.Outcome, Outcome::Written);
  EXPECT_THAT(r.Detail, StartsWith(opts_.Settings + " is a symlink, so the merge was written through it to " + target +
                                   "; wired hooks.SessionStart"));
  EXPECT_TRUE(fs::is_symlink(opts_.Settings));
  EXPECT_THAT(Read(target), HasSubstr(hook_));
  // The backup lies next to the link's target, not next to the link.
  EXPECT_EQ(Read(target + ".zelto-pre-converge.bak"), "{}");
  auto t = writeTargetOf(opts_.Settings);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, target);
  EXPECT_FALSE(writeTargetOf(home_ + "/missing"));
}

TEST_F(WiringSeat, AFailedWriteIsReportedAndKeepsTheFile) {
  const std::string before = "{}";
  Write(opts_.Settings, before);
  // In this child the write stops with "file too large": the original has two bytes, but the
  // merged text must hold the hook's path and the scope. The result comes back as one string, with
  // Failed spelled ERROR by OutcomeText.
  const std::string out = seat::InSmallFileChild(60, [&] {
    const Result r = wireSessionStart(hook_, opts_);
    return std::string(OutcomeText(r.Outcome)) + " " + r.Detail;
  });
  EXPECT_THAT(out, StartsWith("ERROR write "));
  EXPECT_THAT(out, HasSubstr("file too large"));
  // Holds only if the new text is completed elsewhere before it takes the file's place. Truncating
  // and rewriting the file directly would leave a partial document.
  EXPECT_EQ(Read(opts_.Settings), before);
}

// An empty answer means that wiring may go ahead, and any other text is the reason it may not. The
// answer depends on the file at hook_, on the outcome the delivery reported and on the table of
// digests shipped before.
TEST_F(WiringSeat, StaleHookBlocks) {
  const auto files = WithHook(seat::kEnvHook);
  const File& hook = Hook(files);
  // The fixed words take 29 characters, so cutting at 40 leaves the first 11 characters of the
  // path to compare.
  EXPECT_EQ(staleHookBlocksWiring(hook, Outcome::Absent, hook_, opts_, {}).substr(0, 40),
            "the hook is not installed at " + hook_.substr(0, 11));
  ConvergeOptions dry = opts_;
  dry.DryRun = true;
  // A dry run reports Written without creating the file, so its absence must not block here as it
  // does in the call above.
  EXPECT_EQ(staleHookBlocksWiring(hook, Outcome::Written, hook_, dry, {}), "");
  Write(hook_, stamp(seat::kEnvHook, "v"));
  // The installed file carries a version stamp and still counts as the shipped copy.
  EXPECT_EQ(staleHookBlocksWiring(hook, Outcome::UpToDate, hook_, opts_, {}), "");
  const std::string older = "#!/bin/bash\n# older\n";
  Write(hook_, older);
  // Messages show only the first 12 characters of a digest.
  const std::string d = SHA256(older).substr(0, 12), s = hook.SourceDigest().substr(0, 12);
  // Listing the older digest under the hook's name selects the "shipped before" wording. The next
  // call has the same file but an empty table, so the copy is described as matching no shipped
  // version.
  EXPECT_EQ(staleHookBlocksWiring(hook, Outcome::Withheld, hook_, opts_, {{hook.Name, {SHA256(older)}}}),
            "the installed zelto-session-start.sh is sha256 " + d +
                " — a copy this repository shipped before, but NOT the one this build ships (" + s +
                "). An older hook does not pass --pipelines, and registration overwrites a seat's pipelines with the "
                "defaults, so wiring it would reset this seat's scope at every session start. The delivery reported "
                "WITHHELD; nothing was wired");
  EXPECT_THAT(staleHookBlocksWiring(hook, Outcome::LocallyModified, hook_, opts_, {}),
              StartsWith("the installed zelto-session-start.sh is sha256 " + d +
                         ", which matches no version this repository has shipped (this build ships " + s + ")"));
  fs::remove(hook_);
  // A directory at the path exists but cannot be read as a file, which must be reported
  // differently from a hook that is not installed.
  fs::create_directories(hook_);
  EXPECT_THAT(staleHookBlocksWiring(hook, Outcome::Failed, hook_, opts_, {}),
              StartsWith("the installed hook at " + hook_ + " could not be read (read "));
}

// The shipped hook in resolve-only mode reads every row of the override
// table as the converge's parser does, and creates nothing.
TEST_F(HookSeat, ShippedHookReadsTheOverrideTableAlike) {
  const std::string hook(Hook(Files()).Data);
  // Carries none of the hook's own variables, so each answer can come only from the override file
  // or from a default.
  const std::vector<std::string> env = {"HOME=" + home_, "PATH=/usr/bin:/bin"};
  std::ifstream in(std::string(ZK_TESTDATA_DIR) + "/override_cases.tsv");
  ASSERT_TRUE(in);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    Write(OverridePath(), unescapeCase(cols[1]));
    const auto stated = overrideStated(OverridePath(), cols[2]);
    auto got = resolveHookScript(hook, env, kUnhurried);
    ASSERT_TRUE(got) << cols[0] << ": " << got.error().Message();
    if (cols[2] == "ZELTO_COORDINATOR") {
      // An empty coordinator states nothing: the default answers.
      EXPECT_EQ(got->coordinator, stated && !stated->empty() ? *stated : "http://localhost:7000") << cols[0];
    } else if (cols[2] == "ZELTO_SESSION_DEFAULT_ROLE") {
      // An empty role states nothing, as with the coordinator, and the default worker answers.
      EXPECT_EQ(got->role, stated && !stated->empty() ? *stated : "worker") << cols[0];
    } else if (cols[2] == "ZELTO_SESSION_DEFAULT_CAPS") {
      // Caps differ from the other two fields: stated as empty they stay empty, and can-review is
      // used only when the variable is not stated at all.
      EXPECT_EQ(got->caps, stated ? *stated : "can-review") << cols[0];
    }
  }
  for (const auto& e : fs::directory_iterator(home_)) {
    // The .zelto directory that holds the override file does not match, because the prefix ends in
    // a hyphen. A match would be a per-role directory such as .zelto-worker, which resolving must
    // not create.
    EXPECT_FALSE(e.path().filename().string().starts_with(".zelto-")) << e.path();
  }
}

// Checks which source wins when several are present, and how the role then limits the caps.
TEST_F(HookSeat, ShippedHookResolutionChains) {
  const std::string hook(Hook(Files()).Data);
  struct row {
    const char* name;
    std::vector<std::string> env;
    // An empty string means that the file is not written for that row.
    std::string override_file, shared_config, role_config;
    hookResolution want;
  };
  const std::string shared = home_ + "/.zelto/config.json";
  // In these rows a variable in the environment beats the override file, even when caps are set to
  // empty, and defaults answer last. The role is settled before the rest: is-lead survives only
  // for lead, and role ops selects .zelto-ops/config.json, whose coordinator beats the shared one.
  // Config text is trimmed, so " ops " gives ops, while blanks, the number 7 and a coordinator
  // with a line break are passed over.
  const std::vector<row> rows = {
      {"nothing stated", {}, "", "", "", {"http://localhost:7000", "worker", "can-review"}},
      {"empty caps variable beats the override",
       {"ZELTO_SESSION_CAPS="},
       "ZELTO_SESSION_DEFAULT_CAPS=go,sh\n",
       "",
       "",
       {"http://localhost:7000", "worker", ""}},
      {"reviewer loses is-lead",
       {"ZELTO_SESSION_ROLE=reviewer", "ZELTO_SESSION_CAPS=can-review,is-lead"},
       "",
       "",
       "",
       {"http://localhost:7000", "reviewer", "can-review"}},
      {"lead keeps is-lead",
       {"ZELTO_SESSION_ROLE=lead", "ZELTO_SESSION_CAPS=is-lead"},
       "",
       "",
       "",
       {"http://localhost:7000", "lead", "is-lead"}},
      {"lone is-lead stripped", {"ZELTO_SESSION_CAPS=is-lead"}, "", "", "", {"http://localhost:7000", "worker", ""}},
      {"environment coordinator, then the legacy name",
       {"QUARVEL_COORDINATOR=http://legacy:1"},
       "ZELTO_COORDINATOR=http://override:2\n",
       "",
       "",
       {"http://legacy:1", "worker", "can-review"}},
      {"config keys: role, caps, coordinator",
       {},
       "",
       R"({"sessionRole":" ops ","sessionCaps":"go","coordinator":"http://shared:3"})",
       "",
       {"http://shared:3", "ops", "go"}},
      {"the per-role config's coordinator first",
       {},
       "",
       R"({"sessionRole":"ops","coordinator":"http://shared:3"})",
       R"({"coordinator":"http://role:4"})",
       {"http://role:4", "ops", "can-review"}},
      {"blank and non-string keys are no source",
       {},
       "",
       R"({"sessionRole":"  ","sessionCaps":7,"coordinator":"a\nb"})",
       "",
       {"http://localhost:7000", "worker", "can-review"}},
  };
  for (const row& r : rows) {
    // Each row starts without files, since an override or config left by the row before would
    // answer in place of the source under test.
    fs::remove_all(home_ + "/.zelto");
    fs::remove_all(home_ + "/.zelto-ops");
    if (!r.override_file.empty()) Write(OverridePath(), r.override_file);
    if (!r.shared_config.empty()) Write(shared, r.shared_config);
    if (!r.role_config.empty()) Write(home_ + "/.zelto-ops/config.json", r.role_config);
    std::vector<std::string> env = {"HOME=" + home_, "PATH=/usr/bin:/bin"};
    env.insert(env.end(), r.env.begin(), r.env.end());
    auto got = resolveHookScript(hook, env, kUnhurried);
    ASSERT_TRUE(got) << r.name << ": " << got.error().Message();
    EXPECT_EQ(got->coordinator, r.want.coordinator) << r.name;
    EXPECT_EQ(got->role, r.want.role) << r.name;
    EXPECT_EQ(got->caps, r.want.caps) << r.name;
  }
  // The rows resolved to worker and reviewer, yet a resolution only reads and must not create
  // those roles' directories.
  EXPECT_FALSE(fs::exists(home_ + "/.zelto-worker"));
  EXPECT_FALSE(fs::exists(home_ + "/.zelto-reviewer"));
}

}  // namespace
}  // namespace zk::wake
