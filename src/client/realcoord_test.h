// This build's zelto-coordinator, started for one test on a fresh database
// and a free 127.0.0.1 port with authentication, task tokens and no rate
// limit: tokens are minted through POST /tokens with the administrator
// token the coordinator prints on its first start. The program is the one
// CMake built (ZK_COORDINATOR_BIN in the environment overrides it). With
// the keep variable (ZK_HARNESS_DIR unless a test names its own) set, the
// database and the log stay in that directory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "httpc/call.h"
#include "httpc/httpc.h"

extern char** environ;

namespace zk::client::testing {

struct RawAnswer {
  int Status = 0;
  std::string Body;
};

class RealCoordinator {
 public:
  // extra: more of the coordinator's flags, after the harness's own (a
  // repeated flag's last value counts).
  explicit RealCoordinator(const char* keep_env = "ZK_HARNESS_DIR", std::vector<std::string> extra = {}) {
    if (const char* kept = std::getenv(keep_env); kept != nullptr && *kept != '\0') {
      dir_ = kept;
      std::filesystem::create_directories(dir_);
      for (const char* name : {"zelto.db", "zelto.db-wal", "zelto.db-shm", "coordinator.log"}) {
        std::filesystem::remove(dir_ + "/" + name);
      }
      keep_ = true;
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "zkharness-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("harness: no temporary directory");
      dir_ = tmpl;
    }
    std::string bin = ZK_COORDINATOR_BIN;
    if (const char* over = std::getenv("ZK_COORDINATOR_BIN"); over != nullptr && *over != '\0') bin = over;
    url_ = "http://127.0.0.1:" + std::to_string(freePort());
    // An -addr among extra wins, so that a test may name the address before
    // the coordinator is up.
    for (size_t i = 0; i + 1 < extra.size(); ++i) {
      if (extra[i] == "-addr") url_ = "http://" + extra[i + 1];
    }
    std::vector<std::string> args = {bin,     "-db",          dir_ + "/zelto.db", "-addr", url_.substr(7),
                                     "-auth", "-task-tokens", "-rate-limit",      "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    args_ = args;
    spawn(std::move(args));
    if (!waitReady()) {
      throw std::runtime_error("harness: the coordinator did not start; its log:\n" + Log());
    }
    admin_ = bootstrapSecret();
    // With authentication switched off nothing needs a token.
    const bool auth_off = std::find(extra.begin(), extra.end(), "-auth=false") != extra.end();
    if (admin_.empty() && !auth_off) {
      throw std::runtime_error("harness: no bootstrap admin token in the log:\n" + Log());
    }
  }

  ~RealCoordinator() {
    Stop();
    if (!keep_) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Ends the coordinator, keeping its database and address: Start brings
  // the same coordinator up again, as an operator's restart does.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 500 && !(reaped = ::waitpid(pid_, &status, WNOHANG) == pid_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A reaped pid may be another process's by now.
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  void Start() {
    if (pid_ > 0) return;
    spawn(args_);
    if (!waitReady()) throw std::runtime_error("harness: the coordinator did not start again; its log:\n" + Log());
  }

  RealCoordinator(const RealCoordinator&) = delete;
  RealCoordinator& operator=(const RealCoordinator&) = delete;

  const std::string& URL() const { return url_; }
  const std::string& Dir() const { return dir_; }
  const std::string& AdminToken() const { return admin_; }
  std::string Log() const {
    std::ifstream in(dir_ + "/coordinator.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A request as any program would send it, judged by nobody.
  RawAnswer Raw(const std::string& method, const std::string& path, const std::string& token,
                const std::string& body = "") const {
    auto req = httpc::NewRequest(method, url_ + path, body);
    if (!req) throw std::runtime_error("harness: " + req.error().Message());
    if (!token.empty()) req->Header.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) req->Header.push_back({"Content-Type", "application/json"});
    auto resp = httpc::SharedClient(std::chrono::seconds(30)).Do(base::Context::Background(), *req);
    if (!resp) throw std::runtime_error("harness: " + resp.error().Message());
    return {resp->Status, resp->Body};
  }

  // A new token's secret, minted with the administrator token.
  std::string MintToken(const std::string& name, const std::string& role) const {
    auto body =
        base::json::MarshalObject([&](base::json::ObjectWriter& o) { o.Field("name", name).Field("role", role); });
    RawAnswer a = Raw("POST", "/tokens", admin_, body.value_or("{}"));
    if (a.Status != 200) throw std::runtime_error(base::Sprintf("harness: mint %s: %d %s", name, a.Status, a.Body));
    auto v = base::json::Parse(a.Body);
    const base::json::Value* secret = v ? v->Find("secret") : nullptr;
    if (secret == nullptr) throw std::runtime_error("harness: mint " + name + ": no secret in " + a.Body);
    return secret->Text;
  }

 private:
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  // Standard output (where the bootstrap token is shown) and the log both
  // go to coordinator.log.
  void spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = dir_ + "/coordinator.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("harness: cannot start " + args[0]);
  }

  bool waitReady() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (Log().find("zelto-coordinator: db=") != std::string::npos) {
        auto req = httpc::NewRequest("GET", url_ + "/healthz");
        auto resp = httpc::SharedClient(std::chrono::seconds(2)).Do(base::Context::Background(), *req);
        if (resp && resp->Status == 200) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // "BOOTSTRAP ADMIN TOKEN (shown once) id=<id> secret=<secret>".
  std::string bootstrapSecret() const {
    const std::string log = Log();
    const std::string marker = "BOOTSTRAP ADMIN TOKEN (shown once) id=";
    size_t at = log.find(marker);
    if (at == std::string::npos) return "";
    size_t secret = log.find(" secret=", at);
    if (secret == std::string::npos) return "";
    secret += 8;
    size_t end = log.find_first_of("\r\n ", secret);
    return log.substr(secret, end == std::string::npos ? std::string::npos : end - secret);
  }

  std::string dir_;
  std::vector<std::string> args_;
  bool keep_ = false;
  std::string url_;
  std::string admin_;
  pid_t pid_ = -1;
};

}  // namespace zk::client::testing
