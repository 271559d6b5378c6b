// Test server on 127.0.0.1 (port chosen by the kernel), written on raw
// sockets so that it can also misbehave: answers are scripted by method and
// raw request target, and every request is recorded as it arrived (method,
// target with its escapes, headers in order, body bytes). One request per
// connection; every answer closes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "httpc/httpc.h"

namespace zk::httpc::testing {

struct Recorded {
  std::string Method;
  std::string Target;  // as sent: "%2F" stays "%2F"
  Headers Header;      // in the order sent
  std::string Body;

  std::string Get(std::string_view name) const { return HeaderValue(Header, name); }
  bool Has(std::string_view name) const { return HasHeader(Header, name); }
  std::vector<std::string> HeaderNames() const {
    std::vector<std::string> names;
    for (const auto& h : Header) names.push_back(h.Name);
    return names;
  }
};

// clang-format off
enum class Fault {
  None,
  CloseUnanswered,  // read the request, close without a byte
  MalformedHeader,  // a header line with no colon, holding bytes that must not leak
  BadStatusLine,    // "HTTP/1.1 2x0 ..."
  CutBody,          // Content-Length promises the whole body; half of it comes
  Slow,             // Delay before anything is sent
};
// clang-format on

// The text of the malformed header line, so that tests can show it never
// reaches an error text.
inline constexpr std::string_view kLeakyHeaderLine = "X-Broken secret-bytes-from-the-server";

struct Answer {
  int Status = 200;
  Headers Header;
  std::string Body;
  Fault Misbehave = Fault::None;
  std::chrono::milliseconds Delay{0};

  static Answer Text(int status, std::string body = {}) {
    Answer a;
    a.Status = status;
    a.Body = std::move(body);
    return a;
  }
  static Answer JSON(int status, std::string body) {
    Answer a = Text(status, std::move(body));
    a.Header.push_back({"Content-Type", "application/json"});
    return a;
  }
  static Answer Redirect(int status, std::string location) {
    Answer a = Text(status);
    if (!location.empty()) a.Header.push_back({"Location", std::move(location)});
    return a;
  }
  static Answer Fail(Fault f, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    Answer a;
    a.Misbehave = f;
    a.Delay = delay;
    if (f == Fault::CutBody) a.Body = std::string(64, 'x');
    return a;
  }
  Answer& With(std::string name, std::string value) {
    Header.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

// A loopback port nobody listens on, for a refused connection.
inline int ClosedPort() {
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

class FakeServer {
 public:
  // host: another loopback address ("127.0.0.2") stands for another machine.
  explicit FakeServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("fake server: cannot listen on " + host_);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://" + host_ + ":" + std::to_string(port_); }

  // Queues an answer for method and raw target; each request takes the next
  // one, and the last one keeps answering. Unscripted requests get 404.
  void On(const std::string& method, const std::string& target, Answer a) {
    std::lock_guard lock(mu_);
    script_[{method, target}].push_back(std::move(a));
  }

  // Every request is shown to screen before the script: an answer it gives
  // is sent instead (and takes no scripted answer), so that a fake service
  // can refuse a request its wire format does not allow.
  void Screen(std::function<std::optional<Answer>(const Recorded&)> screen) {
    std::lock_guard lock(mu_);
    screen_ = std::move(screen);
  }

  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return recorded_;
  }
  int Count(std::string_view method, std::string_view target) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : recorded_) n += (r.Method == method && r.Target == target) ? 1 : 0;
    return n;
  }
  // Waits until n requests have arrived; false after the timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return recorded_.size() >= n; });
  }

 private:
  void acceptLoop() {
    while (true) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one request; false when the peer went away or sent no HTTP.
  static bool readRequest(int fd, Recorded& rec) {
    std::string buf;
    char chunk[16384];
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      if (buf[0] < 'A' || buf[0] > 'Z') return false;  // a TLS hello, or noise
    }
    std::string_view head(buf.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    rec.Method = std::string(request_line.substr(0, sp1));
    rec.Target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    size_t content_length = 0;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        rec.Header.push_back({std::string(line.substr(0, colon)), std::string(value)});
        if (strncasecmp(line.data(), "Content-Length", colon) == 0 && colon == 14) {
          content_length = std::stoul(std::string(value));
        }
      }
      pos = end + 2;
    }
    rec.Body = buf.substr(head_end + 4);
    while (rec.Body.size() < content_length) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      rec.Body.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  static std::string statusText(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 201:
        return "Created";
      case 204:
        return "No Content";
      case 301:
        return "Moved Permanently";
      case 302:
        return "Found";
      case 307:
        return "Temporary Redirect";
      case 404:
        return "Not Found";
      case 409:
        return "Conflict";
      case 422:
        return "Unprocessable Entity";
      case 500:
        return "Internal Server Error";
      default:
        return "Status";
    }
  }

  Answer next(const Recorded& rec) {
    auto it = script_.find({rec.Method, rec.Target});
    if (it == script_.end() || it->second.empty()) {
      return Answer::Text(404, "no answer scripted for " + rec.Method + " " + rec.Target);
    }
    Answer a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return a;
  }

  void serve(int fd) {
    Recorded rec;
    bool ok = readRequest(fd, rec);
    Answer a;
    if (ok) {
      std::function<std::optional<Answer>(const Recorded&)> screen;
      {
        std::lock_guard lock(mu_);
        recorded_.push_back(rec);
        screen = screen_;
      }
      std::optional<Answer> refused = screen ? screen(rec) : std::nullopt;
      std::lock_guard lock(mu_);
      a = refused ? std::move(*refused) : next(rec);
    } else {
      a = Answer::Text(400, "bad request");
    }
    cv_.notify_all();
    if (a.Delay.count() > 0) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, a.Delay, [&] { return stopping_; });
    }
    std::string out;
    switch (a.Misbehave) {
      case Fault::CloseUnanswered:
        break;
      case Fault::BadStatusLine:
        out = "HTTP/1.1 2x0 Weird secret-bytes-from-the-server\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        break;
      default: {
        out = "HTTP/1.1 " + std::to_string(a.Status) + " " + statusText(a.Status) + "\r\n";
        if (a.Misbehave == Fault::MalformedHeader) out += std::string(kLeakyHeaderLine) + "\r\n";
        for (const auto& h : a.Header) out += h.Name + ": " + h.Value + "\r\n";
        out += "Content-Length: " + std::to_string(a.Body.size()) + "\r\nConnection: close\r\n\r\n";
        out += a.Misbehave == Fault::CutBody ? a.Body.substr(0, a.Body.size() / 2) : a.Body;
      }
    }
    sendAll(fd, out);
    ::shutdown(fd, SHUT_WR);
    // Let the client read to the end before the socket goes.
    pollfd p{fd, POLLIN, 0};
    char drain[4096];
    while (::poll(&p, 1, 2000) > 0 && ::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }

  std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards every field below it
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> script_;
  std::function<std::optional<Answer>(const Recorded&)> screen_;
  std::vector<Recorded> recorded_;
};

}  // namespace zk::httpc::testing
