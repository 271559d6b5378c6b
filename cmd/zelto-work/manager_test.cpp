// The manager and the page with scripted runs: at most one run, the flag
// following the current run, and every refusal of the page's guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "httpc/call.h"
#include "httpc/httpc.h"
#include "httpd/server.h"
#include "work_internal.h"

namespace zk::workprog {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A log both the test and the runs' threads write.
class lockedLog : public std::stringbuf {
 public:
  // Returns a copy made under the lock, so a test can search it while a run's thread goes on
  // writing.
  std::string Text() {
    std::lock_guard<std::recursive_mutex> l(mu_);
    return str();
  }

 protected:
  // Output reaches the buffer through either this or overflow, so both take the lock. Guarding
  // only one would leave a path where two threads move the same put area.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int overflow(int c) override {
    std::lock_guard<std::recursive_mutex> l(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  // Recursive because the base xsputn calls the virtual overflow when the buffer is full: the same
  // thread then takes the lock a second time, which would deadlock a plain mutex.
  std::recursive_mutex mu_;
};

// Scripted runs: each waits for its context, then for the test to let it
// return, and reports how many ran at once.
class scriptedSeats {
 public:
  // Both functions capture this, so the seats must outlive every manager and run thread that was
  // given them.
  seatOps Ops() {
    return {.New = [this](const seat::Config& c) -> base::Result<std::shared_ptr<runner::Runner>> {
              // Recorded before the refusal, so intervals counts the attempts to build a runner,
              // refused ones included.
              intervals.push_back(c.UpdateCheckIntervalSec);
              if (refuse) return base::Fail(base::NewError("runner config: no session transport"));
              return std::shared_ptr<runner::Runner>();
            },
            .Run = [this](runner::Runner&, const base::Context& ctx) -> base::Result<> {
              // Counts this run in and keeps the count as this run saw it, itself included.
              const int now = ++active;
              int seen = most.load();
              // Raises most to now unless another run has already put it higher. With one run
              // inside, a second gets now = 2 and lifts most from 1 to 2. A failed exchange
              // reloads seen, so the loop ends once most is at least now.
              while (now > seen && !most.compare_exchange_weak(seen, now)) {
              }
              // Comes after active and most are updated: a test that has seen started rise can
              // rely on both.
              ++started;
              if (fail_at_once) {
                --active;
                return base::Fail(fail_with);
              }
              while (!ctx.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              {
                // A cancelled run still counts as active here, which lets a test hold it between
                // being stopped and having returned. Release may come first, since the predicate
                // is checked before any wait.
                std::unique_lock l(mu);
                cv.wait(l, [&] { return release; });
              }
              --active;
              // With wrap_cancel the cancellation comes back inside another error, as from a
              // registration cut short. The manager has to look through the wrapping to know it
              // for a stop.
              return base::Fail(wrap_cancel ? base::Errorf("register worker: %w", ctx.Err()) : ctx.Err());
            }};
  }
  // A latch, not a pulse: release is never set back, so after this call each later run returns as
  // soon as its context is cancelled.
  void Release() {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  // The update interval of each config that New was given, in order. Its length is also the number
  // of times New was called.
  std::vector<int64_t> intervals;
  bool refuse = false;
  bool fail_at_once = false;
  bool wrap_cancel = false;
  base::Error fail_with;
  std::atomic<int> active{0}, most{0}, started{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
};

// The fixture for the manager tests and the base of the page's. Members go in reverse order, so
// group_ is destroyed before the seats_ its runs use.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutput(&out_);
    // Without timestamps the lines can be compared word for word and counted.
    base::SetLogTimestamps(false);
    cfg_.Coordinator = "http://coord:7080";
    cfg_.Name = "box";
    // A day, set so that the first test can see the manager replace it with -1 before a runner is
    // built.
    cfg_.UpdateCheckIntervalSec = 86400;
  }
  void TearDown() override {
    // Release comes before the group's Stop: a run whose context is cancelled still waits for the
    // flag and could not end without it.
    seats_.Release();
    group_.Stop();
    // After the runs are stopped, and before log_ goes: the logger holds only a pointer to out_.
    base::SetLogOutput(nullptr);
    base::SetLogTimestamps(true);
  }
  // Polls every 5 ms and returns as soon as done holds, so the long limit costs time only when a
  // test is about to fail.
  template <class F>
  static bool Eventually(F done) {
    // Generous: the runs are threads of this loaded process.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked once more, so a condition that came true during the last sleep still counts.
    return done();
  }
  std::string Log() { return log_.Text(); }

  seat::Config cfg_;
  scriptedSeats seats_;
  base::Group group_;
  lockedLog log_;
  // Declared after log_, whose address it is built on.
  std::ostream out_{&log_};
};

TEST_F(Manager, OneRunAtATimeFollowedByTheFlag) {
  workerManager m(cfg_, base::Context::Background(), group_, seats_.Ops());
  ASSERT_TRUE(m.Start().has_value());
  ASSERT_TRUE(m.Start().has_value());  // already contributing: nothing
  EXPECT_TRUE(m.Running());
  // One entry proves that the second Start built no runner. The value is -1 although the config
  // says 86400: the manager overrides the interval for a run inside this process.
  EXPECT_EQ(seats_.intervals, std::vector<int64_t>{-1});
  // The start line is written on the run's own thread, so the log is read only once the run has
  // begun.
  ASSERT_TRUE(Eventually([&] { return seats_.started.load() == 1; }));
  EXPECT_THAT(Log(), HasSubstr("contributing compute → coordinator=http://coord:7080 name=box\n"));

  m.Stop();
  // The flag falls with Stop itself, while the run is still held inside Run until Release.
  EXPECT_FALSE(m.Running());
  // The next start waits for the stopped run to return.
  std::atomic<bool> restarted{false};
  // On its own thread because this Start blocks: called here, it would keep the test from ever
  // reaching Release.
  std::thread again([&] {
    EXPECT_TRUE(m.Start().has_value());
    restarted = true;
  });
  // Time for a Start that does not wait to return and set restarted. The old run cannot end in the
  // meantime, as nothing has released it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(restarted.load());
  seats_.Release();
  again.join();
  ASSERT_TRUE(Eventually([&] { return seats_.started.load() == 2; }));
  // The old run returned after the new one began: the flag is the new run's.
  EXPECT_TRUE(m.Running());
  // The peak over the whole test: had the second run entered before the first left, this would be
  // 2.
  EXPECT_EQ(seats_.most.load(), 1);
  m.Stop();
  ASSERT_TRUE(Eventually([&] { return seats_.active.load() == 0; }));
  // Cancelled by Stop: no "runner stopped" line.
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("runner stopped")));
  const std::string lines = Log();
  // A start and a stop line for each of the two runs. The repeated Start at the top added none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
}

TEST_F(Manager, RunEndingsAndRefusals) {
  {
    // Each part has a manager of its own in a block, so the seats' script is changed only after
    // the previous manager is gone.
    workerManager m(cfg_, base::Context::Background(), group_, seats_.Ops());
    m.Stop();  // idle
    // Compared with the whole log: stopping an idle manager still writes its line, and nothing
    // else has been written yet.
    EXPECT_EQ(Log(), "stopped contributing compute\n");
    seats_.refuse = true;
    auto r = m.Start();
    ASSERT_FALSE(r.has_value());
    // The manager puts "create runner: " before the text from New, and the page later shows the
    // sum to the user.
    EXPECT_EQ(r.error().Message(), "create runner: runner config: no session transport");
    EXPECT_FALSE(m.Running());
  }
  seats_.refuse = false;
  seats_.fail_at_once = true;
  seats_.fail_with = base::NewError("register worker: 401");
  {
    workerManager m(cfg_, base::Context::Background(), group_, seats_.Ops());
    ASSERT_TRUE(m.Start().has_value());
    // The run ends by itself here, with no Stop, and the flag must follow. The log is read right
    // after, so this also relies on the failure line being written before the flag falls.
    ASSERT_TRUE(Eventually([&] { return !m.Running(); }));
    EXPECT_THAT(Log(), HasSubstr("runner stopped: register worker: 401\n"));
    m.Stop();  // the spent cancel, harmlessly
  }
  seats_.fail_at_once = false;
  seats_.wrap_cancel = true;
  // Released in advance: the run in the next block waits for its cancellation alone.
  seats_.Release();
  {
    workerManager m(cfg_, base::Context::Background(), group_, seats_.Ops());
    ASSERT_TRUE(m.Start().has_value());
    // The run must be inside Run before the stop, or the wrapped cancellation would not be what
    // ends it.
    ASSERT_TRUE(Eventually([&] { return seats_.active.load() == 1; }));
    // The log already holds "runner stopped" from the 401 above, so the checks below look only at
    // what is added from here on.
    const std::size_t before = Log().size();
    m.Stop();
    ASSERT_TRUE(Eventually([&] { return seats_.active.load() == 0; }));
    // A registration the stop cut short is the stop, not a failure.
    const std::string after = Log().substr(before);
    EXPECT_THAT(after, HasSubstr("stopped contributing compute\n"));
    EXPECT_THAT(after, Not(HasSubstr("runner stopped")));
    EXPECT_THAT(after, Not(HasSubstr("canceled")));
  }
}

TEST(PageParts, URLFilterHostsAndRender) {
  // In the javascript case the slashes come after the colon, so they do not hide the scheme.
  // "/relative/app" has no colon and passes as a relative address, and an accepted scheme keeps
  // the case it was written in.
  struct Case {
    std::string in, want;
  };
  // clang-format off
  const std::vector<Case> urls = {
      {"http://coord:7080/app", "http://coord:7080/app"},
      {"HTTPS://c/app", "HTTPS://c/app"},
      {"javascript:alert(1)//app", "#ZgotmplZ"},
      {"data:text/html,x/app", "#ZgotmplZ"},
      {"/relative/app", "/relative/app"},
      {"http://c/a b\"<x>/app", "http://c/a%20b%22%3Cx%3E/app"},
  };
  // clang-format on
  for (const auto& c : urls) EXPECT_EQ(filterURL(c.in), c.want) << c.in;

  // The configured port 0 is ignored in favour of the one really bound, and a loopback address
  // brings in all three loopback names.
  EXPECT_EQ(pageHosts("127.0.0.1:0", 4321), (std::set<std::string>{"127.0.0.1:4321", "localhost:4321", "[::1]:4321"}));
  // The brackets come off when the address is split and go back on for each name that holds a
  // colon.
  EXPECT_EQ(pageHosts("[::1]:7788", 7788), (std::set<std::string>{"127.0.0.1:7788", "localhost:7788", "[::1]:7788"}));
  // An address outside loopback stands for itself alone, so "localhost" is not accepted for it.
  EXPECT_EQ(pageHosts("192.168.1.5:7788", 7788), (std::set<std::string>{"192.168.1.5:7788"}));

  pageTemplate t;
  // Every value holds something that must not reach the page raw. The board address "x:y" has an
  // unknown scheme, so the placeholder takes its place.
  const std::string paused = t.Render(
      {.Coordinator = "http://c<b>", .Name = "box\"&", .Contributing = false, .Caps = {}, .BoardURL = "x:y"}, "tok<>");
  EXPECT_THAT(paused, HasSubstr("<td>http://c&lt;b&gt;</td>"));
  EXPECT_THAT(paused, HasSubstr("<td>box&#34;&amp;</td>"));
  EXPECT_THAT(paused, HasSubstr("<td>—</td>"));
  EXPECT_THAT(paused, HasSubstr(R"(<span class="off">○ paused</span>)"));
  EXPECT_THAT(paused, HasSubstr("Start contributing"));
  EXPECT_THAT(paused, HasSubstr(R"(<a href="#ZgotmplZ" target="_blank" rel="noopener">Open my task board →</a>)"));
  EXPECT_THAT(paused, HasSubstr(R"(<meta name="zelto-control-token" content="tok&lt;&gt;">)"));
  const std::string on = t.Render(
      {.Coordinator = "", .Name = "", .Contributing = true, .Caps = {"infer", "can-<b>"}, .BoardURL = "http://c/app"},
      "t");
  // Each capability is followed by a space, the last one too, hence the gap before the closing
  // tag.
  EXPECT_THAT(on, HasSubstr("<td>infer can-&lt;b&gt; </td>"));
  EXPECT_THAT(on, HasSubstr(R"(<span class="on">● yes — running as a runner</span>)"));
  EXPECT_THAT(on, HasSubstr("Stop contributing"));
  EXPECT_THAT(on, ::testing::Not(HasSubstr("Start contributing")));
}

// The page served on the HTTP core, asked over loopback.
class Page : public Manager {
 protected:
  // The order matters: the port is known only after Listen, the accepted hosts and the owner check
  // are built from it, and the page must exist before Start lets a request reach the handler.
  void Serve(seatOps ops) {
    manager_ = std::make_unique<workerManager>(cfg_, base::Context::Background(), group_, std::move(ops));
    port_ = server_.Listen("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    host_ = "127.0.0.1:" + std::to_string(port_);
    page_ = std::make_unique<controlPage>(*manager_, cfg_, pageHosts("127.0.0.1:0", port_), "secret-token",
                                          ownerOnly(port_, ::geteuid()));
    server_.Handle([this](httpd::Request& q, httpd::Response& a) { page_->Serve(q, a); });
    server_.Start();
  }
  void TearDown() override {
    // The server goes first, so that no new request starts a run while the base class takes the
    // manager's parts down.
    server_.Stop();
    Manager::TearDown();
  }
  struct answer {
    int status = 0;
    std::string body, allow, type;
  };
  // One request and the parts of its answer the tests compare. If no answer came, the failure is
  // recorded and a zero status returned, which no case expects.
  answer Ask(const std::string& method, const std::string& path, std::vector<httpc::Header> headers) {
    auto req = httpc::NewRequest(method, "http://" + host_ + path);
    EXPECT_TRUE(req.has_value());
    // A Host given here is how a case names another host than the address it connects to.
    for (auto& h : headers) req->Header.push_back(h);
    auto resp = httpc::SharedClient(std::chrono::seconds(10)).Do(base::Context::Background(), *req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    if (!resp) return {};
    return {resp->Status, resp->Body, resp->Get("Allow"), resp->Get("Content-Type")};
  }
  // The two headers a POST needs. Another origin_host changes the Origin only, while the request
  // still goes to host_ and carries that as its Host.
  std::vector<httpc::Header> Guarded(const std::string& origin_host = "") {
    return {{"Origin", "http://" + (origin_host.empty() ? host_ : origin_host)},
            {"X-Zelto-Control-Token", "secret-token"}};
  }
  std::unique_ptr<workerManager> manager_;
  std::unique_ptr<controlPage> page_;
  int port_ = 0;
  std::string host_;
  // Last, so gone first: Stop only asks, and the server's destructor waits
  // for handlers that still read the page.
  httpd::Server server_;
};

TEST_F(Page, TheGuardAndTheRoutes) {
  Serve(seats_.Ops());
  const std::string p = std::to_string(port_);
  // An empty body means the body is not compared. Allow is compared in every case, so an empty one
  // says the answer must not carry a value there.
  struct Case {
    std::string name, method, path;
    std::vector<httpc::Header> headers;
    int status;
    std::string body, allow;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"page", "GET", "/anything/at/all?x=1", {}, 200, "", ""},
      {"page by name", "GET", "/", {{"Host", "localhost:" + p}}, 200, "", ""},
      {"rebound name", "GET", "/", {{"Host", "evil.example:" + p}}, 403,
       "forbidden: Host \"evil.example:" + p + "\" is not this control page's address\n", ""},
      {"another port", "POST", "/start", {{"Host", "127.0.0.1:1"}}, 403,
       "forbidden: Host \"127.0.0.1:1\" is not this control page's address\n", ""},
      {"no origin", "POST", "/start", {}, 403, "forbidden: cross-origin request (Origin \"\")\n", ""},
      {"other origin", "POST", "/stop", {{"Origin", "http://127.0.0.1:9"}, {"X-Zelto-Control-Token", "secret-token"}},
       403, "forbidden: cross-origin request (Origin \"http://127.0.0.1:9\")\n", ""},
      {"no token", "POST", "/start", {{"Origin", "http://127.0.0.1:" + p}}, 403,
       "forbidden: missing or stale control token; reload the page\n", ""},
      {"stale token", "POST", "/start", {{"Origin", "http://127.0.0.1:" + p}, {"X-Zelto-Control-Token", "old"}}, 403,
       "forbidden: missing or stale control token; reload the page\n", ""},
      {"put", "PUT", "/start", {}, 405, "", "GET, HEAD, POST"},
      {"delete elsewhere", "DELETE", "/x", {}, 405, "", "GET, HEAD"},
      {"post elsewhere", "POST", "/x", Guarded(), 405, "", "GET, HEAD"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The cases follow the guard's order: a wrong Host is refused before the Origin is looked at,
    // and the Origin before the token. PUT and DELETE need neither and reach the routes, where
    // they get 405. The POST to /x must carry both to get that far.
    answer a = Ask(c.method, c.path, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    EXPECT_EQ(a.allow, c.allow) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(a.type, "text/html; charset=utf-8") << c.name;
    }
  }
  // None of the requests above, the refused starts included, got through to the manager.
  EXPECT_EQ(seats_.started.load(), 0);
  EXPECT_FALSE(manager_->Running());

  EXPECT_EQ(Ask("POST", "/start", Guarded()).status, 204);
  EXPECT_TRUE(manager_->Running());
  // The run logs its start on its own thread: wait for it, so that the stop
  // lines below follow it.
  ASSERT_TRUE(Eventually([&] { return seats_.started.load() == 1; }));
  EXPECT_THAT(Ask("GET", "/", {}).body, HasSubstr("● yes — running as a runner"));
  EXPECT_EQ(Ask("POST", "/stop", Guarded("localhost:" + p)).status, 403);  // Origin must be the Host sent
  // Answered although the run is still held in Run until TearDown: a stop does not wait for the
  // run to return.
  EXPECT_EQ(Ask("POST", "/stop", Guarded()).status, 204);
  EXPECT_FALSE(manager_->Running());
  // Stopping twice is no error, and the second stop logs its line again, which the next check
  // counts on.
  EXPECT_EQ(Ask("POST", "/stop", Guarded()).status, 204);
  EXPECT_THAT(Log(), HasSubstr("stopped contributing compute\nstopped contributing compute\n"));
}

TEST_F(Page, AFailedStartIs400WithItsText) {
  seats_.refuse = true;
  Serve(seats_.Ops());
  answer a = Ask("POST", "/start", Guarded());
  EXPECT_EQ(a.status, 400);
  // The manager's text unchanged, with the line feed that the page puts after every refusal.
  EXPECT_EQ(a.body, "create runner: runner config: no session transport\n");
}

// Each request sent as another user (nobody) from a child process: every
// answer, as far as it came, one after the other.
std::string AskAsNobody(int port, const std::vector<std::string>& requests) {
  constexpr uid_t kNobody = 65534;
  int out[2];
  // Failures come back as text in place of the answers, since the caller has nothing else to look
  // at.
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here: the parent has threads.
    ::close(out[0]);
    // Groups first and the user last: once the uid is no longer root, the process may not change
    // its groups any more. The final getuid makes sure that the requests really go out as the
    // other user.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::getuid() != kNobody) {
      (void)!::write(out[1], "setuid failed", 13);
      ::_exit(1);
    }
    for (const std::string& req : requests) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Leaves without a message, so the parent simply gets fewer answers than it sent requests.
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
      (void)!::write(fd, req.data(), req.size());
      char buf[4096];
      // Reads until the server closes the connection, so each request has to ask for "Connection:
      // close".
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(out[1], buf, static_cast<size_t>(n));
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  pollfd p{out[0], POLLIN, 0};
  // Waits up to 30 seconds for each piece. The end shows as a read of 0 once the child has exited,
  // which works only because the parent closed its own writing end above.
  while (::poll(&p, 1, 30000) > 0) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got;
}

// The page holds the token that starts and stops this seat: another local
// user gets neither the page nor the actions, even with the token in hand.
TEST_F(Page, AnotherLocalUserGetsNeitherThePageNorTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root; not tested as uid " << ::geteuid();
  Serve(seats_.Ops());
  const std::string h = "Host: " + host_ + "\r\n";
  // Host, Origin and token are all correct, so only the check of the user is left to refuse this
  // start.
  const std::string guarded = h + "Origin: http://" + host_ + "\r\nX-Zelto-Control-Token: secret-token\r\n";
  const std::string got =
      AskAsNobody(port_, {"GET / HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
                          "POST /start HTTP/1.1\r\n" + guarded + "Content-Length: 0\r\nConnection: close\r\n\r\n"});
  // Must stop the test here: without the change of user the answers below would prove nothing.
  ASSERT_THAT(got, Not(HasSubstr("setuid failed")));
  EXPECT_EQ(got.find("secret-token"), std::string::npos) << got;
  size_t refusals = 0;
  // Counts the status lines; stepping at by one keeps find from returning the same match for ever.
  for (size_t at = 0; (at = got.find("HTTP/1.1 403 ", at)) != std::string::npos; ++at) ++refusals;
  // An empty answer would also lack the token, so the check above means something only because
  // both requests were seen to be refused.
  EXPECT_EQ(refusals, 2u) << got;
  EXPECT_THAT(got, HasSubstr("forbidden: this control page answers only the user who runs this zelto-work"));
  EXPECT_EQ(seats_.started.load(), 0);
  EXPECT_FALSE(manager_->Running());
  // Its owner still has both.
  EXPECT_THAT(Ask("GET", "/", {}).body, HasSubstr(R"(content="secret-token")"));
  EXPECT_EQ(Ask("POST", "/start", Guarded()).status, 204);
  ASSERT_TRUE(Eventually([&] { return seats_.started.load() == 1; }));
  EXPECT_EQ(Ask("POST", "/stop", Guarded()).status, 204);
}

// The socket table as the kernel writes it: the client's end of a loopback
// connection names its owner, IPv4, IPv6 and IPv4 in IPv6.
TEST(PeerUID, ReadsTheOwnerOfTheClientsEnd) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zkpeer-XXXXXX").string();
  // Replaces the X's in place, so from here on tmpl is the directory's real name.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // 127.0.0.1:40000 -> 127.0.0.1:7788 owned by 1000; the server's own end
  // (7788 -> 40000) owned by 0; a listener.
  std::ofstream(tmpl + "/tcp") << head
                               << "   0: 0100007F:1E6C 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
                                  "       0 1 1 0000000000000000 100 0 0 10 0\n"
                               << "   1: 0100007F:9C40 0100007F:1E6C 01 00000000:00000000 00:00000000 00000000  1000 "
                                  "       0 2 1 0000000000000000 20 4 30 10 -1\n"
                               << "   2: 0100007F:1E6C 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0 "
                                  "       0 3 1 0000000000000000 20 4 30 10 -1\n";
  // [::1]:40001 -> [::1]:7788 owned by 1001; ::ffff:127.0.0.1:40002 owned by 1002.
  std::ofstream(tmpl + "/tcp6")
      << head
      << "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1E6C 01 00000000:00000000 "
         "00:00000000 00000000  1001        0 4 1 0000000000000000 20 4 30 10 -1\n"
      << "   1: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:1E6C 01 00000000:00000000 "
         "00:00000000 00000000  1002        0 5 1 0000000000000000 20 4 30 10 -1\n";
  // In the tables, addresses and ports are in hexadecimal: 9C40 is 40000 and 1E6C is 7788. The row
  // from 7788 to 40000 is the same connection seen from the server and must not be taken, or the
  // first case would give 0 in place of 1000. The streams above are temporaries, so both files are
  // closed before they are read.
  struct {
    std::string addr;
    int port, server;
    std::optional<uid_t> want;
    // clang-format off
  } cases[] = {
      {"127.0.0.1", 40000, 7788, 1000},
      {"::ffff:127.0.0.1", 40000, 7788, 1000},
      {"127.0.0.1", 40000, 7789, std::nullopt},  // another server's client
      {"127.0.0.1", 40009, 7788, std::nullopt},  // no such connection
      {"::1", 40001, 7788, 1001},
      {"127.0.0.1", 40002, 7788, 1002},          // a dual-stack client socket
      {"not an address", 40000, 7788, std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(loopbackPeerUID(c.addr, c.port, c.server, tmpl), c.want) << c.addr << c.port;
  // No table at all: nobody can be told apart.
  EXPECT_EQ(loopbackPeerUID("127.0.0.1", 40000, 7788, tmpl + "/none"), std::nullopt);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zk::workprog
