// Test helper: a client on a raw socket that sends bytes exactly as written
// (from any source address the machine holds) and reads answers framed by
// Content-Length or chunking, each read waiting at most its time-out; and
// the patient limits the tests start their servers with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "httpd/server.h"

namespace zk::httpd::testing {

// Long enough for any answer on a loaded machine; a test that expects an
// answer never waits this long unless the server is broken.
inline constexpr std::chrono::seconds kPatience{30};

// Waits up to kPatience for cond.
inline bool Eventually(const std::function<bool()>& cond) {
  for (const auto until = std::chrono::steady_clock::now() + kPatience; !cond();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Limits that cut nothing a test does not set itself, with workers handlers.
inline Limits Patient(int workers = 4) {
  Limits l;
  l.HeaderTimeout = l.KeepAliveIdle = l.BodyWindow = l.WriteStall = l.StopGrace = kPatience;
  l.Linger = std::chrono::milliseconds(200);
  l.Workers = workers;
  l.IOThreads = 2;
  return l;
}

// Whether fd has something to read (or its end) now, without waiting.
inline bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

struct RawReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
};

class RawClient {
 public:
  // source: the local address to send from ("" for any).
  RawClient(int port, std::chrono::milliseconds timeout, const std::string& source = "")
      : RawClient("127.0.0.1", port, timeout, source) {}
  // To host (an IPv4 or IPv6 address) from source, of the same family.
  RawClient(const std::string& host, int port, std::chrono::milliseconds timeout, const std::string& source)
      : fd_(socket(host.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM, 0)), timeout_(timeout) {
    sockaddr_storage to{}, from{};
    socklen_t len = 0;
    if (!address(host, port, to, len)) return;
    if (!source.empty()) {
      socklen_t from_len = 0;
      if (!address(source, 0, from, from_len) || bind(fd_, reinterpret_cast<sockaddr*>(&from), from_len) != 0) return;
    }
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), len) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // No more from this side; the server may still answer.
  void HalfClose() { shutdown(fd_, SHUT_WR); }
  // Sends piece again and again, pause between, until the server has
  // something to say (or has ended) or kPatience has passed.
  void TrickleUntilAnswered(const std::string& piece, std::chrono::milliseconds pause) {
    for (const auto until = std::chrono::steady_clock::now() + kPatience;
         !Readable(fd_) && std::chrono::steady_clock::now() < until;) {
      if (!Send(piece)) return;
      std::this_thread::sleep_for(pause);
    }
  }

  // Whether the server ended the connection (nothing more unread) within
  // the time-out.
  bool ClosedByServer() {
    if (!buf_.empty()) return false;
    char c;
    const int got = readSome(&c, 1);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }

  // The next answer; status 0 when none came in time or the connection ended.
  // An answer to HEAD has no body whatever its length says.
  RawReply Read(bool to_head = false) {
    RawReply reply;
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return reply;
    }
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    std::size_t pos = head.find("\r\n");
    const std::string status_line = head.substr(0, pos);
    const std::size_t sp = status_line.find(' ');
    if (sp == std::string::npos) return reply;
    while (pos != std::string::npos && pos + 2 < head.size()) {
      std::size_t e = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, e == std::string::npos ? std::string::npos : e - pos - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::size_t v = line.find_first_not_of(' ', colon + 1);
        reply.headers.emplace(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = e;
    }
    const int status = std::stoi(status_line.substr(sp + 1, 3));
    if (strcasecmp(reply.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return RawReply{};
        }
        const std::size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + n + 2) {
          if (!fill()) return RawReply{};
        }
        reply.body += buf_.substr(eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    } else if (status != 100 && !to_head) {
      const std::string length = reply.Header("Content-Length");
      const std::size_t n = length.empty() ? 0 : std::stoul(length);
      while (buf_.size() < n) {
        if (!fill()) return RawReply{};
      }
      reply.body = buf_.substr(0, n);
      buf_.erase(0, n);
    }
    reply.status = status;
    return reply;
  }

  // Everything until the server closes (or the time-out).
  std::string ReadAll() {
    while (fill()) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }

  int Fd() const { return fd_; }

 private:
  int readSome(char* buf, std::size_t n) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout_.count()));
    if (ready <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    return static_cast<int>(::read(fd_, buf, n));
  }
  bool fill() {
    char chunk[16384];
    const int n = readSome(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static bool address(const std::string& host, int port, sockaddr_storage& out, socklen_t& len) {
    if (host.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&out);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
      return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
    return inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
  }

  int fd_;
  std::chrono::milliseconds timeout_;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace zk::httpd::testing
