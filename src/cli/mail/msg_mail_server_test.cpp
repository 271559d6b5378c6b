// The message commands over the mail transport, on aiosmtpd and dovecot,
// with a scripted coordinator answering the worker list the address check
// and the seat's name come from. Skips when a server is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/seat/coordination.h"
#include "httpc/call.h"
#include "httpc/fakeserver_test.h"
#include "httpc/mail.h"
#include "httpc/mailserver_test.h"
#include "mail/env_test.h"
#include "mail/mail.h"

namespace zk::cli {
namespace {

namespace mt = httpc::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets up one seat, s2, whose messages travel by mail while the worker and task lists come from a
// scripted coordinator.
class MessagesOverMail : public mail::testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    setenv("ZELTO_CONFIG_DIR", (home_ + "/cfg").c_str(), 1);
    // Makes the commands act as W2, registered as s2, which is the name expected in the
    // confirmations below.
    Write("cfg/config.json", R"({"worker":"W2","workerName":"s2","project":"web"})",
          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The roles are what the recipient check works on: "coder" is held by s1 and "reviewer" by s2.
    coord_.On("GET", "/workers",
              httpc::testing::Answer::JSON(
                  200, R"([{"id":"W1","name":"s1","status":"idle","lastHeartbeat":10,"metadata":{"role":"coder"}},
                          {"id":"W2","name":"s2","status":"idle","lastHeartbeat":10,"metadata":{"role":"reviewer"}}])"));
    // `msg show` refuses to open anything when the task lookup fails, so an empty list has to be
    // served even though no task is involved.
    coord_.On("GET", "/tasks", httpc::testing::Answer::JSON(200, "[]"));
  }
  struct mailRun {
    std::string err, out;
  };
  // Each run builds a new client and transport, so read and acked states seen by a later run
  // cannot come from an object kept in memory.
  mailRun Run(const Handler& h, const std::vector<std::string>& args) {
    Client c(coord_.URL(), "tok", httpc::SharedClient(kCallTimeout), std::make_shared<mail::MailTransport>(), false);
    std::istringstream in;
    std::ostringstream out, errs;
    auto r = h(base::Context(), c, args, Streams{in, out, errs});
    return {r ? "<nil>" : r.error().Message(), out.str()};
  }
  // What the mail system would do: the submitted mail arrives unseen.
  void DeliverToInbox(const std::string& imap, const std::string& mail) {
    auto s = httpc::IMAPSession::Open(ctx_, {imap, mt::kMailUser, mt::kMailPassword});
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE((*s)->Append(ctx_, "INBOX", mail));
    ASSERT_TRUE((*s)->Command(ctx_, "SELECT INBOX"));
    // Clears the seen flag on the appended mail, so that the first open later finds it unread.
    ASSERT_TRUE((*s)->Command(ctx_, "STORE * -FLAGS.SILENT (\\Seen)"));
    ASSERT_TRUE((*s)->Command(ctx_, "CREATE Archive"));
  }

  base::Context ctx_ = base::Context::Background();
  // Declared in the fixture so that it outlives both servers, which are local to the test and use
  // it.
  mt::MailTempDir dir_;
  httpc::testing::FakeServer coord_;
};

// The steps build on one another: each checks the state the one before it left, so their order
// matters.
TEST_F(MessagesOverMail, SendReadAcknowledge) {
  if (!mt::AiosmtpdInstalled()) GTEST_SKIP() << mt::kNoAiosmtpd;
  if (mt::DovecotBinary().empty()) GTEST_SKIP() << mt::kNoDovecot;
  if (geteuid() != 0) GTEST_SKIP() << "the dovecot test server needs root to hand its maildir to another user";
  mt::SMTPTestServer smtp(dir_, "plain");
  mt::DovecotTestServer imap(dir_, "plain");
  // Written after both servers are up, because their addresses are part of it, and before the
  // first command that needs them.
  Write("cfg/mail.env",
        std::string("MAIL_ADDRESS=s2@example.test\nMAIL_USER=") + mt::kMailUser + "\nMAIL_PASS=" + mt::kMailPassword +
            "\nMAIL_SMTP=" + smtp.Address() + "\nMAIL_IMAP=" + imap.Address() + "\n",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Sends to a role rather than a name, so the reply has to show the holder and the typed word.
  mailRun r = Run(CmdMsgSend, {"coder", "hi there"});
  ASSERT_EQ(r.err, "<nil>");
  ASSERT_THAT(r.out, StartsWith("sent to s1 (addressed as coder) (id "));
  // Skips the four characters of "(id " and takes the next 16, so this relies on ids being exactly
  // that long.
  const std::string id = r.out.substr(r.out.rfind("(id ") + 4, 16);
  std::string mail;
  for (const auto& e : smtp.Log()) {
    // The default covers log entries without an event name; with several data entries the last one
    // is kept.
    if (e.value("event", "") == "data") mail = e["data"];
  }
  // Ties the printed id to the mail itself, which the later commands look up by that id.
  ASSERT_THAT(mail, HasSubstr("Message-ID: <" + id + "@example.test>"));
  EXPECT_THAT(mail, HasSubstr("X-Zelto-Project: web"));
  // The one test mailbox plays the receiving side too, so s2 reads its own message, and the
  // listing names s2 as sender.
  DeliverToInbox(imap.Address(), mail);

  r = Run(CmdInbox, {"--ids"});
  ASSERT_EQ(r.err, "<nil>");
  EXPECT_EQ(r.out, id + "\ts2\n");
  r = Run(CmdMsgShow, {id});
  ASSERT_EQ(r.err, "<nil>");
  EXPECT_THAT(r.out, HasSubstr("\nstate    unread before this open\n\nhi there\n"));
  // The open just before marked the message read, so the same command now reports the other state.
  EXPECT_THAT(Run(CmdMsgShow, {id}).out, HasSubstr("\nstate    already read "));
  EXPECT_EQ(Run(CmdMsgUnread, {id}).out, "marked " + id + " unread (for s2)\n");
  // Shows that unread really took effect; this open marks the message read once more.
  EXPECT_THAT(Run(CmdMsgShow, {id}).out, HasSubstr("\nstate    unread before this open\n"));
  EXPECT_EQ(Run(CmdMsgMarkRead, {id}).out, "marked " + id + " read (for s2)\n");
  EXPECT_EQ(Run(CmdMsgAck, {id}).out, "acked " + id + " (for s2)\n");
  // Without --all, a message that is read and acked no longer appears, and --ids prints nothing
  // for an empty list.
  r = Run(CmdInbox, {"--ids"});
  EXPECT_EQ(r.err, "<nil>");
  EXPECT_EQ(r.out, "");

  // The sender's mailbox cannot tell delivery state: the transport's text.
  r = Run(CmdMsgStatus, {id});
  // Over mail the status command ends in an error, so no header line or table may be printed.
  EXPECT_THAT(r.err, StartsWith("msg status: message " + id + " is in your Sent folder, but per-recipient"));
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace zk::cli
