// Real mail servers for the mail tests: Debian's aiosmtpd behind
// testdata/smtpserver.py, and Debian's dovecot, each on a loopback port
// found by binding port 0, with a throw-away CA made by OpenSSL. Every
// server belongs to one test and is stopped by its destructor.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "zk_testdata.h"

namespace zk::httpc::testing {

inline constexpr const char* kDebianPython = "/usr/bin/python3";
// How long a test server may take to come up: a loaded machine takes many
// seconds to start python3 and import aiosmtpd, or to start dovecot.
inline constexpr std::chrono::seconds kServerStartBound{90};
inline constexpr const char* kNoAiosmtpd = "python3-aiosmtpd is not installed; run scripts/install-deps";
inline constexpr const char* kNoDovecot = "dovecot-imapd is not installed; run scripts/install-deps";

inline bool runQuiet(std::vector<std::string> argv) {
  base::RunOptions o;
  o.Argv = std::move(argv);
  o.StdoutMode = base::OutputMode::Discard;
  o.StderrMode = base::OutputMode::Capture;
  auto r = base::RunProgram(o);
  return r && r->Ok();
}

inline bool AiosmtpdInstalled() { return runQuiet({kDebianPython, "-c", "import aiosmtpd.smtp"}); }

inline std::string DovecotBinary() {
  for (const char* p : {"/usr/sbin/dovecot"}) {
    if (access(p, X_OK) == 0 && access("/usr/lib/dovecot/imap", X_OK) == 0) return p;
  }
  return "";
}

// A fresh directory under the system's temp dir, removed with the object.
class MailTempDir {
 public:
  MailTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zk-mail-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~MailTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  MailTempDir(const MailTempDir&) = delete;
  MailTempDir& operator=(const MailTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

struct TestCertificates {
  std::string CA;    // PEM of the throw-away CA
  std::string Cert;  // for localhost, 127.0.0.1 and 127.0.0.2, signed by CA
  std::string Key;
};

// Makes the CA and the server certificate in dir with the openssl program.
inline TestCertificates MakeTestCertificates(const std::string& dir) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2\n"
                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  bool ok = runQuiet({"openssl",
                      "req",
                      "-x509",
                      "-newkey",
                      "ec",
                      "-pkeyopt",
                      "ec_paramgen_curve:prime256v1",
                      "-nodes",
                      "-keyout",
                      ca_key,
                      "-out",
                      c.CA,
                      "-days",
                      "2",
                      "-subj",
                      "/CN=zk mail test CA",
                      "-addext",
                      "basicConstraints=critical,CA:TRUE",
                      "-addext",
                      "keyUsage=critical,keyCertSign"}) &&
            runQuiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", c.Key, "-out", csr, "-subj", "/CN=localhost"}) &&
            runQuiet({"openssl", "x509", "-req", "-in", csr, "-CA", c.CA, "-CAkey", ca_key, "-CAcreateserial", "-out",
                      c.Cert, "-days", "2", "-extfile", ext});
  if (!ok) throw std::runtime_error("openssl could not make the test certificates");
  return c;
}

// A free loopback port: bound to port 0, read back, released.
inline int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// A child process with its standard input and output on pipes.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // A test process that dies without its destructors takes the server
      // along rather than leaving it running.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildProcess() { Stop(stop_signal_); }
  // Sent by the destructor before the wait, for a child that ignores its
  // standard input.
  void StopWith(int signal) { stop_signal_ = signal; }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The first line of standard output, waiting at most kServerStartBound;
  // "" when none comes (or the child ends first).
  std::string ReadLine() {
    std::string line;
    auto until = std::chrono::steady_clock::now() + kServerStartBound;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

  // Closes standard input, the signal to end; after 5 s, SIGKILL.
  void Stop(int signal_first = 0) {
    if (stdin_ >= 0) close(stdin_), stdin_ = -1;
    if (stdout_ >= 0) close(stdout_), stdout_ = -1;
    if (pid_ <= 0) return;
    if (signal_first != 0) kill(pid_, signal_first);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_signal_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
};

inline constexpr const char* kMailUser = "zelto";
inline constexpr const char* kMailPassword = "pw-9f3c-never-logged";

// testdata/smtpserver.py in one of its modes: plain, starttls, implicit,
// refuse-rcpt. The TLS modes need the certificates.
class SMTPTestServer {
 public:
  SMTPTestServer(const MailTempDir& dir, std::string mode, const TestCertificates* certs = nullptr,
                 std::string host = "127.0.0.1")
      : log_(dir / ("smtp-" + mode + ".jsonl")), host_(host) {
    std::vector<std::string> argv{
        kDebianPython, "-W",          "ignore", std::string(ZK_TESTDATA_DIR) + "/smtpserver.py",
        "--log",       log_,          "--user", kMailUser,
        "--password",  kMailPassword, "--mode", mode,
        "--host",      host};
    if (certs != nullptr) {
      argv.insert(argv.end(), {"--cert", certs->Cert, "--key", certs->Key});
    }
    child_ = std::make_unique<ChildProcess>(argv);
    std::string line = child_->ReadLine();
    port_ = line.empty() ? 0 : std::atoi(line.c_str());
    if (port_ == 0) throw std::runtime_error("the SMTP test server did not start");
  }

  std::string Port() const { return std::to_string(port_); }
  // host:port as MAIL_SMTP holds it; host defaults to the bound address.
  std::string Address(std::string host = "") const { return (host.empty() ? host_ : host) + ":" + Port(); }

  // Every event logged so far, in order.
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> events;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) events.push_back(nlohmann::json::parse(line));
    }
    return events;
  }
  std::string RawLog() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string log_;
  std::string host_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// Debian's dovecot serving one passwd-file user (kMailUser) whose maildir
// lies in dir, owned by nobody. Modes: plain (no TLS at all), starttls,
// implicit (TLS from the first byte). Runs in the foreground with its own
// base_dir; the destructor ends it by its pid.
class DovecotTestServer {
 public:
  DovecotTestServer(const MailTempDir& dir, std::string mode, const TestCertificates* certs = nullptr)
      : port_(FreeLoopbackPort()) {
    namespace fs = std::filesystem;
    std::string root = dir / ("dovecot-" + mode);
    fs::create_directories(root + "/run");
    fs::create_directories(root + "/mail");
    // The mail processes run as nobody and must reach the maildir.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    if (chown((root + "/mail").c_str(), 65534, 65534) != 0) throw std::runtime_error("chown maildir");
    std::ofstream(root + "/passwd") << kMailUser << ":{PLAIN}" << kMailPassword << ":65534:65534::" << root
                                    << "/mail::\n";
    bool tls = mode != "plain";
    if (tls && certs == nullptr) throw std::runtime_error("dovecot with TLS needs certificates");
    std::ofstream conf(root + "/dovecot.conf");
    conf << "base_dir = " << root << "/run\n"
         << "state_dir = " << root << "/run/state\n"
         << "log_path = " << root << "/dovecot.log\n"
         << "protocols = imap\n"
         << "listen = 127.0.0.1\n"
         << "default_internal_user = dovecot\n"
         << "default_login_user = dovenull\n"
         << "first_valid_uid = 1\n"
         << "disable_plaintext_auth = no\n"
         << "auth_mechanisms = plain login\n"
         << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << root << "/passwd\n}\n"
         << "userdb {\n  driver = passwd-file\n  args = " << root << "/passwd\n}\n"
         << "mail_location = maildir:" << root << "/mail/Maildir\n"
         << "ssl = " << (tls ? "yes" : "no") << "\n";
    if (tls) conf << "ssl_cert = <" << certs->Cert << "\nssl_key = <" << certs->Key << "\n";
    conf << "service imap-login {\n"
         << "  inet_listener imap {\n    port = " << (mode == "implicit" ? 0 : port_) << "\n  }\n"
         << "  inet_listener imaps {\n    port = " << (mode == "implicit" ? port_ : 0) << "\n    ssl = yes\n  }\n"
         << "}\n";
    conf.close();
    log_ = root + "/dovecot.log";
    child_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{DovecotBinary(), "-F", "-c", root + "/dovecot.conf"});
    child_->StopWith(SIGTERM);
    if (!waitListening()) throw std::runtime_error("dovecot did not start; see " + log_);
  }

