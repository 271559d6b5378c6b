// The transfer shapes: what a call makes of each kind of answer, and what
// goes on the wire beside the route (base, token, body type).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "cli/client.h"
#include "cli/client_internal.h"
#include "cli/config.h"
#include "cli/routes_reports.h"
#include "cli/routes_tasks.h"
#include "httpc/fakeserver_test.h"

namespace zk::cli {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;
using ::testing::HasSubstr;

// Checks the command line's client against fake HTTP servers, mostly by comparing whole error
// strings. A test registers answers under a method and an exact target, query included, sends
// calls through doJSON or the client's own transfer methods, then examines the result, the wording
// and, where it matters, the requests the server recorded. The error texts are part of the
// contract here: a changed prefix, separator or fallback fails a test. The last test runs in a
// child process, because NewHelpClient changes the state of the whole process.
const base::Context transferCtx;

struct pingAnswer {
  std::string Pong;
};
// Names the single key the decoder knows for this type, so "extra" in the /good answer is an
// unknown key that the lenient reading has to skip.
template <class Io>
void JSONFields(Io& io, pingAnswer& r) {
  io.Field("pong", r.Pong);
}

TEST(Transfer, AnswerShapes) {
  FakeServer fake;
  // Blanks on both ends and a final newline: the expected detail is "no such task", so the body is
  // trimmed before it joins the error.
  fake.On("GET", "/nf-body", Answer::Text(404, "  no such task \n"));
  fake.On("GET", "/nf-empty", Answer::Text(404));
  fake.On("GET", "/boom-body", Answer::Text(500, "database is locked\n"));
  fake.On("GET", "/boom-empty", Answer::Text(500));
  fake.On("POST", "/ok-body", Answer::Text(200, "fine"));
  fake.On("POST", "/ok-empty", Answer::Text(200));
  // The decoder takes the "n" as the start of null and stops at the "o" where a "u" must follow,
  // which gives the message expected below.
  fake.On("GET", "/garbage", Answer::Text(200, "not json"));
  // Text after the closing brace does not fail the call: one value is decoded and the rest of the
  // body is left alone.
  fake.On("GET", "/good?x=1", Answer::JSON(200, R"({"pong":"yes","extra":1} trailing)"));
  Client c(fake.URL(), "tok");

  struct Case {
    std::string method, path;
    // The one status that counts as success. A 200 is an error when 204 was asked for, as the two
    // POST rows show.
    int expected;
    std::string error;  // "" for success
    // Whether ErrNotFound must be found in the error chain; matching text alone would not satisfy
    // it.
    bool not_found;
    // clang-format off
  } cases[] = {
      {"GET", "/nf-body", 200, "GET /nf-body: not found: no such task", true},
      {"GET", "/nf-empty", 200, "GET /nf-empty: not found", true},
      {"GET", "/boom-body", 200, "GET /boom-body: 500: database is locked", false},
      {"GET", "/boom-empty", 200, "GET /boom-empty: unexpected status 500", false},
      {"POST", "/ok-body", 204, "POST /ok-body: 200: fine", false},
      {"POST", "/ok-empty", 204, "POST /ok-empty: unexpected status 200", false},
      {"GET", "/garbage", 200, "decode GET /garbage response: invalid character 'o' in literal null (expecting 'u')",
       false},
      {"GET", "/good?x=1", 200, "", false},
  };
  // clang-format on
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    // Fresh for each row, so a "yes" can only come from this row's answer.
    pingAnswer out;
    auto r = doJSON(c, transferCtx, k.method, k.path, kNoBody, &out, k.expected);
    if (k.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(out.Pong, "yes");
      // A successful result holds no error, so the checks below must not be reached.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), k.error);
    EXPECT_EQ(base::Is(r.error(), ErrNotFound()), k.not_found);
    // A prefix keeps the not-found case recognisable.
    EXPECT_EQ(base::Is(prefixed("get thing", r.error()), ErrNotFound()), k.not_found);
  }
}

TEST(Transfer, WhatGoesOnTheWire) {
  FakeServer fake;
  fake.On("POST", "//tasks", Answer::JSON(200, "{}"));
  fake.On("GET", "//tasks", Answer::JSON(200, "{}"));
  Client with_token(fake.URL() + "/", "tok");
  // An empty token means no Authorization header at all, not a "Bearer" with nothing after it.
  Client without(fake.URL() + "/", "");
  auto body = jsonObject([](base::json::ObjectWriter& o) { o.Field("a", 1); });
  ASSERT_TRUE(doJSON(with_token, transferCtx, "POST", "/tasks", &body, kNoAnswer, 200).has_value());
  // With kNoBody the body type is noJSON, so doJSON hands transfer no body; that is why the
  // Content-Type is absent as well as the bytes.
  ASSERT_TRUE(doJSON(without, transferCtx, "GET", "/tasks", kNoBody, kNoAnswer, 200).has_value());
  auto got = fake.Requests();
  // Fatal on purpose: got[0] and got[1] are indexed below.
  ASSERT_EQ(got.size(), 2u);
  // The base is used verbatim: its slash and the route's make two.
  EXPECT_EQ(got[0].Target, "//tasks");
  EXPECT_EQ(got[0].Get("Authorization"), "Bearer tok");
  EXPECT_EQ(got[0].Get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Body, R"({"a":1})");
  EXPECT_FALSE(got[1].Has("Authorization"));
  EXPECT_FALSE(got[1].Has("Content-Type"));
  EXPECT_EQ(got[1].Body, "");
}

TEST(Transfer, TransportFailure) {
  // A port nobody listens on, so the connection is refused and there is no status to report.
  Client c("http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort()), "");
  auto r = doJSON(c, transferCtx, "GET", "/workers?x=1", kNoBody, kNoAnswer, 200);
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, since the port differs from run to run.
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("do GET /workers?x=1: Get \"http://127.0.0.1:"));
  EXPECT_THAT(r.error().Message(), HasSubstr("connection refused"));
  EXPECT_FALSE(base::Is(r.error(), ErrNotFound()));

  // The next step names where the URL came from; the failure stays typed.
  const std::string down = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  Client defaulted(down, "");
  defaulted.SetSources("the default; set ZELTO_COORDINATOR", "");
  auto d = doJSON(defaulted, transferCtx, "GET", "/tasks", kNoBody, kNoAnswer, 200);
  ASSERT_FALSE(d.has_value());
  // The base URL shows up twice: in the failed request's address and in the question of the next
  // step, followed by the source given to SetSources.
  EXPECT_EQ(d.error().Message(), "do GET /tasks: Get \"" + down +
                                     "/tasks\": connection refused — is the coordinator "
                                     "running at " +
                                     down + "? (the default; set ZELTO_COORDINATOR)");
  // Must stop the test when the type is lost, because the next line dereferences the same lookup.
  ASSERT_NE(base::As<httpc::TransportError>(d.error()), nullptr);
  EXPECT_EQ(base::As<httpc::TransportError>(d.error())->Why(), httpc::Reason::ConnectionRefused);
}

// What the command line words on top of the core's failure: a refusal's
// detail on one line, the token's next step after a 401, and a base without
// a scheme refused unsent, naming where it came from.
TEST(Transfer, TheCommandLinesWording) {
  FakeServer fake;
  fake.On("GET", "/who", Answer::Text(401, "unauthorized\n"));
  // The newline and the tab each become one space, hence the two spaces in the expected "first
  // line  second line"; the final newline is dropped.
  fake.On("GET", "/multi", Answer::Text(500, "first line\n\tsecond line\n"));
  Client none(fake.URL(), "");
  Client given(fake.URL(), "tok");
  Client filed(fake.URL(), "tok");
  filed.SetSources("", "/home/u/.zelto/token");
  Client bare("localhost:1", "tok");
  bare.SetSources("ZELTO_COORDINATOR", "");
  // Holds the clients by reference, so they have to be declared before the table and outlive the
  // loop.
  struct Case {
    const Client& c;
    std::string path, error;
  } cases[] = {
      {none, "/who",
       "GET /who: 401: unauthorized — no token was sent: run zelto init --coordinator " + fake.URL() +
           " --token - and paste your token when asked (or set ZELTO_TOKEN); without a token, ask this coordinator's "
           "administrator for one, or sign in at " +
           fake.URL() + "/app"},
      {given, "/who", "GET /who: 401: unauthorized — the token given was refused"},
      {filed, "/who", "GET /who: 401: unauthorized — the token from /home/u/.zelto/token was refused"},
      {given, "/multi", "GET /multi: 500: first line  second line"},
      {bare, "/who",
       "new request GET /who: coordinator URL \"localhost:1\" (ZELTO_COORDINATOR) has no http:// or https:// in "
       "front: write http://localhost:1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    auto r = doJSON(k.c, transferCtx, "GET", k.path, kNoBody, kNoAnswer, 200);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), k.error);
  }
  // Five rows but four requests: the base without a scheme is refused before anything is sent.
  EXPECT_EQ(fake.Requests().size(), 4u);
}

TEST(Transfer, Backup) {
  FakeServer fake;
  fake.On("POST", "/backup", Answer::JSON(200, R"({"path":"/b/zelto-1.db","bytes":4096,"class":"ok"})"));
  // The target fixes how max_age is written: 24 hours become "24h0m0s". Both strings are empty, to
  // reach the fallbacks.
  fake.On("GET", "/backup/status?max_age=24h0m0s", Answer::JSON(503, R"({"class":"","error":""})"));
  // A max_age of zero is not sent, so the query disappears from the target.
  fake.On("GET", "/backup/status", Answer::JSON(503, R"({"class":"stale","error":"newest snapshot is 3d old"})"));
  Client c(fake.URL(), "");
  auto ok = c.backupCall(transferCtx, "POST", "/backup");
  ASSERT_TRUE(ok) << ok.Err.Message();
  EXPECT_EQ(ok.Value.Path, "/b/zelto-1.db");
  EXPECT_EQ(ok.Value.Bytes, 4096);

  auto empty = c.BackupStatus(transferCtx, std::chrono::hours(24));
  ASSERT_FALSE(empty);
  // With no error text in the answer, the status takes its place, and the empty class is reported
  // as "error".
  EXPECT_EQ(empty.Err.Message(), "backup: status 503");
  EXPECT_EQ(empty.Value.Class, "error");

  auto stale = c.BackupStatus(transferCtx, std::chrono::nanoseconds(0));
  EXPECT_EQ(stale.Err.Message(), "backup: newest snapshot is 3d old");
  // The decoded answer comes back beside the error, so a caller can still tell a stale snapshot
  // from other failures.
  EXPECT_EQ(stale.Value.Class, "stale");

  // A proxy's page: not JSON, and only its first MiB is carried.
  FakeServer proxy;
  // Slightly more than 3 MiB, well past kBackupAnswerMax.
  const std::string page = "<html>" + std::string(size_t{3} << 20, 'x') + "</html>";
  proxy.On("POST", "/backup", Answer::Text(502, page));
  Client p(proxy.URL(), "");
  auto bad = p.backupCall(transferCtx, "POST", "/backup");
  ASSERT_FALSE(bad);
  const std::string prefix = "backup: POST /backup: status 502: ";
  ASSERT_THAT(bad.Err.Message(), ::testing::StartsWith(prefix + "<html>xxx"));
  // The limit applies to the body alone: 1048576 bytes of the page, its "<html>" included, follow
  // the full prefix.
  EXPECT_EQ(bad.Err.Message().size(), prefix.size() + (size_t{1} << 20));
}

TEST(Transfer, RawGets) {
  FakeServer fake;
  // The slash in the id "a/b" must be escaped as %2F, or it would split the route into another
  // segment.
  fake.On("GET", "/check-logs/a%2Fb", Answer::Text(200, "log bytes").With("X-Check-Log-SHA256", "abc"));
  fake.On("GET", "/check-reports/r1", Answer::Text(404));
  fake.On("GET", "/check-reports/r2", Answer::Text(500, "down"));
  Client c(fake.URL(), "tok");
  auto log = GetCheckLog(c, transferCtx, "a/b");
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  EXPECT_EQ(log->Body, "log bytes");
  EXPECT_EQ(httpc::HeaderValue(log->Header, "X-Check-Log-SHA256"), "abc");
  auto missing = GetCheckReport(c, transferCtx, "r1");
  ASSERT_FALSE(missing.has_value());
  // A raw GET keeps the separator even when the 404 has no body, so the text ends in ": ", unlike
  // the /nf-empty row of AnswerShapes.
  EXPECT_EQ(missing.error().Message(), "get check report: GET /check-reports/r1: not found: ");
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
  EXPECT_EQ(GetCheckReport(c, transferCtx, "r2").error().Message(),
            "get check report: GET /check-reports/r2: 500: down");
}

// Gives each test a new directory under /tmp and removes it with its contents afterwards.
class FileTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/zkclifile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTransfer, UploadAndDownload) {
  FakeServer fake;
  // The keys are in alphabetical order and a space is written as "+": the task "T 1" becomes
  // "T+1".
  const std::string upload = "/files?kind=input&name=my+notes.txt&src=seat&task=T+1";
  fake.On("POST", upload, Answer::JSON(200, R"({"id":"F1","name":"my notes.txt","size":5})"));
  // No src in this target: an empty source is left out of the query.
  fake.On("POST", "/files?kind=input&name=n&task=T2", Answer::Text(500, "disk full"));
  fake.On("GET", "/files/F1", Answer::Text(200, "hello").With("X-File-Name", "my notes.txt"));
  fake.On("GET", "/files/F2", Answer::Text(404, "gone"));
  fake.On("GET", "/files/F3", Answer::Text(500, "boom"));
  fake.On("GET", "/runner/binary", Answer::Text(200, "ELF").With("X-Runner-Sha256", "deadbeef"));
  Client c(fake.URL(), "tok");
  const std::string local = dir_ + "/notes.txt";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // upload reads them.
  std::ofstream(local) << "hello";

