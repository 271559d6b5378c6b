// The seat commands against a scripted coordinator on a fixed clock: the
// request shapes, the refusals before any request, and the exact output.
#include "cli/seat/seat_cmds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "cli/seat/seat_cmds_internal.h"
#include "httpc/fakeserver_test.h"
#include "mail/env_test.h"
#include "version/version.h"

namespace zk::cli {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;
using ::testing::HasSubstr;

// The fixed present that the scripted heartbeats, task ages and wake windows are counted back
// from.
constexpr int64_t kSeatNow = 1'700'000'000;

// err is an empty error when the command succeeded, so it can be tested as a condition.
struct seatRun {
  base::Error err;
  std::string out, errs;
};

class SeatCommands : public mail::testing::EnvTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the next line builds the seat's config directory from
    // home_.
    EnvTest::SetUp();
    setenv("ZELTO_CONFIG_DIR", (home_ + "/seat").c_str(), 1);
  }
  // Replaces the whole config file. A test that never calls this runs without a config, and so
  // without a registered session.
  void Configure(const std::string& json) {
    std::filesystem::create_directories(home_ + "/seat");
    std::ofstream(home_ + "/seat/config.json") << json;
  }
  // Returns the raw bytes, so a test can check that a refused command left the file exactly as it
  // was.
  std::string ConfigText() {
    std::ifstream in(home_ + "/seat/config.json");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Accepts a command function or a lambda of the same shape, which is how tests slip in a fixed
  // clock. Client and streams are new for each run, but the server is the caller's, so its
  // recorded requests add up across runs.
  template <class F>
  seatRun Run(FakeServer& fake, F&& command, const std::vector<std::string>& args) {
    Client c(fake.URL(), "tok");
    std::istringstream in;
    std::ostringstream out, errs;
    auto r = command(base::Context(), c, args, Streams{in, out, errs});
    return {r ? base::Error() : r.error(), out.str(), errs.str()};
  }
  base::FakeClock clock_{kSeatNow};
};

std::string seatErrText(const base::Error& e) { return e ? e.Message() : "<nil>"; }

TEST(SeatHelpers, Unversioned) {
  const std::string warning =
      "warning: this zelto is un-versioned (0.1.0+0.abc) — built without release ldflags. Its build cannot be "
      "compared to any other seat's; see forge #676.\n";
  // Either sign is enough for the warning: build "0" with a real commit here, and a numbered build
  // with an unknown commit in the next check.
  EXPECT_EQ(unversionedWarning("0", "abc", "0.1.0+0.abc"), warning);
  EXPECT_THAT(unversionedWarning("12", "unknown", "0.1.0+12.unknown"), HasSubstr("(0.1.0+12.unknown)"));
  EXPECT_EQ(unversionedWarning("12", "abc", "0.1.0+12.abc"), "");
  // The build is compared as text, so "00" does not count as "0".
  EXPECT_EQ(unversionedWarning("00", "abc", "x"), "");
}

TEST(SeatHelpers, PipelineScope) {
  const std::vector<std::string> none;
  const std::vector<std::string> custom = {"code", "docs"};
  EXPECT_TRUE(PipelineInScope(none, ""));
  EXPECT_TRUE(PipelineInScope(custom, ""));
  for (auto t : kDefaultPipelineScope) EXPECT_TRUE(PipelineInScope(none, t)) << t;
  // A scope of one's own replaces the default one and does not extend it: "code" is refused under
  // the default list, and "solo" is refused once the custom list is set. Matching is
  // case-sensitive.
  EXPECT_FALSE(PipelineInScope(none, "code"));
  EXPECT_TRUE(PipelineInScope(custom, "code"));
  EXPECT_FALSE(PipelineInScope(custom, "solo"));
  EXPECT_FALSE(PipelineInScope(custom, "Code"));
  EXPECT_EQ(splitOn("", ","), (std::vector<std::string>{""}));
  // Pieces are kept as they stand: the empty one between the commas stays, and the trailing space
  // of "b " is not trimmed.
  EXPECT_EQ(splitOn("a,,b ", ","), (std::vector<std::string>{"a", "", "b "}));
}