  std::string Port() const { return std::to_string(port_); }
  std::string Address() const { return "127.0.0.1:" + Port(); }
  pid_t pid() const { return child_->pid(); }

  // How many logins dovecot has logged so far.
  int Logins() const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("imap-login: Info: Login: user=<") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  bool waitListening() const {
    const auto until = std::chrono::steady_clock::now() + kServerStartBound;
    while (std::chrono::steady_clock::now() < until) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int port_;
  std::string log_;
  std::unique_ptr<ChildProcess> child_;
};

// A loopback port that takes connections into its backlog and never says a
// word, like a server hanging before its greeting.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("silent listener");
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  const std::string& Address() const { return address_; }
  // Whether a client has connected within bound.
  bool WaitForConnection(std::chrono::milliseconds bound) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  }

  // Takes the client's connection, sends it the start of a greeting with no
  // line end, and returns once the client has read it: the client is then
  // past its connect and waits for the rest of the greeting. A connection
  // the kernel has completed may not yet be known as connected to the
  // client's library.
  bool WaitForGreetingWait(std::string_view partial, std::chrono::milliseconds bound) {
    if (!WaitForConnection(bound)) return false;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    conn_ = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (conn_ < 0 ||
        send(conn_, partial.data(), partial.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(partial.size())) {
      return false;
    }
    // The client's socket in /proc/net/tcp: its local port is the peer's.
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", ntohs(peer.sin_port));
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream tcp("/proc/net/tcp");
      std::string line;
      std::getline(tcp, line);
      while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        // queues is tx_queue:rx_queue in hex; nothing left to read.
        if (from == local && queues.ends_with(":00000000")) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  ~SilentListener() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  std::string address_;
};

}  // namespace zk::httpc::testing
