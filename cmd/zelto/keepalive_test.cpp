// The README's keep-alive line, run by bash as a person runs it where they
// registered, its beat every second rather than every minute: against this
// build's coordinator stopped for longer than a beat and started again,
// and against a scripted coordinator for each way a beat can fail.
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/json.h"
#include "program_test.h"

namespace {

using namespace zelto_testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using zk::httpc::testing::Answer;
using zk::httpc::testing::FakeServer;
using zk::httpc::testing::Recorded;

// A bound on a hang, not on speed: every wait below is for an event.
constexpr auto kBound = std::chrono::minutes(2);

// The README's line with its beat every second.
std::string keepAliveLine() {
  std::string line = readmeBlock("keep-alive");
  const size_t at = line.find("sleep 60");
  EXPECT_NE(at, std::string::npos) << "the README's keep-alive line: " << line;
  if (at != std::string::npos) line.replace(at, 8, "sleep 1");
  EXPECT_EQ(line.find("sleep 60"), std::string::npos) << line;
  return line;
}

// The line running in bash in the background, with env and zelto on PATH;
// what it writes to standard error is read as it comes.
class keepAlive {
 public:
  explicit keepAlive(const std::map<std::string, std::string>& env) {
    zk::base::RunOptions o;
    o.Argv = {"bash", "-c", keepAliveLine()};
    o.InheritEnv = false;
    for (const auto& [k, v] : env) o.Env.push_back(k + "=" + v);
    o.Env.push_back("PATH=" + fs::path(ZK_ZELTO_BIN).parent_path().string() + ":/usr/bin:/bin");
    o.StderrMode = zk::base::OutputMode::Stream;
    o.OnStderr = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      said_ += chunk;
      grew_.notify_all();
    };
    o.Timeout = kBound;
    o.Stop = stop_.get_token();
    ended_ = std::async(std::launch::async, [this, o] {
      auto r = zk::base::RunProgram(o);
      std::lock_guard lock(mu_);
      over_ = true;
      grew_.notify_all();
      return r;
    });
  }
  ~keepAlive() {
    stop_.request_stop();
    ended_.wait();
  }
  std::string Said() {
    std::lock_guard lock(mu_);
    return said_;
  }
  // Waits until what it said holds what n times; false once it ended
  // without, or after the bound.
  bool AwaitSaid(const std::string& what, int n = 1) {
    std::unique_lock lock(mu_);
    int seen = 0;
    grew_.wait_for(lock, kBound, [&] {
      seen = 0;
      for (size_t at = 0; (at = said_.find(what, at)) != std::string::npos; at += what.size()) ++seen;
      return seen >= n || over_;
    });
    return seen >= n;
  }
  // Whether the line ended by itself within the bound, having said why.
  bool Ended() { return ended_.wait_for(kBound) == std::future_status::ready; }
  bool Running() { return ended_.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }

 private:
  std::stop_source stop_;
  std::future<zk::base::Result<zk::base::RunResult>> ended_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string said_;
  bool over_ = false;
};

constexpr std::string_view kStops = "; the keep-alive stops\n";
constexpr std::string_view kGoesOn = "; trying again in 60 s\n";

