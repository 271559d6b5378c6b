// A real zelto-coordinator on a temporary database and a loopback port,
// fed rows through a second SQLite connection as an operator's tools would.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/file.h"
#include "coordinator_run_test.h"
#include "selfupdate/channel_test.h"
#include "selfupdate/served.h"
#include "silent_server_test.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using zk::coordinator::testing::CoordinatorRun;
using zk::coordinator::testing::freePort;
using zk::coordinator::testing::kCallOwnTimeout;
using zk::coordinator::testing::kPatience;
using zk::coordinator::testing::kPromptStop;

// User plus system CPU time of a process so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may itself contain spaces or a ')', so the text is cut
  // at the last ')'. The + 2 also skips the space, and reading starts at the third field.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  // i is the field's number as /proc counts them, from 1: 14 is user time and 15 is system time,
  // both in clock ticks.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  // Ticks become seconds here: at 100 ticks per second, 250 ticks are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Rows are added while the program runs, and the test waits for their effects in the database or
// the log. It ends with the cost of idling and the exit on SIGTERM.
TEST_F(CoordinatorRun, DrivesPipelinesAndStopsCleanly) {
  Launch();
  Task("solo1", "queued", "solo");
  Task("plan1", "queued", "plan-execute");
  // A task with no template and one with an unknown template must both be left alone; they are
  // checked further down.
  Task("plain", "queued", "");
  Task("unknown", "queued", "no-such-template");
  // The last heartbeat is 1000 s old, well past the 300 s that the release message names.
  SQL("INSERT INTO workers (id, name, capabilities, status, last_heartbeat) VALUES "
      "('w1', 'silent', '[]', 'working', strftime('%s','now') - 1000)");
  Task("stale", "claimed", "");
  SQL("UPDATE tasks SET assigned_worker = 'w1' WHERE id = 'stale'");
  // This parent is blocked and its pipeline row below names no draft, so there is no stage that
  // could ever move it on.
  Task("stall", "blocked", "solo");
  // This one has already failed with a reason of its own. Its pipeline has to be closed without
  // that reason being overwritten.
  Task("kept", "failed", "solo");
  SQL("UPDATE tasks SET result_ref = 'first reason' WHERE id = 'kept'");
  SQL("INSERT INTO pipelines (parent_task, template, updated) VALUES ('stall', 'solo', 1), ('kept', 'solo', 1)");

  auto status = [&](const std::string& id) { return Scalar("SELECT status FROM tasks WHERE id = '" + id + "'"); };
  auto draft = [&](const std::string& parent, const std::string& col) {
    return Scalar("SELECT t." + col + " FROM pipelines p JOIN tasks t ON t.id = p.draft_task WHERE p.parent_task = '" +
                  parent + "'");
  };
  // A parent turns blocked a moment before its draft is recorded.
  ASSERT_TRUE(Eventually(
      [&] {
        return status("solo1") == "blocked" && status("plan1") == "blocked" && draft("solo1", "id") != "<none>" &&
               draft("plan1", "id") != "<none>";
      },
      kPatience))
      << Log();
  EXPECT_EQ(Scalar("SELECT status FROM pipelines WHERE parent_task = 'solo1'"), "active");
  EXPECT_EQ(draft("solo1", "type"), "execute");
  EXPECT_EQ(draft("solo1", "required_caps"), R"(["can-execute"])");
  EXPECT_EQ(draft("plan1", "type"), "plan");
  const std::string plan_brief = draft("plan1", "brief");
  EXPECT_TRUE(plan_brief.starts_with("You are a senior engineer planning a large task")) << plan_brief;
  EXPECT_THAT(plan_brief, HasSubstr("(at most 20)"));
  EXPECT_TRUE(plan_brief.ends_with("\n\nTASK: brief of plan1")) << plan_brief;
  // These are read only after solo1 and plan1 have moved, so the program has had its chance to act
  // on them.
  EXPECT_EQ(status("plain"), "queued");
  EXPECT_EQ(status("unknown"), "queued");

  // The line is written once the whole release is done.
  ASSERT_TRUE(Eventually(
      [&] {
        return Log().find("released task stale: claiming worker stopped heartbeating (>300s)") != std::string::npos;
      },
      kPatience))
      << Log();
  EXPECT_EQ(status("stale"), "queued");
  // Exactly one event: a later tick must not release the same task again.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM events WHERE kind = 'task.released' AND task_id = 'stale'"), "1");

  ASSERT_TRUE(Eventually([&] { return Scalar("SELECT status FROM pipelines WHERE parent_task = 'stall'") == "failed"; },
                         kPatience))
      << Log();
  EXPECT_EQ(Scalar("SELECT result_ref FROM tasks WHERE id = 'stall'"), "pipeline stalled: no stage left to run");
  ASSERT_TRUE(Eventually([&] { return Scalar("SELECT status FROM pipelines WHERE parent_task = 'kept'") == "failed"; },
                         kPatience));
  EXPECT_EQ(Scalar("SELECT result_ref FROM tasks WHERE id = 'kept'"), "first reason");

  // Idle: nothing to do but the once-a-second tick.
  const double before = cpuSeconds(pid_);
  std::this_thread::sleep_for(3s);
  // Half a second of CPU in three seconds of waiting is a sixth of one core. A loop that spun
  // would use close to three.
  EXPECT_LT(cpuSeconds(pid_) - before, 0.5);

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kPromptStop);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("zelto-coordinator: terminated received; stopping\n"));
  EXPECT_THAT(log, HasSubstr("zelto-coordinator: stopped\n"));
  // A tick the stop cut short is no failure.
  EXPECT_THAT(log, Not(HasSubstr("context canceled")));
}