  auto stored = c.UploadInlineFile(transferCtx, "T 1", "my notes.txt", "input", local, "seat");
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->ID, "F1");
  auto req = fake.Requests().back();
  EXPECT_EQ(req.Target, upload);
  EXPECT_EQ(req.Body, "hello");
  EXPECT_EQ(req.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.Get("Authorization"), "Bearer tok");
  // An upload's refusal carries the status only; the body "disk full" does not reach the message.
  EXPECT_EQ(c.UploadInlineFile(transferCtx, "T2", "n", "input", local, "").error().Message(),
            "upload file: status 500");
  EXPECT_EQ(c.UploadInlineFile(transferCtx, "T2", "n", "input", dir_ + "/absent", "").error().Message(),
            "open " + dir_ + "/absent: no such file or directory");

  std::ostringstream sink;
  auto name = c.DownloadFile(transferCtx, "F1", sink);
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_EQ(*name, "my notes.txt");
  EXPECT_EQ(sink.str(), "hello");
  std::ostringstream untouched;
  auto gone = c.DownloadFile(transferCtx, "F2", untouched);
  EXPECT_EQ(gone.error().Message(), "download file: not found");
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound()));
  EXPECT_EQ(c.DownloadFile(transferCtx, "F3", untouched).error().Message(), "download file: status 500");
  // Both failed downloads shared this stream: the body of a refusal must not be written to the
  // caller's destination.
  EXPECT_EQ(untouched.str(), "");

  std::ostringstream bin;
  auto sha = c.DownloadRunnerBinary(transferCtx, bin);
  ASSERT_TRUE(sha.has_value());
  // Eight digits cannot be a SHA-256, and the call still succeeds: the header is handed over as
  // claimed, and comparing it is left to the caller.
  EXPECT_EQ(*sha, "deadbeef");
  EXPECT_EQ(bin.str(), "ELF");
}

}  // namespace
}  // namespace zk::cli

