// doctor and self-update as a seat runs them, against this build's
// coordinator serving stand-in executables.
#include <sys/stat.h>

#include "base/digest.h"
#include "base/file.h"
#include "program_test.h"

namespace zelto_testing {
namespace {

using zk::client::testing::RealCoordinator;
using zk::httpc::testing::Answer;
using zk::httpc::testing::FakeServer;

class DoctorProgram : public ZeltoProgram {
 protected:
  // A script that prints version for --version and touches marker whenever it runs.
  std::string StandIn(const std::string& name, const std::string& version, const std::string& marker) {
    const std::string path = root_ + "/" + name;
    // The marker is touched before the version is printed and whatever the arguments are, so its
    // existence proves the script was started. The stream closes at the end of this statement,
    // which matters because Linux refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\ntouch " << marker << "\necho " << version << "\n";
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  std::map<std::string, std::string> Env(const std::string& home, const RealCoordinator& coord) {
    return {{"HOME", home},
            {"ZELTO_COORDINATOR", coord.URL()},
            {"ZELTO_TOKEN", coord.AdminToken()},
            {"PATH", "/usr/bin:/bin"}};
  }
};

// One coordinator serves both doctor runs, and its runner file stays missing throughout. The
// second run thus has two problems and must end by naming the config's permissions, which shows
// that they come before served binaries in the verdict. The first run has to precede the writing
// of the config.
TEST_F(DoctorProgram, MissingServedBinaryThenInsecureConfig) {
  RealCoordinator coord("ZK_HARNESS_DIR", {"-runner-bin", "/nonexistent"});
  const std::string home = Home("h");
  run r = Run({"doctor"}, Env(home, coord));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nserved binaries\n  served zelto-runner: MISSING"));
  EXPECT_THAT(r.err, ::testing::EndsWith(
                         "zelto doctor: served binary not readable by the coordinator: missing zelto-runner\n"));

  fs::create_directories(home + "/.zelto");
  // Closed to others, so the folder itself is not counted and the message says 1 path, naming the
  // file.
  fs::permissions(home + "/.zelto", fs::perms(0700));
  std::ofstream(home + "/.zelto/config.json") << "{\"coordinator\":\"" << coord.URL() << "\"}";
  // Set explicitly after the write, because a new file's mode depends on the umask. 0644 lets
  // group and others read it.
  fs::permissions(home + "/.zelto/config.json", fs::perms(0644));
  r = Run({"doctor"}, Env(home, coord));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith("zelto doctor: insecure config permissions: 1 path(s) readable beyond their "
                                         "owner, starting with " +
                                         home + "/.zelto/config.json\n"));

  // An unknown flag exits with 2, apart from the 1 that stands for a problem doctor found.
  r = Run({"doctor", "--bogus"}, Env(home, coord));
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, ::testing::HasSubstr("-channel-timeout"));
}

// Two updates of the same copy. The first gets a body that does not fit its manifest and must
// change nothing; the second succeeds and replaces the copy, so it has to come last.
TEST_F(DoctorProgram, SelfUpdateFromTheCoordinatorsChannel) {
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  // self-update replaces the executable it was started from, so the test works on a copy in a
  // folder of its own, where zelto.new and zelto.bak can be looked for as well.
  fs::copy_file(ZK_ZELTO_BIN, bin + "/zelto");
  const std::string old_bytes = *zk::base::ReadFile(bin + "/zelto");
  const int64_t build = zk::version::Build();
  // One above the running build: 41 would give "0.1.0+42.standin".
  const std::string next = "0.1.0+" + std::to_string(build + 1) + ".standin";
  const std::string marker = root_ + "/ran";
  const std::string standin = StandIn("standin", next, marker);
  fs::remove(marker);

  // An upstream whose binary does not match its manifest.
  FakeServer upstream;
  // The manifest carries the digest of the text "other" while /cli/binary answers with the
  // script's bytes, so both requests succeed and only the comparison can fail.
  upstream.On("GET", "/cli/manifest",
              Answer::JSON(200, "{\"version\":\"" + next + "\",\"sha256\":\"" + zk::base::Sha256Hex("other") + "\"}"));
  upstream.On("GET", "/cli/binary", Answer::Text(200, *zk::base::ReadFile(standin)));
  {
    // Lives in an inner scope, so this coordinator is gone before the next one starts with other
    // flags.
    RealCoordinator coord("ZK_HARNESS_DIR", {"-update-url", upstream.URL()});
    const std::string home = Home("mismatch");
    auto env = Env(home, coord);
    // The copy, never the build's own zelto; -force: a build stamped 0 is unknown.
    zk::base::RunOptions o;
    o.Argv = {bin + "/zelto", "self-update", "-force"};
    o.InheritEnv = false;
    for (const auto& [k, v] : env) o.Env.push_back(k + "=" + v);
    auto got = zk::base::RunProgram(o);
    ASSERT_TRUE(got);
    run r{got->ExitCode, got->Stdout, got->Stderr};
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("checksum mismatch"));
    EXPECT_EQ(*zk::base::ReadFile(bin + "/zelto"), old_bytes);
    // The marker would exist if the downloaded script had been run, say to ask its version, before
    // its digest was checked.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(bin + "/zelto.new"));
  }

