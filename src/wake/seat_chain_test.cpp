// The payload on a seat against this build's coordinator and zelto: the
// session-start hook registering a session, the mail trigger naming unseen
// messages a cap at a time, one tick from the timer to the pane of a fake
// agent in a real tmux, and the clear between two tasks. Only systemd is
// stubbed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zk_testdata.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "client/realcoord_test.h"
#include "wake/wake_internal.h"

namespace zk::wake {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// An earlier build's stamp, so that the tick's converge visibly restamps.
constexpr std::string_view kEarlierVersion = "0.1.0+1.0000001";
// One program of the chain (a check, a tick, a client call) on a loaded
// machine: a tick starts a few hundred processes and python3 a few times.
constexpr std::chrono::seconds kRunBound{300};
// The seat's hook resolution and the tick's converge get this long: on a
// loaded machine the hook's python3 starts take longer than the seat's own
// 20 s, and what these cases check is what the converge does, not its bound.
constexpr std::string_view kUnhurriedConverge = "240";

struct chainRun {
  int code = -1;
  std::string out, err;
};

class SeatChain : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zkchain-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    coord_ = std::make_unique<client::testing::RealCoordinator>();
  }
  void TearDown() override {
    for (const auto& s : seats_) Run({"tmux", "kill-server"}, s.env);
    coord_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  struct seat {
    std::string home, bin;
    std::vector<std::string> env;
  };

  // A home with this build's payload installed under an earlier stamp, this
  // build's zelto first on its path and a session-capable token.
  seat Seat(const std::string& name) {
    seat s;
    s.home = root_ + "/" + name;
    const ConvergeOptions o = DefaultOptions(s.home, "");
    for (const File& f : Files()) {
      const std::string dest = destOf(f, o);
      fs::create_directories(fs::path(dest).parent_path());
      EXPECT_TRUE(base::WriteFileMode(dest, stamp(f.Data, kEarlierVersion), f.Mode));
    }
    s.bin = s.home + "/.local/bin";
    std::error_code ec;
    fs::create_symlink(ZK_ZELTO_BIN, s.bin + "/zelto", ec);
    EXPECT_FALSE(ec) << ec.message();
    // can-review is granted to a token, never asked for at registration.
    const std::string body = R"({"name":"tok-)" + name + R"(","role":"runner","session":true,"caps":["can-review"]})";
    const auto minted = coord_->Raw("POST", "/tokens", coord_->AdminToken(), body);
    EXPECT_EQ(minted.Status, 200) << minted.Body;
    const std::string token = nlohmann::json::parse(minted.Body).value("secret", "");
    fs::create_directories(s.home + "/tmux");
    s.env = {"HOME=" + s.home,
             "PATH=" + s.bin + ":/usr/local/bin:/usr/bin:/bin",
             "ZELTO_COORDINATOR=" + coord_->URL(),
             "ZELTO_TOKEN=" + token,
             "ZELTO_CONFIG_DIR=" + s.home + "/cfg",
             "TMUX_TMPDIR=" + s.home + "/tmux",
             "TZ=UTC",
             std::string(kHookResolveTimeoutEnv) + "=" + std::string(kUnhurriedConverge) + "s"};
    seats_.push_back(s);
    return s;
  }

  static chainRun Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::vector<std::string>& more = {}) {
    base::RunOptions o;
    o.Argv = argv;
    o.InheritEnv = false;
    o.Env = env;
    o.Env.insert(o.Env.end(), more.begin(), more.end());
    o.Timeout = kRunBound;
    auto r = base::RunProgram(o);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    return {r->ExitCode, r->Stdout, r->Stderr};
  }
  chainRun Zelto(const seat& s, std::vector<std::string> args) {
    args.insert(args.begin(), s.bin + "/zelto");
    return Run(args, s.env);
  }
  void Register(const seat& s, const std::string& name, const std::string& role, const std::string& caps) {
    const chainRun r = Zelto(s, {"session", "register", "--name", name, "--role", role, "--caps", caps});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  nlohmann::json WorkerNamed(const std::string& name) {
    const auto a = coord_->Raw("GET", "/workers", coord_->AdminToken());
    EXPECT_EQ(a.Status, 200) << a.Body;
    for (const auto& w : nlohmann::json::parse(a.Body)) {
      if (w.value("name", "") == name) return w;
    }
    ADD_FAILURE() << "no worker " << name << " in " << a.Body;
    return {};
  }
  // The fake agent, idle, in the seat's tmux session "zk-seat" (80x24);
  // returns once it has drawn its input box.
  void StartAgent(const seat& s) {
    ASSERT_TRUE(base::WriteFileMode(s.home + "/agent.state", "idle\n", 0644));
    const std::string agent =
        "python3 " + std::string(ZK_TESTDATA_DIR) + "/fakeagent.py --state " + s.home + "/agent.state seat-a";
    ASSERT_EQ(Run({"tmux", "new-session", "-d", "-s", "zk-seat", "-x", "80", "-y", "24", agent}, s.env).code, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Pane(s).find("❯") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the fake agent never drew its prompt:\n" << Pane(s);
      usleep(100000);
    }
  }
  static std::string Pane(const seat& s) { return Run({"tmux", "capture-pane", "-p", "-t", "zk-seat"}, s.env).out; }
  static std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<none>"); }
  static std::string Host() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }

  std::string root_;
  std::unique_ptr<client::testing::RealCoordinator> coord_;
  std::vector<seat> seats_;
};

