// What the coordinator's hostile tests send on a raw socket, written as
// they mean it, and a run whose admin token is minted before it starts.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "coordinator_run_test.h"
#include "httpd/rawclient_test.h"
#include "store/access/tokens.h"
#include "store/store.h"
#include "tuning.h"

namespace zk::coordinator::testing {

// A request's head for host: a JSON body, the bearer token where one is
// given, and headers (each ending "\r\n") after them.
inline std::string RequestHead(const std::string& method, const std::string& path, const std::string& token,
                               const std::string& headers, const std::string& host = "127.0.0.1") {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n";
  if (!token.empty()) out += "Authorization: Bearer " + token + "\r\n";
  return out + headers + "\r\n";
}

// The request whole, its length said.
inline std::string WithBody(const std::string& method, const std::string& path, const std::string& token,
                            const std::string& body) {
  return RequestHead(method, path, token, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// Waits, at most kPatience, until every one of clients has something to
// read (an answer or its end); whether all had.
inline bool AllAnswered(const std::vector<std::unique_ptr<httpd::testing::RawClient>>& clients) {
  std::vector<bool> seen(clients.size(), false);
  std::size_t left = clients.size();
  for (const auto until = std::chrono::steady_clock::now() + kPatience;
       left > 0 && std::chrono::steady_clock::now() < until;) {
    std::vector<pollfd> p;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!seen[i]) {
        p.push_back({clients[i]->Fd(), POLLIN, 0});
        which.push_back(i);
      }
    }
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (p[k].revents != 0) {
        seen[which[k]] = true;
        --left;
      }
    }
  }
  return left == 0;
}

// What a client has received, read until it holds text (or its end, or
// kPatience); whether it does.
inline bool ReadUntil(httpd::testing::RawClient& c, const std::string& text, std::string& got) {
  char buf[4096];
  for (const auto until = std::chrono::steady_clock::now() + kPatience; got.find(text) == std::string::npos;) {
    pollfd p{c.Fd(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t n = ::read(c.Fd(), buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

class AdminRun : public CoordinatorRun {
 protected:
  // Mints admin_ in the database, before the coordinator opens it.
  void MintAdmin() { admin_ = Mint("admin-of-test", "admin"); }
  // A token of role in the database, before the coordinator opens it.
  std::string Mint(const std::string& name, const std::string& role) {
    auto st = zk::store::Store::Open(db_);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    if (!st) return "";
    auto issued = zk::store::CreateToken(**st, zk::base::Context{}, name, role, "");
    EXPECT_TRUE(issued.has_value()) << issued.error().Message();
    return issued ? issued->Secret : "";
  }
  // One request from the address from, and its answer.
  httpd::testing::RawReply Ask(const std::string& request, const std::string& from = "127.0.0.1") {
    httpd::testing::RawClient c(port_, kPatience, from);
    c.Send(request);
    return c.Read();
  }
  // The coordinator with authentication and no rate limit, so that each
  // request reaches what it attacks; files: its open-file limit, soft and
  // hard, or 0 for the one it inherits.
  void LaunchAuth(int files = 0, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {ZK_COORDINATOR_BIN, "-db", db_, "-addr", addr_, "-auth", "-rate-limit", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (files > 0) {
      // The shell sets both limits and becomes the program.
      args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n " + std::to_string(files) + " && exec \"$@\"", "sh"});
    }
    Spawn(args);
    ASSERT_TRUE(Eventually([&] { return Log().find("zelto-coordinator: db=") != std::string::npos; }, kPatience))
        << Log();
    ASSERT_TRUE(Eventually([&] { return Accepting(); }, kPatience)) << Log();
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw_), SQLITE_OK);
    sqlite3_busy_timeout(raw_, 5000);
  }
  // Raises this process's own open-file limit to its hard limit; false
  // when that is below need.
  static bool OwnFiles(rlim_t need) {
    rlimit own{};
    if (getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max < need) return false;
    own.rlim_cur = own.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &own) == 0;
  }
  // How many connections wait unaccepted on the coordinator's listening
  // socket; -1 when it is not listed.
  long AcceptQueue() const {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port_));
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, here, there, state, queues;
      fields >> slot >> here >> there >> state >> queues;
      // A listener's receive queue is its accept queue.
      if (here == local && state == "0A") return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
  }
  // Waits, at most kPatience, until no connection waits to be accepted.
  bool AllAccepted() {
    return Eventually([&] { return AcceptQueue() == 0; }, kPatience);
  }
  // The descriptors the coordinator holds open.
  std::size_t Descriptors() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  std::string admin_;
};

// A run whose tests hold many connections open, where places run short.
class HeldRun : public AdminRun {
 protected:
  // The open-file limit the coordinator runs with where places run short:
  // 1,976 connection places beside the descriptors it keeps for itself.
  static constexpr int kFiles = 3000;
  static constexpr int kPlaces = kFiles - static_cast<int>(kDescriptorsKept);
  static constexpr int kKept = kPlaces / static_cast<int>(httpd::kConnectionsKeptShareOf);

  void SetUp() override {
    AdminRun::SetUp();
    MintAdmin();
  }
  // n connections from `from`, each sending bytes.
  void Send(const std::string& from, int n, const std::string& bytes) {
    for (int i = 0; i < n; ++i) {
      held_.push_back(std::make_unique<httpd::testing::RawClient>(port_, kPatience, from));
      held_.back()->Send(bytes);  // one turned away already may refuse it
    }
  }
  // How many of the held connections have something to read: an answer,
  // or their end.
  int Ended() {
    int n = 0;
    for (const auto& c : held_) n += httpd::testing::Readable(c->Fd()) ? 1 : 0;
    return n;
  }

  std::vector<std::unique_ptr<httpd::testing::RawClient>> held_;
};

}  // namespace zk::coordinator::testing