  RealCoordinator coord("ZK_HARNESS_DIR", {"-cli-bin", standin});
  const std::string home = Home("ok");
  auto env = Env(home, coord);
  zk::base::RunOptions o;
  // Asked while the copy is still the old build; the update below starts from that same copy.
  o.Argv = {bin + "/zelto", "self-update", "-check"};
  o.InheritEnv = false;
  for (const auto& [k, v] : env) o.Env.push_back(k + "=" + v);
  auto check = zk::base::RunProgram(o);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->ExitCode, 0) << check->Stdout << check->Stderr;
  // With build number 0 there is nothing to compare the offered build with, so the status is
  // UNKNOWN instead of BEHIND.
  if (build > 0) {
    EXPECT_THAT(check->Stdout, ::testing::EndsWith("status   BEHIND — run `zelto self-update` to install it\n"));
  } else {
    EXPECT_THAT(check->Stdout, ::testing::HasSubstr("status   UNKNOWN — this build's number is unknown"));
  }
  // Only the command changes; o keeps the environment, and with it the same coordinator.
  o.Argv = {bin + "/zelto", "self-update"};
  if (build == 0) o.Argv.push_back("-force");
  auto applied = zk::base::RunProgram(o);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->ExitCode, 0) << applied->Stdout << applied->Stderr;
  EXPECT_EQ(applied->Stdout, "updated to build " + std::to_string(build + 1) + " (" + next +
                                 "); the previous build is kept at " + bin + "/zelto.bak\n");
  // The backup has to be the earlier program byte for byte, or it could not be put back.
  EXPECT_EQ(*zk::base::ReadFile(bin + "/zelto.bak"), old_bytes);
  o.Argv = {bin + "/zelto", "--version"};
  auto v = zk::base::RunProgram(o);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Stdout, next + "\n");
}

// A pass-through gate in front of the coordinator: every request goes on
// as it came, and the gate's record says what a run asked for.
class CoordinatorGate {
 public:
  explicit CoordinatorGate(const std::string& upstream) : upstream_(upstream) {
    // The handler captures this, so the gate must stay where it was built while gate_ serves; a
    // copy would keep calling into the first object.
    gate_.Screen([this](const zk::httpc::testing::Recorded& r) -> std::optional<Answer> {
      auto req = zk::httpc::NewRequest(r.Method, upstream_ + r.Target, r.Body);
      // A failure of the gate itself is answered as 599 with the error's text, so it stands out
      // from the coordinator's own answers.
      if (!req) return Answer::Text(599, req.error().Message());
      // Only these two request headers are passed on, and only when present. Another header that
      // the program comes to send has to be added here to reach the coordinator.
      for (const char* h : {"Authorization", "Content-Type"}) {
        if (r.Has(h)) req->Header.push_back({h, r.Get(h)});
      }
      auto resp = zk::httpc::SharedClient(std::chrono::seconds(30)).Do(zk::base::Context::Background(), *req);
      if (!resp) return Answer::Text(599, resp.error().Message());
      Answer a = Answer::Text(resp->Status, resp->Body);
      // The same holds on the way back: a response header not named here does not reach the
      // program.
      for (const char* h : {"Content-Type", "X-Zelto-Served-State"}) {
        if (std::string v = resp->Get(h); !v.empty()) a.With(h, v);
      }
      return a;
    });
  }
  std::string URL() const { return gate_.URL(); }
  int Count(const std::string& method, const std::string& target) const { return gate_.Count(method, target); }