// Permission bits of path; -1 when it cannot be read.
int modeOf(const std::string& path) {
  // The mask keeps the set-id and sticky bits along with the nine permission bits, so a stray one
  // also fails the comparison.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(CoordinatorRun, ASecondCoordinatorOnTheSameDatabaseStopsAndTheFirstKeepsServing) {
  Launch();
  // pid_ and log_path_ describe one process at a time. The first one's values are put aside before
  // the second is started and restored once it has ended.
  const pid_t first = pid_;
  const std::string first_log = log_path_;
  // Everything beside the database is its owner's alone.
  const std::vector<std::pair<std::string, int>> modes = {
      {db_, 0600},           {db_ + "-wal", 0600},    {db_ + "-shm", 0600},
      {db_ + ".lock", 0600}, {dir_ + "/blobs", 0700}, {dir_ + "/secret.key", 0600},
  };
  for (const auto& [path, mode] : modes) EXPECT_EQ(modeOf(path), mode) << path;

  log_path_ = dir_ + "/second.log";
  // The second process gets a free port of its own, so the shared database is the only thing that
  // can stop it.
  Spawn({ZK_COORDINATOR_BIN, "-db", db_, "-addr", "127.0.0.1:" + std::to_string(freePort())});
  EXPECT_EQ(WaitExit(), 1) << Log();
  EXPECT_THAT(Log(),
              HasSubstr(" database " + db_ + ": another coordinator holds it (pid " + std::to_string(first) + ")\n"));
  // A start that opens its database logs "database: ". The refusal has the path between the word
  // and the colon, so it does not match by accident.
  EXPECT_THAT(Log(), Not(HasSubstr("database: ")));
  pid_ = first;  // stopped at the end however the test ends
  log_path_ = first_log;

  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(kPatience);
  auto version = client.Get("/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  // The first process must still stop normally; the failed start may not have disturbed its lock
  // or its files.
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0) << Log();

  // Once the first has stopped, the next one starts.
  sqlite3_close(raw_);
  raw_ = nullptr;
  log_path_ = dir_ + "/third.log";
  Launch();
  // "opened existing" shows that the third start took up the same database and did not make a new
  // one.
  EXPECT_THAT(Log(), HasSubstr("database: " + db_ + " (opened existing)"));
}

