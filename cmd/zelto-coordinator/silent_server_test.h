// Test parts: a server on 127.0.0.1 that never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace zk::coordinator::testing {

// A server that takes every connection and its request line, and never
// answers: whoever calls it is mid-call until it gives up.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 64);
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
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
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

 private:
  void take(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      held_.push_back(fd);
      std::string line;
      char c;
      pollfd in{fd, POLLIN, 0};
      while (line.size() < 4096 && ::poll(&in, 1, 2000) > 0 && ::read(fd, &c, 1) == 1 && c != '\r') line += c;
      std::lock_guard lock(mu_);
      requests_.push_back(line);
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> held_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

}  // namespace zk::coordinator::testing