 private:
  // Declared before gate_, so it is destroyed after the server whose handler reads it.
  std::string upstream_;
  FakeServer gate_;
};

// Helpers for filling a coordinator with tasks and workers before doctor looks at it. They go
// through coord_, so a test calls StartCoordinator first.
class DoctorFleetProgram : public SeatsProgram {
 protected:
  // A task made through the API; its id.
  std::string NewTask(const std::string& json) {
    auto a = coord_->Raw("POST", "/tasks", admin_, json);
    EXPECT_EQ(a.Status, 200) << a.Body;
    auto v = zk::base::json::Parse(a.Body);
    // An answer that does not parse or has no id gives an empty string; the test goes on, so look
    // at the first failure.
    const auto* id = v ? v->Find("id") : nullptr;
    return id != nullptr ? id->Text : "";
  }
  void NewWorker(const std::string& json) {
    auto a = coord_->Raw("POST", "/workers/register", admin_, json);
    EXPECT_EQ(a.Status, 200) << a.Body;
  }
  // A script at path that prints version for --version.
  void Script(const std::string& path, const std::string& version) {
    // Writes through whatever is at path, so a directory or link there has to be removed first, as
    // the pin test does with work_bin.
    std::ofstream(path) << "#!/bin/sh\necho " << version << "\n";
    fs::permissions(path, fs::perms(0755));
  }
  // The coordinator's address is a parameter so that a CoordinatorGate can be put between doctor
  // and the real one.
  std::map<std::string, std::string> DoctorEnv(const seat& s, const std::string& coordinator) {
    auto env = s.env;
    env["ZELTO_COORDINATOR"] = coordinator;
    env["ZELTO_TOKEN"] = admin_;
    env["PATH"] = "/usr/bin:/bin";
    return env;
  }
};