TEST_F(CoordinatorRun, AnUnusableAddressOrFolderIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string db, addr, line;
  };
  // The first three cases pair a good database path with a bad address, the last a good address
  // with a missing folder, so each has one cause for its refusal.
  const std::vector<Case> cases = {
      {db_, "127.0.0.1", "serve: address 127.0.0.1: missing port in address\n"},
      {db_, "a:b:7000", "serve: address a:b:7000: too many colons in address\n"},
      {db_, ":http", "serve: address :http: invalid port\n"},
      {dir_ + "/missing/zelto.db", addr_,
       "open store " + dir_ + "/missing/zelto.db: the folder " + dir_ + "/missing does not exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + " " + c.db);
    Spawn({ZK_COORDINATOR_BIN, "-db", c.db, "-addr", c.addr});
    EXPECT_EQ(WaitExit(), 1) << Log();
    EXPECT_THAT(Log(), HasSubstr(c.line));
    EXPECT_THAT(Log(), Not(HasSubstr("database: ")));
    // No successful start comes before these cases, so any of these paths could only have been
    // made by a refused one.
    for (const std::string& made : {db_, db_ + ".lock", dir_ + "/blobs", dir_ + "/missing"})
      EXPECT_FALSE(std::filesystem::exists(made)) << made;
  }
}

// Lines of the log in the order given, each found after the one before.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
  // at moves past the end of each match, so a line listed twice must occur twice. For the log "a b
  // a" and the lines a, b, a, the matches are at 0, 2 and 4.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "\"" << line << "\" after offset " << at << " in:\n" << log;
    at = found + line.size();
  }
}

TEST_F(CoordinatorRun, StartsInOrderRunsEveryLoopAndStops) {
  zk::selfupdate::testing::FakeChannel ch;  // publishes nothing
  // One-second intervals let the polling loops come round several times within the test.
  Launch({"-feedback-sandbox", "sandbox", "-brief-poll-interval", "1s", "-update-url", ch.URL() + "/update",
          "-update-interval", "1s"},
         {"ZELTO_CONFIG_DIR=" + dir_ + "/config"});
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(kPatience);
  auto version = client.Get("/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string log = Log();
        std::size_t polls = 0;
        // Counts the message in the log. Two or more show that the loop keeps coming round and did
        // not run just once at the start.
        for (std::size_t at = log.find("nothing to poll"); at != std::string::npos;
             at = log.find("nothing to poll", at + 1))
          ++polls;
        return polls >= 2;
      },
      kPatience))
      << Log();
  const std::string log = Log();
  // The lines of a start are checked in sequence, ending with the one written just before the
  // program listens.
  ExpectInOrder(log, {"tag vocabulary: ", "database: ", "file store: ", "secrets-at-rest: encrypted",
                      "cli distribution: ", "tenancy: single (self-hosted)", "AUTH DISABLED", "pipeline config: ",
                      "email escalation is not configured (optional); the coordinator runs without it\n",
                      "zelto-coordinator: db=" + db_ + " addr=" + addr_ + " auth=false\n"});
  EXPECT_THAT(log, HasSubstr("feedback triage: enabled (sandbox=\"sandbox\""));
  EXPECT_THAT(log, HasSubstr("brief poll: no forge projects configured; nothing to poll"));

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kPromptStop);
  EXPECT_THAT(Log(), HasSubstr("zelto-coordinator: stopped\n"));
}

// Another listener on the program's port, which it then cannot take; -1 if
// the port could not be held.
int listenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The listener is bound to loopback, the address the program is told to use; elsewhere the two
  // might not collide.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The conditions run left to right, so bind and listen are never tried on a failed socket, and
  // the descriptor is closed only if there is one.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 1) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  // The caller owns the descriptor and keeps it open for as long as the port must stay taken.
  return fd;
}

TEST_F(CoordinatorRun, AnAddressInUseEndsTheProcessAfterTheLoopsStart) {
  const int fd = listenOn(port_);
  ASSERT_GE(fd, 0);
  Spawn({ZK_COORDINATOR_BIN, "-db", db_, "-addr", addr_, "-feedback-sandbox", "sandbox"});
  const int code = WaitExit();
  // Closed only after the process has ended; letting go earlier could allow its listen to succeed.
  close(fd);
  EXPECT_EQ(code, 1) << Log();
  // The "db=" line is written before the listen, so seeing it does not mean the port was obtained.
  ExpectInOrder(Log(), {"zelto-coordinator: db=", "serve: listen tcp " + addr_ + ": "});
  // The feedback loop had already been started when the listen failed, so this exit also has to
  // wind down running loops.
  EXPECT_THAT(Log(), HasSubstr("feedback triage: enabled"));
}

