/*
 * Runs SubmitSMTP and IMAPSession against local test servers and checks both the error text and
 * what the server saw. The SMTP tests read the server's event log, so they can show that a step
 * such as auth was never reached. The IMAP tests file a mail, find it again and count logins to
 * show that commands share a connection. The last test cancels sessions stuck waiting for a
 * greeting. Both fixtures set process-wide hooks to have the test CA trusted and clear them
 * afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "httpc/mail.h"
#include "httpc/mail_internal.h"
#include "httpc/mailserver_test.h"

namespace zk::httpc {
namespace {

using testing::kMailPassword;
using testing::kMailUser;
using testing::MailTempDir;
using testing::SMTPTestServer;

constexpr const char* kFrom = "lead@example.test";
constexpr const char* kTo = "worker-1@example.test";

// Makes the test certificates in dir_ and has their CA trusted before each test. Without the
// aiosmtpd server the tests are skipped, not failed.
class SMTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::AiosmtpdInstalled()) GTEST_SKIP() << testing::kNoAiosmtpd;
    certs_ = testing::MakeTestCertificates(dir_.path());
    setMailHooksForTest({.ca_file = certs_.CA});
  }
  // The hooks are process-wide, so a CA or port left set would change the tests that run later in
  // the same process.
  void TearDown() override { setMailHooksForTest({}); }

  SMTPSubmission submission(std::string server, std::string mail = "Subject: hi\r\n\r\nhello\r\n") {
    return {server, kMailUser, kMailPassword, kFrom, kTo, std::move(mail)};
  }

  MailTempDir dir_;
  testing::TestCertificates certs_;
};

// The event of the given kind in a session's log; null when absent.
nlohmann::json event(const std::vector<nlohmann::json>& log, std::string_view kind) {
  // Returns the first match, so a log with two events of one kind shows only the earlier. Entries
  // without an "event" key count as "" and are passed over.
  for (const auto& e : log) {
    if (e.value("event", "") == kind) return e;
  }
  return nullptr;
}

TEST_F(SMTPTest, SubmitsOverEachTransport) {
  struct Case {
    std::string mode;
    std::string bind;
    bool implicit_port;
    bool tls;
  };
  for (const Case& c : {Case{"plain", "127.0.0.1", false, false}, Case{"starttls", "127.0.0.1", false, true},
                        Case{"starttls", "127.0.0.2", false, true}, Case{"implicit", "127.0.0.1", true, true}}) {
    SCOPED_TRACE(c.mode + " at " + c.bind);
    SMTPTestServer server(dir_, c.mode, &certs_, c.bind);
    mailTestHooks hooks{.ca_file = certs_.CA};
    // The port is known only once the server runs, so the hooks are set again for each case, after
    // the server is made.
    if (c.implicit_port) hooks.implicit_tls_ports.push_back(server.Port());
    setMailHooksForTest(hooks);
    // A line starting with a dot must arrive as written, not end the data.
    std::string mail = "Subject: hi\r\n\r\nfirst\r\n.\r\n.hidden\r\nlast\r\n";
    auto sent = SubmitSMTP(base::Context::Background(), submission(server.Address(), mail));
    ASSERT_TRUE(sent) << sent.error().Message();

    auto log = server.Log();
    EXPECT_EQ(event(log, "ehlo").value("hostname", ""), "localhost");
    auto auth = event(log, "auth");
    ASSERT_FALSE(auth.is_null());
    EXPECT_EQ(auth["mechanism"], "PLAIN");
    EXPECT_EQ(auth["login"], kMailUser);
    EXPECT_EQ(auth["ok"], true);
    EXPECT_EQ(auth["tls"], c.tls);
    // Both sides are true when the mode is not starttls, so this checks that the upgrade happened
    // exactly where it was due.
    EXPECT_EQ(event(log, "starttls").is_null(), c.mode != "starttls");
    auto data = event(log, "data");
    ASSERT_FALSE(data.is_null());
    EXPECT_EQ(data["mail_from"], kFrom);
    EXPECT_EQ(data["rcpt_tos"], nlohmann::json::array({kTo}));
    // SMTP ends the data with a line holding a single dot, so the sender doubles a leading dot and
    // the server takes one off. Equality shows both halves worked.
    EXPECT_EQ(data["data"], mail);
    EXPECT_EQ(data["tls"], c.tls);
    EXPECT_EQ(server.RawLog().find(kMailPassword), std::string::npos);
  }
}

TEST_F(SMTPTest, FailingStepNamesTheError) {
  SMTPTestServer refusing(dir_, "refuse-rcpt");
  auto r = SubmitSMTP(base::Context::Background(), submission(refusing.Address()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), std::string("smtp: RCPT TO ") + kTo + ": 550 5.1.1 mailbox unavailable");
  // The refusal came at RCPT TO, so no mail text may have been sent.
  EXPECT_TRUE(event(refusing.Log(), "data").is_null());

  SMTPTestServer plain(dir_, "plain");
  SMTPSubmission wrong = submission(plain.Address());
  wrong.Password = "not-the-password-7d1e";
  r = SubmitSMTP(base::Context::Background(), wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "smtp: auth as zelto: 535 5.7.8 Authentication credentials invalid");
  // A missing auth event fails here too: indexing a null json gives null, which is not equal to
  // false.
  EXPECT_EQ(event(plain.Log(), "auth")["ok"], false);
  EXPECT_TRUE(event(plain.Log(), "mail").is_null());
}

TEST_F(SMTPTest, PasswordStaysOffClearTextOutsideTheNamedLoopbackHosts) {
  // 127.0.0.2 is loopback, so a missing STARTTLS is no refusal of the
  // server, yet PLAIN goes in the clear only to localhost, 127.0.0.1, ::1.
  SMTPTestServer server(dir_, "plain", nullptr, "127.0.0.2");
  auto r = SubmitSMTP(base::Context::Background(), submission(server.Address()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "smtp: auth as zelto: unencrypted connection");
  // The error alone could come after the password was sent; the absent auth event shows that the
  // client stopped before it.
  EXPECT_TRUE(event(server.Log(), "auth").is_null());
}

TEST_F(SMTPTest, CertificatesAreVerified) {
  setMailHooksForTest({});  // the system's roots know nothing of the test CA
  SMTPTestServer starttls(dir_, "starttls", &certs_);
  auto r = SubmitSMTP(base::Context::Background(), submission(starttls.Address()));
  ASSERT_FALSE(r);
  // The TCP connection was made and the handshake failed after STARTTLS, so the error names that
  // step. With implicit TLS below, the handshake belongs to the dial and the same failure reads
  // "smtp: dial".
  EXPECT_EQ(r.error().Message(), "smtp: starttls " + starttls.Address() + ": tls failure");
  EXPECT_TRUE(event(starttls.Log(), "auth").is_null());

  SMTPTestServer implicit(dir_, "implicit", &certs_);
  // Only the port is set; ca_file stays empty, so the test CA is still unknown to the client.
  setMailHooksForTest({.implicit_tls_ports = {implicit.Port()}});
  r = SubmitSMTP(base::Context::Background(), submission(implicit.Address()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "smtp: dial " + implicit.Address() + ": tls failure");
  EXPECT_TRUE(event(implicit.Log(), "auth").is_null());
}

TEST_F(SMTPTest, UnreachableServerIsADialFailure) {
  std::string server = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto r = SubmitSMTP(base::Context::Background(), submission(server));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "smtp: dial " + server + ": connection refused");
}

}  // namespace
}  // namespace zk::httpc

namespace zk::httpc {
namespace {

using testing::DovecotTestServer;

class IMAPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::DovecotBinary().empty()) GTEST_SKIP() << testing::kNoDovecot;
    // The server gives its mail to an unprivileged user and drops to it.
    if (geteuid() != 0) GTEST_SKIP() << "the dovecot test server needs root to hand its maildir to another user";
    certs_ = testing::MakeTestCertificates(dir_.path());
    setMailHooksForTest({.ca_file = certs_.CA});
  }
  void TearDown() override { setMailHooksForTest({}); }

  IMAPLogin login(const DovecotTestServer& server) { return {server.Address(), kMailUser, kMailPassword}; }

  MailTempDir dir_;
  testing::TestCertificates certs_;
};

// Walks one mail through a session: a refused APPEND, CREATE, a second APPEND, then search and
// fetch. Each transport gets a server of its own, so the login count starts afresh.
TEST_F(IMAPTest, FilesAndFindsAMailOverEachTransport) {
  for (std::string mode : {"plain", "starttls", "implicit"}) {
    SCOPED_TRACE(mode);
    DovecotTestServer server(dir_, mode, &certs_);
    mailTestHooks hooks{.ca_file = certs_.CA};
    if (mode == "implicit") hooks.implicit_tls_ports.push_back(server.Port());
    setMailHooksForTest(hooks);
    auto ctx = base::Context::Background();
    auto session = IMAPSession::Open(ctx, login(server));
    ASSERT_TRUE(session) << session.error().Message();
    IMAPSession& s = **session;

    std::string mail = "Message-ID: <0123456789abcdef@example.test>\r\nSubject: hi\r\n\r\nbody line\r\n";
    // Sent does not exist yet, so the server refuses and hints at creating it. libcurl drops the
    // connection, and the CREATE below logs in on a new one.
    auto appended = s.Append(ctx, "Sent", mail);
    ASSERT_FALSE(appended);
    EXPECT_THAT(appended.error().Message(), ::testing::HasSubstr("TRYCREATE"));
    ASSERT_TRUE(s.Command(ctx, "CREATE Sent"));
    ASSERT_TRUE(s.Append(ctx, "Sent", mail));

    std::string seen;
    // Appends because one response may come in several calls. The view is copied, not kept.
    auto collect = [&](std::string_view d) -> base::Result<> {
      seen.append(d);
      return {};
    };
    ASSERT_TRUE(s.Command(ctx, "EXAMINE Sent", collect));
    // EXAMINE has untagged responses of its own, which would spoil the exact comparison after the
    // search.
    seen.clear();
    ASSERT_TRUE(s.Command(ctx, "UID SEARCH HEADER Message-ID \"<0123456789abcdef@\"", collect));
    // The mailbox was selected by the command before, so a result here needs the same connection.
    // Equality also shows that the tagged OK is kept from on_data.
    EXPECT_EQ(seen, "* SEARCH 1\r\n");
    seen.clear();
    ASSERT_TRUE(s.Command(ctx, "UID FETCH 1 (UID FLAGS BODY.PEEK[])", collect));
    // BODY.PEEK does not set \Seen and EXAMINE opens the mailbox read-only, so the flag can only
    // come from Append.
    EXPECT_THAT(seen, ::testing::HasSubstr("\\Seen"));
    EXPECT_THAT(seen, ::testing::HasSubstr("body line\r\n"));
    s.Close();
    // One login for the session and one more after the refused APPEND,
    // whose connection libcurl drops: commands share their connection.
    EXPECT_EQ(server.Logins(), 2);
  }
}

TEST_F(IMAPTest, RefusalsNameTheStep) {
  DovecotTestServer server(dir_, "plain");
  IMAPLogin wrong = login(server);
  wrong.Password = "not-the-password-7d1e";
  auto r = IMAPSession::Open(base::Context::Background(), wrong);
  ASSERT_FALSE(r);
  // The server's tag and its NO are taken off, leaving the text after them behind the name of the
  // step.
  EXPECT_EQ(r.error().Message(), "imap: login as zelto: [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(r.error().Message().find("not-the-password"), std::string::npos);

  auto s = IMAPSession::Open(base::Context::Background(), login(server));
  ASSERT_TRUE(s) << s.error().Message();
  auto examined = (*s)->Command(base::Context::Background(), "EXAMINE Archive");
  ASSERT_FALSE(examined);
  EXPECT_THAT(examined.error().Message(), ::testing::HasSubstr("Mailbox doesn't exist: Archive"));

  std::string closed = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  r = IMAPSession::Open(base::Context::Background(), {closed, kMailUser, kMailPassword});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "imap: dial " + closed + ": connection refused");
}

}  // namespace
}  // namespace zk::httpc

namespace zk::httpc {
namespace {

using testing::SilentListener;

TEST(MailSessionTest, CancelEndsAWaitForTheGreeting) {
  struct Case {
    std::string want_prefix;
    // The start of the server's greeting, with no line end.
    std::string_view partial;
    // Gives an empty error when the call succeeds, so an unexpected success fails the message
    // check below instead of needing one of its own.
    std::function<base::Error(const base::Context&, const std::string&)> run;
  };
  std::vector<Case> cases{
      {"smtp: ", "220",
       [&](const base::Context& ctx, const std::string& address) {
         auto r = SubmitSMTP(ctx, {address, kMailUser, kMailPassword, kFrom, kTo, "\r\n"});
         return r ? base::Error() : r.error();
       }},
      {"imap: ", "* OK",
       [&](const base::Context& ctx, const std::string& address) {
         auto r = IMAPSession::Open(ctx, {address, kMailUser, kMailPassword});
         return r ? base::Error() : r.error();
       }},
  };
  for (const Case& c : cases) {
    // Also cancelled the moment the connection is accepted, before libcurl
    // may have noted its connect: the connection was made all the same.
    for (std::string_view partial : {c.partial, std::string_view()}) {
      SCOPED_TRACE(c.want_prefix + "greeting so far: \"" + std::string(partial) + "\"");
      SilentListener silent;
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      // Cancelled once the session waits for the greeting.
      std::jthread canceller([cancel, &silent, partial] {
        // Should the wait fail, cancel still runs, so the session is ended either way. The thread
        // is declared after silent and joins before silent is destroyed.
        EXPECT_TRUE(silent.WaitForGreetingWait(partial, std::chrono::seconds(60)));
        cancel();
      });
      auto start = std::chrono::steady_clock::now();
      base::Error err = c.run(ctx, silent.Address());
      auto took = std::chrono::steady_clock::now() - start;
      // There is no "dial" in the text: the connection was up when it was cut, so the failure
      // belongs to the session.
      EXPECT_EQ(err.Message(), c.want_prefix + silent.Address() + ": context canceled");
      // Checks that the cause itself was wrapped and not just its text copied.
      EXPECT_TRUE(base::Is(err, base::ErrCanceled()));
      // Well below libcurl's own time-out for a session (90 s), and far above
      // what a loaded machine takes to connect and act on the cancel.
      EXPECT_LT(took, std::chrono::seconds(20));
    }
  }
}

}  // namespace
}  // namespace zk::httpc