// Lays out stuck work in the database and reads it in a single doctor run. Findings are paired
// with near misses that must stay out of the output: parent_done beside parent_open, and
// parent_moving beside parent_stuck.
TEST_F(DoctorFleetProgram, StuckWorkFromTheDatabaseReadsTheTaskListOnce) {
  StartCoordinator();
  // This policy decides the advice given for an approved pipeline, which here is to merge by hand.
  ASSERT_EQ(coord_->Raw("POST", "/land-policy/effect", admin_, R"({"effect":"manual"})").Status, 200);
  const seat s = Seat("doc");

  // Workers: one never seen, one whose heartbeat is two hours old.
  NewWorker(R"({"name":"never"})");
  NewWorker(R"({"name":"old","capabilities":["can-execute"]})");
  // 7300 seconds are two hours and 100 seconds, so the age reads as 2h with some room to spare. A
  // heartbeat of 0 reads as never.
  SQL("UPDATE workers SET last_heartbeat = 0 WHERE name = 'never';"
      "UPDATE workers SET last_heartbeat = strftime('%s','now') - 7300 WHERE name = 'old';");

  // A queued task behind a failed one.
  const std::string dep = NewTask(R"({"brief":"the dependency","type":"execute"})");
  // Its dependency is set to failed below, so this task cannot start and must be reported as
  // stranded.
  const std::string blocked = NewTask(R"({"brief":"waits","type":"execute","deps":[")" + dep + R"("]})");
  // The stages and parents of the pipelines.
  const std::string parent_open = NewTask(R"({"brief":"approved, not landed","type":"execute"})");
  const std::string parent_done = NewTask(R"({"brief":"approved and landed","type":"execute"})");
  const std::string parent_stuck = NewTask(R"({"brief":"stuck","type":"execute"})");
  const std::string parent_moving = NewTask(R"({"brief":"moving","type":"execute"})");
  const std::string draft = NewTask(R"({"brief":"draft","type":"execute"})");
  const std::string review = NewTask(R"({"brief":"review","type":"review"})");
  const std::string waiting = NewTask(R"({"brief":"review again","type":"review"})");
  // 10800 seconds make the 3h of the stalled line. The stages of parent_stuck are a done draft, a
  // failed review and a subtask id that matches no task, shown as (unresolved). parent_moving is
  // just as old, but its review has not failed. The branch in the landing advice comes from the
  // verdict text stored for parent_open.
  SQL("UPDATE tasks SET status = 'failed' WHERE id IN ('" + dep + "', '" + review + "');" +
      "UPDATE tasks SET status = 'done' WHERE id IN ('" + parent_done + "', '" + draft + "');" +
      "UPDATE tasks SET status = 'blocked' WHERE id IN ('" + parent_open + "', '" + parent_stuck + "', '" +
      parent_moving + "');" +
      // Under a template the definition set does not hold, so the reactor
      // leaves these rows as they are.
      "INSERT INTO pipelines (parent_task, template, status, updated, draft_verdict) VALUES "
      "('" +
      parent_open +
      "', 'gone-template', 'approved', strftime('%s','now'), 'pass: ok branch=task/open'),"
      "('" +
      parent_done + "', 'gone-template', 'approved', strftime('%s','now'), '');" +
      "INSERT INTO pipelines (parent_task, template, status, updated, draft_task, review_task, subtasks) VALUES "
      "('" +
      parent_stuck + "', 'gone-template', 'active', strftime('%s','now') - 10800, '" + draft + "', '" + review +
      "', '[\"no-such-task\"]'),"
      "('" +
      parent_moving + "', 'gone-template', 'active', strftime('%s','now') - 10800, '" + draft + "', '" + waiting +
      "', '[]');");

  // The setup above went straight to coord_, so the gate's record holds only what doctor asks.
  CoordinatorGate gate(coord_->URL());
  const run r = Run({"doctor"}, DoctorEnv(s, gate.URL()));
  // Stranded, stalled and unlanded work is reported without making the exit code a failure.
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\nworker never +\\(not reported, never\\)"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\nworker old +\\(not reported, last seen 2h ago\\)"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nstranded  " + blocked + "  blocked by " + dep +
                                          " (failed) — land or complete the dependency, or mark it done if its work "
                                          "is already on main\n"));
  // The project lands by hand: the advice is task show's.
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nawaiting-land  " + parent_open +
                                          "  on branch task/open — run: merge task/open into the base branch of the "
                                          "repository the drafter pushed it to (its checkout's origin) by hand and "
                                          "push it, then: zelto land " +
                                          parent_open +
                                          " --branch task/open --head-sha <head sha>\n1 pipeline is "
                                          "approved and awaiting land\n"));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("awaiting-land  " + parent_done)));
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nstalled  " + parent_stuck +
                                          "  stalled for 3h — stages: [done, failed, (unresolved)]\n"));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("stalled  " + parent_moving)));
  // Two parents and five stages looked up from one reading of the list.
  EXPECT_EQ(gate.Count("GET", "/tasks"), 1);
}