class KeepAliveProgram : public SeatsProgram {
 protected:
  // The seat's worker's last heartbeat, in Unix seconds.
  int64_t LastBeat(const std::string& worker) {
    return std::atoll(SQL("SELECT last_heartbeat FROM workers WHERE id = '" + worker + "';").c_str());
  }
  // Waits until the worker has beaten at or after since; false after the
  // bound.
  bool AwaitBeat(const std::string& worker, int64_t since) {
    for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      if (LastBeat(worker) >= since) return true;
    }
    return false;
  }
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// A task taken by hand stays claimed through a coordinator restart longer
// than a beat: the line goes on through the beats that do not reach the
// coordinator and beats again once it is back; it stops, saying why, when
// the token is revoked.
TEST_F(KeepAliveProgram, GoesOnThroughARestartAndStopsWhenTheTokenIsRefused) {
  StartCoordinator();
  seat kai = Seat("kai");
  run registered = Run({"session", "register", "--name", "kai"}, kai.env);
  ASSERT_EQ(registered.code, 0) << registered.err;
  const size_t as = registered.out.find(" as worker ");
  ASSERT_NE(as, std::string::npos) << registered.out;
  const std::string worker = registered.out.substr(as + 11, registered.out.find('\n', as) - as - 11);
  auto added = coord_->Raw("POST", "/tasks", admin_, R"({"brief":"hold me"})");
  ASSERT_EQ(added.Status, 200) << added.Body;
  const std::string task = zk::base::json::Parse(added.Body)->Find("id")->Text;
  run claimed = Run({"task", "claim", task}, kai.env);
  ASSERT_EQ(claimed.code, 0) << claimed.err;
  auto holder = [&] { return SQL("SELECT status, assigned_worker FROM tasks WHERE id = '" + task + "';"); };
  ASSERT_EQ(holder(), "claimed|" + worker + "\n");

  // Heard from a while ago, within the stale interval; the line beats.
  SQL("UPDATE workers SET last_heartbeat = strftime('%s','now') - 100 WHERE id = '" + worker + "';");
  const int64_t started = Now();
  keepAlive line(kai.env);
  ASSERT_TRUE(AwaitBeat(worker, started)) << line.Said();

  // The coordinator stopped for two beats and more, the worker by then
  // near the end of its interval; started again, the line beats again.
  coord_->Stop();
  ASSERT_TRUE(line.AwaitSaid(std::string(kGoesOn), 2)) << line.Said();
  EXPECT_THAT(line.Said(), HasSubstr("zelto session: do POST /workers/" + worker + "/heartbeat: "));
  SQL("UPDATE workers SET last_heartbeat = strftime('%s','now') - 250 WHERE id = '" + worker + "';");
  const int64_t restarted = Now();
  coord_->Start();
  ASSERT_TRUE(AwaitBeat(worker, restarted)) << line.Said();
  EXPECT_TRUE(line.Running()) << line.Said();
  EXPECT_EQ(holder(), "claimed|" + worker + "\n");
  EXPECT_EQ(SQL("SELECT count(*) FROM events WHERE task_id = '" + task + "' AND kind = 'task.released';"), "0\n");

  // The token revoked: the line stops at its next beat, saying why.
  const std::string id = SQL("SELECT id FROM auth_tokens WHERE name = 'tok-kai';");
  ASSERT_EQ(coord_->Raw("DELETE", "/tokens/" + id.substr(0, id.find('\n')), admin_).Status, 204);
  ASSERT_TRUE(line.Ended()) << line.Said();
  const std::string said = line.Said();
  const std::string last = said.substr(said.rfind("zelto session: "));
  EXPECT_THAT(last, HasSubstr("/heartbeat: 401: unauthorized: token revoked"));
  EXPECT_THAT(last, EndsWith(kStops));
}

// Its worker removed by an administrator, the line stops naming the step
// that makes a new one, and the task it held is already back in the queue,
// saying why; the step taken, the line beats again.
TEST_F(KeepAliveProgram, StopsNamingTheNextStepWhenItsWorkerIsRemoved) {
  StartCoordinator();
  seat kai = Seat("kai");
  run registered = Run({"session", "register", "--name", "kai"}, kai.env);
  ASSERT_EQ(registered.code, 0) << registered.err;
  auto worker_of = [](const run& r) {
    const size_t as = r.out.find(" as worker ");
    return as == std::string::npos ? "" : r.out.substr(as + 11, r.out.find('\n', as) - as - 11);
  };
  const std::string worker = worker_of(registered);
  ASSERT_FALSE(worker.empty()) << registered.out;
  auto added = coord_->Raw("POST", "/tasks", admin_, R"({"brief":"hold me"})");
  ASSERT_EQ(added.Status, 200) << added.Body;
  const std::string task = zk::base::json::Parse(added.Body)->Find("id")->Text;
  ASSERT_EQ(Run({"task", "claim", task}, kai.env).code, 0);
  SQL("UPDATE workers SET last_heartbeat = strftime('%s','now') - 100 WHERE id = '" + worker + "';");
  const int64_t started = Now();
  auto line = std::make_unique<keepAlive>(kai.env);
  ASSERT_TRUE(AwaitBeat(worker, started)) << line->Said();

  const std::string admin_home = Home("admin");
  run removed = Run({"workers", "rm", worker}, {{"HOME", admin_home},
                                                {"ZELTO_CONFIG_DIR", admin_home + "/cfg"},
                                                {"ZELTO_COORDINATOR", coord_->URL()},
                                                {"ZELTO_TOKEN", admin_},
                                                {"TZ", "UTC"}});
  ASSERT_EQ(removed.code, 0) << removed.err;
  const std::string why = "its worker \"kai\" was removed by an administrator";
  EXPECT_EQ(SQL("SELECT status, assigned_worker FROM tasks WHERE id = '" + task + "';"), "queued|\n");
  EXPECT_EQ(SQL("SELECT data FROM events WHERE task_id = '" + task + "' AND kind = 'task.released';"), why + "\n");
  EXPECT_THAT(coord_->Log(), HasSubstr("released task " + task + ": " + why + "\n"));

  ASSERT_TRUE(line->Ended()) << line->Said();
  const std::string said = line->Said();
  const std::string last = said.substr(said.rfind("zelto session: "));
  EXPECT_THAT(last, HasSubstr("/heartbeat: not found"));
  EXPECT_THAT(last, HasSubstr("; worker " + worker + " is not registered at " + coord_->URL() +
                              " (an administrator may have removed it): zelto session register --name kai makes a "
                              "new one, then start the keep-alive again"));
  EXPECT_THAT(last, EndsWith(kStops));

  line.reset();
  run again = Run({"session", "register", "--name", "kai"}, kai.env);
  ASSERT_EQ(again.code, 0) << again.err;
  const std::string renewed = worker_of(again);
  ASSERT_FALSE(renewed.empty()) << again.out;
  EXPECT_NE(renewed, worker);
  SQL("UPDATE workers SET last_heartbeat = strftime('%s','now') - 100 WHERE id = '" + renewed + "';");
  const int64_t restarted = Now();
  keepAlive next(kai.env);
  ASSERT_TRUE(AwaitBeat(renewed, restarted)) << next.Said();
  EXPECT_TRUE(next.Running()) << next.Said();
  EXPECT_THAT(coord_->Log(), Not(HasSubstr("stopped heartbeating")));
}