TEST_F(SeatChain, HookRegistersTheSessionAndPrintsOneObject) {
  const seat s = Seat("hook");
  const std::string hook = s.home + "/.claude/hooks/zelto-session-start.sh";
  const std::vector<std::string> role = {"ZELTO_SESSION_ROLE=reviewer", "ZELTO_SESSION_CAPS=can-review,is-lead",
                                         "ZELTO_SESSION_PIPELINES=solo,bench"};
  const chainRun added = Zelto(s, {"task", "add", "tidy the parser", "--no-pipeline", "--caps", "can-write"});
  ASSERT_EQ(added.code, 0) << added.err;
  const std::string task = base::TrimSpace(added.out);
  chainRun r = Run({"bash", hook}, s.env, role);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  const auto out = nlohmann::json::parse(r.out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out["hookSpecificOutput"]["hookEventName"], "SessionStart");
  const std::string context = out["hookSpecificOutput"]["additionalContext"];
  const std::string name = Host() + ":reviewer";
  EXPECT_THAT(context, HasSubstr("(coordinator " + coord_->URL() + ", this host: " + Host() + ", registered as " +
                                 name + ", role: reviewer)."));
  // The snapshots are the client's own listings.
  EXPECT_THAT(context, HasSubstr("\n\nQueued board:\nPROJECT default  (--all for every project)\nID "));
  EXPECT_THAT(context, ::testing::ContainsRegex("\n" + task + " .* queued .* tidy the parser\n\nInbox:\n"));

  const nlohmann::json w = WorkerNamed(name);
  EXPECT_EQ(w["capabilities"], nlohmann::json::array({"can-review"}));
  EXPECT_EQ(w["pipelines"], nlohmann::json::array({"solo", "bench"}));
  EXPECT_EQ(w["metadata"]["role"], "reviewer");
  EXPECT_EQ(w["metadata"]["kind"], "session");
  const std::string version = base::TrimSpace(Zelto(s, {"--version"}).out);
  EXPECT_EQ(w["metadata"]["version"], version);

  // The per-role configuration now holds this session's identity.
  struct stat st {};
  ASSERT_EQ(::stat((s.home + "/.zelto-reviewer").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_THAT(Read(s.home + "/.zelto-reviewer/config.json"), HasSubstr(name));

  // The coordinator down: still one object and exit 0.
  r = Run({"bash", hook}, s.env, {"ZELTO_COORDINATOR=http://127.0.0.1:1", "ZELTO_SESSION_ROLE=ops"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(nlohmann::json::parse(r.out)["hookSpecificOutput"]["hookEventName"], "SessionStart");
}

// Twenty-five messages: the first wake names the oldest twenty and says five
// more wait, the next names those five, the third finds nothing.
TEST_F(SeatChain, MailNamesTwentyThenFive) {
  const seat rx = Seat("rx");
  const seat tx = Seat("tx");
  Register(rx, "rx", "coder", "go");
  Register(tx, "tx", "lead", "plan");
  for (int i = 1; i <= 25; ++i) {
    const chainRun r = Zelto(tx, {"msg", "send", "rx", "message " + std::to_string(i)});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const std::vector<std::string> listed = Lines(Zelto(rx, {"inbox", "--ids"}).out);
  ASSERT_EQ(listed.size(), 25u);
  const std::string oldest = listed.back().substr(0, 16);

  // A scripted delivery: this test is about what the trigger names.
  ASSERT_TRUE(base::WriteFileMode(rx.bin + "/wake-role.sh",
                                  "wake_role() { printf '%s\\n' \"$2\" >>\"$HOME/wake.log\"; }\n", 0755));
  ASSERT_TRUE(base::WriteFileMode(rx.home + "/.role-wake.env", "ROLE_NAME=coder\nTMUX_SESSION=none\n", 0644));
  chainRun r = Run({"bash", rx.bin + "/role-wake.sh"}, rx.env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  r = Run({"bash", rx.bin + "/role-wake.sh"}, rx.env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::vector<std::string> wakes = Lines(Read(rx.home + "/wake.log"));
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_THAT(wakes[0], ::testing::StartsWith("new mail (" + oldest + ") + 19 more: "));
  EXPECT_THAT(wakes[0], ::testing::EndsWith(" (+5 more unseen, not named this tick — run `zelto inbox --ids`)"));
  EXPECT_THAT(wakes[1], ::testing::StartsWith("new mail (" + listed[4].substr(0, 16) + ") + 4 more: "));
  EXPECT_THAT(wakes[1], ::testing::EndsWith(listed[0].substr(0, 16)));
  EXPECT_EQ(Lines(Read(rx.home + "/.role-wake.coder.seen")).size(), 25u);
  r = Run({"bash", rx.bin + "/role-wake.sh"}, rx.env);
  EXPECT_EQ(r.code, 3) << r.out;

  // A stopped coordinator is a failed read, never an empty inbox.
  coord_.reset();
  r = Run({"bash", rx.bin + "/role-wake.sh"}, rx.env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("ERROR: cannot list sessions via 'zelto sessions'"));
}

// The seat's own broadcast to "all" wakes nobody; an id quoted in a body, even
// on a line shaped like an id record, never becomes a candidate. The next
// wake names only the real message, and the seat's own id enters the seen
// stamp with it.
TEST_F(SeatChain, MailSkipsSelfSentAndIdsInBodies) {
  const seat rx = Seat("rx");
  const seat tx = Seat("tx");
  Register(rx, "rx", "coder", "can-write");
  Register(tx, "tx", "lead", "can-review");
  ASSERT_TRUE(base::WriteFileMode(rx.bin + "/wake-role.sh",
                                  "wake_role() { printf '%s\\n' \"$2\" >>\"$HOME/wake.log\"; }\n", 0755));
  ASSERT_TRUE(base::WriteFileMode(rx.home + "/.role-wake.env", "ROLE_NAME=coder\nTMUX_SESSION=none\n", 0644));

  ASSERT_EQ(Zelto(rx, {"msg", "send", "all", "standup at noon"}).code, 0);
  const std::vector<std::string> own = Lines(Zelto(rx, {"inbox", "--ids"}).out);
  ASSERT_EQ(own.size(), 1u);
  ASSERT_EQ(own[0].substr(16), "\trx");
  const std::string self = own[0].substr(0, 16);
  chainRun r = Run({"bash", rx.bin + "/role-wake.sh"}, rx.env);
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_FALSE(fs::exists(rx.home + "/wake.log"));
  EXPECT_FALSE(fs::exists(rx.home + "/.role-wake.coder.seen"));

  const std::string quoted = "0123456789abcdef";
  const std::string body = rx.home + "/body";
  ASSERT_TRUE(base::WriteFileMode(body, "see " + quoted + " and " + self + "\n" + quoted + "\ttx\n", 0644));
  ASSERT_EQ(Zelto(tx, {"msg", "send", "rx", "--file", body}).code, 0);
  std::string sent;
  for (const std::string& line : Lines(Zelto(rx, {"inbox", "--ids"}).out)) {
    if (line.starts_with(self)) continue;
    EXPECT_EQ(line.substr(16), "\ttx");
    sent = line.substr(0, 16);
  }
  ASSERT_EQ(sent.size(), 16u);
  r = Run({"bash", rx.bin + "/role-wake.sh"}, rx.env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Read(rx.home + "/wake.log"), "new mail (" + sent + ")\n");
  const std::string seen = std::min(self, sent) + "\n" + std::max(self, sent) + "\n";
  EXPECT_EQ(Read(rx.home + "/.role-wake.coder.seen"), seen);
  r = Run({"bash", rx.bin + "/role-wake.sh"}, rx.env);
  EXPECT_EQ(r.code, 3) << r.out;
}

// One tick on a seat whose role has mail: the timer's script runs the check,
// the real delivery types into the fake agent's pane, the follow-up is
// armed, and the converge restamps the payload with this build's version.
TEST_F(SeatChain, TickWakesTheAgentArmsTheFollowUpAndRestamps) {
  const seat rx = Seat("seat");
  const seat tx = Seat("peer");
  Register(rx, "seat-a", "coder", "go");
  Register(tx, "peer", "lead", "plan");
  ASSERT_EQ(Zelto(tx, {"msg", "send", "seat-a", "please look"}).code, 0);
  const std::string id = Zelto(rx, {"inbox", "--ids"}).out.substr(0, 16);

  for (const char* stub : {"systemctl", "systemd-run"}) {
    ASSERT_TRUE(base::WriteFileMode(
        rx.bin + "/" + stub, std::string("#!/usr/bin/env bash\necho \"") + stub + " $*\" >>\"$HOME/systemd.log\"\n",
        0755));
  }
  // The tick's bound on its converge is recorded, and the converge gets the
  // test's longer one.
  ASSERT_TRUE(base::WriteFileMode(rx.bin + "/timeout",
                                  "#!/usr/bin/env bash\necho \"timeout $*\" >>\"$HOME/timeout.log\"\nshift\nexec "
                                  "/usr/bin/timeout " +
                                      std::string(kUnhurriedConverge) + " \"$@\"\n",
                                  0755));
  ASSERT_TRUE(base::WriteFileMode(rx.home + "/.role-wake.env",
                                  "ROLE_NAME=coder\nTMUX_SESSION=zk-seat\nBUSY_SAMPLE_INTERVAL=0\n", 0644));
  ASSERT_NO_FATAL_FAILURE(StartAgent(rx));

  const chainRun r = Run({rx.bin + "/role-wake-tick.sh"}, rx.env, {"ROLE_NAME=coder"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("waking coder: new mail (" + id + ") — proceeding to check tmux"));
  EXPECT_THAT(r.out, HasSubstr("delivered to coder in zk-seat:0.0"));
  EXPECT_THAT(Pane(rx), HasSubstr("● (prompt received)"));
  EXPECT_THAT(Read(rx.home + "/systemd.log"),
              HasSubstr("systemd-run --user --quiet --unit=role-wake-soon-coder --on-active=60s " + rx.bin +
                        "/role-wake-tick.sh"));
  EXPECT_EQ(Read(rx.home + "/.role-wake.coder.seen"), id + "\n");
  EXPECT_EQ(Read(rx.home + "/timeout.log"), "timeout 20 zelto role-wake converge\n");

  // A build without a commit stamps nothing, so its converge leaves them.
  std::string version = base::TrimSpace(Zelto(rx, {"--version"}).out);
  if (unidentifiableVersion(version)) version = kEarlierVersion;
  const ConvergeOptions o = DefaultOptions(rx.home, "");
  for (const File& f : Files()) {
    EXPECT_EQ(stampedVersion(Read(destOf(f, o))), version) << f.Name;
  }
}

// The clear between two tasks on the real chain. A is woken; while the seat
// holds its claim the gate holds (its own hold, counted on an idle pane);
// once A is done and its lesson recorded, "/clear" goes into the empty box,
// the emptied box confirms it, and B is woken in the same tick.
TEST_F(SeatChain, ClearBetweenTwoTasks) {
  const seat s = Seat("seat");
  const seat lead = Seat("lead");
  Register(s, "seat-a", "coder", "can-write");
  Register(lead, "lead-seat", "lead", "can-review");
  for (const char* brief : {"first job", "second job"}) {
    const chainRun r = Zelto(lead, {"task", "add", brief, "--no-pipeline", "--caps", "can-write"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::vector<std::string> queued;
  for (const std::string& row : Lines(Zelto(s, {"board", "--status", "queued", "--all"}).out)) {
    if (row.size() > 16 && row[16] == ' ' && row.find("queued") != std::string::npos)
      queued.push_back(row.substr(0, 16));
  }
  ASSERT_EQ(queued.size(), 2u);
  const std::string a = queued[0], b = queued[1];

  ASSERT_TRUE(base::WriteFileMode(
      s.home + "/.role-wake.env",
      "ROLE_NAME=coder\nTMUX_SESSION=zk-seat\nBUSY_SAMPLE_INTERVAL=0\nMAIL_WAKE=0\nCLEAR_BETWEEN_TASKS=1\n", 0644));
  ASSERT_NO_FATAL_FAILURE(StartAgent(s));
  const std::string check = s.bin + "/role-wake.sh";
  const std::string owed = s.home + "/.role-wake.coder.task-owed";

  // Nothing owed yet: A is woken from the current context and becomes owed.
  chainRun r = Run({"bash", check}, s.env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("clear-between-tasks: no earlier task wake is owed a clear, so " + a +
                               " is woken from the current context"));
  EXPECT_THAT(r.out, HasSubstr("delivered to coder in zk-seat:0.0"));
  EXPECT_EQ(Read(owed), a + "\n");

  // The seat claims A: its own hold; the idle tick is counted, nothing typed.
  ASSERT_EQ(Zelto(s, {"task", "claim", a}).code, 0);
  const std::string before = Pane(s);
  r = Run({"bash", check}, s.env);
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("clear-between-tasks: HOLDING. Task " + a +
                               " is 'claimed' and held by this seat, so the seat may still be working on it. No "
                               "/clear and no wake for " +
                               b + "."));
  EXPECT_EQ(Read(owed + ".holds"), a + " 1\n");
  EXPECT_EQ(Pane(s), before);

  // A done, its lesson recorded (not as the last line): clear, then B.
  ASSERT_EQ(Zelto(s, {"task", "done", a, "--no-branch"}).code, 0);
  ASSERT_TRUE(
      base::WriteFileMode(s.home + "/.role-wake.coder.lesson-done", a + "\n" + std::string(16, 'e') + "\n", 0644));
  r = Run({"bash", check}, s.env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const size_t clearing =
      r.out.find("clear-between-tasks: task " + a +
                 " is done and its lesson is recorded; clearing the context before waking for " + b);
  const size_t emptied = r.out.find("delivered to coder in zk-seat:0.0 — the input box is empty (submitted)");
  const size_t cleared = r.out.find("clear-between-tasks: context cleared after " + a);
  const size_t woken = r.out.find("delivered to coder in zk-seat:0.0", cleared);
  ASSERT_NE(clearing, std::string::npos) << r.out;
  EXPECT_LT(clearing, emptied) << r.out;
  EXPECT_LT(emptied, cleared) << r.out;
  EXPECT_NE(cleared, std::string::npos) << r.out;
  EXPECT_NE(woken, std::string::npos) << r.out;
  // The transcript was emptied, then B's wake was received.
  const std::string pane = Pane(s);
  EXPECT_THAT(pane, Not(HasSubstr("Earlier answer"))) << pane;
  EXPECT_EQ(pane.find("● (prompt received)"), pane.rfind("● (prompt received)")) << pane;
  EXPECT_THAT(pane, HasSubstr("● (prompt received)"));
  EXPECT_EQ(Read(owed), b + "\n");
  EXPECT_FALSE(fs::exists(owed + ".holds"));
}

}  // namespace
}  // namespace zk::wake