// All is arranged around pin 3500: workers above, at and below it, and channels that publish it,
// do not, or answer too late. The coordinator's work file then goes through unreadable, missing
// and readable states, and the verdict is compared after each.
TEST_F(DoctorFleetProgram, PinsOfTheFleetAndTheFilesTheCoordinatorServes) {
  const std::string work_bin = root_ + "/served-work";
  const std::string cli_bin = root_ + "/served-cli";
  const std::string runner_bin = root_ + "/served-runner";
  // A directory where a file is expected: it exists but cannot be read as one, so it counts as
  // unreadable and not as missing.
  fs::create_directories(work_bin);
  Script(cli_bin, "0.1.0+3500.cli");
  Script(runner_bin, "0.1.0+3500.runner");
  StartCoordinator({"-update-pin", "3500", "-cli-bin", cli_bin, "-work-bin", work_bin, "-runner-bin", runner_bin});
  const seat s = Seat("doc");

  // Where workers say they update from: published, not published, slow.
  FakeServer chan;
  chan.On("GET", "/cli/v/3500/manifest", Answer::JSON(200, R"({"version":"0.1.0+3500.c"})"));
  Answer slow = Answer::JSON(200, R"({"version":"0.1.0+3500.c"})");
  // Longer than the 1 s channel timeout given below, so this probe ends as unreachable, which is a
  // different finding from not published.
  slow.Delay = std::chrono::milliseconds(3000);
  chan.On("GET", "/slow/v/3500/manifest", slow);
  auto worker = [&](const std::string& name, const std::string& version, const std::string& pin,
                    const std::string& source, const std::string& binary) {
    // The values are joined into the JSON without escaping, so they must not hold quotes or
    // backslashes.
    NewWorker(R"({"name":")" + name + R"(","metadata":{"version":")" + version + R"(","updatePin":")" + pin +
              R"(","updateSource":")" + source + R"(","updateBinary":")" + binary + R"("}})");
  };
  // A worker whose source is "coordinator" is measured against the coordinator's pin, hence the
  // empty pin; one with a URL brings its own.
  worker("w-above", "0.1.0+3550.b", "", "coordinator", "zelto");
  worker("w-chan", "0.1.0+3500.d", "3500", chan.URL() + "/cli", "zelto");
  // The slash at the end must lead to the same probe URL as w-chan's, which the count of one
  // further down confirms.
  worker("w-chan2", "0.1.0+3450.d", "3500", chan.URL() + "/cli/", "zelto");
  worker("w-gone", "0.1.0+3500.e", "3600", chan.URL() + "/gone", "zelto");
  worker("w-held", "0.1.0+3500.a", "", "coordinator", "zelto");
  worker("w-slow", "0.1.0+3500.f", "3500", chan.URL() + "/slow", "zelto");
  // The only worker running zelto-work. Its pin is looked up under /update/work, which cannot be
  // served while work_bin is a directory.
  worker("w-work", "0.1.0+3400.c", "", "coordinator", "zelto-work");

  CoordinatorGate gate(coord_->URL());
  const auto env = DoctorEnv(s, gate.URL());
  run r = Run({"doctor", "--channel-timeout", "1s"}, env);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // Reads r by reference, so it checks the latest run, including one made after this point.
  // version and note are regular expressions, which is why the callers escape dots, plus signs and
  // brackets.
  auto row = [&](const std::string& name, const std::string& version, const std::string& note) {
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\nworker " + name + " +" + version + " +" + note + "\n")) << name;
  };
  row("w-above", "0\\.1\\.0\\+3550\\.b", "above coordinator pin 3500");
  row("w-chan", "0\\.1\\.0\\+3500\\.d", "held at pin 3500");
  row("w-chan2", "0\\.1\\.0\\+3450\\.d", "below pin 3500");
  row("w-gone", "0\\.1\\.0\\+3500\\.e", "pin 3600 not published");
  row("w-held", "0\\.1\\.0\\+3500\\.a", "held at coordinator pin 3500");
  // The build equals the pin, so the worker counts as held even though the probe failed; the doubt
  // is added to the row and repeated as a warning.
  row("w-slow", "0\\.1\\.0\\+3500\\.f", "held at pin 3500; pin unverified \\(unreachable\\)");
  row("w-work", "0\\.1\\.0\\+3400\\.c", "coordinator pin 3500 not published");
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nwarning: worker w-slow: pin unverified (unreachable): 3500 (" +
                                          chan.URL() + "/slow/v/3500/manifest)\n"));
  // Each probe URL once a run; what workers report is asked without a token.
  EXPECT_EQ(chan.Count("GET", "/cli/v/3500/manifest"), 1);
  EXPECT_EQ(chan.Count("GET", "/slow/v/3500/manifest"), 1);
  EXPECT_EQ(chan.Count("GET", "/gone/v/3600/manifest"), 1);
  for (const auto& req : chan.Requests()) EXPECT_FALSE(req.Has("Authorization")) << req.Target;
  // w-above and w-held share this probe, so two workers cost one request.
  EXPECT_EQ(gate.Count("GET", "/update/cli/v/3500/manifest"), 1);
  EXPECT_EQ(gate.Count("GET", "/update/work/v/3500/manifest"), 1);

  EXPECT_THAT(r.out, ::testing::HasSubstr("\nserved binaries\n  served zelto-runner: 0.1.0+3500.runner (held at "
                                          "coordinator pin 3500)\n  served zelto-work: UNREADABLE, the coordinator "
                                          "could not read the configured file (status 500: "));
  EXPECT_THAT(r.out, ::testing::HasSubstr("\n  served zelto: 0.1.0+3500.cli (held at coordinator pin 3500)\n"));
  // Served files come before pins in the verdict.
  EXPECT_EQ(r.err, "zelto doctor: served binary not readable by the coordinator: unreadable zelto-work\n");

  // Other files the coordinator cannot read, as root too: a link to
  // itself; for others also a file without read permission.
  fs::remove(work_bin);
  // Opening a link that leads to itself fails for each user, root included, which file permissions
  // cannot bring about.
  fs::create_symlink(work_bin, work_bin);
  r = Run({"doctor", "--channel-timeout", "1s"}, env);
  EXPECT_EQ(r.err, "zelto doctor: served binary not readable by the coordinator: unreadable zelto-work\n") << r.out;
  fs::remove(work_bin);
  // Root reads a file whatever its mode, so this case would not fail there.
  if (geteuid() != 0) {
    Script(work_bin, "0.1.0+3500.w");
    fs::permissions(work_bin, fs::perms::none);
    r = Run({"doctor", "--channel-timeout", "1s"}, env);
    EXPECT_EQ(r.err, "zelto doctor: served binary not readable by the coordinator: unreadable zelto-work\n") << r.out;
    fs::remove(work_bin);
  }
  // Missing and unreadable files are both answered with status 500, so the status alone does not
  // tell them apart.
  r = Run({"doctor", "--channel-timeout", "1s"}, env);
  EXPECT_THAT(r.out, ::testing::HasSubstr("\n  served zelto-work: MISSING, the configured file does not exist at the "
                                          "coordinator (status 500: "));
  EXPECT_EQ(r.err, "zelto doctor: served binary not readable by the coordinator: missing zelto-work\n");

  // Served as pinned: what is left are the pin problems, in worker order.
  Script(work_bin, "0.1.0+3500.w");
  r = Run({"doctor", "--channel-timeout", "1s"}, env);
  EXPECT_THAT(r.out, ::testing::HasSubstr("\n  served zelto-work: 0.1.0+3500.w (held at coordinator pin 3500)\n"));
  // With 3500 now served, the pin is published, and w-work's build 3400 is measured against it.
  row("w-work", "0\\.1\\.0\\+3400\\.c", "below coordinator pin 3500");
  // Only w-above and w-gone count as problems. The workers below their pin, w-chan2 and w-work,
  // and the unverified w-slow are shown in the rows but left out of the verdict.
  EXPECT_EQ(r.err,
            "zelto doctor: worker w-above is above the coordinator's pin 3500; worker w-gone: pin not "
            "published: 3600 (" +
                chan.URL() + "/gone/v/3600/manifest)\n");

  // A user token may not read the runner's version: said, not counted.
  auto user_env = env;
  user_env["ZELTO_TOKEN"] = coord_->MintToken("doc-user", "user");
  r = Run({"doctor", "--channel-timeout", "1s"}, user_env);
  EXPECT_THAT(r.out, ::testing::HasSubstr("\n  served zelto-runner: not checked, the coordinator refused this token "
                                          "(status 403"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("; the check needs role runner\n"));
  // The pin problems are still there in this run, so only the served-binary part of the verdict is
  // ruled out.
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("served binary")));
}

}  // namespace
}  // namespace zelto_testing