TEST_F(CoordinatorRun, TheOneTimeAdminTokenIsShownOnlyByAStartThatServes) {
  // Reads the program's standard output from its file afresh on each call, so it can be polled
  // while the program is still writing.
  auto shown = [&] {
    std::ifstream in(out_path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const int fd = listenOn(port_);
  ASSERT_GE(fd, 0);
  // Each start writes to its own output file, so the two can be judged apart.
  out_path_ = dir_ + "/taken.out";
  Spawn({ZK_COORDINATOR_BIN, "-db", db_, "-addr", addr_, "-auth"});
  const int code = WaitExit(20s);
  close(fd);
  EXPECT_EQ(code, 1) << Log();
  EXPECT_THAT(Log(), HasSubstr("serve: listen tcp " + addr_ + ": "));
  // A token printed by a start that then fails could be missed by the operator, and it is shown
  // only once.
  EXPECT_EQ(shown(), "");

  // The next start, on a free address, still has a token to show.
  out_path_ = dir_ + "/served.out";
  log_path_ = dir_ + "/served.log";
  // This start uses the same database as the failed one, which must not have used up the one
  // showing.
  Launch({"-auth"});
  // "next step" comes after the token, so waiting for it avoids reading the output before the
  // token is there.
  ASSERT_TRUE(Eventually([&] { return shown().find("next step") != std::string::npos; }, 10s)) << shown() << Log();
  const std::string out = shown();
  EXPECT_THAT(out, ::testing::StartsWith("BOOTSTRAP ADMIN TOKEN (shown once) id="));
  EXPECT_THAT(out, HasSubstr("\n  next step: zelto init --coordinator http://" + addr_ + " --token -, "));
  // Two starts, but a single live admin token: the failed one may not leave a second usable token
  // behind.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM auth_tokens WHERE role = 'admin' AND revoked = 0"), "1");
  // The secret belongs on standard output only and may not reach the log.
  EXPECT_THAT(Log(), Not(HasSubstr("secret=")));
}

// The stop at its hardest: every outbound call of the loops that call out
// hangs on a server that never answers, a pinned build is being filled for
// a request that waits on it, and the reactor has work. The stop cuts them
// all short, before any call's own time-out could have. Built with
// -DZK_SANITIZE=address, the stop is also checked for leaks and for use
// after free.
TEST_F(CoordinatorRun, ASignalStopsEverythingMidCallPromptly) {
  zk::coordinator::testing::SilentServer silent;
  const std::string work_bin = dir_ + "/zelto-work";
  // The work binary at hand is build 50 while the request below asks for build 60, so the
  // coordinator has to fetch that one from the silent server.
  zk::selfupdate::testing::WriteExe(work_bin, zk::selfupdate::testing::StandIn(50, "live"));
  Launch({"-feedback-sandbox", "sandbox", "-brief-poll-interval", "1s", "-update-url", silent.URL() + "/update",
          "-update-interval", "1s", "-work-bin", work_bin});
  // The forge poll calls out only for configured projects; this row sends it to the silent server.
  SQL("INSERT INTO forge_config (project, provider, server_url, repo, token) VALUES ('p1', 'forgejo', '" +
      silent.URL() + "', 'o/r', 'token')");
  Task("solo1", "queued", "solo");
  Task("plan1", "queued", "plan-execute");
  int fill_status = 0;
  // The request blocks until the fill ends, so it needs a thread of its own. That thread alone
  // writes fill_status, and the test reads it only after the join.
  std::jthread waiting([&] {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30s);
    // Without any response fill_status stays 0, which tells a dropped connection apart from an
    // answered request.
    if (auto res = client.Get("/update/work/v/60/manifest")) fill_status = res->status;
  });
  ASSERT_TRUE(Eventually(
      [&] {
        // The signal is sent only once the update check, the pinned fill and the forge poll have
        // all reached the silent server.
        return silent.Asked("GET /update/manifest") && silent.Asked("GET /update/work/v/60/manifest") &&
               silent.Asked("GET /api/v1/repos/o/r/issues");
      },
      kPatience))
      << ::testing::PrintToString(silent.Requests()) << "\n"
      << Log();

  // Taken before the signal. Measuring from the start of the oldest call shows that no call can
  // have ended by its own time-out: the whole span to the exit is shorter than that.
  const auto oldest = silent.OldestOpen();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - oldest, kCallOwnTimeout)
      << "from the oldest call open at the signal to the program's end";
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("zelto-coordinator: stopped\n"));
  // A sanitizer writes its report to the process's error output, so any finding would show up in
  // this log.
  EXPECT_THAT(log, Not(HasSubstr("Sanitizer")));
  // The request that waited on the fill was answered before the server went.
  waiting.join();
  // 504 means the waiting client was given a proper answer when the fill was cut short, not just a
  // closed connection.
  EXPECT_EQ(fill_status, 504);
}

