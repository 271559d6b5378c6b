// Test parts: a server on a loopback address that never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpd/rawclient_test.h"

namespace zk::coordinator::testing {

// A server that takes every connection and its request line, and never
// answers: whoever calls it is mid-call until it gives up.
class SilentServer {
 public:
  explicit SilentServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, SOMAXCONN);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { take(stop); });
  }
  ~SilentServer() {
    thread_.request_stop();
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  std::string URL() const { return "http://" + host_ + ":" + std::to_string(port_); }
  // The request lines received so far.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool Asked(const std::string& prefix) {
    for (const std::string& r : Requests())
      if (r.starts_with(prefix)) return true;
    return false;
  }

  // The calls still open: taken, and not yet closed by their caller.
  int Open() {
    std::lock_guard lock(mu_);
    int open = 0;
    for (int fd : held_) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 0) ++open;
    }
    return open;
  }
  // When the oldest call still open was taken (now, when none is): a
  // caller that waits for its own time-out closes it no sooner than that
  // time-out after this.
  std::chrono::steady_clock::time_point OldestOpen() {
    std::lock_guard lock(mu_);
    auto oldest = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < held_.size(); ++i) {
      pollfd p{held_[i], POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 0 && taken_[i] < oldest) oldest = taken_[i];
    }
    return oldest;
  }

 private:
  void take(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const auto taken = std::chrono::steady_clock::now();
      std::string line;
      char c;
      pollfd in{fd, POLLIN, 0};
      while (line.size() < 4096 && ::poll(&in, 1, 2000) > 0 && ::read(fd, &c, 1) == 1 && c != '\r') line += c;
      std::lock_guard lock(mu_);
      held_.push_back(fd);
      taken_.push_back(taken);
      requests_.push_back(line);
    }
  }
  std::string host_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> held_;
  std::vector<std::chrono::steady_clock::time_point> taken_;  // when each of held_ was
  std::mutex mu_;                                             // guards held_, taken_ and requests_
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// n calls on connections of their own to port, call i sending request(i);
// fewer when one could not be sent.
inline std::vector<std::unique_ptr<httpd::testing::RawClient>> SendCalls(
    int port, int n, std::chrono::milliseconds patience, const std::function<std::string(int)>& request) {
  std::vector<std::unique_ptr<httpd::testing::RawClient>> calls;
  for (int i = 0; i < n; ++i) {
    auto call = std::make_unique<httpd::testing::RawClient>(port, patience);
    if (!call->Send(request(i))) break;
    calls.push_back(std::move(call));
  }
  return calls;
}

// A flood of calls, some of which the server answers at once and the rest
// of which wait on a silent model: each answer is read once, as it comes.
class FloodAnswers {
 public:
  explicit FloodAnswers(std::vector<std::unique_ptr<httpd::testing::RawClient>>& calls)
      : calls_(calls), read_(calls.size(), false) {}
  // Reads every call answered since the last look, handing each reply to
  // check; how many have been read in all.
  int ReadNew(const std::function<void(const httpd::testing::RawReply&)>& check) {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      pollfd p{calls_[i]->Fd(), POLLIN, 0};
      if (read_[i] || ::poll(&p, 1, 0) <= 0) continue;
      read_[i] = true;
      ++count_;
      check(calls_[i]->Read());
    }
    return count_;
  }

 private:
  std::vector<std::unique_ptr<httpd::testing::RawClient>>& calls_;
  std::vector<bool> read_;
  int count_ = 0;
};

}  // namespace zk::coordinator::testing
