/*
 * Runs the configuration functions against real files under home_ and, for the most part, real
 * environment variables, then compares exact results and messages. The file-based tests share the
 * ConfigTest fixture, which clears the client's variables and resets the process-wide warning
 * flag. Table tests clear the files of the row before, so rows do not depend on each other.
 * Elsewhere steps within a test do build on one another, as in ProblemsAndMissingSession and after
 * the table in InitKeepsTheFileItReplaces. The last two tests need neither files nor variables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/format.h"
#include "cli/client.h"
#include "cli/config.h"
#include "cli/config_internal.h"
#include "mail/configdir.h"
#include "mail/env_test.h"

namespace zk::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Mode 0600, used both for the files the tests write and as the mode expected of a kept copy.
constexpr fs::perms kOwnerRW = fs::perms::owner_read | fs::perms::owner_write;

// The client's variables, cleared for each test and put back after it.
class ConfigTest : public mail::testing::EnvTest {
 protected:
  // The base part runs first, since this one adds to the saved_ list it inherits.
  void SetUp() override {
    EnvTest::SetUp();
    // A variable the client reads but this list lacks would let the environment of whoever runs
    // the tests change their results.
    for (const char* name : {"ZELTO_COORDINATOR", "QUARVEL_COORDINATOR", "ZELTO_TOKEN", "QUARVEL_TOKEN", "ZELTO_WORKER",
                             "QUARVEL_WORKER", "ZELTO_UPDATE_PIN", "ZELTO_COORDINATOR_UID"}) {
      const char* v = getenv(name);
      // nullopt records a variable that was unset, as distinct from one set to the empty string.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    // The flag lasts as long as the process, so a warning shown in one test would otherwise be
    // missing from a later one.
    resetDiscoveryWarningForTest();
  }
  // A file that cannot be opened reads as "", so comparing with expected text fails instead of
  // crashing. Binary mode keeps the bytes exact.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// Several rows pin down an interplay of rules. "a list is not a config" still gets its token from
// the environment. "a number for the coordinator" loses the valid token beside the bad value. In
// "one role dir" the folder .zelto-c has no config.json and so does not count, which leaves
// .zelto-a as the single candidate rather than an ambiguous pair.
TEST_F(ConfigTest, LoadTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // home-relative path -> content
    std::map<std::string, std::string> env;
    std::string env_dir;  // ZELTO_CONFIG_DIR, "~/" for the home directory
    int source;
    std::string dir;
    std::string coordinator;
    bool defaulted;
    std::string token, worker, worker_name, project;
    // clang-format off
  } cases[] = {
      {"nothing at all", {}, {}, "", mail::kConfigSourceDefault, "~/.zelto", "http://localhost:7000", true, "", "", "",
       "default"},
      {"home config", {{".zelto/config.json",
                        R"({"coordinator":"http://c:1//","token":"t","worker":"w","workerName":"n","project":"p"})"}},
       {}, "", mail::kConfigSourceHome, "~/.zelto", "http://c:1//", false, "t", "w", "n", "p"},
      {"keys ignore case, others ignored", {{".zelto/config.json",
        R"({"COORDINATOR":"http://c:2","Token":"t","other":[1],"updatePin":7})"}},
       {}, "", mail::kConfigSourceHome, "~/.zelto", "http://c:2", false, "t", "", "", "default"},
      {"empty coordinator and project keep defaults", {{".zelto/config.json",
        R"({"coordinator":"","project":"","token":"t"})"}},
       {}, "", mail::kConfigSourceHome, "~/.zelto", "http://localhost:7000", true, "t", "", "", "default"},
      {"env dir without a file", {}, {}, "~/empty", mail::kConfigSourceEnv, "~/empty", "http://localhost:7000", true, "", "",
       "", "default"},
      {"a list is not a config", {{".zelto/config.json", "[]"}}, {{"ZELTO_TOKEN", "env-t"}}, "",
       mail::kConfigSourceUnparsable, "~/.zelto", "http://localhost:7000", true, "env-t", "", "", "default"},
      {"a number for the coordinator", {{".zelto/config.json", R"({"coordinator":5,"token":"t"})"}}, {}, "",
       mail::kConfigSourceUnparsable, "~/.zelto", "http://localhost:7000", true, "", "", "", "default"},
      {"trailing data", {{".zelto/config.json", R"({"token":"t"} {})"}}, {}, "", mail::kConfigSourceUnparsable, "~/.zelto",
       "http://localhost:7000", true, "", "", "", "default"},
      {"a leading zero is not JSON", {{".zelto/config.json", R"({"token":"t","updatePin":01520})"}}, {}, "",
       mail::kConfigSourceUnparsable, "~/.zelto", "http://localhost:7000", true, "", "", "", "default"},
      {"new names before legacy ones", {}, {{"ZELTO_COORDINATOR", "http://new"}, {"QUARVEL_COORDINATOR", "http://old"},
        {"ZELTO_TOKEN", ""}, {"QUARVEL_TOKEN", "legacy"}, {"QUARVEL_WORKER", "w9"}}, "", mail::kConfigSourceDefault,
       "~/.zelto", "http://new", false, "legacy", "w9", "", "default"},
      {"two role dirs read nothing", {{".zelto-b/config.json", R"({"token":"b"})"},
        {".zelto-a/config.json", R"({"token":"a"})"}, {".zelto/config.json", R"({"token":"home"})"}}, {}, "",
       mail::kConfigSourceAmbiguous, "", "http://localhost:7000", true, "", "", "", "default"},
      {"one role dir", {{".zelto-a/config.json", R"({"token":"a"})"}, {".zelto-c/other", "x"}}, {}, "",
       mail::kConfigSourceDiscovered, "~/.zelto-a", "http://localhost:7000", true, "a", "", "", "default"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole home goes, not just .zelto: a role directory left by one row would change which
    // directory the next row resolves to.
    fs::remove_all(home_);
    fs::create_directories(home_);
    for (const auto& [rel, content] : c.files) Write(rel, content, kOwnerRW);
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    // Dropping only the "~" keeps the slash, so "~/empty" becomes home_ + "/empty". An empty dir,
    // as the ambiguous row expects, passes through unchanged.
    auto tilde = [&](const std::string& p) { return p.starts_with("~/") ? home_ + p.substr(1) : p; };
    if (!c.env_dir.empty()) {
      // The directory is made without a config.json, which is the case of a named but still empty
      // configuration.
      fs::create_directories(tilde(c.env_dir));
      setenv("ZELTO_CONFIG_DIR", tilde(c.env_dir).c_str(), 1);
    }
    // Takes the discovery warning that the last row causes. Its text is checked in
    // DiscoveryWarnsOncePerProcess.
    std::ostringstream warn;
    Config got = LoadConfig(warn);
    EXPECT_EQ(got.Source, c.source);
    EXPECT_EQ(got.Dir, tilde(c.dir));
    EXPECT_EQ(got.Coordinator, c.coordinator);
    EXPECT_EQ(got.CoordinatorDefaulted, c.defaulted);
    EXPECT_EQ(got.Token, c.token);
    EXPECT_EQ(got.Worker, c.worker);
    EXPECT_EQ(got.WorkerName, c.worker_name);
    EXPECT_EQ(got.Project, c.project);
    // The checks above are EXPECTs, which do not leave the loop, so the variables are cleared for
    // the next row even after a failure.
    for (const auto& [k, _] : c.env) unsetenv(k.c_str());
    unsetenv("ZELTO_CONFIG_DIR");
  }
}

// The uid kept for a coordinator another user runs: config.json's, the
// environment's over it, and nothing for what no uid can be.
TEST_F(ConfigTest, KeptCoordinatorUid) {
  // "0" is a valid uid and must not be taken for unset. "4294967295" fits 32 bits but is uid_t's
  // -1, and "0998" does not print back to itself, so both give nothing. In the last row the
  // unusable variable hides the file's 998 instead of falling back to it.
  struct Case {
    std::string file, env;
    std::optional<uid_t> want;
  } cases[] = {
      {R"({"coordinatorUid":"998"})", "", 998},
      {R"({"coordinatorUid":"998"})", "1001", 1001},
      {R"({"token":"t"})", "0", 0},
      {R"({"token":"t"})", "", std::nullopt},
      {R"({"coordinatorUid":"-1"})", "", std::nullopt},
      {R"({"coordinatorUid":"0998"})", "", std::nullopt},
      {R"({"coordinatorUid":"4294967295"})", "", std::nullopt},
      {R"({"coordinatorUid":"998"})", "zelto", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.env);
    fs::remove_all(home_);
    Write(".zelto/config.json", c.file, kOwnerRW);
    if (!c.env.empty()) setenv("ZELTO_COORDINATOR_UID", c.env.c_str(), 1);
    std::ostringstream warn;
    EXPECT_EQ(LoadConfig(warn).CoordinatorUid, c.want);
    unsetenv("ZELTO_COORDINATOR_UID");
  }
}

// The steps go on in one home directory, each adding what changes the outcome: nothing, a named
// empty directory, a broken .zelto/config.json, then two role directories that take precedence
// over it.
TEST_F(ConfigTest, ProblemsAndMissingSession) {
  // Nothing found.
  std::ostringstream warn;
  Config none = LoadConfig(warn);
  // ASSERT, because the lines after it read the message of an error that must exist.
  ASSERT_TRUE(none.ConfigProblem());
  EXPECT_EQ(none.ConfigProblem().Message(),
            "no ZeltoKorva configuration found — ZELTO_CONFIG_DIR is unset and there is no " + home_ +
                "/.zelto/config.json\n  Falling back to http://localhost:7000, which is almost certainly not your "
                "coordinator.\n  ⛔ Do NOT run `zelto session register`: this seat may already have a session, and\n"
                "     registering again mints a SECOND identity — two worker rows and your mail split\n     between "
                "them.\n  ✅ Set the variable to this seat's own config dir, e.g.\n       export "
                "ZELTO_CONFIG_DIR=~/.zelto-<role>");
  // While there is a configuration problem, the missing-session error repeats it and does not
  // advise registering.
  EXPECT_EQ(none.MissingSessionError().Message(), none.ConfigProblem().Message());

  // An empty directory named by the variable: usable, but no session.
  fs::create_directories(home_ + "/seat");
  // Naming a directory makes the missing file acceptable: the source stays Env, so only the lack
  // of a session is left to report.
  setenv("ZELTO_CONFIG_DIR", (home_ + "/seat").c_str(), 1);
  Config env = LoadConfig(warn);
  EXPECT_FALSE(env.ConfigProblem());
  EXPECT_EQ(env.MissingSessionError().Message(),
            "no session registered in " + home_ + "/seat/config.json; run `zelto session register` first");
  unsetenv("ZELTO_CONFIG_DIR");

  // An object cut off after its brace exists but does not decode, which sets the unparsable case
  // apart from the missing one.
  Write(".zelto/config.json", "{", kOwnerRW);
  EXPECT_THAT(LoadConfig(warn).ConfigProblem().Message(),
              HasSubstr("the configuration at " + home_ + "/.zelto/config.json exists but could not be parsed\n"));

  // Written with b first, while the expected message lists a first: the order does not follow
  // creation.
  Write(".zelto-b/config.json", "{}", kOwnerRW);
  Write(".zelto-a/config.json", "{}", kOwnerRW);
  Config two = LoadConfig(warn);
  EXPECT_EQ(two.ConfigProblem().Message(),
            "ZELTO_CONFIG_DIR is unset and this host has 2 per-role config dirs, so I will not guess:\n    " + home_ +
                "/.zelto-a\n    " + home_ +
                "/.zelto-b\n  ⛔ Picking one silently is exactly how a seat ends up on another seat's identity.\n"
                "  ✅ export ZELTO_CONFIG_DIR=<the one for this seat>");
  // Saving is refused in the same state, with the directory resolver's own error passed on, which
  // is why the wording differs from ConfigProblem's.
  auto refused = SaveCLIConfigFull("http://c", "t", "w", "n", "p");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("this host has 2 per-role config dirs (" + home_ + "/.zelto-a, "));
  // None of the loads in this test ended with the discovered source, so nothing may have been
  // written.
  EXPECT_EQ(warn.str(), "");
}

TEST_F(ConfigTest, DiscoveryWarnsOncePerProcess) {
  Write(".zelto-lead/config.json", "{}", kOwnerRW);
  std::ostringstream warn;
  // All five loads must report the discovered source; only the text is limited to the first of
  // them. One stream collects them all, so a second warning would show as doubled text.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LoadConfig(warn).Source, mail::kConfigSourceDiscovered);
  const std::string dir = home_ + "/.zelto-lead";
  EXPECT_EQ(warn.str(), "⚠ ZELTO_CONFIG_DIR is unset; using the only per-role config dir on this host: " + dir +
                            "\n  Set it explicitly to make this deterministic: export ZELTO_CONFIG_DIR=" + dir + "\n");
}

TEST_F(ConfigTest, SaveWritesFiveKeysAndKeepsTheRest) {
  // A new directory and file: 0700 and 0600, the keys in their order,
  // compact, no newline.
  ASSERT_TRUE(SaveCLIConfigFull("http://c:7000/", "tok", "W1", "seat", "web").has_value());
  const std::string path = home_ + "/.zelto/config.json";
  // The exact text fixes the key order, with project second, and shows that the slash at the end
  // of the address is saved as given.
  EXPECT_EQ(Read(path),
            R"({"coordinator":"http://c:7000/","project":"web","token":"tok","worker":"W1","workerName":"seat"})");
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.zelto").c_str(), &st), 0);
  // The mask leaves the permission bits. 0700 and 0600 give group and others nothing, so a usual
  // umask such as 022 does not alter them.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A seat's pin and other keys survive; a key of another case is replaced;
  // an existing file keeps its mode.
  Write(".zelto/config.json", R"({"Token":"old","updatePin":1520,"note":{"a":[1,2]}})",
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // All arguments are empty, so the five keys appear as "" and the old "Token" is gone, matched
  // without regard to case. updatePin and the nested note follow unchanged.
  ASSERT_TRUE(SaveCLIConfigFull("", "", "", "", "").has_value());
  EXPECT_EQ(
      Read(path),
      R"({"coordinator":"","project":"","token":"","worker":"","workerName":"","updatePin":1520,"note":{"a":[1,2]}})");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0640 is the mode the file had before. A save that applied its default for new files would show
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Reading the pin back with loadUpdatePin shows it was carried over as a bare number; rewritten
  // as a string it would be refused.
  auto pin = loadUpdatePin(processEnv);
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->Pin, 1520);

  // Through a link: the link stays, its target changes.
  Write("elsewhere/real.json", "{}", kOwnerRW);
  // The link and its target lie in different directories, so a save that replaced the link would
  // leave real.json as "{}" and fail both checks below.
  fs::create_directories(home_ + "/linked");
  fs::create_symlink(home_ + "/elsewhere/real.json", home_ + "/linked/config.json");
  setenv("ZELTO_CONFIG_DIR", (home_ + "/linked").c_str(), 1);
  ASSERT_TRUE(SaveCLIConfigFull("http://l", "t", "w", "n", "p").has_value());
  EXPECT_TRUE(fs::is_symlink(home_ + "/linked/config.json"));
  EXPECT_THAT(Read(home_ + "/elsewhere/real.json"), HasSubstr(R"("coordinator":"http://l")"));
}

TEST_F(ConfigTest, AFailedWriteKeepsTheOldFile) {
  const std::string old = R"({"coordinator":"http://c","token":"keep","worker":"W1"})";
  Write(".zelto/config.json", old, kOwnerRW);
  // A disk that takes no more than 16 bytes of a file: the write fails
  // with EFBIG, as a full disk fails it with ENOSPC.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Passing the limit also raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write returns its error and the code under test can handle it.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  // Only the soft limit is lowered, since a process without privileges may raise that again up to
  // the hard one.
  tight.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The limit covers the whole process, test output sent to a file included, so it is in force for
  // this one call. The assertions wait until it is lifted, because a failing ASSERT would return
  // and leave it on for later tests.
  auto r = SaveCLIConfigFull("http://c", "new", "W2", "n", "p");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("write config: "));
  // The old text must be there byte for byte: neither emptied nor holding the first 16 bytes of
  // the new one.
  EXPECT_EQ(Read(home_ + "/.zelto/config.json"), old);

  // A directory that cannot be made.
  setenv("ZELTO_CONFIG_DIR", "/dev/null/zelto-help-request", 1);
  // /dev/null is not a directory, so nothing can be made below it, whatever user runs the test.
  auto made = SaveCLIConfigFull("http://c", "t", "w", "n", "p");
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(made.error().Message(), HasSubstr("create config dir: "));
}

// Before init writes another coordinator or token over config.json, the
// file is kept beside it under a name of its own, owner-only; a write that
// loses nothing keeps nothing.
TEST_F(ConfigTest, InitKeepsTheFileItReplaces) {
  const std::string path = home_ + "/.zelto/config.json";
  struct Case {
    std::string what, before, coordinator, token;
    std::string said;  // empty: nothing kept
  };
  // An empty before means that no file is written. The second row differs from the new address
  // only by a slash at the end, which must not count as another coordinator. "a token added" loses
  // nothing because no token was saved. "a session on the default coordinator" expects the default
  // address in the message although its file names none.
  const Case cases[] = {
      {"no file", "", "http://c:1", "t", ""},
      {"the same coordinator and token", R"({"coordinator":"http://c:1/","token":"t","worker":"w"})", "http://c:1", "t",
       ""},
      {"settings alone", R"({"updatePin":1520})", "http://c:1", "t", ""},
      {"a token added for the same coordinator", R"({"coordinator":"http://c:1","worker":"w"})", "http://c:1", "t", ""},
      {"another token", R"({"coordinator":"http://c:1","token":"old"})", "http://c:1", "t",
       "(coordinator http://c:1, with its token)"},
      {"another coordinator", R"({"coordinator":"http://c:1","token":"t","worker":"w"})", "http://c:2", "t",
       "(coordinator http://c:1, with its token)"},
      {"a session on the default coordinator", R"({"worker":"w"})", "http://c:2", "t",
       "(coordinator http://localhost:7000)"},
      {"a file that does not parse", R"({"token":)", "http://c:1", "t", "(it does not parse)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This removes the previous row's copy too, so each row that keeps something gets the name
    // previous-1.
    fs::remove_all(home_ + "/.zelto");
    // Deliberately wider than 0600: the permission check below then shows that the copy does not
    // take over the mode of its source.
    if (!c.before.empty()) Write(".zelto/config.json", c.before, fs::perms(0644));
    auto said = keepReplacedConfig(c.coordinator, c.token);
    ASSERT_TRUE(said.has_value()) << said.error().Message();
    if (c.said.empty()) {
      // Success with an empty line is how "nothing to keep" is told apart from an error, which
      // would mean the caller must not write.
      EXPECT_EQ(*said, "");
      EXPECT_FALSE(fs::exists(path + ".previous-1"));
      continue;
    }
    EXPECT_EQ(*said, "the configuration this replaces " + c.said + " is kept in " + path + ".previous-1");
    // This holds for the row that does not parse as well, since the copy is made from the raw
    // text.
    EXPECT_EQ(Read(path + ".previous-1"), c.before);
    EXPECT_EQ(fs::status(path + ".previous-1").permissions(), kOwnerRW);
  }

  // Kept copies are never written over: the next takes the next name; with
  // every name taken, nothing is kept and the caller writes nothing.
  const std::string second = R"({"coordinator":"http://c:3","token":"t3"})";
  // The directory is not cleared after the table, so the copy from its last row, the one that does
  // not parse, still occupies previous-1.
  Write(".zelto/config.json", second, kOwnerRW);
  auto next = keepReplacedConfig("http://c:1", "t");
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_THAT(*next, ::testing::EndsWith(path + ".previous-2"));
  // The earlier copy must survive untouched while the new one goes to the next number.
  EXPECT_EQ(Read(path + ".previous-1"), R"({"token":)");
  EXPECT_EQ(Read(path + ".previous-2"), second);
  // With 1 and 2 taken already, filling 3 to kKeptConfigs leaves no name free.
  for (int n = 3; n <= kKeptConfigs; ++n) Write(".zelto/config.json.previous-" + std::to_string(n), "", kOwnerRW);
  auto full = keepReplacedConfig("http://c:1", "t");
  ASSERT_FALSE(full.has_value());
  EXPECT_THAT(full.error().Message(), HasSubstr("already keeps 1000 earlier configurations"));
  // The temporary file must be gone after the calls that succeeded and also after the one that ran
  // out of names.
  for (const auto& e : fs::directory_iterator(home_ + "/.zelto")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".config.json.kept-")) << e.path();
  }
}

TEST_F(ConfigTest, UpdatePinTable) {
  const std::string path = home_ + "/.zelto/config.json";
  const std::string refusal = " is not a build number: give a decimal build such as 1520, or 0 for no pin";
  // file is nullopt when no file is to exist, and a non-empty error means the load must fail with
  // exactly that message. "zero" and "no key" both give pin 0, but only the explicit 0 names where
  // it came from. In "the variable refused" the valid 1520 in the file must not stand in for the
  // bad "+5".
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string env;  // ZELTO_UPDATE_PIN
    int64_t pin;
    std::string from;
    std::string error;
    std::string report;  // cliUpdatePin
    // clang-format off
  } cases[] = {
      {"no file", std::nullopt, "", 0, "", "", "0"},
      {"no key", "{}", "", 0, "", "", "0"},
      {"null", R"({"updatePin":null})", "", 0, "", "", "0"},
      {"a number", R"({"updatePin":1520})", "", 1520, "updatePin in " + path, "", "1520"},
      {"zero", R"({"updatePin":0})", "", 0, "updatePin in " + path, "", "0"},
      {"a quoted number", R"({"updatePin":"1520"})", "", 0, "", "updatePin in " + path + " \"1520\"" + refusal, ""},
      {"a fraction", R"({"updatePin":1520.0})", "", 0, "", "updatePin in " + path + " 1520.0" + refusal, ""},
      {"negative", R"({"updatePin":-1})", "", 0, "", "updatePin in " + path + " -1" + refusal, ""},
      {"key case ignored", R"({"UPDATEPIN":12})", "", 12, "updatePin in " + path, "", "12"},
      {"a leading zero", R"({"updatePin":01520})", "", 0, "",
       path + " does not parse, so its updatePin is unknown: invalid character '1' after object key:value pair", ""},
      {"the variable first", R"({"updatePin":1520})", "1600", 1600, "ZELTO_UPDATE_PIN", "", "1600"},
      {"the variable refused", R"({"updatePin":1520})", "+5", 0, "", "ZELTO_UPDATE_PIN +5" + refusal, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ + "/.zelto");
    if (c.file) Write(".zelto/config.json", *c.file, kOwnerRW);
    // The pin variable is supplied by this function and the process environment is left alone. The
    // directory is still resolved from the real environment, which is how the file under home_ is
    // found.
    auto env = [&](const char* name) { return std::string(name) == "ZELTO_UPDATE_PIN" ? c.env : std::string(); };
    auto got = loadUpdatePin(env);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Pin, c.pin);
      EXPECT_EQ(got->From, c.pin == 0 && c.from.empty() ? "" : c.from);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
    // Rows that fail expect "" here, so an unreadable pin is not reported as "0", which stands for
    // none.
    EXPECT_EQ(cliUpdatePin(env), c.report);
  }
}

TEST(UpdateSource, FromTheVersionAnswer) {
  // Builds a successful answer in which only the update URL varies.
  auto answer = [](std::string url) {
    return base::Result<wire::CoordinatorUpdate>(wire::CoordinatorUpdate{"v", url, 0, ""});
  };
  // Three steps at once: both slashes trimmed, "/cli" added, and the name and password removed.
  EXPECT_EQ(cliUpdateSource(answer("https://bob:pw@ch.example/zk//")), "https://ch.example/zk/cli");
  // A URL of blanks alone counts as none.
  EXPECT_EQ(cliUpdateSource(answer("  ")), "coordinator");
  EXPECT_EQ(cliUpdateSource(answer("https://ch.example/zk")), "https://ch.example/zk/cli");
  // ErrNotFound is wrapped inside a longer message, so this also shows that it is recognised
  // through the wrapping.
  EXPECT_EQ(cliUpdateSource(base::Result<wire::CoordinatorUpdate>(
                base::Fail(base::Errorf("coordinator version: GET /version: %w", ErrNotFound())))),
            "coordinator");
  // A refused connection says nothing about where updates come from, hence "" and not
  // "coordinator".
  EXPECT_EQ(
      cliUpdateSource(base::Result<wire::CoordinatorUpdate>(base::Fail(base::NewError("do GET /version: refused")))),
      "");
  // Only the user part goes; port, path and query survive the rebuilding.
  EXPECT_EQ(withoutCredentials("http://u@h:1/p?q=1"), "http://h:1/p?q=1");
  // The control character makes the URL fail to parse, and such text must come back unchanged.
  EXPECT_EQ(withoutCredentials("not a url\x7f"), "not a url\x7f");
}

TEST(GenToken, ThirtyTwoLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = genToken();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->size(), 32u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    // Collected in a set, where a repeated token would be stored once and make the final count
    // fall short of 20. With 128 random bits a repeat by chance is practically out of the
    // question.
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace zk::cli