// A stop that cuts outbound calls short is not their failure: the notify
// sync mid-post to a target that never answers, the update check and the
// forge poll mid-call, all end with the process and none is logged as a
// failed call.
TEST_F(CoordinatorRun, AStopMidCallLogsNoFailureForTheCallsItCutShort) {
  zk::coordinator::testing::SilentServer silent;
  Launch({"-brief-poll-interval", "1s", "-update-url", silent.URL() + "/update", "-update-interval", "1s"});
  // The notify target also points at the silent server, so a post to it starts and never
  // completes.
  SQL("INSERT INTO notify_target (project, target, url, min_severity) VALUES ('default', 'webhook', '" + silent.URL() +
      "/hook', 'info')");
  SQL("INSERT INTO forge_config (project, provider, server_url, repo, token) VALUES ('p1', 'forgejo', '" +
      silent.URL() + "', 'o/r', 'token')");
  // Tasks that have already failed give the notify sync something to send.
  Task("gone1", "failed", "solo");
  Task("gone2", "failed", "solo");
  // The notify sync's first tick comes half a minute after the start.
  ASSERT_TRUE(Eventually(
      [&] {
        return silent.Asked("POST /hook") && silent.Asked("GET /update/manifest") &&
               silent.Asked("GET /api/v1/repos/o/r/issues");
      },
      90s))
      << ::testing::PrintToString(silent.Requests()) << "\n"
      << Log();
  // Only what is logged after this point is judged. The length is taken before the signal so that
  // no line about the stop can be missed.
  const std::size_t before = Log().size();

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(10s), 0) << Log();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("zelto-coordinator: stopped\n"));
  const std::string after = log.substr(before);
  EXPECT_THAT(after, Not(HasSubstr("canceled"))) << after;
  // A post cut off by the stop must not be logged as a failed send, as a real delivery error would
  // be.
  EXPECT_THAT(after, Not(HasSubstr("notify sync: send"))) << after;
}

// A copy of the program that an update may replace.
class CoordinatorUpdate : public CoordinatorRun {
 protected:
  void SetUp() override {
    // The base set-up comes first because it provides dir_, which the paths below are built from.
    CoordinatorRun::SetUp();
    std::filesystem::create_directories(dir_ + "/bin");
    bin_ = dir_ + "/bin/zelto-coordinator";
    // An update overwrites the running executable, so each test works on a copy and the built
    // program stays as it is.
    std::filesystem::copy_file(ZK_COORDINATOR_BIN, bin_);
    original_ = Digest(bin_);
  }
  std::string Read(const std::string& path) {
    auto r = zk::base::ReadFile(path);
    // The marker differs from any content the tests expect, so an unreadable file shows up as a
    // failed comparison.
    return r ? *r : "<unreadable>";
  }
  // The executable is large: compared by digest, never printed.
  std::string Digest(const std::string& path) { return zk::base::Sha256Hex(Read(path)); }
  // Runs the copy to its end; its exit status.
  int Run(std::vector<std::string> flags) {
    // The copy runs, not the built program, so the file an update would replace is bin_.
    std::vector<std::string> args = {bin_, "-db", db_, "-addr", addr_};
    args.insert(args.end(), flags.begin(), flags.end());
    Spawn(args);
    return WaitExit(60s);
  }
  bool Verified(const std::string& path) {
    sqlite3* db = nullptr;
    // Read-only without the create flag: a missing snapshot fails to open and is not created
    // empty.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return false;
    sqlite3_stmt* stmt = nullptr;
    // On a sound database integrity_check returns the single row "ok"; otherwise the first row
    // describes a problem. The chain stops at the first step that fails.
    bool ok = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
              sqlite3_step(stmt) == SQLITE_ROW &&
              std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) == "ok";
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ok;
  }
  // Picks snapshots by the start and end of their names, in no particular order. Callers use only
  // the count, or the name when there is just one.
  std::vector<std::string> PreDowngrade(const std::string& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.starts_with("pre-downgrade-") && name.ends_with(".db")) out.push_back(name);
    }
    return out;
  }
  std::string bin_, original_;
  zk::selfupdate::testing::FakeChannel ch_;
};