// Registration takes two requests here, and the second one fails. The command must return that
// error, yet the worker it registered stays registered and saved.
TEST_F(SeatCommands, RegisterShapesAndAFailedMaxTier) {
  Configure(R"({"project":"web","extra":7})");
  FakeServer fake;
  fake.On("POST", "/workers/register", Answer::JSON(200, R"({"id":"W9","name":"s1"})"));
  fake.On("POST", "/workers/W9/heartbeat", Answer::Text(500, "boom"));
  // Single and double dashes both work. The first plain word ends the flags, so the later -name
  // other is not read and the name stays s1. The metadata is split at commas and then at the
  // equals sign without trimming, which makes " sp " a key with the value " v "; novalue has no
  // equals sign and is dropped.
  seatRun r = Run(fake, CmdSessionRegister,
                  {"--name", "s1", "-role", "coder", "-host", "h1", "-caps", "", "-pipelines", "code,docs", "-meta",
                   "kind=session,version=x,novalue, sp = v ", "-max-tier", "100", "ignored", "-name", "other"});
  EXPECT_THAT(seatErrText(r.err), ::testing::StartsWith("report max-tier: "));
  EXPECT_THAT(seatErrText(r.err), HasSubstr("500"));
  // Printed although the command failed, because the registration itself went through.
  EXPECT_EQ(r.out, "registered session s1 as worker W9\n");

  const auto reqs = fake.Requests();
  // Both pointers refer into reqs, so they must not be used after it is gone.
  const httpc::testing::Recorded* reg = nullptr;
  const httpc::testing::Recorded* hb = nullptr;
  for (const auto& q : reqs) {
    if (q.Target == "/workers/register") reg = &q;
    if (q.Target == "/workers/W9/heartbeat") hb = &q;
  }
  ASSERT_NE(reg, nullptr);
  auto body = base::json::Parse(reg->Body);
  ASSERT_TRUE(body) << reg->Body;
  EXPECT_EQ(body->Find("name")->Text, "s1");
  // An empty -caps is sent as null, not as an empty list.
  EXPECT_TRUE(body->Find("capabilities")->IsNull()) << reg->Body;
  EXPECT_THAT(reg->Body, HasSubstr(R"("pipelines":["code","docs"])"));
  const base::json::Value* meta = body->Find("metadata");
  ASSERT_NE(meta, nullptr);
  // No argument asked for this key; the command adds it to the metadata by itself.
  EXPECT_EQ(meta->Find("updateBinary")->Text, "zelto");
  EXPECT_EQ(meta->Find("role")->Text, "coder");
  EXPECT_EQ(meta->Find("host")->Text, "h1");
  EXPECT_EQ(meta->Find("version")->Text, "x");
  EXPECT_EQ(meta->Find("kind")->Text, "session");
  EXPECT_EQ(meta->Find(" sp ")->Text, " v ");
  EXPECT_EQ(meta->Find("novalue"), nullptr);
  ASSERT_NE(hb, nullptr);
  // The tier travels in a heartbeat, next to an idle status and the name that the worker is
  // expected to have.
  EXPECT_THAT(hb->Body, HasSubstr(R"("status":"idle")"));
  EXPECT_THAT(hb->Body, HasSubstr(R"("maxTier":100)"));
  EXPECT_THAT(hb->Body, HasSubstr(R"("expectedName":"s1")"));

  // The registration stands, and the file keeps its other keys.
  const std::string saved = ConfigText();
  EXPECT_THAT(saved, HasSubstr(R"("worker":"W9")"));
  EXPECT_THAT(saved, HasSubstr(R"("workerName":"s1")"));
  EXPECT_THAT(saved, HasSubstr(R"("project":"web")"));
  EXPECT_THAT(saved, HasSubstr(R"("extra":7)"));
}

TEST_F(SeatCommands, RegisterWithoutTierSendsNoHeartbeat) {
  // The saved name equals the one being registered, so the refusal to adopt another seat's
  // identity does not apply.
  Configure(R"({"workerName":"s1"})");
  FakeServer fake;
  fake.On("POST", "/workers/register", Answer::JSON(200, R"({"id":"W1"})"));
  // Also covers the -name=value spelling. A tier of 0 means there is nothing to report, hence no
  // heartbeat.
  seatRun r = Run(fake, CmdSessionRegister, {"-name=s1", "-max-tier", "0"});
  ASSERT_FALSE(r.err) << r.err.Message();
  for (const auto& q : fake.Requests()) EXPECT_EQ(q.Target.find("/heartbeat"), std::string::npos) << q.Target;
  // Compares with the warning for the build under test, so the check holds for versioned and
  // un-versioned builds alike.
  EXPECT_EQ(r.errs, unversionedWarning(version::BuildText(), version::CommitText(), version::Text()));
}

