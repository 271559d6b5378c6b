// A test's stand-in for another local user's server on a loopback port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zk::client::testing {

// A listener of another local user where a connection to 127.0.0.1:port
// arrives (bound to loopback, to every address or to the IPv4-mapped
// wildcard [::ffff:0.0.0.0]; port 0 picks a free one), in a process of its
// own, answering as an attacker's would: /healthz 200, /tokens 401 without
// a token and 200 with one. As root it runs as uid kOther; a test that
// cannot switch users runs it as its own user and shows the script another
// uid as its own (an `id` on its PATH). Each request's head reaches the
// test through a pipe, written before the answer.
class OtherUsersListener {
 public:
  static constexpr uid_t kOther = 4242;

  OtherUsersListener(int family, const char* host, int port) {
    int ready[2], heads[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(heads, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) serve(family, host, port, ready[1], heads[1]);
    ::close(ready[1]);
    ::close(heads[1]);
    char said[3] = {};
    ready_ = pid_ > 0 && ::read(ready[0], said, 3) == 3 && said[0] == 'r';
    port_ = (static_cast<unsigned char>(said[1]) << 8) | static_cast<unsigned char>(said[2]);
    ::close(ready[0]);
    heads_ = heads[0];
  }
  ~OtherUsersListener() { (void)Stop(); }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  // The uid the script sees on the listener's socket.
  static uid_t Owner() { return ::geteuid() == 0 ? kOther : ::geteuid(); }

  // Ends the listener; then the head of every request it was sent.
  std::vector<std::string> Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::string all;
    char buf[4096];
    for (ssize_t n; heads_ >= 0 && (n = ::read(heads_, buf, sizeof buf)) > 0;) all.append(buf, n);
    if (heads_ >= 0) ::close(heads_);
    heads_ = -1;
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1) {
      out.push_back(all.substr(at, end - at));
    }
    return out;
  }

 private:
  // In the child of a fork: system calls alone.
  [[noreturn]] static void serve(int family, const char* host, int port, int ready, int heads) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
                             ::setresuid(kOther, kOther, kOther) != 0)) {
      ::_exit(1);
    }
    const int fd = ::socket(family, SOCK_STREAM, 0);
    const int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      ::inet_pton(AF_INET, host, &in->sin_addr);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, host, &in6->sin6_addr);
      len = sizeof *in6;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) ::_exit(1);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) ::_exit(1);
    const int bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    const char said[3] = {'r', static_cast<char>(bound >> 8), static_cast<char>(bound & 0xff)};
    if (::write(ready, said, 3) != 3) ::_exit(1);
    static char head[8192];
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      size_t n = 0;
      while (n < sizeof head - 1) {
        const ssize_t got = ::read(c, head + n, sizeof head - 1 - n);
        if (got <= 0) break;
        n += got;
        head[n] = '\0';
        if (::strstr(head, "\r\n\r\n") != nullptr) break;
      }
      head[n] = '\0';
      // A connection closed before a byte came (a client that refused
      // the peer) is no request.
      if (n == 0) {
        ::close(c);
        continue;
      }
      (void)!::write(heads, head, n + 1);
      const bool token = ::strcasestr(head, "\nAuthorization:") != nullptr;
      const char* answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (::strncmp(head, "GET /healthz ", 13) == 0 || token) {
        answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]";
      } else if (::strncmp(head, "GET /tokens ", 12) == 0) {
        answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      (void)!::write(c, answer, ::strlen(answer));
      ::close(c);
    }
  }

  pid_t pid_ = -1;
  int heads_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace zk::client::testing