TEST_F(CoordinatorUpdate, UpdateNowEndsAsThePlanSays) {
  // Only build 5 is published, and only under its pin path, so pin 6 gets a 404 while pin 5 is
  // found.
  ch_.Publish("/update/v/5", "0.1.0+5.abcdef12", zk::selfupdate::testing::StandIn(5, "pinned"));
  struct run {
    std::string name;
    std::vector<std::string> flags;
    int code;
    std::string line;
  };
  const std::string url = ch_.URL() + "/update";
  // A disabled update is a normal outcome and exits 0; a pin that cannot be honoured exits 1. The
  // third case lacks the -downgrade-same-schema flag that the next test passes.
  const std::vector<run> cases = {
      {"no channel", {"-update-now"}, 0, "update: self-update is DISABLED because --update-url is empty"},
      {"pin not published",
       {"-update-now", "-update-url", url, "-update-pin", "6"},
       1,
       "update: self-update: pin not published — build 6 is not at " + url + "/v/6/manifest (404)"},
      {"downgrade without the assertion",
       {"-update-now", "-update-url", url, "-update-pin", "5"},
       1,
       "update: pinned "},
  };
  for (const run& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.flags), c.code) << Log();
    EXPECT_THAT(Log(), HasSubstr(c.line));
    // -update-now is a one-shot run: whatever the outcome, it must not go on to serve.
    EXPECT_THAT(Log(), Not(HasSubstr("zelto-coordinator: db=")));
    EXPECT_EQ(Digest(bin_), original_);
    // These outcomes are decided before any backup, so no snapshot is left behind.
    EXPECT_TRUE(PreDowngrade(dir_ + "/backups").empty());
  }
  // Its own build and bytes on the channel: nothing to install.
  const std::string self_version = zk::selfupdate::BinaryVersion(bin_);
  ch_.Publish("/update", self_version, Read(bin_));
  EXPECT_EQ(Run({"-update-now", "-update-url", url}), 0) << Log();
  EXPECT_EQ(Digest(bin_), original_);
}