TEST_F(SeatCommands, RegisterUnderAnotherNameIsRefusedBeforeAnyRequest) {
  const std::string before = R"({"worker":"W1","workerName":"host1:lead"})";
  Configure(before);
  FakeServer fake;
  seatRun r = Run(fake, CmdSessionRegister, {"--name", "host2:lead"});
  // The saved session name decides. The refusal comes before any request, and the config must stay
  // identical byte for byte, or the seat would lose its own identity.
  EXPECT_EQ(seatErrText(r.err),
            "refused: your session is host1:lead but --name is host2:lead; registering does not grant a capability "
            "to another seat, it adopts that seat's identity");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(ConfigText(), before);
}

// Whether every request fake saw only asked whose the token is.
bool onlyAskedWhoseToken(const FakeServer& fake) {
  // An empty request list passes as well, so this limits what was asked and does not prove that
  // the question was asked.
  for (const auto& q : fake.Requests()) {
    if (q.Method != "GET" || q.Target != "/session") return false;
  }
  return true;
}

// Without a session nothing is sent but the question whose the token is,
// and the refusal advises what that token can do: registering, for a
// runner's; for a user's, which cannot register, an administrator's token.
TEST_F(SeatCommands, HeartbeatNeedsASessionAndSaysHowForThisToken) {
  // The advice quotes this coordinator address from the config, while the requests themselves go
  // to the fake server's address.
  Configure(R"({"coordinator":"http://c:7"})");
  const std::string path = home_ + "/seat/config.json";
  const std::string plain = "no session registered in " + path + "; run `zelto session register` first";
  struct Case {
    std::string what;
    std::optional<Answer> session;
    std::string err;
  };
  // Only the user role gets the long advice. A coordinator that answers 404 leaves the role
  // unknown, and the command then falls back to the plain text.
  const Case cases[] = {
      {"a runner's token", Answer::JSON(200, R"({"username":"ann","role":"runner"})"), plain},
      {"an administrator's token", Answer::JSON(200, R"({"username":"root","role":"admin"})"), plain},
      {"a coordinator that cannot say", Answer::Text(404, "not found"), plain},
      {"a user's token", Answer::JSON(200, R"({"username":"bob","role":"user"})"),
       "no session registered in " + path +
           ", and this token (role user) cannot register one: that takes a runner's token. An administrator mints a "
           "session token for your worker: zelto token create --role runner --session --name <your account name>; "
           "zelto init --coordinator http://c:7 --token - keeps it, then zelto session register --name <your account "
           "name> registers the worker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, so the request check below sees that case alone.
    FakeServer fake;
    if (c.session) fake.On("GET", "/session", *c.session);
    seatRun r = Run(fake, CmdSessionHeartbeat, {});
    EXPECT_EQ(seatErrText(r.err), c.err);
    EXPECT_TRUE(onlyAskedWhoseToken(fake));
  }
}

TEST_F(SeatCommands, Addresses) {
  FakeServer fake;
  // Builds one worker as JSON, with the name doubling as the id. An empty role leaves the metadata
  // without a role key.
  auto w = [](const std::string& name, const std::string& role, int64_t hb) {
    std::string meta = role.empty() ? "{}" : R"({"role":")" + role + R"("})";
    return R"({"id":")" + name + R"(","name":")" + name + R"(","lastHeartbeat":)" + std::to_string(hb) +
           R"(,"metadata":)" + meta + "}";
  };
  // Ages sit on the limits: 600 seconds is still live and 601 is stale; 3599 prints as seconds,
  // while 5400 becomes 5400 / 3600 = 1.5h. A heartbeat of 0 means there has never been one. The
  // roles arrive with qa ahead of ops, which shows that the output is sorted.
  const std::string workers = "[" + w("a", "coder", kSeatNow - 700) + "," + w("b", "coder", kSeatNow - 30) + "," +
                              w("c", "coder", kSeatNow - 5) + "," + w("d", "lead", kSeatNow - 5400) + "," +
                              w("e", "qa", 0) + "," + w("f", "ops", kSeatNow - 600) + "," +
                              w("g", "zed", kSeatNow - 601) + "," + w("h", "", kSeatNow - 3599) + "]";
  fake.On("GET", "/workers", Answer::JSON(200, workers));
  seatRun r = Run(fake,
                  [&](const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
                    return addressesAt(ctx, c, args, io, clock_);
                  },
                  {"ignored"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // Role rows come before worker rows. Three workers hold coder, and its row shows the 30 seconds
  // of b, the first live one listed, though c is fresher at 5. Worker h has no role and so appears
  // only as a worker.
  EXPECT_EQ(r.out,
            "ADDRESS  KIND    STATE\n"
            "coder    role    live 30s ago\n"
            "lead     role    STALE 1.5h\n"
            "ops      role    live 600s ago\n"
            "qa       role    UNSTAFFED\n"
            "zed      role    STALE 601s\n"
            "a        worker  stale 700s\n"
            "b        worker  live 30s ago\n"
            "c        worker  live 5s ago\n"
            "d        worker  stale 1.5h\n"
            "e        worker  never\n"
            "f        worker  live 600s ago\n"
            "g        worker  stale 601s\n"
            "h        worker  stale 3599s\n");
}

// Two coder seats (the first one's capabilities and scope count), a lead,
// and a board with a case of every rule.
void scriptMyView(FakeServer& fake, bool all_tasks_fail = false, bool failed_tasks_fail = false) {
  // The first coder has can-code and no scope of its own, so the default scope applies to the
  // role. That rules out T3, which needs can-execute, and T4, whose template is custom, although
  // coder-2 could take both.
  fake.On("GET", "/workers", Answer::JSON(200, R"([
    {"id":"W1","name":"coder-1","capabilities":["can-code"],"metadata":{"role":"coder"},"lastHeartbeat":1},
    {"id":"W2","name":"coder-2","capabilities":["can-execute"],"pipelines":["custom"],"metadata":{"role":"coder"}},
    {"id":"W3","name":"lead-1","metadata":{"role":"lead"}}])"));
  // One character over the limit and one exactly at it: 71 is cut to 67 plus three dots, and 70 is
  // printed whole.
  const std::string brief71(71, 'b');
  const std::string brief70(70, 'c');
  std::string wide;
  // 71 characters but 142 bytes in UTF-8. The expected 67 characters plus dots show that briefs
  // are measured and cut by character, so none is split in the middle.
  for (int i = 0; i < 71; ++i) wide += "é";
  // One second short of an hour is not yet stale; the exact hour, used for T2, is.
  const std::string created = std::to_string(kSeatNow - 3599);
  const std::string old = std::to_string(kSeatNow - 3600);
  fake.On("GET", "/tasks?status=queued",
          Answer::JSON(200, R"([
    {"id":"T1","brief":")" + brief71 +
                                R"(","created":)" + created + R"(},
    {"id":"T2","brief":")" + brief70 +
                                R"(","requiredCaps":["can-code"],"created":)" + old + R"(},
    {"id":"T3","brief":"needs execute","requiredCaps":["can-execute"],"created":)" +
                                created + R"(},
    {"id":"T4","brief":"custom template","created":)" +
                                created + R"(},
    {"id":"T5","brief":"lookup fails","created":)" +
                                created + R"(},
    {"id":"T6","brief":")" + wide +
                                R"(","created":)" + created + R"(}])"));
  fake.On("GET", "/pipelines/by-task/T2", Answer::JSON(200, R"({"parentTask":"T2","template":"solo"})"));
  fake.On("GET", "/pipelines/by-task/T4", Answer::JSON(200, R"({"parentTask":"T4","template":"custom"})"));
  // A failed pipeline lookup must not hide the task: T5 is still listed, marked [SCOPE?], because
  // its template could not be learned.
  fake.On("GET", "/pipelines/by-task/T5", Answer::Text(500, "db locked"));
  fake.On("GET", "/messages?to=coder&unacked=1",
          Answer::JSON(200, R"([{"id":"M1","sender":"lead-1","body":"to the role","ts":100}])"));
  // M1 is waiting under the role's address and under the worker's, but is printed once. Messages
  // from all the addresses are merged newest first, here by ts 300, 200 and 100. The body of 61
  // characters is cut to 57 plus dots, while the one of 60 in M3 fits.
  fake.On("GET", "/messages?to=coder-1&unacked=1",
          Answer::JSON(200, R"([{"id":"M2","sender":"lead-1","body":")" + std::string(61, 'm') +
                                R"(","ts":300},{"id":"M1","sender":"lead-1","body":"to the role","ts":100}])"));
  fake.On("GET", "/messages?to=coder-2&unacked=1",
          Answer::JSON(200, R"([{"id":"M3","sender":"ops","body":")" + std::string(60, 'n') + R"(","ts":200}])"));
  // The full task listing below decides which of these still await landing: P1 is done and P4
  // failed, so both drop out. P2 is claimed and stays, and so does P3, which the listing does not
  // mention.
  fake.On("GET", "/pipelines?status=approved", Answer::JSON(200, R"([{"parentTask":"P1","template":"solo"},
    {"parentTask":"P2","template":"code"},{"parentTask":"P3","template":"x"},{"parentTask":"P4","template":"y"}])"));
  if (all_tasks_fail) {
    fake.On("GET", "/tasks", Answer::Text(500, "no"));
  } else {
    fake.On("GET", "/tasks", Answer::JSON(200, R"([{"id":"P1","status":"done"},{"id":"P2","status":"claimed"},
      {"id":"P4","status":"failed"}])"));
  }
  if (failed_tasks_fail) {
    fake.On("GET", "/tasks?status=failed", Answer::Text(500, "down"));
    // Leaves before the good answer for the same target is scripted, so the error is what the
    // command gets.
    return;
  }
  // Only F1, whose text speaks of an exceeded deadline, shows up in the view, as a provider
  // timeout. The rejected review and the unrecognised text are left out.
  fake.On("GET", "/tasks?status=failed", Answer::JSON(200, R"([
    {"id":"F1","resultRef":"Post \"http://m/v1\": context deadline exceeded"},
    {"id":"F2","resultRef":"review rejected after max attempts"},
    {"id":"F3","resultRef":"something odd"}])"));
}

TEST_F(SeatCommands, MyView) {
  FakeServer fake;
  scriptMyView(fake);
  auto view = [&](const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
    return myViewWithOpts(ctx, c, args, io, myViewOpts{&clock_});
  };
  seatRun r = Run(fake, view, {"--role", "coder"});
  ASSERT_FALSE(r.err) << r.err.Message();
  std::string wide67;
  for (int i = 0; i < 67; ++i) wide67 += "é";
  EXPECT_EQ(r.out,
            "CLAIMABLE TASKS\n"
            "  T1  " +
                std::string(67, 'b') +
                "...\n"
                "  T2  " +
                std::string(70, 'c') +
                " [STALE]\n"
                "  T5  lookup fails [SCOPE?]\n"
                "  T6  " +
                wide67 +
                "...\n"
                "UNACKED MESSAGES\n"
                "  M2  from lead-1  " +
                std::string(57, 'm') +
                "...\n"
                "  M3  from ops  " +
                std::string(60, 'n') +
                "\n"
                "  M1  from lead-1  to the role\n"
                "AWAITING LAND\n"
                "  P2  code\n"
                "  P3  x\n"
                "OPERATIONAL FAILURES\n"
                "  F1  provider timeout\n");

  // Without the full task listing every approved pipeline is shown.
  FakeServer partial;
  // A failed full listing is tolerated: without statuses nothing can be ruled out, so P1 and P4
  // come back into the list.
  scriptMyView(partial, true);
  r = Run(partial, view, {"-role=coder"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(r.out, HasSubstr("AWAITING LAND\n  P1  solo\n  P2  code\n  P3  x\n  P4  y\n"));

  // Any other failure ends the command before anything is printed.
  FakeServer failing;
  scriptMyView(failing, false, true);
  r = Run(failing, view, {"-role=coder"});
  EXPECT_THAT(seatErrText(r.err), HasSubstr("500"));
  // The other sections had their data, yet nothing of them is printed, because output waits until
  // the requests that must succeed have done so.
  EXPECT_EQ(r.out, "");
}

TEST_F(SeatCommands, MyViewRefusals) {
  FakeServer fake;
  scriptMyView(fake);
  seatRun r = Run(fake, CmdMyView, {});
  EXPECT_EQ(seatErrText(r.err), "myview: --role is required (e.g. --role lead)");
  EXPECT_TRUE(fake.Requests().empty());
  r = Run(fake, CmdMyView, {"--role", "q\"a"});
  // The role is quoted with its inner quote escaped. Known roles are listed once each, so the two
  // coder workers give a single entry.
  EXPECT_EQ(seatErrText(r.err), "myview: no registered worker holds role \"q\\\"a\"; known roles: coder, lead");
  // Roles are matched case-sensitively.
  r = Run(fake, CmdMyView, {"--role", "Coder"});
  EXPECT_THAT(seatErrText(r.err), HasSubstr("role \"Coder\";"));

  FakeServer empty;
  empty.On("GET", "/workers", Answer::JSON(200, "[]"));
  r = Run(empty, CmdMyView, {"--role", "lead"});
  EXPECT_EQ(seatErrText(r.err), "myview: no registered worker holds role \"lead\"; known roles: (none registered)");

  // A role with nothing waiting prints nothing at all.
  FakeServer quiet;
  quiet.On("GET", "/workers", Answer::JSON(200, R"([{"id":"W","name":"l","metadata":{"role":"lead"}}])"));
  // The project narrows the queued and failed tasks and the messages. The approved pipelines and
  // the full task listing are asked for without it, so their targets carry no project.
  for (const char* t :
       {"/tasks?project=p&status=queued", "/tasks?project=p&status=failed", "/pipelines?status=approved", "/tasks",
        "/messages?project=p&to=lead&unacked=1", "/messages?project=p&to=l&unacked=1"}) {
    quiet.On("GET", t, Answer::JSON(200, "[]"));
  }
  r = Run(quiet, CmdMyView, {"--role", "lead", "--project", "p"});
  EXPECT_FALSE(r.err) << seatErrText(r.err);
  // Empty sections leave out their headings too.
  EXPECT_EQ(r.out, "");
}

TEST_F(SeatCommands, ClaimScanner) {
  FakeServer fake;
  struct row {
    std::vector<std::string> args;
    std::string err;  // "" for success
    std::string errs;
  };
  const std::string usage =
      "Usage: zelto claim <path...> [--branch b] [--note msg]\nUse 'zelto unclaim <id>' to release a claim.\n";
  // Words are scanned from left to right: --help ends the scan before the unknown -x behind it is
  // seen. Help is spelled -h or --help, so -help is an unknown flag, and so is a lone dash. A flag
  // at the very end lacks its value.
  const row rows[] = {
      {{"-h"}, "", usage},
      {{"a.go", "--help", "-x"}, "", usage},
      {{"--note"}, "missing value for --note", ""},
      {{"a.go", "--branch"}, "missing value for --branch", ""},
      {{"-x"}, "unknown flag \"-x\"; see zelto claim -h", ""},
      {{"a.go", "-"}, "unknown flag \"-\"; see zelto claim -h", ""},
      {{"-help"}, "unknown flag \"-help\"; see zelto claim -h", ""},
      {{"--branch", "b"}, "", ""},  // reaches the session check
  };
  for (const auto& rw : rows) {
    seatRun r = Run(fake, CmdClaim, rw.args);
    if (rw.args.front() == "--branch") {
      EXPECT_THAT(seatErrText(r.err), HasSubstr("no session registered"));
    } else {
      EXPECT_EQ(r.err ? r.err.Message() : "", rw.err) << rw.args.front();
    }
    EXPECT_EQ(r.errs, rw.errs);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(onlyAskedWhoseToken(fake));
}

TEST_F(SeatCommands, ClaimWarnsOnOverlapAndStillClaims) {
  Configure(R"({"worker":"W1","workerName":"s1","project":"web"})");
  FakeServer fake;
  // C1 belongs to this seat's own worker, so its overlap on src/a.go raises no warning. C2
  // overlaps on two of its three paths.
  fake.On("GET", "/claims?project=web", Answer::JSON(200, R"([
    {"id":"C1","worker":"W1","paths":["src/a.go"]},
    {"id":"C2","worker":"W2","paths":["src/b.go","src/c.go","src/a.go"]}])"));
  fake.On("POST", "/claims", Answer::JSON(200, R"({"id":"C9"})"));
  // Flags may stand between paths. The word after a flag is its value even when it starts with a
  // dash, as in -b1 and --later, and the second --note replaces the first.
  seatRun r = Run(fake, CmdClaim, {"src/a.go", "--note", "wip", "src/b.go", "--branch", "-b1", "--note", "--later"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The warnings follow the order of paths in C2, b before a, and not the order on the command
  // line. They do not stop the claim.
  EXPECT_EQ(r.out,
            "warning: src/b.go already claimed by W2\nwarning: src/a.go already claimed by W2\nclaimed 2 path(s) in "
            "web (id C9)\n");
  const auto reqs = fake.Requests();
  // One request to read the existing claims and one to make the new claim.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(
      reqs[1].Body,
      R"({"id":"","project":"web","worker":"W1","paths":["src/a.go","src/b.go"],"branch":"-b1","note":"--later","created":0})");

  Configure(R"({"worker":"W1"})");
  r = Run(fake, CmdClaim, {});
  EXPECT_EQ(seatErrText(r.err), "at least one path is required");
}

TEST_F(SeatCommands, WakesWindow) {
  const char* tz = getenv("TZ");
  // Copied into a string because setenv may invalidate the pointer that getenv returned. The old
  // value is put back at the end, since the time zone belongs to the whole process.
  const std::optional<std::string> saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
  setenv("TZ", "UTC", 1);
  tzset();
  FakeServer fake;
  // The window is given as ages and sent as absolute times: 24h becomes the present minus 86400
  // and 1h the present minus 3600.
  const std::string since = std::to_string(kSeatNow - 86400);
  const std::string until = std::to_string(kSeatNow - 3600);
  fake.On("GET", "/wakes?limit=50&role=lead&since=" + since + "&until=" + until,
          Answer::JSON(200, R"([{"Role":"lead","Ts":1700000000,"Decision":"fired","Detail":"2 claimable"},
                              {"Role":"lead","Ts":1699990000,"Decision":"skipped-busy","Detail":""}])"));
  fake.On("GET", "/wakes", Answer::JSON(200, "[]"));
  fake.On("GET", "/wakes?limit=50", Answer::JSON(200, "[]"));
  auto wakes = [&](const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
    return wakesAt(ctx, c, args, io, clock_);
  };
  seatRun r = Run(fake, wakes, {"--since", "24h", "--until", "1h", "-role", "lead"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The second wake is 10000 seconds before the first, which is 2h 46m 40s, so 22:13:20 becomes
  // 19:26:40. An empty detail still leaves the column padding at the end of its line.
  EXPECT_EQ(r.out,
            "TIME            ROLE  DECISION      DETAIL\n"
            "11-14 22:13:20  lead  fired         2 claimable\n"
            "11-14 19:26:40  lead  skipped-busy  \n");
  // A limit of 0 and a since of 0s both drop out of the query, which leaves the bare target; with
  // no flags at all the limit is 50.
  r = Run(fake, wakes, {"--limit", "0", "--since", "0s"});
  EXPECT_EQ(r.out, "no wake decisions in this window (the query ran and matched nothing)\n");
  r = Run(fake, wakes, {});
  const auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Target, "/wakes");
  EXPECT_EQ(reqs[2].Target, "/wakes?limit=50");
  if (saved_tz) {
    setenv("TZ", saved_tz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(SeatCommands, RecordCommandsRefuseBeforeAnyRequest) {
  FakeServer fake;
  // Each row lacks a required word or flag. No session is configured either, so these messages
  // also show that arguments are checked before the session is.
  const struct {
    Handler run;
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {CmdUnclaim, {}, "usage: zelto unclaim <id>"},     {CmdFactSet, {"k"}, "usage: zelto fact set <key> <value>"},
      {CmdFactGet, {}, "usage: zelto fact get <key>"},   {CmdJobRm, {}, "usage: zelto job rm <name>"},
      {CmdJobSet, {"-host", "h"}, "--name is required"},
  };
  for (const auto& rw : rows) {
    seatRun r = Run(fake, rw.run, rw.args);
    EXPECT_EQ(seatErrText(r.err), rw.err);
  }
  // With its id present, unclaim gets as far as the session check and fails there. The request
  // check after it covers the runs of the table as well, since they share this server.
  seatRun r = Run(fake, CmdUnclaim, {"C1"});
  EXPECT_THAT(seatErrText(r.err), HasSubstr("no session registered"));
  EXPECT_TRUE(onlyAskedWhoseToken(fake));
}

}  // namespace
}  // namespace zk::cli
