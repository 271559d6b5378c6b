/*
 * Checks the render stage's parsing and argument building directly, then its staging, running,
 * fetching and reporting with ssh, scp and rsync replaced by a RecordingRunner. A stage test
 * builds its seat with Seat or ShownSeat, scripts coord_ for the HTTP side and a runner for the
 * programs, then reads back the recorded calls, requests and log. Replies are used up in the order
 * they were scripted, so they have to follow the order in which the stage runs its programs. Two
 * tests at the end drive execCommandRunner with real local programs to pin down its exit codes,
 * merged output and bounded tail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "base/file.h"
#include "contain/contain.h"
#include "runner/fixture_test.h"
#include "runner/render_internal.h"

namespace zk::runner::render_tests {
namespace {

using client::testing::Answer;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RunnerTest;
using testing::StageParts;
using ::testing::StartsWith;

// The id matters to the stage tests because the coordinator's routes contain it, as in
// "/tasks/t1/complete"; the failure table passes its own ids to keep its posts apart.
wire::Task renderTask(std::string brief, std::vector<std::string> refs = {}, std::string id = "t1") {
  wire::Task t;
  t.ID = std::move(id);
  t.Type = "render";
  t.Brief = std::move(brief);
  t.ContextRefs = std::move(refs);
  return t;
}

// Only the host is set, so tests see the fixed ssh options alone, no user in the target, no
// configured work directory and the default list of permitted programs.
seat::RenderConfig hostConfig() {
  seat::RenderConfig rc;
  rc.SSHHost = "gpu1";
  return rc;
}

// The bound comes from a positive timeout ref, else from a positive TimeoutSec, else from the
// one-hour default. A workdir ref replaces the configured directory even when it is empty.
TEST(ParseRenderSpecTest, BoundAndWorkDir) {
  seat::RenderConfig rc = hostConfig();
  rc.WorkDir = "/srv/job";
  struct Case {
    std::vector<std::string> refs;
    int64_t timeout_sec;
    int64_t bound;
    std::string work_dir;
  };
  // An unusable ref falls through to the next source: "timeout=abc" with TimeoutSec 20 gives 20,
  // and "timeout=-5" with TimeoutSec 0 gives 3600. Keys match exactly and from the start, so
  // "Timeout=30", "timeouts=9" and "file:workdir=/x" set nothing. Blanks around a directory are
  // trimmed but those inside it stay, as in "/tmp/a b".
  const Case cases[] = {
      {{}, 0, 3600, "/srv/job"},
      {{}, -4, 3600, "/srv/job"},
      {{}, 60, 60, "/srv/job"},
      {{"timeout=90"}, 0, 90, "/srv/job"},
      {{"timeout=0"}, 0, 3600, "/srv/job"},
      {{"timeout=-5"}, 0, 3600, "/srv/job"},
      {{"timeout=abc"}, 20, 20, "/srv/job"},
      {{" timeout = 30 ", "timeout=45"}, 0, 45, "/srv/job"},
      {{"Timeout=30", "timeouts=9"}, 0, 3600, "/srv/job"},
      {{"workdir="}, 0, 3600, ""},
      {{"workdir= /tmp/a b ", "file:workdir=/x"}, 0, 3600, "/tmp/a b"},
  };
  for (const auto& c : cases) {
    rc.TimeoutSec = c.timeout_sec;
    auto spec = parseRenderSpec(renderTask("  blender -b  ", c.refs), rc);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->command, "blender -b");
    EXPECT_EQ(spec->bound, std::chrono::seconds(c.bound)) << ::testing::PrintToString(c.refs);
    EXPECT_EQ(spec->workDir, c.work_dir) << ::testing::PrintToString(c.refs);
  }
  // A brief of nothing but whitespace is empty once trimmed, and is refused here before any host
  // is contacted.
  auto empty = parseRenderSpec(renderTask(" \n\t "), rc);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "render: empty command");
}

// The prefix must start the ref in lower case, so " output:x" and "Output:y" are ignored. The
// value is trimmed, giving "f2" from "file: f2 ", and dropped when nothing is left. Results keep
// the order of the refs: f2 before f1.
TEST(ParseRenderSpecTest, FileAndOutputRefs) {
  const wire::Task t = renderTask("true", {"output:frames/0001.png", " output:x", "file: f2 ",
                                           "output:   ", "file:", "Output:y", "output:/abs/x.png", "file:f1"});
  EXPECT_THAT(parseOutputs(t), ElementsAre("frames/0001.png", "/abs/x.png"));
  EXPECT_THAT(parseInputs(t), ElementsAre("f2", "f1"));
}

// The command is a single argument after the target, since ssh hands it to the remote shell as one
// line. The fixed options precede the configured ones, and ssh keeps the first value it gets for
// an option, so SSHOpts cannot turn BatchMode off and leave a render waiting at a password prompt.
TEST(BuildSSHArgsTest, Cases) {
  seat::RenderConfig rc = hostConfig();
  EXPECT_THAT(buildSSHArgs(rc, "echo hi", ""),
              ElementsAre("-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "gpu1", "echo hi"));
  rc.SSHUser = "render";
  rc.SSHOpts = {"-p", "2222", "-o", "IdentitiesOnly=yes"};
  // The quoted directory closes the quote, adds an escaped apostrophe and opens it again, so
  // /tmp/it's becomes '/tmp/it'\''s'. The && keeps the command from running in the login directory
  // when cd fails.
  EXPECT_THAT(buildSSHArgs(rc, "blender -b scene.blend -a", "/tmp/it's"),
              ElementsAre("-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-p", "2222", "-o", "IdentitiesOnly=yes",
                          "render@gpu1", "cd '/tmp/it'\\''s' && blender -b scene.blend -a"));
}

TEST(RenderHelpersTest, RsyncSourceFirstLineAndRounding) {
  const std::tuple<std::string, std::string> sources[] = {
      {"localhost:/data/a.exr", "/data/a.exr"}, {":/data/a.exr", "/data/a.exr"},
      {"SEAT:/data/a.exr", "/data/a.exr"},      {"other-host:/data/a.exr", "other-host:/data/a.exr"},
      {"/data/a.exr", "/data/a.exr"},           {"localhost:", ""},
  };
  // The host part is compared without regard to case, so "SEAT:" matches "seat". A path without a
  // colon comes back unchanged, and "localhost:" yields an empty path rather than an error.
  for (const auto& [in, want] : sources) EXPECT_EQ(rsyncSource(in, "seat"), want) << in;

  EXPECT_EQ(firstLineOf("one\ntwo"), "one");
  EXPECT_EQ(firstLineOf("only"), "only");
  EXPECT_EQ(firstLineOf("\nx"), "");

  using std::chrono::milliseconds;
  const std::pair<milliseconds, std::string> durations[] = {
      {milliseconds(0), "0s"},           {milliseconds(499), "0s"},  {milliseconds(500), "1s"},
      {milliseconds(1499), "1s"},        {milliseconds(1500), "2s"}, {milliseconds(65000), "1m5s"},
      {milliseconds(3599500), "1h0m0s"},
  };
  // Rounding comes before formatting, so 3599500 ms becomes 3600 s and prints as "1h0m0s" rather
  // than as 59 minutes and a fraction. 499 ms falls to 0s, while the exact half at 500 ms goes up
  // to 1s.
  for (const auto& [d, want] : durations) {
    EXPECT_EQ(base::FormatDuration(roundDuration(d, std::chrono::seconds(1))), want) << d.count();
  }
}

// The programs a stage ran, answered from a script per program.
class RecordingRunner {
 public:
  // Arguments are kept as the stage passed them, one element each, so a test can tell a single
  // quoted command from several words.
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  using Reply = std::function<commandOutput(const base::Context&, const std::vector<std::string>&)>;

  // The output is captured by value, so the same answer can be given to any number of calls.
  void On(const std::string& program, commandOutput out) {
    On(program, [out](const base::Context&, const std::vector<std::string>&) { return out; });
  }
  // Appends rather than replaces: a second On for a program scripts its next call, not a new
  // answer to the first.
  void On(const std::string& program, Reply reply) { replies_[program].push_back(std::move(reply)); }

  // The callable holds this, so the recorder must outlive the stage and stay where it is. Calls
  // are recorded before the reply runs, which means a refused or failed run is still counted.
  commandRunner Runner() {
    return [this](const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
      calls_.push_back({program, args});
      auto& queue = replies_[program];
      // The next reply moves into last_ and is answered from there. With replies A and B scripted,
      // the calls get A, B, B and so on, and a later On takes over at the following call.
      if (!queue.empty()) {
        last_[program] = queue.front();
        queue.pop_front();
      }
      auto last = last_.find(program);
      // A program nobody scripted succeeds silently with exit code 0, so a test scripts just the
      // programs whose answer matters to it; the mkdir over ssh usually goes through this way.
      if (last == last_.end()) return commandOutput{"", false, 0, {}};
      return last->second(ctx, args);
    };
  }
  const std::vector<Call>& Calls() const { return calls_; }
  std::vector<Call> CallsOf(const std::string& program) const {
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.program == program) out.push_back(c);
    }
    return out;
  }

 private:
  // Each call takes the next reply; the last one keeps answering.
  std::map<std::string, std::deque<Reply>> replies_;
  std::map<std::string, Reply> last_;
  std::vector<Call> calls_;
};

// A program that ran to its end: the code may be nonzero, but err stays empty, which is what
// separates a failed command from one that could not be started.
commandOutput exited(int code, std::string output = "") { return {std::move(output), false, code, {}}; }

class RenderStageTest : public RunnerTest {
 protected:
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown, and shown_ is
    // empty unless ShownSeat ran.
    std::error_code ec;
    if (!shown_.empty()) std::filesystem::remove_all(shown_, ec);
    RunnerTest::TearDown();
  }
  // The caller has to keep the returned parts alive for as long as the stage, which holds
  // references to its id, records and reports.
  std::shared_ptr<StageParts> Seat(seat::RenderConfig rc = hostConfig()) {
    seat::Config cfg = BaseConfig();
    cfg.Render = std::move(rc);
    auto r = std::make_shared<StageParts>(cfg);
    r->id.setRenderEndpointID("E-render");
    return r;
  }
  // A seat that names a folder (shown_) for its commands to read, outside
  // the temp dir every sandbox covers.
  std::shared_ptr<StageParts> ShownSeat() {
    shown_ = "/var/tmp/zk-render-XXXXXX";
    // ASSERT macros need a function returning void, so the failure is recorded without leaving.
    // mkdtemp writes the real name into shown_ itself.
    if (::mkdtemp(shown_.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << shown_;
    ::chmod(shown_.c_str(), 0755);
    seat::Config cfg = BaseConfig();
    cfg.Render = hostConfig();
    cfg.Executor = seat::ExecutorConfig{};
    cfg.Executor->ReadOnlyPaths = {shown_};
    // No render endpoint id is set here; the tests using this seat stage inputs and book no ledger
    // row.
    return std::make_shared<StageParts>(cfg);
  }
  // A file record the coordinator serves, with its bytes.
  void ServesFile(const std::string& id, const std::string& name, const std::string& src,
                  const std::string& content = "payload") {
    // The record's src steers the staging: empty goes straight to the server copy, anything else
    // tries rsync first. The digest header on the second route matches the content.
    coord_.On("GET", "/files/" + id + "/meta",
              Answer::JSON(200, json{{"id", id}, {"name", name}, {"src", src}, {"size", content.size()}}.dump()));
    coord_.On("GET", "/files/" + id, Answer::Text(200, content).With("X-File-Sha256", base::Sha256Hex(content)));
  }
  // Uploads answer F<n> in order.
  void NumbersUploads() {
    // The counter belongs to the coordinator, not to a stage, so a second stage in the same test
    // carries on at the next number. Other requests get nullopt and fall to their own routes.
    coord_.Screen([n = std::make_shared<int>(0)](const httpc::testing::Recorded& r) -> std::optional<Answer> {
      if (r.Method != "POST" || !r.Target.starts_with("/files?")) return std::nullopt;
      return Answer::JSON(200, json{{"id", "F" + std::to_string(++*n)}, {"kind", "output"}}.dump());
    });
  }
  std::string FailReason(const std::string& id) const {
    auto posts = coord_.To("POST", "/tasks/" + id + "/fail");
    // Returns a readable marker for none or several posts, so a comparison fails with the count
    // instead of indexing an empty list.
    if (posts.size() != 1) return "(" + std::to_string(posts.size()) + " failure posts)";
    return json::parse(posts[0].Body).value("reason", "");
  }
  // The task ids of the ledger rows, in order, each with its endpoint and stage.
  std::vector<std::string> LedgerRows() const {
    std::vector<std::string> out;
    for (const auto& p : coord_.To("POST", "/ledger")) {
      const json row = json::parse(p.Body);
      // A row reads like "t1 E-render render 0/0". The -1 defaults keep a missing token count
      // distinct from a booked zero.
      out.push_back(row.value("taskId", "") + " " + row.value("endpointId", "") + " " + row.value("stage", "") + " " +
                    std::to_string(row.value("tokensIn", -1)) + "/" + std::to_string(row.value("tokensOut", -1)));
    }
    return out;
  }
  // Where each request went, in order ("GET /files/f1/meta").
  std::vector<std::string> Routes() const {
    std::vector<std::string> out;
    for (const auto& r : coord_.Requests()) out.push_back(r.Method + " " + r.Target);
    return out;
  }

  RecordingRunner rec_;
  std::string shown_;
};

// Separates what comes back as an Error, a refused command or an ssh that could not start, from
// what is a result with text, including a nonzero exit.
TEST_F(RenderStageTest, RunRenderResults) {
  auto r = Seat();
  ASSERT_NE(r, nullptr);
  renderStage stage(r->id, r->records, r->reports, rec_.Runner());
  auto run = [&](const wire::Task& t) { return stage.runRender(base::Context::Background(), t); };

  // Each command of the chain is checked, not just the first: echo is permitted, rm is not. The
  // refusal comes before anything runs, hence the empty call list.
  auto refused = run(renderTask("echo ok && rm -rf x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "render: command not permitted: leading program \"rm\" is not in the allowlist");
  EXPECT_TRUE(rec_.Calls().empty());

  rec_.On("ssh", exited(0, "Saved: frame 1\n"));
  auto ok = run(renderTask("blender -b scene.blend -a", {"workdir=/w"}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->passed);
  // The scripted reply returns at once, so the duration rounds to 0s and the whole text can be
  // compared exactly.
  EXPECT_EQ(ok->text, "host=gpu1 exit=0 passed=true dur=0s\n\nSaved: frame 1\n");
  EXPECT_EQ(rec_.Calls().back().args.back(), "cd '/w' && blender -b scene.blend -a");

  // 70000 bytes printed: the mark and the last 65536 of them.
  std::string printed;
  // The repeating alphabet makes a cut at the wrong offset visible. Of the 70000 bytes the first
  // 4464 go, leaving 65536.
  for (int i = 0; i < 70000; ++i) printed += static_cast<char>('a' + i % 26);
  rec_.On("ssh", exited(3, printed));
  auto long_run = run(renderTask("bash run.sh"));
  ASSERT_TRUE(long_run.has_value());
  EXPECT_FALSE(long_run->passed);
  EXPECT_EQ(long_run->text,
            "host=gpu1 exit=3 passed=false dur=0s\n\n… [output truncated]\n" + printed.substr(70000 - 65536));
  // A runner that already cut its output marks it even at the limit.
  rec_.On("ssh", commandOutput{std::string(65536, 'z'), true, 0, {}});
  EXPECT_THAT(run(renderTask("true"))->text, HasSubstr("\n\n… [output truncated]\nzzz"));

  // A runner error turns into an Error naming the ssh step, unlike the code 3 above, which stayed
  // in the result's text.
  rec_.On("ssh", commandOutput{"", false, -1, base::NewError("exec: \"ssh\": executable file not found in $PATH")});
  auto missing = run(renderTask("true"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "render: ssh exec: exec: \"ssh\": executable file not found in $PATH");
}

TEST_F(RenderStageTest, OnlyTheBoundTimesARenderOut) {
  seat::RenderConfig rc = hostConfig();
  // sleep is not in the default list, so without this the command would be refused before the
  // bound could matter.
  rc.AllowedCmds = {"sleep"};
  auto r = Seat(rc);
  ASSERT_NE(r, nullptr);
  renderStage stage(r->id, r->records, r->reports, rec_.Runner());
  // Blocks until the context given to the runner ends, as a long render would, then returns what
  // was printed so far. Its code of -1 without an error is also what the real runner reports for a
  // program that was killed.
  auto waitForEnd = [](const base::Context& ctx, const std::vector<std::string>&) {
    while (base::SleepFor(ctx, std::chrono::milliseconds(5))) {
    }
    return commandOutput{"partial\n", false, -1, {}};
  };
  rec_.On("ssh", waitForEnd);
  // Waits a real second for the bound to end the run. The caller's own context never ends, so the
  // stage must derive the bounded one.
  auto timed = stage.runRender(base::Context::Background(), renderTask("sleep 99", {"timeout=1"}));
  ASSERT_TRUE(timed.has_value());
  EXPECT_FALSE(timed->passed);
  EXPECT_EQ(timed->text, "host=gpu1 TIMED OUT after 1s\n\npartial\n");

  // The runner stopping is a failed run, not a time-out.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The 20 ms before the cancel lie far inside the hour this run is allowed and round to a
  // duration of 0s.
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto stopped = stage.runRender(ctx, renderTask("sleep 99"));
  // Joined before any fatal check, because leaving the test with a joinable thread would terminate
  // the process.
  stopper.join();
  ASSERT_TRUE(stopped.has_value());
  // Both runs get the same reply from the script, so the different header comes solely from which
  // context ended.
  EXPECT_THAT(stopped->text, StartsWith("host=gpu1 exit=-1 passed=false dur=0s\n\n"));
}

// One input for each way a source can be handled: none, a file of this machine, another host's
// file, text starting with a dash, and a link to a file the sandbox hides.
TEST_F(RenderStageTest, StagingInputs) {
  auto r = ShownSeat();
  const std::string& shown = shown_;
  renderStage stage(r->id, r->records, r->reports, rec_.Runner());
  const std::string local = shown + "/scene.blend";
  std::ofstream(local) << "scene";
  // Beside it, a link to a file of the seat's the seat's commands never see.
  std::ofstream(dir_ + "/home/.zelto/work.json") << R"({"token":"secret"})";
  // The link lies in the folder the commands may read while its target does not. Copying by name
  // outside the sandbox would follow it and send the token.
  std::filesystem::create_symlink(dir_ + "/home/.zelto/work.json", shown + "/config.json");
  ServesFile("f1", "../../.bashrc", "");
  ServesFile("f2", "scene.blend", "localhost:" + local);
  ServesFile("f3", "remote.exr", "other-host:/data/remote.exr");
  ServesFile("f4", "dash.exr", "-e sh -c id");
  ServesFile("f5", "config.json", ":" + shown + "/config.json");
  // What the copy rsync sends holds, read as it runs: it goes with the stage.
  std::string sent;
  // args[3] is the source, after "-az", "-e" and the ssh command. The unreadable marker makes a
  // missing copy show up in the comparison below.
  rec_.On("rsync", [&sent](const base::Context&, const std::vector<std::string>& args) {
    if (args[3].ends_with("/copy-1")) sent = base::ReadFile(args[3]).value_or("(unreadable)");
    return commandOutput{"", false, 0, {}};
  });
  const wire::Task t = renderTask("true", {"file:f1", "file:f2", "file:f3", "file:f4", "file:f5"});
  ASSERT_TRUE(stage.materializeInputs(base::Context::Background(), t, "/tmp/it's"));

  const auto& calls = rec_.Calls();
  // One mkdir and one transfer per input. A rejected source leaves no rsync call behind, because
  // it is turned down before the program would start.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].program, "ssh");
  EXPECT_EQ(calls[0].args.back(), "mkdir -p '/tmp/it'\\''s'");
  // A name with directories is staged under its last element, there and here.
  EXPECT_EQ(calls[1].program, "scp");
  EXPECT_THAT(calls[1].args.front(), "-o");
  EXPECT_THAT(calls[1].args[calls[1].args.size() - 2], ::testing::EndsWith("/.bashrc"));
  // The path after "gpu1:" is a plain argument without shell quotes, whereas the mkdir line above
  // is shell text and needs them.
  EXPECT_EQ(calls[1].args.back(), "gpu1:/tmp/it's/.bashrc");
  const std::string log = Log();
  if (contain::NamespacesOn()) {
    // A file of this machine goes by rsync from a copy read as the seat's
    // commands read it.
    EXPECT_EQ(calls[2].program, "rsync");
    // The ssh command is one argument that rsync splits into words itself, so it must carry the
    // same options as the direct ssh calls.
    EXPECT_THAT(calls[2].args, ElementsAre("-az", "-e", "ssh -o BatchMode=yes -o ConnectTimeout=10",
                                           ::testing::EndsWith("/copy-1"), "gpu1:/tmp/it's/scene.blend"));
    EXPECT_EQ(sent, "scene");
    EXPECT_THAT(log, HasSubstr("staged input scene.blend (via rsync) -> gpu1:/tmp/it's/scene.blend"));
  } else {
    EXPECT_EQ(calls[2].program, "scp");
    EXPECT_THAT(log, HasSubstr("fast-path rsync for scene.blend failed (no sandbox to read it through ("));
  }
  // Another host's source is passed on as it is.
  EXPECT_EQ(calls[3].program, "rsync");
  EXPECT_EQ(calls[3].args[3], "other-host:/data/remote.exr");
  // A source that reads as an option, and a file the seat's commands cannot
  // read, go from the coordinator's copy instead.
  EXPECT_EQ(calls[4].program, "scp");
  EXPECT_EQ(calls[4].args.back(), "gpu1:/tmp/it's/dash.exr");
  EXPECT_EQ(calls[5].program, "scp");
  EXPECT_EQ(calls[5].args.back(), "gpu1:/tmp/it's/config.json");
  EXPECT_THAT(log, HasSubstr("staged input ../../.bashrc (via server) -> gpu1:/tmp/it's/.bashrc"));
  EXPECT_THAT(log, HasSubstr("staged input remote.exr (via rsync) -> gpu1:/tmp/it's/remote.exr"));
  EXPECT_THAT(log, HasSubstr("fast-path rsync for dash.exr failed (source \"-e sh -c id\" would read as an rsync "
                             "option); falling back to server"));
  if (contain::NamespacesOn()) {
    // Seen from the sandbox the link leads nowhere, so the refusal is the ordinary missing-file
    // error and names the link, not its target.
    EXPECT_THAT(log, HasSubstr("fast-path rsync for config.json failed (this seat's commands cannot read " + shown +
                               "/config.json: No such file or directory); falling back to server"));
  }
  // The staging directory is gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(calls[1].args[calls[1].args.size() - 2]).parent_path()));
}

// Staged files may be large, so the folder should hold one at a time instead of the sum of a
// task's inputs. The check looks into it at the moment of each transfer, since it is gone once
// staging returns.
TEST_F(RenderStageTest, EachInputLeavesTheFolderBeforeTheNextComes) {
  auto r = ShownSeat();
  const std::string& shown = shown_;
  const std::string local = shown + "/scene.blend";
  std::ofstream(local) << std::string(1 << 20, 's');
  // One file of this machine named three times, and one the coordinator sends.
  for (const auto& id : {"f1", "f2", "f3"}) ServesFile(id, "scene.blend", "localhost:" + local);
  ServesFile("f4", "plate.exr", "");
  // What the staging folder holds as each copy is sent.
  std::vector<std::string> held;
  // Lists the directory around the file being sent. Had an earlier input been left behind, the
  // entry would hold two names and not match the expected single one.
  auto folder = [&held](const std::string& sent) {
    std::string names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(sent).parent_path())) {
      names += (names.empty() ? "" : " ") + e.path().filename().string();
    }
    held.push_back(names);
    return commandOutput{"", false, 0, {}};
  };
  rec_.On("rsync", [&](const base::Context&, const std::vector<std::string>& args) { return folder(args[3]); });
  rec_.On("scp",
          [&](const base::Context&, const std::vector<std::string>& args) { return folder(args[args.size() - 2]); });
  renderStage stage(r->id, r->records, r->reports, rec_.Runner());
  const wire::Task t = renderTask("true", {"file:f1", "file:f2", "file:f3", "file:f4"});
  ASSERT_TRUE(stage.materializeInputs(base::Context::Background(), t, "/w"));
  // Copies read through the sandbox are numbered, so the same file named three times gives three
  // names. Without a sandbox each input comes from the server under its own name, which repeats.
  const std::vector<std::string> want =
      contain::NamespacesOn() ? std::vector<std::string>{"copy-1", "copy-2", "copy-3", "plate.exr"}
                              : std::vector<std::string>{"scene.blend", "scene.blend", "scene.blend", "plate.exr"};
  EXPECT_EQ(held, want);
}

// Staging stops at the first input it cannot deliver, and the error names the step. Program output
// is cut to its first line to keep the message to one line.
TEST_F(RenderStageTest, StagingFailures) {
  auto r = Seat();
  ASSERT_NE(r, nullptr);
  ServesFile("ok", "a.exr", "");
  ServesFile("dots", "..", "");
  ServesFile("blank", "", "");
  ServesFile("synced", "b.exr", "other:/b.exr");
  coord_.Refuses("GET", "/files/gone/meta", 404, "no such file");
  struct Case {
    std::vector<std::string> refs;
    std::function<void(RecordingRunner&)> script;
    std::string want;
  };
  // The mkdir comes before the first record is asked for, so its failure hides any later one. A
  // name is refused when its last element cannot be a file, as with ".." or nothing. In the last
  // case rsync's exit 23 merely leads to the scp attempt, so the error that comes back is scp's.
  const Case cases[] = {
      {{"file:ok"},
       [](RecordingRunner& rec) { rec.On("ssh", exited(255, "ssh: connect refused\n")); },
       "prepare remote workdir: err=<nil> code=255"},
      {{"file:ok"},
       [](RecordingRunner& rec) {
         rec.On("ssh", commandOutput{"", false, -1, base::NewError("no ssh")});
       },
       "prepare remote workdir: err=no ssh code=-1"},
      {{"file:gone"}, nullptr, "file gone meta: GET /files/gone/meta: 404: no such file"},
      {{"file:dots"}, nullptr, "file dots has no usable name (\"..\")"},
      {{"file:blank"}, nullptr, "file blank has no usable name (\"\")"},
      {{"file:ok"},
       [](RecordingRunner& rec) { rec.On("scp", exited(1, "scp: denied\nmore\n")); },
       "scp push exit 1: scp: denied"},
      {{"file:synced"},
       [](RecordingRunner& rec) {
         rec.On("rsync", exited(23, "rsync: failed\n"));
         rec.On("scp", commandOutput{"", false, -1, base::NewError("no scp")});
       },
       "scp push: no scp"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so replies scripted for one never answer another.
    RecordingRunner rec;
    // A null script converts to false; such a case relies on the default success of every program.
    if (c.script) c.script(rec);
    renderStage stage(r->id, r->records, r->reports, rec.Runner());
    auto staged = stage.materializeInputs(base::Context::Background(), renderTask("true", c.refs), "");
    ASSERT_FALSE(staged.has_value()) << c.want;
    EXPECT_EQ(staged.error().Message(), c.want);
    // Without a working directory everything goes to the login directory.
    if (!rec.Calls().empty()) {
      // An empty work directory becomes ".", since mkdir given an empty name would fail.
      EXPECT_EQ(rec.Calls()[0].args.back(), "mkdir -p '.'");
    }
  }
  // The rsync failure is absent from the returned error, which leaves the log as the place to find
  // out why the fast path was not used.
  EXPECT_THAT(Log(), HasSubstr("fast-path rsync for b.exr failed (rsync exit 23: rsync: failed); falling back"));
  // No file refs: nothing runs at all.
  RecordingRunner idle;
  renderStage stage(r->id, r->records, r->reports, idle.Runner());
  // An output ref is no input, so even the mkdir is left out when there is nothing to stage.
  EXPECT_TRUE(stage.materializeInputs(base::Context::Background(), renderTask("true", {"output:x"}), "/w"));
  EXPECT_TRUE(idle.Calls().empty());
}

// scp pulls write the file they were asked for.
commandOutput pulled(const base::Context&, const std::vector<std::string>& args) {
  // The local target is the last argument and the remote source the one before it. Writing the
  // source into the file lets the upload's body prove which remote path was fetched.
  std::ofstream(args.back()) << "image from " << args[args.size() - 2];
  return exited(0);
}

// Each output is pulled into a local folder and then uploaded, in ref order, so the ids line up
// with the refs.
TEST_F(RenderStageTest, CapturingOutputs) {
  auto r = Seat();
  ASSERT_NE(r, nullptr);
  NumbersUploads();
  rec_.On("scp", pulled);
  renderStage stage(r->id, r->records, r->reports, rec_.Runner());
  Error err;
  auto ids =
      stage.captureOutputs(base::Context::Background(),
                           renderTask("true", {"output:frames/0001.png", "output:/abs/x.png"}), "/work/job", err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(ids, ElementsAre("F1", "F2"));
  ASSERT_EQ(rec_.Calls().size(), 2u);
  // A relative output is joined to the work directory, while the absolute one below is taken as it
  // stands.
  EXPECT_EQ(rec_.Calls()[0].args[rec_.Calls()[0].args.size() - 2], "gpu1:/work/job/frames/0001.png");
  EXPECT_EQ(rec_.Calls()[1].args[rec_.Calls()[1].args.size() - 2], "gpu1:/abs/x.png");
  const auto uploads = coord_.Requests();
  ASSERT_EQ(uploads.size(), 2u);
  // The upload carries the last path element alone, so "frames/0001.png" arrives as "0001.png".
  EXPECT_EQ(uploads[0].Target, "/files?kind=output&name=0001.png&task=t1");
  EXPECT_EQ(uploads[0].Body, "image from gpu1:/work/job/frames/0001.png");
  EXPECT_EQ(uploads[1].Target, "/files?kind=output&name=x.png&task=t1");
  EXPECT_THAT(Log(), HasSubstr("captured output frames/0001.png -> file F1"));
  // The folder the first pull wrote to is removed once the capture is over.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(rec_.Calls()[0].args.back()).parent_path()));

  // A failure keeps the ids uploaded before it.
  RecordingRunner second;
  // The first pull succeeds and the second fails, which leaves exactly one upload made before the
  // error.
  second.On("scp", pulled);
  second.On("scp", exited(1, "scp: /w/b.png: No such file or directory\n"));
  renderStage again(r->id, r->records, r->reports, second.Runner());
  Error failed;
  auto kept = again.captureOutputs(base::Context::Background(), renderTask("true", {"output:a.png", "output:b.png"}),
                                   "/w", failed);
  // F3 because the coordinator has already numbered two uploads in this test. The id is returned
  // next to the error, so the caller still knows what was stored.
  EXPECT_THAT(kept, ElementsAre("F3"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Message(), "fetch output b.png: scp pull exit 1: scp: /w/b.png: No such file or directory");
}

TEST_F(RenderStageTest, HandleCompletesWithOneLedgerRow) {
  auto r = Seat();
  ASSERT_NE(r, nullptr);
  NumbersUploads();
  coord_.Accepts("POST", "/tasks/t1/complete");
  coord_.Accepts("POST", "/ledger");
  rec_.On("ssh", exited(0, "done\n"));
  rec_.On("scp", pulled);
  renderStage(r->id, r->records, r->reports, rec_.Runner())
      .handle(base::Context::Background(), renderTask("convert a.png b.png", {"output:a.png", "output:b.png"}));
  const auto done = coord_.To("POST", "/tasks/t1/complete");
  ASSERT_EQ(done.size(), 1u) << Log();
  // Three newlines follow "done": the command's own and the blank-line separator before the
  // outputs list.
  EXPECT_EQ(
      json::parse(done[0].Body),
      (json{{"resultRef", "host=gpu1 exit=0 passed=true dur=0s\n\ndone\n\n\noutputs: F1, F2"}, {"lessons", "none"}}));
  EXPECT_THAT(LedgerRows(), ElementsAre("t1 E-render render 0/0"));
  // The ledger row follows the completion.
  const auto routes = Routes();
  EXPECT_EQ(routes.back(), "POST /ledger");
  // The log line carries the header without the command's output, so a long render cannot flood
  // the log.
  EXPECT_THAT(Log(), HasSubstr("rendered task t1 on gpu1 (host=gpu1 exit=0 passed=true dur=0s; 2 output(s))"));
}

// Whatever step fails, the ledger row is posted before the failure report. A completed task goes
// the other way round, with the row after the report.
TEST_F(RenderStageTest, HandleFailuresBookOneRowFirst) {
  auto r = Seat();
  ASSERT_NE(r, nullptr);
  // With the render endpoint id empty the row needs another owner, which is the seat's own
  // endpoint id set on the next line.
  r->id.setRenderEndpointID("");
  r->id.setEndpointIDForTest("E-default");
  coord_.Accepts("POST", "/ledger");
  // The record has no src, so the stage goes straight to the download, and the 404 there becomes
  // the reason for task b.
  coord_.On("GET", "/files/gone/meta", Answer::JSON(200, R"({"id":"gone","name":"a.exr"})"));
  coord_.Refuses("GET", "/files/gone", 404, "missing");
  struct Case {
    wire::Task task;
    std::function<void(RecordingRunner&)> script;
    std::string want;
  };
  // The cases follow the stage's own order: parsing, staging, the permission check, the run, then
  // fetching outputs. A job that ran but did not pass reports just its header line, so "oops" and
  // "ssh: refused" stay out of the reason.
  const Case cases[] = {
      {renderTask(" ", {}, "a"), nullptr, "render: empty command"},
      {renderTask("true", {"file:gone"}, "b"), nullptr,
       "render: stage inputs: download a.exr: download file gone: status 404"},
      {renderTask("rm -rf x", {}, "c"), nullptr,
       "render: command not permitted: leading program \"rm\" is not in the allowlist"},
      {renderTask("bash -c 'exit 3'", {}, "d"), [](RecordingRunner& rec) { rec.On("ssh", exited(3, "oops\n")); },
       "render job did not pass: host=gpu1 exit=3 passed=false dur=0s"},
      {renderTask("true", {}, "e"), [](RecordingRunner& rec) { rec.On("ssh", exited(255, "ssh: refused\n")); },
       "render job did not pass: host=gpu1 exit=255 passed=false dur=0s"},
      {renderTask("true", {"output:x.png"}, "f"),
       [](RecordingRunner& rec) { rec.On("scp", exited(1, "scp: x.png: No such file\n")); },
       "render: fetch output x.png: scp pull exit 1: scp: x.png: No such file"},
  };
  for (const auto& c : cases) {
    coord_.Accepts("POST", "/tasks/" + c.task.ID + "/fail");
    RecordingRunner rec;
    if (c.script) c.script(rec);
    // The coordinator keeps the requests of all cases, so the position before the run marks where
    // this one's begin.
    const size_t before = coord_.Requests().size();
    renderStage(r->id, r->records, r->reports, rec.Runner()).handle(base::Context::Background(), c.task);
    EXPECT_EQ(FailReason(c.task.ID), c.want);
    std::vector<std::string> tail;
    const auto requests = coord_.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const auto& req = requests[i];
      // Downloads and record lookups differ from case to case and are left out, so one expected
      // order fits them all.
      if (req.Target == "/ledger" || req.Target.ends_with("/fail")) tail.push_back(req.Method + " " + req.Target);
    }
    EXPECT_THAT(tail, ElementsAre("POST /ledger", "POST /tasks/" + c.task.ID + "/fail")) << c.want;
  }
  // Without a render endpoint the rows carry the seat's default one.
  EXPECT_THAT(LedgerRows(), ::testing::Each(HasSubstr(" E-default render 0/0")));
}

// Once the render is done, a refused completion is not turned into a failure report, which would
// contradict the work done. No ledger row follows either, as the row comes after an accepted
// completion.
TEST_F(RenderStageTest, AFailedCompletionIsOnlyLogged) {
  auto r = Seat();
  ASSERT_NE(r, nullptr);
  coord_.Refuses("POST", "/tasks/t1/complete", 409, "task is not claimed");
  rec_.On("ssh", exited(0));
  renderStage(r->id, r->records, r->reports, rec_.Runner()).handle(base::Context::Background(), renderTask("true"));
  EXPECT_TRUE(coord_.To("POST", "/ledger").empty());
  EXPECT_TRUE(coord_.To("POST", "/tasks/t1/fail").empty());
  EXPECT_THAT(Log(), HasSubstr("report render for t1: "));
}

TEST_F(RenderStageTest, RegistersTheRenderHost) {
  seat::RenderConfig rc = hostConfig();
  auto r = Seat(rc);
  ASSERT_NE(r, nullptr);
  // Two answers are queued for the same route: the first registration gets E9, the second the
  // refusal.
  coord_.On("POST", "/endpoints", EndpointStored("E9"));
  coord_.Refuses("POST", "/endpoints", 500, "db locked");
  EXPECT_EQ(r->id.registerRenderEndpoint(base::Context::Background(), "box"), "E9");
  const json body = json::parse(coord_.To("POST", "/endpoints").at(0).Body);
  EXPECT_EQ(body["provider"], "render");
  EXPECT_EQ(body["address"], "ssh://gpu1");
  // Without a GPULabel the model is made from the host name, so gpu1 gives "gpu:gpu1". The zero
  // tier, context and costs tell the coordinator that this is no language model.
  EXPECT_EQ(body["model"], "gpu:gpu1");
  EXPECT_EQ(body["capabilityTier"], 0);
  EXPECT_EQ(body["context"], 0);
  EXPECT_EQ(body["costInPerMtok"], 0);
  EXPECT_EQ(body["costOutPerMtok"], 0);
  EXPECT_EQ(body["machine"], "box");
  EXPECT_EQ(body["workerId"], "w1");
  EXPECT_THAT(Log(), HasSubstr("registered render target gpu1 (gpu:gpu1)"));

  rc.GPULabel = "rtx-4090";
  auto relabelled = Seat(rc);
  ASSERT_NE(relabelled, nullptr);
  // A refused registration returns an empty id and a log line instead of an error. Rows booked
  // with an empty render id then go to the seat's default endpoint.
  EXPECT_EQ(relabelled->id.registerRenderEndpoint(base::Context::Background(), "box"), "");
  EXPECT_THAT(Log(), HasSubstr("register render endpoint gpu1: register endpoint: POST /endpoints: 500: db locked"));
}

// The real runner: merged output, exit codes, a missing program, the tail.
TEST(ExecCommandRunnerTest, RunsPrograms) {
  // The two echoes run one after the other into the same stream, so their order in the merged
  // output is fixed.
  auto out = execCommandRunner(base::Context::Background(), "sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.code, 3);
  EXPECT_EQ(out.output, "out\nerr\n");
  EXPECT_FALSE(out.cut);

  // A program ended by a signal has no exit status, so the code is -1, yet err stays empty because
  // it did start.
  auto killed = execCommandRunner(base::Context::Background(), "sh", {"-c", "kill -9 $$"});
  EXPECT_FALSE(killed.err);
  EXPECT_EQ(killed.code, -1);

  // Here -1 comes with an error, which is how a caller tells a program that never started from one
  // that was killed.
  auto missing = execCommandRunner(base::Context::Background(), "zk-no-such-program", {});
  EXPECT_TRUE(base::Is(missing.err, base::ErrExecNotFound()));
  EXPECT_EQ(missing.code, -1);

  // 300000 zero bytes and "END" make 300003; the last 65536 are kept, so the end of the output
  // survives and the start is lost.
  auto many = execCommandRunner(base::Context::Background(), "sh", {"-c", "head -c 300000 /dev/zero; printf END"});
  EXPECT_TRUE(many.cut);
  EXPECT_EQ(many.output.size(), kRenderOutputTail);
  EXPECT_TRUE(many.output.ends_with("END"));

  // The 100 ms deadline has to kill the 30-second sleep, otherwise the call would block for all of
  // it. The killed program again reports -1.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto bounded = execCommandRunner(ctx, "sleep", {"30"});
  cancel();
  EXPECT_EQ(bounded.code, -1);
}

// A render printing 200 MiB is held as its tail, not as all it printed.
TEST(ExecCommandRunnerTest, OutputMemoryStaysBounded) {
  auto peak_kib = [] {
    // RUSAGE_SELF leaves the child processes out, so what is measured is the memory of the reader,
    // not of head.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  // The peak never falls, so earlier tests may already have raised it; the growth across the run
  // is what counts, not the absolute figure.
  const long before = peak_kib();
  // 209715200 bytes are 200 MiB, far more than the limit below, so buffering everything before
  // cutting could not go unnoticed.
  auto out = execCommandRunner(base::Context::Background(), "sh", {"-c", "head -c 209715200 /dev/zero; printf END"});
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.code, 0);
  EXPECT_TRUE(out.cut);
  EXPECT_TRUE(out.output.ends_with("END"));
  // Linux reports ru_maxrss in KiB, so 16 * 1024 allows 16 MiB of growth, ample for a 64 KiB tail
  // and its read buffers.
  EXPECT_LT(peak_kib() - before, 16 * 1024);
}

}  // namespace
}  // namespace zk::runner::render_tests