namespace zk::cli {
namespace {

// Exits 0 when, after NewHelpClient, a route call, an upload and a message
// operation fail with their prefixes around the refusal, a configuration
// write fails, and the listening server saw nothing.
void helpClientRefuses() {
  FakeServer fake;
  // An answer that would make the listing succeed, so a request that did get through would show up
  // as a failed check.
  fake.On("GET", "/tasks", Answer::JSON(200, "[]"));
  Client help = NewHelpClient();
  // An ordinary client with a live server, made after NewHelpClient: the refusal has to hold for
  // it too.
  Client configured(fake.URL(), "tok");
  // Reports through the exit status, which is what the parent process looks at; 2 keeps a failed
  // check apart from the expected 0.
  auto check = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "%s\n", what);
      std::exit(2);
    }
  };
  check(help.HelpRequest() && help.BaseURL().empty(), "not a help client");
  const std::string refusal = "refused: a help request does not reach the network";
  auto listed = ListTasks(help, transferCtx, "", "");
  // The help client's base is empty, so the address inside the error is the bare route.
  check(!listed && listed.error().Message() == "list tasks: do GET /tasks: GET /tasks: " + refusal, "help list");
  auto other = ListTasks(configured, transferCtx, "", "");
  check(!other && base::Is(other.error(), ErrHelpRefused()) &&
            other.error().Message() == "list tasks: do GET /tasks: GET " + fake.URL() + "/tasks: " + refusal,
        "configured list");
  auto up = configured.UploadInlineFile(transferCtx, "T1", "n", "input", "/etc/hostname", "");
  check(!up && base::Is(up.error(), ErrHelpRefused()), "upload");
  check(base::Is(help.AckMessage(transferCtx, "M1", "r").error(), ErrHelpRefused()), "message");
  // /dev/null is not a directory, so no path beneath it can be opened or created; the
  // configuration write below fails for that reason.
  check(std::string(getenv("ZELTO_CONFIG_DIR")) == "/dev/null/zelto-help-request", "config dir");
  check(!SaveCLIConfigFull("http://c", "t", "w", "n", "p").has_value(), "config write");
  check(fake.Requests().empty(), "a request was sent");
  // Leaves the process explicitly: EXPECT_EXIT counts a statement that merely returns as a
  // failure.
  std::exit(0);
}

TEST(HelpClient, RefusesEveryRequestOfTheProcess) {
  // The threadsafe style starts the test binary anew for the child instead of continuing from a
  // bare fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child keeps the changes NewHelpClient makes away from the other tests. The empty pattern
  // accepts whatever is on stderr, so the exit code decides.
  EXPECT_EXIT(helpClientRefuses(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zk::cli
