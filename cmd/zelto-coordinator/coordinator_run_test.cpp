// A real zelto-coordinator on a temporary database and a loopback port,
// fed rows through a second SQLite connection as an operator's tools would.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// User plus system CPU time of a process so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class CoordinatorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkcoordrun-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    log_path_ = dir_ + "/coordinator.log";
    const std::string db = dir_ + "/zelto.db";
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    std::vector<std::string> args = {ZK_COORDINATOR_BIN, "-db", db, "-addr", addr};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(Eventually([&] { return Log().find("zelto-coordinator: db=") != std::string::npos; }, 10s)) << Log();
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw_), SQLITE_OK);
    sqlite3_busy_timeout(raw_, 5000);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    sqlite3_close(raw_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Log() {
    std::ifstream in(log_path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }
  void SQL(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  std::string Scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string out = "<none>";
    if (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(stmt);
    return out;
  }
  void Task(const std::string& id, const std::string& status, const std::string& pipeline) {
    SQL("INSERT INTO tasks (id, brief, type, priority, status, pipeline, required_caps, deps, context_refs, tags, "
        "created, updated, project) VALUES ('" +
        id + "', 'brief of " + id + "', 'execute', 2, '" + status + "', '" + pipeline +
        "', '[]', '[]', '[]', '[]', strftime('%s','now'), strftime('%s','now'), 'default')");
  }
  // Waits up to 1 s for the program to end; its exit status, or -1.
  int WaitExit() {
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string dir_, log_path_;
  pid_t pid_ = -1;
  sqlite3* raw_ = nullptr;
};

TEST_F(CoordinatorRun, DrivesPipelinesAndStopsCleanly) {
  Task("solo1", "queued", "solo");
  Task("plan1", "queued", "plan-execute");
  Task("plain", "queued", "");
  Task("unknown", "queued", "no-such-template");
  SQL("INSERT INTO workers (id, name, capabilities, status, last_heartbeat) VALUES "
      "('w1', 'silent', '[]', 'working', strftime('%s','now') - 1000)");
  Task("stale", "claimed", "");
  SQL("UPDATE tasks SET assigned_worker = 'w1' WHERE id = 'stale'");
  Task("stall", "blocked", "solo");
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
      3s))
      << Log();
  EXPECT_EQ(Scalar("SELECT status FROM pipelines WHERE parent_task = 'solo1'"), "active");
  EXPECT_EQ(draft("solo1", "type"), "execute");
  EXPECT_EQ(draft("solo1", "required_caps"), R"(["can-execute"])");
  EXPECT_EQ(draft("plan1", "type"), "plan");
  const std::string plan_brief = draft("plan1", "brief");
  EXPECT_TRUE(plan_brief.starts_with("You are a senior engineer planning a large task")) << plan_brief;
  EXPECT_THAT(plan_brief, HasSubstr("(at most 20)"));
  EXPECT_TRUE(plan_brief.ends_with("\n\nTASK: brief of plan1")) << plan_brief;
  EXPECT_EQ(status("plain"), "queued");
  EXPECT_EQ(status("unknown"), "queued");

  // The line is written once the whole release is done.
  ASSERT_TRUE(Eventually(
      [&] {
        return Log().find("released task stale: claiming worker stopped heartbeating (>300s)") != std::string::npos;
      },
      3s))
      << Log();
  EXPECT_EQ(status("stale"), "queued");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM events WHERE kind = 'task.released' AND task_id = 'stale'"), "1");

  ASSERT_TRUE(
      Eventually([&] { return Scalar("SELECT status FROM pipelines WHERE parent_task = 'stall'") == "failed"; }, 3s))
      << Log();
  EXPECT_EQ(Scalar("SELECT result_ref FROM tasks WHERE id = 'stall'"), "pipeline stalled: no stage left to run");
  ASSERT_TRUE(
      Eventually([&] { return Scalar("SELECT status FROM pipelines WHERE parent_task = 'kept'") == "failed"; }, 3s));
  EXPECT_EQ(Scalar("SELECT result_ref FROM tasks WHERE id = 'kept'"), "first reason");

  // Idle: nothing to do but the once-a-second tick.
  const double before = cpuSeconds(pid_);
  std::this_thread::sleep_for(3s);
  EXPECT_LT(cpuSeconds(pid_) - before, 0.5);

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("zelto-coordinator: terminated received; stopping\n"));
  EXPECT_THAT(log, HasSubstr("zelto-coordinator: stopped\n"));
}

}  // namespace
