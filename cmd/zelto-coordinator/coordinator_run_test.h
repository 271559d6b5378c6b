// Test parts: a real zelto-coordinator on a temporary database and a
// loopback port, fed rows through a second SQLite connection as an
// operator's tools would.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace zk::coordinator::testing {

// How long a test waits for what a working program does: far beyond a
// loaded machine's pauses, so only a broken program makes a test wait it out.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);
// How soon a signal ends an idle program: half the shortest interval a
// loop waits between its runs at the default settings (30 s), so a stop
// that waited one out fails, while a loaded machine (8 s seen) passes.
inline constexpr std::chrono::milliseconds kPromptStop = std::chrono::seconds(15);
// A loop that waited out its call instead of the stop would close the call
// no sooner than this after the server took it: the shortest own time-out
// of the calls the program makes (a forge call's, a chat post's).
inline constexpr std::chrono::milliseconds kCallOwnTimeout = std::chrono::seconds(15);

inline int freePort() {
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

// What the shell command writes on its standard output, all of it.
inline std::string CommandOutput(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<not run>";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// A GitHub-like forge on a loopback port that opens an issue in any of
// owner's repositories, or answers 404 for the one named missing; it
// counts the calls it took.
class IssueForge {
 public:
  explicit IssueForge(std::string missing = "") : missing_(std::move(missing)) {
    server_.Post(R"(/api/v3/repos/owner/([^/]+)/issues)", [this](const httplib::Request& req, httplib::Response& res) {
      asked_.fetch_add(1);
      if (!missing_.empty() && req.matches[1].str() == missing_) {
        res.status = 404;
        res.set_content(R"({"message":"Not Found"})", "application/json");
        return;
      }
      res.status = 201;
      res.set_content(
          R"({"number":1,"html_url":"https://forge.example/owner/)" + req.matches[1].str() + R"(/issues/1"})",
          "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~IssueForge() {
    server_.stop();
    serving_.join();
  }
  IssueForge(const IssueForge&) = delete;
  IssueForge& operator=(const IssueForge&) = delete;

  int asked() const { return asked_.load(); }
  // The body that makes this the default forge, with an organisation
  // token that could open an issue in any of owner's repositories.
  std::string DefaultBody() const {
    return R"({"provider":"github","serverUrl":"http://127.0.0.1:)" + std::to_string(port_) +
           R"(","owner":"owner","token":"org-token"})";
  }

 private:
  std::string missing_;
  httplib::Server server_;
  std::atomic<int> asked_{0};
  int port_ = 0;
  std::thread serving_;
};

class CoordinatorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkcoordrun-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    log_path_ = dir_ + "/coordinator.log";
    db_ = dir_ + "/zelto.db";
    port_ = freePort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  // Starts bin with args (the program name first) in the background, its
  // log in log_path_.
  void Spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    // extra_env overrides: a program reads the first of two same names.
    auto overridden = [&](std::string_view e) {
      for (const std::string& x : extra_env) {
        if (e.substr(0, e.find('=') + 1) == x.substr(0, x.find('=') + 1)) return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      if (!overridden(*e)) env_text.push_back(*e);
    }
    for (const std::string& e : extra_env) env_text.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.empty() ? "/dev/null" : out_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The program serving on its port, with these flags beside -db and -addr.
  void Launch(const std::vector<std::string>& flags = {}, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> args = {ZK_COORDINATOR_BIN, "-db", db_, "-addr", addr_};
    args.insert(args.end(), flags.begin(), flags.end());
    Spawn(args, extra_env);
    ASSERT_TRUE(Eventually([&] { return Log().find("zelto-coordinator: db=") != std::string::npos; }, kPatience))
        << Log();
    // The line comes just before the listen.
    ASSERT_TRUE(Eventually([&] { return Accepting(); }, kPatience)) << Log();
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw_), SQLITE_OK);
    sqlite3_busy_timeout(raw_, 5000);
  }
  // Whether something accepts connections on the program's port.
  bool Accepting() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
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
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  // Waits up to kPatience (or within) for the program to end; its exit
  // status, or -1.
  int WaitExit(std::chrono::milliseconds within = kPatience) {
    for (int i = 0; i < within / std::chrono::milliseconds(10); ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // What zelto writes for args, run against this program with its
  // configuration in config_dir; a token is read from there, never from
  // a command line.
  std::string ZeltoIn(const std::string& config_dir, const std::string& args) {
    return CommandOutput("ZELTO_CONFIG_DIR='" + config_dir + "' ZELTO_TOKEN= ZELTO_COORDINATOR=http://" + addr_ + " " +
                         ZK_ZELTO_BIN + " " + args + " 2>&1");
  }

  std::string dir_, log_path_, db_, addr_;
  std::string out_path_;  // the program's standard output; empty: discarded
  int port_ = 0;
  pid_t pid_ = -1;
  sqlite3* raw_ = nullptr;
};

}  // namespace zk::coordinator::testing
