// Test fixture: a real Server with its own store in a temporary directory,
// served over HTTP on 127.0.0.1 (port chosen by the kernel), and a raw client
// that sends the request target exactly as written.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/http.h"
#include "api/server.h"
#include "api/tenant.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "httpd/rawclient_test.h"
#include "httpd/server.h"
#include "store/access/tokens.h"
#include "store/store.h"
#include "wire/task.h"

namespace zk::api::testing {

// An answer as the raw clients read it.
using Reply = zk::httpd::testing::RawReply;

// How long a raw client waits for an answer: far beyond any answer on a
// loaded machine, so only a broken server makes a test wait it out.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

// Sends one request with "Connection: close" and reads the whole answer.
inline Reply RawRequest(int port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "") {
  Reply reply;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return reply;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "Host") == 0) has_host = true;
  }
  if (has_host) req = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  std::string head = raw.substr(0, head_end);
  reply.body = raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      reply.headers.emplace(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  return reply;
}

// One kept-alive connection that sends requests exactly as written and reads
// answers framed by Content-Length. A read waits at most read_timeout, so a
// server waiting for bytes that never come fails the test instead of
// stalling it.
class RawConnection {
 public:
  RawConnection(int port, std::chrono::milliseconds read_timeout) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(read_timeout.count() % 1000 * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(const std::string& bytes) {
    return connected_ && write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Whether the server ended the connection, with nothing more unread,
  // before the read time-out.
  bool ClosedByServer() {
    if (!buf_.empty()) return false;
    char c;
    return read(fd_, &c, 1) == 0;
  }

  // The next answer; status 0 when none came in time or the connection ended.
  Reply Read() {
    Reply reply;
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return reply;
    }
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    std::size_t pos = head.find("\r\n");
    std::string status_line = head.substr(0, pos);
    std::size_t sp = status_line.find(' ');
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
    std::string length = reply.Header("Content-Length");
    std::size_t n = length.empty() ? 0 : std::stoul(length);
    while (buf_.size() < n) {
      if (!fill()) return Reply{};
    }
    reply.body = buf_.substr(0, n);
    buf_.erase(0, n);
    reply.status = std::stoi(status_line.substr(sp + 1, 3));
    return reply;
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buf_;
};

// A plain task with a brief, for the store to create.
inline zk::wire::Task NewTask(const std::string& brief, int64_t priority = 0,
                              const std::vector<std::string>& deps = {}) {
  zk::wire::Task t;
  t.Brief = brief;
  t.Priority = priority;
  t.Deps = deps;
  return t;
}

// The process logger's lines while it lives.
class LogCapture {
 public:
  LogCapture() { zk::base::SetLogOutput(&out_); }
  ~LogCapture() { zk::base::SetLogOutput(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// A test sets options_ and parts_, then Start() makes the server from them
// and serves it; a test that calls the server's functions without serving
// makes it with MakeServer(), and one that tries a second setting serves
// anew with Restart().
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkapi-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto st = zk::store::Store::Open(dir_ + "/zelto.db");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::move(*st);
    options_.MaxAttempts = 2;
  }

  // store_ anew, on clock: a store whose time the test moves. Before the
  // server is made. The server reads the clock until TearDown stops
  // serving, after the test body has ended: where a client may still send
  // then (a browser page), the clock is the fixture's, not the body's.
  void UseStoreOn(const base::Clock& clock) {
    auto st = zk::store::Store::Open(dir_ + "/clocked.db", clock);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::move(*st);
  }

  // The server from options_ and parts_, with store_ and shadow_.
  void MakeServer() {
    parts_.MainStore = store_;
    parts_.Shadow = shadow_;
    server_ = std::make_unique<Server>(options_, std::move(parts_));
  }

  // Makes the server unless the test did, and serves it.
  void Start() {
    if (!server_) MakeServer();
    http_ = std::make_unique<httpd::Server>();
    Mount(*http_, *server_);
    port_ = http_->Listen("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { http_->Serve(); });
    while (!http_->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Serves anew, on another port, from a server made with options_ as
  // adjust leaves them. The store and the shadow stay; of the other parts,
  // only those the test sets again go to the new server.
  void Restart(const std::function<void(ServerOptions&)>& adjust) {
    StopServing();
    server_.reset();
    adjust(options_);
    Start();
  }

  // Stops serving; the server stays.
  void StopServing() {
    if (thread_.joinable()) {
      http_->Stop();
      thread_.join();
    }
  }

  // Stops serving and lets the server, its parts and its store go.
  void Stop() {
    StopServing();
    server_.reset();
    parts_ = ServerParts();
    store_.reset();
  }

  void TearDown() override {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& token = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return RawRequest(port_, method, target, headers);
  }

  // One request with a body (and Content-Length even when it is empty).
  Reply Send(const std::string& method, const std::string& target, const std::string& token, const std::string& body) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (body.empty() && method != "POST" && method != "PUT" && method != "PATCH") {
      headers.emplace_back("Content-Length", "0");
    }
    return RawRequest(port_, method, target, headers, body);
  }

  // A seat token of the given name and role; its id and secret.
  zk::wire::IssuedToken NamedToken(const std::string& name, const std::string& role) {
    auto t = zk::store::CreateToken(*store_, ctx_, name, role, "");
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t ? *t : zk::wire::IssuedToken{};
  }

  std::string Token(const std::string& role) {
    auto t = zk::store::CreateToken(*store_, ctx_, role + "-token", role, "");
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t ? t->Secret : "";
  }

  std::string dir_;
  zk::base::Context ctx_;
  // The main store, opened in SetUp; a test may swap in its own before the server is made.
  std::shared_ptr<zk::store::Store> store_;
  ServerOptions options_;
  ServerParts parts_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<BoundedShadowRecorder> shadow_ = std::make_shared<BoundedShadowRecorder>();
  std::unique_ptr<httpd::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

// A second coordinator in the same process: its own store in its own
// temporary directory, served on 127.0.0.1 with a kernel-chosen port. A test
// sets options, then Start() makes the server from them and serves it.
class PeerServer {
 public:
  PeerServer() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkpeer-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    auto st = zk::store::Store::Open(dir_ + "/zelto.db");
    if (!st) throw std::runtime_error(st.error().Message());
    store_ = std::move(*st);
  }
  ~PeerServer() {
    if (thread_.joinable()) {
      http_.Stop();
      thread_.join();
    }
    server_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Start() {
    ServerParts parts;
    parts.MainStore = store_;
    server_ = std::make_unique<Server>(options, std::move(parts));
    Mount(http_, *server_);
    port_ = http_.Listen("127.0.0.1", 0);
    thread_ = std::thread([this] { http_.Serve(); });
    while (!http_.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }

  ServerOptions options;

 private:
  std::string dir_;
  std::shared_ptr<zk::store::Store> store_;
  std::unique_ptr<Server> server_;
  httpd::Server http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace zk::api::testing