TEST_F(CoordinatorUpdate, APinnedDowngradeBacksUpEveryStoreFirst) {
  const std::string fresh = zk::selfupdate::testing::StandIn(5, "pinned");
  ch_.Publish("/update/v/5", "0.1.0+5.abcdef12", fresh);
  // The tenants' databases hold just one small table and not the coordinator's schema; the backup
  // must cover them all the same.
  for (const std::string id : {"t2", "t1"}) {
    std::filesystem::create_directories(dir_ + "/tenants/" + id);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/tenants/" + id + "/zelto.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (a); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // -downgrade-same-schema names the same build as the pin, 5, which is what lets this downgrade
  // go ahead.
  const int code = Run({"-tenant", "multi", "-tenant-root", dir_ + "/tenants", "-domain", "example.test", "-update-url",
                        ch_.URL() + "/update", "-update-pin", "5", "-downgrade-same-schema", "5", "-update-now"});
  ASSERT_EQ(code, 0) << Log();
  EXPECT_THAT(Log(), HasSubstr("update: build 5 is installed; it runs from the next start"));
  for (const std::string dir : {"/backups", "/backups/t1", "/backups/t2"}) {
    SCOPED_TRACE(dir);
    auto names = PreDowngrade(dir_ + dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(Verified(dir_ + dir + "/" + names[0]));
  }
  // One run uses one name for all its snapshots, so those that belong together can be found across
  // the folders.
  EXPECT_EQ(PreDowngrade(dir_ + "/backups")[0], PreDowngrade(dir_ + "/backups/t1")[0]);
  EXPECT_EQ(Read(bin_), fresh);
  // The replaced executable is kept beside the new one under .bak.
  EXPECT_EQ(Digest(bin_ + ".bak"), original_);
}

TEST_F(CoordinatorUpdate, AnInstalledBuildTakesOverTheProcessAndItsDatabase) {
  // The stand-in reports build 5, records who runs it and how, and then
  // becomes a real coordinator on the same database, which must find the
  // database's lock free.
  const std::string stand_in =
      "#!/bin/sh\n"
      "if [ \"$1\" = --version ]; then echo 0.1.0+5.abcdef12; exit 0; fi\n"
      "echo $$ \"$@\" > " +
      dir_ + "/took-over\n" + "exec " + ZK_COORDINATOR_BIN + " -db " + db_ + " -addr " + addr_ + "\n";
  ch_.Publish("/update", "0.1.0+5.abcdef12", stand_in);
  const std::vector<std::string> flags = {"-update-url", ch_.URL() + "/update"};
  // Built by hand because Run waits for the exit, while here the process has to keep running; args
  // is also needed for the comparison below.
  std::vector<std::string> args = {bin_, "-db", db_, "-addr", addr_};
  args.insert(args.end(), flags.begin(), flags.end());
  Spawn(args);
  ASSERT_TRUE(Eventually([&] { return Log().find("zelto-coordinator: db=") != std::string::npos; }, kPatience))
      << Log();
  ASSERT_TRUE(Eventually([&] { return Accepting(); }, kPatience)) << Log();
  const pid_t pid = pid_;
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60s);  // the check hashes this whole executable
  auto res = client.Post("/update/check", R"({"force":true})", "application/json");
  ASSERT_TRUE(res);
  // The client must get its answer even though the process is about to be replaced.
  EXPECT_EQ(res->status, 200) << res->body;
  // The shell creates the file before it writes the line: wait for the line.
  ASSERT_TRUE(Eventually([&] { return Read(dir_ + "/took-over").ends_with("\n"); }, kPatience)) << Log();
  // The script writes its process id and its arguments without the program name, so the expected
  // line starts with pid and continues from args[1].
  std::string joined = std::to_string(pid);
  for (std::size_t i = 1; i < args.size(); ++i) joined += " " + args[i];
  EXPECT_EQ(Read(dir_ + "/took-over"), joined + "\n");
  // The installed file is the script itself. The real coordinator that now serves was started by
  // it from another path.
  EXPECT_EQ(Read(bin_), stand_in);
  EXPECT_EQ(PreDowngrade(dir_ + "/backups").size(), 1u) << "a forced install over this build is backed up first";

  // The same process serves again, holding the lock.
  const std::string serving = "zelto-coordinator: db=" + db_ + " addr=" + addr_ + " auth=false\n";
  // The first and the last occurrence differ only when the line is there twice: once from the
  // original program and once from the one that took over.
  ASSERT_TRUE(Eventually([&] { return Log().rfind(serving) != Log().find(serving); }, kPatience)) << Log();
  // The line comes just before the listen.
  ASSERT_TRUE(Eventually([&] { return Accepting(); }, kPatience)) << Log();
  auto version = client.Get("/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  // The lock file names the same process id as before, now written for the coordinator that took
  // over.
  EXPECT_EQ(*zk::base::ReadFile(db_ + ".lock"), std::to_string(pid) + "\n");
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0) << Log();
  // "stopped" and the serving line have to match in this order: the old program winds down fully,
  // then the database is opened again, and the new one stops in its turn.
  ExpectInOrder(Log(), {"self-update: stopping to restart into the installed build", "zelto-coordinator: stopped",
                        "database: " + db_ + " (opened existing)", serving, "zelto-coordinator: stopped"});
  // The lock was free by the time the successor asked for it; had it still been held, the
  // successor would have refused to start.
  EXPECT_THAT(Log(), Not(HasSubstr("another coordinator holds it")));
}

}  // namespace