// Each way a beat fails, from a scripted coordinator: a busy or failing
// coordinator is tried again; a refused token, a refused worker and a
// worker gone stop the line at once, and so does a configuration without
// a session, which sends no beat.
TEST_F(KeepAliveProgram, StopsOnlyWhenRefusedOrGone) {
  struct Case {
    std::string what;
    std::vector<Answer> beats;  // the answers to the beats, in order
    bool session;
    int again;          // the beats tried again
    std::string stops;  // what the last line says
  };
  const std::vector<Case> cases = {
      {"busy, failing, then the worker gone",
       {Answer::Text(503, "busy"), Answer::Text(502), Answer::Text(204), Answer::Text(404, "no such worker")},
       true,
       2,
       "zelto session: POST /workers/w1/heartbeat: not found: no such worker; worker w1 is not registered at "},
      {"the token refused",
       {Answer::Text(401, "unauthorized: token revoked")},
       true,
       0,
       "zelto session: POST /workers/w1/heartbeat: 401: unauthorized: token revoked"},
      {"another seat's worker",
       {Answer::Text(403, "forbidden: expected name mismatch")},
       true,
       0,
       "zelto session: POST /workers/w1/heartbeat: 403: forbidden: expected name mismatch"},
      {"no session here", {}, false, 0, "zelto session: no session registered in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer coordinator;
    std::mutex mu;
    size_t beats = 0;
    coordinator.Screen([&](const Recorded& r) -> std::optional<Answer> {
      if (r.Method != "POST" || r.Target != "/workers/w1/heartbeat") return std::nullopt;
      std::lock_guard lock(mu);
      const size_t n = beats++;
      return n < c.beats.size() ? c.beats[n] : Answer::Text(500, "beaten after the line should have stopped");
    });
    const std::string home = Home("seat " + c.what);
    const std::string worker = c.session ? R"(,"worker":"w1","workerName":"kai")" : "";
    fs::create_directories(home + "/.zelto");
    std::ofstream(home + "/.zelto/config.json")
        << R"({"coordinator":")" + coordinator.URL() + R"(","token":"tok")" + worker + "}";
    keepAlive line({{"HOME", home}});
    ASSERT_TRUE(line.Ended()) << line.Said();
    const std::string said = line.Said();
    const size_t last = said.rfind("zelto session: ");
    ASSERT_NE(last, std::string::npos) << said;
    EXPECT_THAT(said.substr(last), ::testing::StartsWith(c.stops));
    EXPECT_THAT(said.substr(last), EndsWith(kStops));
    size_t again = 0;
    for (size_t at = 0; (at = said.find(kGoesOn, at)) != std::string::npos; at += kGoesOn.size()) ++again;
    EXPECT_EQ(again, static_cast<size_t>(c.again)) << said;
    std::lock_guard lock(mu);
    EXPECT_EQ(beats, c.beats.size()) << said;
  }
}

}  // namespace
