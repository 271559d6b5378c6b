/*
 * Checks how the api layer turns results into HTTP answers and reads what requests carry. The
 * first tests write through a Response onto a bare httpd::Response and inspect status, body and
 * headers, so no socket is involved. The ServerOptions tests build a Server without listening and
 * look at what its constructor kept or made. StreamTest and the tests after it run a real listener
 * on a loopback port, where a serving thread must be up before a client connects and must be
 * stopped and joined before its server goes away.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <sstream>

#include "api/ratelimit.h"
#include "api/respond_internal.h"
#include "api/testserver_test.h"
#include "base/log.h"
#include "base/scope.h"
#include "store/fleet/workers.h"
#include "store/projects/projects.h"
#include "store/tasks/tasks.h"
#include "wire/fleet.h"
#include "wire/resultref.h"

namespace zk::api {
namespace {

// The text is cut at the no-rows words together with the colon and spaces before them, then
// trimmed. Just one colon goes, so "a:: sql: no rows in result set" leaves "a:". A text that is
// nothing but the no-rows words would leave an empty body and becomes "not found", and a text
// without them passes through unchanged.
TEST(NotFoundBody, Table) {
  struct Case {
    std::string text, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"delete worker \"w9\": sql: no rows in result set", "delete worker \"w9\""},
      {"sql: no rows in result set", "not found"},
      {"  get task \"t\" :  sql: no rows in result set  ", "get task \"t\""},
      {"no such thing", "no such thing"},
      {"a:: sql: no rows in result set", "a:"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(notFoundBody(base::NewError(c.text)), c.want) << c.text;
}

// A route that names a missing row as missingRow: the store's error, less
// the no-rows words, says what was missing.
TEST(WriteFailureMissingRow, Table) {
  struct Case {
    base::Error err;
    int status;
    // An empty body here means the text is not compared, since an error answer has at least its
    // newline; the rows that use it are about the status.
    std::string body;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {base::Errorf("delete worker %q: %w", "w9", base::ErrNoRows()), 404, "delete worker \"w9\"\n"},
      {base::ErrNoRows(), 404, "not found\n"},
      {base::Errorf("heartbeat: %w", zk::wire::ErrWorkerNameMismatch()), 409, ""},
      {base::Errorf("refusing to store: %w", zk::wire::ErrMultiplePassed()), 422, ""},
      {base::Errorf("complete task %q: %w", "t", zk::store::ErrTaskRetired()), 410, ""},
      {base::NewError("disk full"), 500, "disk full\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A fresh response for each row, so that a status or header left by the row before cannot
    // satisfy this one.
    httpd::Response w;
    Response resp(w);
    // missingRow() is the one kind this route names. It accounts for the two 404 rows; the 409,
    // 410 and 422 rows name no kind and are answered from the store's table, and "disk full"
    // matches neither and falls to 500.
    writeFailure(resp, c.err, {missingRow()});
    EXPECT_EQ(w.Status, c.status) << c.err.Message();
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body, c.body);
    }
    // Both headers are expected whatever the status, so an error text that quotes the caller's
    // input is not taken for HTML.
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
  }
}

// Each sentinel of the store's table through any depth of wrapping, behind a
// route that names a missing row; the table's order decides between two.
TEST(WriteFailureStoreTable, Table) {
  using zk::store::ErrTaskRetired;
  using zk::wire::ErrMultiplePassed;
  using zk::wire::ErrWorkerNameMismatch;
  // There is no body column because the expected body follows from the status and the error. In
  // the three-way Join the no-rows error stands last and still gives 404, as the route's own kind
  // is tried before the store's table would give 410 for the retired task.
  struct Case {
    base::Error err;
    int status;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {base::ErrNoRows(), 404},
      {base::Errorf("get task %q: %w", "t", base::ErrNoRows()), 404},
      {ErrWorkerNameMismatch(), 409},
      {base::Errorf("a: %w", base::Errorf("b: %w", ErrWorkerNameMismatch())), 409},
      {base::Errorf("x: %w", ErrTaskRetired()), 410},
      {base::Errorf("x: %w", ErrMultiplePassed()), 422},
      {base::Errorf("%w %q: use ...", zk::store::ErrInvalidProjectName(), "a/b"), 400},
      {base::Errorf("delete project %q: ...: %w", "p", zk::store::ErrProjectHasLiveWork()), 409},
      {base::Join({base::NewError("other"), ErrTaskRetired(), base::ErrNoRows()}), 404},
      {base::Join({ErrMultiplePassed(), ErrTaskRetired()}), 422},
      {base::NewError("sql: no rows in result set"), 500},  // the same text is not the sentinel
      {base::NewError("disk full"), 500},
  };
  // clang-format on
  for (const auto& c : cases) {
    httpd::Response raw;
    Response w(raw);
    writeFailure(w, c.err, {missingRow()});
    EXPECT_EQ(raw.Status, c.status) << c.err.Message();
    // In this table a 404 comes from missingRow() alone, whose body drops the no-rows words; every
    // other status carries the full message. Either way one newline ends the body.
    EXPECT_EQ(raw.Body, (c.status == 404 ? notFoundBody(c.err) : c.err.Message()) + "\n");
  }
}

// The route's kinds in order, then its answer for any other error; a kind or
// an answer without its own text says the error.
TEST(WriteFailure, Table) {
  using zk::store::ErrTaskRetired;
  using zk::wire::ErrWorkerNameMismatch;
  // These errors outlive the table below, whose lambdas hold them by reference and run later in
  // the loop.
  const base::Error missing = base::Errorf("get task %q: %w", "t", base::ErrNoRows());
  const base::Error retired = base::Errorf("x: %w", ErrTaskRetired());
  // The retired error comes first in the join. When the route names notFound first the answer is
  // still 404, which shows that the order of the route's kinds decides and not the order inside
  // the error.
  const base::Error both = base::Join({ErrTaskRetired(), base::ErrNoRows()});
  const base::Error wrapped = base::Errorf("a: %w", base::Errorf("b: %w", ErrWorkerNameMismatch()));
  const base::Error other = base::NewError("disk full");
  // A typed error with its own data instead of a shared sentinel, to show that the store's table
  // recognises this sort as well and answers 409.
  const base::Error bound = base::MakeError<zk::store::WorkerTokenRefusal>("w1", "tok-1");
  // Used with a route that names only notFound. That kind does not match, so the search goes on to
  // the store's table and gives 409, not the default 500.
  const base::Error live = base::Errorf("delete project %q: %w", "p", zk::store::ErrProjectHasLiveWork());
  // Used with a route whose answer for other errors is 422 with the text "bad". The store's table
  // comes before that answer, so the result is 400 with the error's own message.
  const base::Error badName = base::Errorf("%w %q", zk::store::ErrInvalidProjectName(), "a/b");
  const base::Error badRate = base::Errorf("%w: cost = -1", zk::wire::ErrInvalidRate());
  struct Case {
    // Each row makes its own call because the kinds and the fallback are optional arguments;
    // leaving them out is itself one of the cases.
    std::function<void(Response&)> write;
    int status;
    std::string body;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {[&](Response& w) { writeFailure(w, other); }, 500, "disk full\n"},
      // A route that names no kind answers a missing row as any other error.
      {[&](Response& w) { writeFailure(w, missing); }, 500, missing.Message() + "\n"},
      {[&](Response& w) { writeFailure(w, missing, {notFound("no such task")}); }, 404, "no such task\n"},
      {[&](Response& w) { writeFailure(w, missing, {{base::ErrNoRows, 404}}); }, 404, missing.Message() + "\n"},
      {[&](Response& w) { writeFailure(w, other, {notFound("no such task")}, {400}); }, 400, "disk full\n"},
      {[&](Response& w) { writeFailure(w, other, {notFound("x")}, {404, "no such file"}); }, 404, "no such file\n"},
      {[&](Response& w) { writeFailure(w, retired, {notFound("gone"), {ErrTaskRetired, 410}}); }, 410,
       retired.Message() + "\n"},
      // The first kind named decides.
      {[&](Response& w) { writeFailure(w, both, {notFound("gone"), {ErrTaskRetired, 409}}); }, 404, "gone\n"},
      {[&](Response& w) { writeFailure(w, both, {{ErrTaskRetired, 409}, notFound("gone")}); }, 409,
       both.Message() + "\n"},
      {[&](Response& w) { writeFailure(w, wrapped, {{ErrWorkerNameMismatch, 409, "mismatch"}}); }, 409, "mismatch\n"},
      // A route that names no kind still answers the store's sentinels by
      // the store's table, before its answer for any other error.
      {[&](Response& w) { writeFailure(w, retired); }, 410, retired.Message() + "\n"},
      {[&](Response& w) { writeFailure(w, wrapped); }, 409, wrapped.Message() + "\n"},
      {[&](Response& w) { writeFailure(w, bound); }, 409, bound.Message() + "\n"},
      {[&](Response& w) { writeFailure(w, live, {notFound("no such project")}); }, 409, live.Message() + "\n"},
      {[&](Response& w) { writeFailure(w, badName, {}, {422, "bad"}); }, 400, badName.Message() + "\n"},
      {[&](Response& w) { writeFailure(w, badRate); }, 400, badRate.Message() + "\n"},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    httpd::Response raw;
    Response w(raw);
    // The call is made here and not when the table is built, so each row writes to its own
    // response. A failure is reported by index, since the lambdas have no name to print.
    cases[i].write(w);
    EXPECT_EQ(raw.Status, cases[i].status) << "case " << i;
    EXPECT_EQ(raw.Body, cases[i].body) << "case " << i;
    EXPECT_EQ(raw.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(raw.Header("X-Content-Type-Options"), "nosniff");
  }
}

// A lookup has three outcomes: a value, success without a value, and failure. The helper hands
// back a pointer only for the first and has already written the answer for the other two, so a
// caller that gets null must write nothing more.
TEST(FoundOr404, FoundNoneOrFailed) {
  struct Case {
    base::Result<std::optional<std::string>> got;
    bool found;
    // The -1 is the status of a response nobody has written to. Together with the empty body it
    // shows that a found value leaves the whole answer to the caller.
    int status;
    std::string body;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {std::optional<std::string>("w1"), true, -1, ""},
      {std::optional<std::string>(), false, 404, "worker w1 is not registered\n"},
      {base::Fail(base::NewError("database is locked")), false, 500, "database is locked\n"},
      {base::Fail(base::ErrNoRows()), false, 500, "sql: no rows in result set\n"},  // a failed lookup, not none
  };
  // clang-format on
  for (const auto& c : cases) {
    httpd::Response raw;
    Response w(raw);
    // The pointer is compared and read while c.got is still alive, as the row belongs to the table
    // and outlasts the loop body.
    const std::string* got = foundOr404(w, c.got, "worker w1 is not registered");
    EXPECT_EQ(got != nullptr, c.found);
    if (got) {
      EXPECT_EQ(*got, "w1");
    }
    EXPECT_EQ(raw.Status, c.status);
    EXPECT_EQ(raw.Body, c.body);
  }
}

// A small type with a string and a double: the string exercises the escaping, and the double can
// hold NaN, which JSON has no way to write.
struct Doc {
  std::string text;
  double n = 0;
};
template <class Io>
void JSONFields(Io& io, Doc& d) {
  io.Field("text", d.text);
  io.Field("n", d.n);
}

TEST(WriteJSON, EscapesAndFailsBeforeTheStatus) {
  httpd::Response w;
  Response resp(w);
  writeJSON(resp, 201, Doc{"<a> & \u2028", 1.5});
  EXPECT_EQ(w.Status, 201);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.Body, "{\"text\":\"\\u003ca\\u003e \\u0026 \\u2028\",\"n\":1.5}\n");

  httpd::Response bad;
  Response bad_resp(bad);
  // Encoding has to finish before the status is set. If 200 were written first, the NaN failure
  // could no longer become a 500 with a plain text body.
  writeJSON(bad_resp, 200, Doc{"x", std::nan("")});
  EXPECT_EQ(bad.Status, 500);
  EXPECT_EQ(bad.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(bad.Body, ::testing::StartsWith("json: unsupported value: NaN"));
}

// The header is tried first and the cookie after it. The scheme must be spelled "Bearer" exactly,
// and the token is trimmed, so "Bearer  abc " gives "abc" and a bare "Bearer " falls through to
// the cookie. The cookie's name must match whole, which rules out zelto_sessionx; the first match
// wins, giving s2 and not s3; and a second Cookie header is searched too.
TEST(BearerToken, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer  abc "}}, "abc"},
      {{{"Authorization", "bearer abc"}}, ""},
      {{{"Authorization", "Bearer "}, {"Cookie", "zelto_session=s1"}}, "s1"},
      {{{"Authorization", "Basic x"}, {"Cookie", "a=1; zelto_session= s2 ; zelto_session=s3"}}, "s2"},
      {{{"Cookie", "zelto_sessionx=1"}, {"Cookie", "zelto_session=s4"}}, "s4"},
      {{}, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    httpd::Request r;
    // Headers are added one at a time so that a name can occur twice, as the row with two Cookie
    // headers needs.
    for (const auto& [k, v] : c.headers) r.AddHeader(k, v);
    EXPECT_EQ(bearerToken(Request(r)), c.want);
  }
}

// A negative cap is replaced by 0, which stands for no cap, and a line is logged. The values 2 and
// 0 are kept without a word, so 0 itself is not treated as a mistake.
TEST(ServerOptions, MaxAttemptsRefusesANegativeCap) {
  struct Case {
    int64_t given, kept;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {2, 2, ""},
      {0, 0, ""},
      {-1, 0,
       "ServerOptions: refusing a negative MaxAttempts (-1); reporting none (0) — the reactor's cap and the reported "
       "cap may now disagree\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    // The log goes to a local stream and loses its timestamps before the Server is built, because
    // the constructor writes the line and the comparison is on the exact text.
    base::SetLogOutput(&out);
    base::SetLogTimestamps(false);
    ServerOptions o;
    o.MaxAttempts = c.given;
    Server s(o);
    // Put back before the checks: the log setting is global and would otherwise keep pointing at
    // out after this pass of the loop has destroyed it.
    base::SetLogOutput(nullptr);
    base::SetLogTimestamps(true);
    EXPECT_EQ(s.Options().MaxAttempts, c.kept) << c.given;
    EXPECT_EQ(out.str(), c.logged) << c.given;
  }
}

// A rate limit makes both limiters, the login one of LoginNames names; none
// makes neither; a limiter the caller brings is used whatever the rate.
TEST(ServerOptions, RateLimitMakesTheLimiters) {
  ServerOptions limited;
  limited.RateLimit = 1200;
  limited.LoginNames = 3;
  Server s(limited);
  ASSERT_NE(s.Limiter(), nullptr);
  // The burst is derived from the rate, here 200 for a rate of 1200, and is not an option of its
  // own.
  EXPECT_DOUBLE_EQ(s.Limiter()->Burst(), 200);
  ASSERT_NE(s.LoginLimiter(), nullptr);
  // Five different names go into a limiter sized for three. The size stays at 3, so the table is
  // bounded by LoginNames and does not grow with the names that callers send.
  for (int i = 0; i < 5; ++i) s.LoginLimiter()->Allow("name-" + std::to_string(i), "127.0.0.1");
  EXPECT_EQ(s.LoginLimiter()->Size(), 3u) << "LoginNames sizes the login limit";

  Server open{ServerOptions{}};
  EXPECT_EQ(open.Limiter(), nullptr);
  EXPECT_EQ(open.LoginLimiter(), nullptr);

  ServerParts parts;
  parts.Limiter = NewRateLimiter(60);
  // The raw pointer is taken before parts is moved into the server, since parts.Limiter is empty
  // afterwards. Finding the same pointer again shows that the limiter was adopted and not replaced
  // by one made from the rate of 1200 in limited.
  RateLimiter* brought = parts.Limiter.get();
  Server given(limited, std::move(parts));
  EXPECT_EQ(given.Limiter(), brought);
}

// A handler of our own on a bare server: streamed bodies in, events out.
class StreamTest : public ::testing::Test {
 protected:
  // Mounts the handler, binds, then serves on a second thread, and returns only once the server
  // says it is running, so a test may connect straight away. Call it once per test: assigning to
  // thread_ while it is still joinable would end the process.
  void Start(Server::HTTPHandler h) {
    Mount(http_, std::move(h));
    // Port 0 lets the system choose a free port, so tests running side by side do not collide;
    // clients read the choice from port_.
    port_ = http_.Listen("127.0.0.1", 0);
    thread_ = std::thread([this] { http_.Serve(); });
    while (!http_.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // Stop has to come first, because Serve returns only then and the join would wait for ever.
    // The joinable check covers a test that never called Start.
    http_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  httpd::Server http_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(StreamTest, BodyIsStreamedToTheHandler) {
  Start([](httpd::Request& hreq, httpd::Response& w) {
    Request r(hreq);
    std::size_t pieces = 0, bytes = 0;
    // The callback returns true to ask for more. Counting pieces as well as bytes is what
    // separates a streamed body from one that was collected first and handed over whole.
    r.ReadBody([&](const char*, std::size_t n) {
      ++pieces;
      bytes += n;
      return true;
    });
    w.SetContent(std::to_string(bytes) + " " + std::to_string(pieces > 1), "text/plain");
  });
  // One MiB, enough to arrive in more than one piece. The expected answer is "1048576 1", where
  // the 1 is the result of pieces > 1.
  std::string body(1 << 20, 'x');
  auto reply = testing::RawRequest(port_, "POST", "/files", {}, body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::to_string(body.size()) + " 1");
}

// A request framed by neither Content-Length nor Transfer-Encoding has an
// empty body: it is answered at once, and the connection carries the next
// request.
TEST_F(StreamTest, RequestsWithoutABodyLengthHaveAnEmptyBody) {
  Start([](httpd::Request& hreq, httpd::Response& w) {
    Request r(hreq);
    auto body = r.Body();
    // A read error is put into the body, so a failed row shows the reason in place of a bare
    // mismatch.
    w.SetContent(hreq.Method + " " + (body ? *body : "error: " + body.error().Message()), "text/plain");
  });
  struct Case {
    std::string request;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"POST /workers/register HTTP/1.1\r\nHost: a\r\n\r\n", "POST "},
      {"PUT /x HTTP/1.1\r\nHost: a\r\n\r\n", "PUT "},
      {"PATCH /x HTTP/1.1\r\nHost: a\r\n\r\n", "PATCH "},
      {"DELETE /x HTTP/1.1\r\nHost: a\r\n\r\n", "DELETE "},
      {"POST /x HTTP/1.0\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n", "POST "},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "POST hello"},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "POST hello"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The raw connection sends the request text byte for byte; an ordinary client could add a
    // Content-Length of its own and hide the case.
    testing::RawConnection conn(port_, testing::kPatience);
    ASSERT_TRUE(conn.Send(c.request)) << c.request;
    testing::Reply first = conn.Read();
    EXPECT_EQ(first.status, 200) << c.request;
    EXPECT_EQ(first.body, c.want) << c.request;
    // A second request on the same connection proves that the first was consumed exactly. Leftover
    // body bytes would be read as the start of this one, and a server still waiting for a body
    // would swallow it.
    ASSERT_TRUE(conn.Send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n")) << c.request;
    testing::Reply second = conn.Read();
    EXPECT_EQ(second.status, 200) << c.request;
    EXPECT_EQ(second.body, "GET ") << c.request;
  }
}

// The stream callback sends numbered events until a write fails, and the closing callback then
// sets ended under mu. The client takes one event and hangs up, so the test gets past its wait
// only if the server notices the loss.
TEST_F(StreamTest, EventsAreFlushedAndAGoneClientIsNoticed) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::atomic<int> sent{0};
  Start([&](httpd::Request&, httpd::Response& raw) {
    Response w(raw);
    writeStream(
        w, "text/event-stream",
        [&](StreamSink& sink) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          // A failed write is how the client's absence shows. Returning false ends the stream, and
          // sent is raised only after a write that worked, so the first event carries 0.
          if (!sink.Write("data: " + std::to_string(sent.load()) + "\n\n")) return false;
          ++sent;
          return true;  // an endless stream: only the client's leaving ends it
        },
        [&] {
          // The notice is given with the lock held, so the waiting test cannot wake, return and
          // destroy cv before notify_all is done with it.
          std::lock_guard lock(mu);
          ended = true;
          cv.notify_all();
        });
  });
  httplib::Client client("127.0.0.1", port_);
  std::string first;
  // Returning false from the receiver makes httplib drop the transfer. The data is gathered until
  // a blank line shows up, as one event may arrive in several pieces.
  auto res = client.Get("/events", [&](const char* data, std::size_t n) {
    first.append(data, n);
    return first.find("\n\n") == std::string::npos;  // hang up after the first event
  });
  // The first nine characters are exactly one event; more events may have come in the same piece,
  // so the rest is not compared.
  EXPECT_EQ(first.substr(0, 9), "data: 0\n\n");
  client.stop();
  std::unique_lock lock(mu);
  // The predicate covers the case where ended was set before the wait began, when the notice has
  // already gone by.
  cv.wait(lock, [&] { return ended; });
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace zk::api

namespace zk::api {
namespace {

// Listen gives the bound port, or a negative number on failure. The second server must fail: if
// both could bind the same address, connections might go to either process.
TEST(ExclusiveAddress, ASecondListenerOnTheSameAddressFails) {
  httpd::Server first, second;
  int port = first.Listen("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  EXPECT_LT(second.Listen("127.0.0.1", port), 0);
}

// Kept-alive connections beyond the worker count are all served at once (an
// idle client holds no worker), and one connection carries many requests.
TEST(ServingCore, ServesMoreConnectionsThanWorkersAndKeepsThem) {
  httpd::Server http;
  Mount(http, [](httpd::Request&, httpd::Response& w) { w.SetContent("ok", "text/plain"); });
  int port = http.Listen("127.0.0.1", 0);
  // Checked before the thread starts, so that a failed bind returns without a joinable thread,
  // whose destructor would end the process.
  ASSERT_GT(port, 0);
  std::thread serving([&] { http.Serve(); });
  // Stopped and joined however the test ends, a failed assertion included.
  const base::ScopeGuard stop([&] {
    http.Stop();
    serving.join();
  });
  while (!http.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The same refusal as above, this time while the first server is already accepting and not
  // merely bound.
  httpd::Server second;
  EXPECT_LT(second.Listen("127.0.0.1", port), 0);

  const std::string get = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  {
    // The inner block closes the connections before the guard stops the server, as its locals go
    // first.
    std::vector<std::unique_ptr<testing::RawConnection>> held;
    // Every connection stays open after its answer. If an idle one kept a worker, all workers
    // would be taken after kHTTPWorkers of them and the next read would run out of patience.
    for (std::size_t i = 0; i < kHTTPWorkers + 44; ++i) {
      held.push_back(std::make_unique<testing::RawConnection>(port, testing::kPatience));
      ASSERT_TRUE(held.back()->Send(get)) << i;
      ASSERT_EQ(held.back()->Read().body, "ok") << "connection " << i;
    }
    // A second round over all of them shows that none of the early connections was dropped to make
    // room for the later ones.
    for (auto& c : held) {
      ASSERT_TRUE(c->Send(get));
      ASSERT_EQ(c->Read().body, "ok") << "every held connection still answered";
    }
    // This connection has already served two requests, so the loop brings it to 22, and no answer
    // may announce that the connection closes.
    testing::RawConnection& last = *held.back();
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(last.Send(get)) << i;
      testing::Reply reply = last.Read();
      EXPECT_EQ(reply.body, "ok") << "request " << i << " on one connection";
      EXPECT_NE(reply.Header("Connection"), "close") << "request " << i << " on one connection";
    }
  }
}

}  // namespace
}  // namespace zk::api
