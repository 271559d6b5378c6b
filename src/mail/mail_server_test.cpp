// The mail transport and the escalation wiring against real servers:
// aiosmtpd and dovecot, and a small IMAP fake for what dovecot will not do.
// Each test skips when its server is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/file.h"
#include "base/log.h"
#include "httpc/mail.h"
#include "httpc/mailserver_test.h"
#include "mail/env_test.h"
#include "mail/escalation.h"
#include "mail/mail.h"
#include "watch/failwatch.h"
#include "zk_testdata.h"

namespace zk::mail {
namespace {

namespace fs = std::filesystem;
namespace mt = httpc::testing;
using ::testing::HasSubstr;

constexpr const char* kDomain = "example.test";

// testdata/imapfake.py: no MOVE, every CREATE refused, Sent missing.
class IMAPFake {
 public:
  // Starts the script and blocks until it prints its first line, which is the port it listens on.
  explicit IMAPFake(const mt::MailTempDir& dir) : log_(dir / "imapfake.jsonl") {
    child_ = std::make_unique<mt::ChildProcess>(
        std::vector<std::string>{mt::kDebianPython, std::string(ZK_TESTDATA_DIR) + "/imapfake.py", "--log", log_,
                                 "--user", mt::kMailUser, "--password", mt::kMailPassword});
    std::string line = child_->ReadLine();
    // Without a line there is no port, so the test stops here rather than failing later on a bad
    // address.
    if (line.empty()) throw std::runtime_error("the IMAP fake did not start");
    address_ = "127.0.0.1:" + line;
  }
  const std::string& Address() const { return address_; }
  // The commands received, verb and arguments, in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    // The log is read from the start on each call, so comparing the sizes of two calls shows
    // whether commands came in between.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      // The space is added even when there are no arguments, so a bare EXPUNGE reads as the verb
      // and a trailing space.
      out.push_back(j["command"].get<std::string>() + " " + j["args"].get<std::string>());
    }
    return out;
  }

 private:
  std::string log_;
  std::string address_;
  std::unique_ptr<mt::ChildProcess> child_;
};

// The decoded text of a header value made of Q-encoded words.
std::string decodeWords(std::string_view v) {
  // Splits at spaces and drops them, as a decoder does between adjacent encoded words. A plain
  // value of several words would lose its spaces, so this suits only encoded subjects.
  std::string out;
  for (size_t at = 0; at < v.size();) {
    size_t end = v.find(' ', at);
    if (end == std::string_view::npos) end = v.size();
    std::string_view w = v.substr(at, end - at);
    if (w.starts_with("=?utf-8?q?") && w.ends_with("?=")) {
      w = w.substr(10, w.size() - 12);
      for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] == '_') {
          out += ' ';
        } else if (w[i] == '=') {
          // =C3 becomes the single byte 0xC3; the index then skips the two digits.
          out += static_cast<char>(std::stoi(std::string(w.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += w[i];
        }
      }
    } else {
      out.append(w);
    }
    at = end + 1;
  }
  return out;
}

// The value of a header line of a mail; "" when absent.
std::string headerLine(const std::string& mail, const std::string& name) {
  size_t at = mail.find(name + ": ");
  // A hit past the first blank line lies in the body and counts as absent. With no blank line,
  // find gives npos and the hit stands.
  if (at == std::string::npos || at > mail.find("\r\n\r\n")) return "";
  at += name.size() + 2;
  return mail.substr(at, mail.find("\r\n", at) - at);
}

nlohmann::json dataEvent(const mt::SMTPTestServer& smtp, size_t n = 0) {
  for (const auto& e : smtp.Log()) {
    if (e.value("event", "") == "data" && n-- == 0) return e;
  }
  return nullptr;
}

// Fixture that points the mail settings at servers started by each test. The Need methods say
// whether a server can run and leave the reason in skip_; a test calls them before it starts that
// server, then writes the addresses with MailEnv before using a transport.
class MailServerTest : public testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    setenv("ZELTO_CONFIG_DIR", (home_ + "/cfg").c_str(), 1);
  }
  bool NeedSMTP() {
    if (mt::AiosmtpdInstalled()) return true;
    skip_ = mt::kNoAiosmtpd;
    return false;
  }
  bool NeedPython() {
    if (access(mt::kDebianPython, X_OK) == 0) return true;
    skip_ = "python3 is not installed; run scripts/install-deps";
    return false;
  }
  bool NeedDovecot() {
    if (mt::DovecotBinary().empty()) {
      skip_ = mt::kNoDovecot;
      return false;
    }
    if (geteuid() != 0) {
      skip_ = "the dovecot test server needs root to hand its maildir to another user";
      return false;
    }
    return true;
  }
  void MailEnv(const std::string& smtp, const std::string& imap, const std::string& local = "sentinel") {
    Write("cfg/mail.env",
          "MAIL_ADDRESS=" + local + "@" + kDomain + "\nMAIL_USER=" + mt::kMailUser +
              "\nMAIL_PASS=" + mt::kMailPassword + "\nMAIL_SMTP=" + smtp + "\nMAIL_IMAP=" + imap + "\n",
          fs::perms::owner_read | fs::perms::owner_write);
  }
  // Files mail in mailbox as another mail client would.
  void Deliver(const std::string& imap, const std::string& mailbox, const std::string& mail) {
    // The ASSERTs here end only this helper, not the test that calls it, though a failure still
    // marks the test failed.
    auto s = httpc::IMAPSession::Open(ctx_, {imap, mt::kMailUser, mt::kMailPassword});
    ASSERT_TRUE(s) << s.error().Message();
    auto r = (*s)->Append(ctx_, mailbox, mail);
    ASSERT_TRUE(r) << r.error().Message();
    // Filed by APPEND, it arrived seen; delivered mail is not.
    r = (*s)->Command(ctx_, "SELECT " + mailbox);
    ASSERT_TRUE(r) << r.error().Message();
    // The * is the highest sequence number, which is the mail just appended.
    r = (*s)->Command(ctx_, "STORE * -FLAGS.SILENT (\\Seen)");
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The raw mails of a mailbox with their flags, through a plain session.
  std::string Raw(const std::string& imap, const std::string& mailbox) {
    // Errors come back in angle brackets instead of failing here, so a mismatch in the caller's
    // matcher prints the cause.
    auto s = httpc::IMAPSession::Open(ctx_, {imap, mt::kMailUser, mt::kMailPassword});
    if (!s) return "<" + s.error().Message() + ">";
    std::string seen;
    auto collect = [&](std::string_view d) -> base::Result<> {
      seen.append(d);
      return {};
    };
    // EXAMINE and PEEK leave the flags untouched, so the reading does not itself produce the \Seen
    // that tests look for.
    if (auto r = (*s)->Command(ctx_, "EXAMINE " + mailbox); !r) return "<" + r.error().Message() + ">";
    if (auto r = (*s)->Command(ctx_, "FETCH 1:* (FLAGS BODY.PEEK[])", collect); !r) {
      return "<" + r.error().Message() + ">";
    }
    return seen;
  }

  base::Context ctx_ = base::Context::Background();
  // A fixture member, so it outlives the servers, which are locals of the test bodies and are
  // given this directory.
  mt::MailTempDir dir_;
  std::string skip_;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the test running. With several needs joined by &&, the first unmet one supplies the
// reason.
#define ZK_SKIP_UNLESS(cond) \
  if (!(cond)) GTEST_SKIP() << skip_

// extra holds whole header lines, each with its CRLF; the blank line that ends the header follows
// it directly.
std::string systemMail(const std::string& id, const std::string& body, const std::string& extra = "") {
  return "From: sentinel@example.test\r\nTo: lead@example.test\r\nSubject: zelto: x\r\nMessage-ID: <" + id +
         "@example.test>\r\n" + extra + "\r\n" + body;
}

// Drives the full sending path, first with a generated id and then with one set by the caller.
// Sent does not exist at the start, so the first send also goes through the CREATE and second
// APPEND in imapAppendSent.
TEST_F(MailServerTest, SendSubmitsAndFilesACopyInSent) {
  ZK_SKIP_UNLESS(NeedSMTP() && NeedDovecot());
  mt::SMTPTestServer smtp(dir_, "plain");
  mt::DovecotTestServer imap(dir_, "plain");
  MailEnv(smtp.Address(), imap.Address());
  MailTransport tr;
  wire::Message msg;
  msg.Sender = "failwatch";
  msg.Recipient = " lead ";
  msg.Kind = "escalation";
  // Non-ASCII in the first line forces an encoded subject, and the line with a lone dot would end
  // the SMTP data if it were not escaped in transit.
  msg.Body = "Überprüfung fehlgeschlagen\n.\nzweite Zeile";
  SentMessage sent = tr.SendMessage(ctx_, msg);
  ASSERT_FALSE(sent.Err) << sent.Err.Message();
  ASSERT_EQ(sent.ID.size(), 16u);

  auto data = dataEvent(smtp);
  ASSERT_FALSE(data.is_null());
  EXPECT_EQ(data["mail_from"], "sentinel@example.test");
  EXPECT_EQ(data["rcpt_tos"], nlohmann::json::array({"lead@example.test"}));
  std::string mail = data["data"];
  EXPECT_EQ(headerLine(mail, "Message-ID"), "<" + sent.ID + "@example.test>");
  EXPECT_EQ(decodeWords(headerLine(mail, "Subject")), "zelto: Überprüfung fehlgeschlagen");
  EXPECT_EQ(headerLine(mail, "X-Zelto-Project"), "");
  // Bare LF ends went out as CRLF, the dot line came back single, and a final CRLF was added.
  EXPECT_TRUE(mail.ends_with("\r\n\r\nÜberprüfung fehlgeschlagen\r\n.\r\nzweite Zeile\r\n")) << mail;

  // Sent did not exist: created, and the copy filed as read.
  std::string filed = Raw(imap.Address(), "Sent");
  EXPECT_THAT(filed, HasSubstr("\\Seen"));
  EXPECT_THAT(filed, HasSubstr("Message-ID: <" + sent.ID + "@example.test>"));
  msg.ID = "00000000000000aa";
  sent = tr.SendMessage(ctx_, msg);
  ASSERT_FALSE(sent.Err) << sent.Err.Message();
  EXPECT_EQ(sent.ID, "00000000000000aa");
  EXPECT_THAT(Raw(imap.Address(), "Sent"), HasSubstr("<00000000000000aa@example.test>"));
  EXPECT_EQ(smtp.RawLog().find(mt::kMailPassword), std::string::npos);
}

// The fake refuses both the APPEND and the CREATE, so the mail is out while its copy cannot be
// filed; the caller gets the id and an error naming both refusals.
TEST_F(MailServerTest, AnUnfiledCopyStillReturnsTheIdentifier) {
  ZK_SKIP_UNLESS(NeedSMTP() && NeedPython());
  mt::SMTPTestServer smtp(dir_, "plain");
  IMAPFake fake(dir_);
  MailEnv(smtp.Address(), fake.Address());
  wire::Message msg;
  msg.Recipient = "lead";
  msg.Body = "hello";
  SentMessage sent = MailTransport().SendMessage(ctx_, msg);
  ASSERT_EQ(sent.ID.size(), 16u);
  EXPECT_EQ(sent.Err.Message(), "send message " + sent.ID +
                                    ": sent, but not recorded in the Sent folder: imap: APPEND Sent: [TRYCREATE] "
                                    "Mailbox doesn't exist: Sent (and CREATE failed: [NOPERM] Creating mailboxes is "
                                    "not allowed here)");
  EXPECT_FALSE(dataEvent(smtp).is_null());  // it went out all the same

  // A refused submission files nothing.
  mt::SMTPTestServer refusing(dir_, "refuse-rcpt");
  MailEnv(refusing.Address(), fake.Address());
  // Counted before the refused send; an equal count afterwards shows that no IMAP command followed
  // the failed submission.
  size_t commands = fake.Commands().size();
  sent = MailTransport().SendMessage(ctx_, msg);
  EXPECT_EQ(sent.ID, "");
  EXPECT_EQ(sent.Err.Message(), "send message: smtp: RCPT TO lead@example.test: 550 5.1.1 mailbox unavailable");
  EXPECT_EQ(fake.Commands().size(), commands);
}

// Walks one mailbox through listing, opening, flagging and acknowledging. The steps build on each
// other: the first half relies on Archive being absent, and later counts and flags depend on what
// earlier calls did.
TEST_F(MailServerTest, ReadingListsOpensMarksAndAcknowledges) {
  ZK_SKIP_UNLESS(NeedDovecot());
  mt::DovecotTestServer imap(dir_, "plain");
  // The methods under test open no SMTP connection, so nothing has to listen on the first address.
  MailEnv("127.0.0.1:1", imap.Address());
  const std::string a = "00000000000000a1", b = "00000000000000b2";
  Deliver(imap.Address(), "INBOX", systemMail(a, "first\r\nline two\r\n", "X-Zelto-Sender: failwatch\r\n"));
  // With no Message-ID this one is foreign: it is counted in the warning but not listed, which
  // leaves two of the three.
  Deliver(imap.Address(), "INBOX", "From: someone@else.test\r\nSubject: hi\r\n\r\nnot ours\r\n");
  Deliver(imap.Address(), "INBOX", systemMail(b, "second\r\n"));
  MailTransport tr;

  // Without Archive only the unacknowledged listing works.
  ::testing::internal::CaptureStderr();
  auto unacked = tr.Inbox(ctx_, "p", "lead", true);
  std::string warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(unacked) << unacked.error().Message();
  ASSERT_EQ(unacked->size(), 2u);
  EXPECT_EQ(warning,
            "⚠ 1 message(s) in this mailbox were not sent by zelto (no zelto Message-ID) and are not listed; read them "
            "with a mail client\n");
  const wire::Message& first = (*unacked)[0];
  EXPECT_EQ(first.ID, a);
  EXPECT_EQ(first.Sender, "failwatch");
  EXPECT_EQ((*unacked)[1].Sender, "sentinel@example.test");
  EXPECT_EQ(first.Body, "first\nline two");
  EXPECT_GT(first.TS, 0);
  // Deliver cleared \Seen, and listing fetches with PEEK, so the mail is still unread.
  EXPECT_EQ(first.ReadAt, 0);
  // Including acknowledged mail needs Archive; its absence fails the whole listing although INBOX
  // was read.
  auto all = tr.Inbox(ctx_, "p", "lead", false);
  ASSERT_FALSE(all);
  const std::string no_archive =
      " — this seat has no Archive mailbox; it must exist (spec §8), and #1248-S2 does not create it";
  // dovecot's refusal ends with its timings.
  EXPECT_THAT(all.error().Message(), ::testing::StartsWith("inbox: EXAMINE Archive: Mailbox doesn't exist: Archive"));
  EXPECT_THAT(all.error().Message(), ::testing::EndsWith(no_archive));
  auto ack = tr.AckMessage(ctx_, a, "lead");
  ASSERT_FALSE(ack);
  EXPECT_THAT(ack.error().Message(), ::testing::StartsWith("msg ack: MOVE to Archive: "));
  EXPECT_THAT(ack.error().Message(), ::testing::EndsWith(no_archive));

  // Opening marks read; listing changes nothing.
  auto opened = tr.OpenMessage(ctx_, a, "lead");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Body, "first\nline two");
  // The first opening reports the state before it, hence 0; the next one sees the flag that this
  // one set.
  EXPECT_EQ(opened->ReadAt, 0);
  opened = tr.OpenMessage(ctx_, a, "lead");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->ReadAt, opened->TS);
  ASSERT_TRUE(tr.UnreadMessage(ctx_, a, "lead"));
  EXPECT_EQ(tr.OpenMessage(ctx_, a, "lead")->ReadAt, 0);
  ASSERT_TRUE(tr.MarkReadMessage(ctx_, b, "lead"));
  ::testing::internal::CaptureStderr();
  // Mail b is second in INBOX. Marked read, its ReadAt equals its arrival time, which stays the
  // same across the two listings compared here.
  EXPECT_EQ((*tr.Inbox(ctx_, "", "", true))[1].ReadAt, (*tr.Inbox(ctx_, "", "", true))[1].TS);
  (void)::testing::internal::GetCapturedStderr();

  // With Archive: acknowledged mail moves there, once.
  {
    auto s = httpc::IMAPSession::Open(ctx_, {imap.Address(), mt::kMailUser, mt::kMailPassword});
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Command(ctx_, "CREATE Archive"));
  }
  ASSERT_TRUE(tr.AckMessage(ctx_, a, "lead"));
  ASSERT_TRUE(tr.AckMessage(ctx_, a, "lead"));  // already there: nothing to do
  ::testing::internal::CaptureStderr();
  all = tr.Inbox(ctx_, "", "", false);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  // INBOX is listed before Archive, so the acknowledged mail a comes last.
  EXPECT_EQ((*all)[0].ID, b);
  EXPECT_FALSE((*all)[0].Acked);
  EXPECT_EQ((*all)[1].ID, a);
  EXPECT_TRUE((*all)[1].Acked);
  EXPECT_TRUE(tr.OpenMessage(ctx_, a, "lead")->Acked);

  // One copy in INBOX and one in Archive: the INBOX one; two in INBOX: no guess.
  Deliver(imap.Address(), "INBOX", systemMail(a, "again\r\n"));
  EXPECT_EQ(tr.OpenMessage(ctx_, a, "lead")->Body, "again");
  Deliver(imap.Address(), "INBOX", systemMail(a, "and again\r\n"));
  using Op = base::Result<> (MailTransport::*)(const base::Context&, const std::string&, const std::string&);
  // These three look the message up before changing anything, so the refusal comes with no flag or
  // mailbox touched. Their prefixes differ, which is why only the shared rest of the text is
  // compared.
  for (Op op : {&MailTransport::MarkReadMessage, &MailTransport::UnreadMessage, &MailTransport::AckMessage}) {
    auto r = (tr.*op)(ctx_, a, "lead");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(": message " + a + " matches 2 messages in INBOX; refusing to guess"));
  }
  // clang-format off
  struct Case { std::string id, err; } cases[] = {
      {"00000000000000C3", "msg show: id \"00000000000000C3\" is not 16 lowercase hex characters"},
      {"00000000000000c3", "msg show: message 00000000000000c3 not found in INBOX or Archive"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(tr.OpenMessage(ctx_, c.id, "lead").error().Message(), c.err);
}

// MessageStatus ends in an error on each path tried here: no Sent mailbox, mail found there, mail
// not there, and a malformed id.
TEST_F(MailServerTest, DeliveryStatusIsNeverKnown) {
  ZK_SKIP_UNLESS(NeedDovecot());
  mt::DovecotTestServer imap(dir_, "plain");
  MailEnv("127.0.0.1:1", imap.Address());
  MailTransport tr;
  auto st = tr.MessageStatus(ctx_, "00000000000000d4", "failwatch");
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("msg status: EXAMINE Sent: Mailbox doesn't exist: Sent"));
  Deliver(imap.Address(), "INBOX", "Subject: x\r\n\r\n");  // dovecot makes the maildir
  {
    auto s = httpc::IMAPSession::Open(ctx_, {imap.Address(), mt::kMailUser, mt::kMailPassword});
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Command(ctx_, "CREATE Sent"));
  }
  Deliver(imap.Address(), "Sent", systemMail("00000000000000d4", "x\r\n"));
  st = tr.MessageStatus(ctx_, "00000000000000d4", "failwatch");
  EXPECT_EQ(st.error().Message(),
            "msg status: message 00000000000000d4 is in your Sent folder, but per-recipient delivered/read/acked "
            "state is not observable from the sender's mailbox over IMAP; it lives in each recipient's mailbox (needs "
            "DSN/MDN or a shared status store — not decided)");
  st = tr.MessageStatus(ctx_, "00000000000000e5", "failwatch");
  EXPECT_EQ(st.error().Message(), "msg status: message 00000000000000e5 is not in your Sent folder");
  st = tr.MessageStatus(ctx_, "E5", "failwatch");
  EXPECT_EQ(st.error().Message(), "msg status: id \"E5\" is not 16 lowercase hex characters");
}

// The fake does not offer MOVE, so AckMessage takes its copy, flag and expunge route.
TEST_F(MailServerTest, AcknowledgingWithoutMoveCopiesDeletesAndExpunges) {
  ZK_SKIP_UNLESS(NeedPython());
  IMAPFake fake(dir_);
  MailEnv("127.0.0.1:1", fake.Address());
  Deliver(fake.Address(), "INBOX", systemMail("00000000000000f6", "ack me\r\n"));
  MailTransport tr;
  ASSERT_TRUE(tr.AckMessage(ctx_, "00000000000000f6", "lead"));
  ASSERT_TRUE(tr.AckMessage(ctx_, "00000000000000f6", "lead"));  // found in Archive this time
  std::vector<std::string> changes;
  for (const auto& c : fake.Commands()) {
    // Leaves out the lookups and the plain STORE that Deliver sends, so only commands from the
    // acknowledgements remain.
    if (c.starts_with("UID COPY") || c.starts_with("UID STORE") || c.starts_with("EXPUNGE") ||
        c.starts_with("UID MOVE")) {
      changes.push_back(c);
    }
  }
  // One set of commands for two calls: the second found the mail in Archive and returned without a
  // change.
  EXPECT_EQ(changes,
            (std::vector<std::string>{"UID COPY 1 Archive", "UID STORE 1 +FLAGS.SILENT (\\Deleted)", "EXPUNGE "}));
}

// Escalation from the sentinel account: a failure recorded before the first
// start stays quiet; a later one is mailed to lead and filed in Sent.
class WatchStore final : public watch::FailWatchStore, public wire::EscalationStore {
 public:
  base::Result<std::vector<wire::Task>> FailedTasks(const base::Context&) override { return failed; }
  base::Result<std::vector<wire::Worker>> ListWorkers(const base::Context&) override { return workers; }
  // Records what reaches the store, so the test can tell that escalations went by mail instead.
  base::Result<std::string> SendMessage(const base::Context&, const wire::Message& m) override {
    stored.push_back(m);
    return std::string("stored");
  }
  std::vector<wire::Task> failed;
  std::vector<wire::Worker> workers;
  std::vector<wire::Message> stored;
};

// The result text carries the cause; both texts used in the test contain "deadline exceeded",
// which ends up as provider timeout.
wire::Task failedTask(std::string id, std::string result) {
  wire::Task t;
  t.ID = std::move(id);
  t.Status = "failed";
  t.Project = "alpha";
  t.ResultRef = std::move(result);
  return t;
}

// Follows a failure from the watch through to the SMTP server and the Sent mailbox. Order matters:
// the old failure must be in the store before SuppressRecordedFailuresOnce and the new one added
// after it, or the wrong number of mails goes out.
TEST_F(MailServerTest, FailwatchEscalationsAreMailedFromTheSentinelAccount) {
  ZK_SKIP_UNLESS(NeedSMTP() && NeedDovecot());
  mt::SMTPTestServer smtp(dir_, "plain");
  mt::DovecotTestServer imap(dir_, "plain");
  MailEnv(smtp.Address(), imap.Address());
  std::ostringstream log;
  base::SetLogOutput(&log);
  // Declared after log, so it is destroyed first and the logger lets go of the stream before that
  // is gone.
  struct Restore {
    ~Restore() { base::SetLogOutput(nullptr); }
  } restore;

  WatchStore st;
  wire::Worker lead;
  lead.Name = "seat-7";
  lead.Status = "idle";
  lead.Metadata["role"] = "lead";
  st.workers = {lead};
  st.failed = {failedTask("00000000000000e1", "anthropic: context deadline exceeded")};
  std::string seen = dir_ / "failwatch.json";
  auto fw = watch::NewFailWatch(st, seen);
  ASSERT_TRUE(fw) << fw.error().Message();
  auto installed = WireFailwatchEscalations(&*fw, &st);
  ASSERT_TRUE(installed) << installed.error().Message();
  ASSERT_TRUE(*installed);
  auto marked = fw->SuppressRecordedFailuresOnce(ctx_);
  ASSERT_TRUE(marked) << marked.error().Message();
  EXPECT_EQ(*marked, 1);

  st.failed.push_back(failedTask("0123456789abcdef", "openai: Post \"https://x\": context deadline exceeded"));
  auto ticked = fw->Tick(ctx_);
  ASSERT_TRUE(ticked.has_value()) << ticked.error().Message();
  EXPECT_TRUE(st.stored.empty());

  std::vector<nlohmann::json> mails;
  for (const auto& e : smtp.Log()) {
    if (e.value("event", "") == "data") mails.push_back(e);
  }
  // Two failed tasks but one mail, since the first was suppressed.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["mail_from"], "sentinel@example.test");
  EXPECT_EQ(mails[0]["rcpt_tos"], nlohmann::json::array({"lead@example.test"}));
  std::string mail = mails[0]["data"];
  EXPECT_EQ(headerLine(mail, "To"), "lead@example.test");
  // The first line has 62 characters, so the subject keeps 60, up to "timeo", and adds the
  // ellipsis.
  EXPECT_EQ(decodeWords(headerLine(mail, "Subject")),
            "zelto: Operational failure on task 0123456789abcdef: provider timeo…");
  EXPECT_EQ(headerLine(mail, "X-Zelto-Sender"), "failwatch");
  EXPECT_EQ(headerLine(mail, "X-Zelto-Project"), "alpha");
  EXPECT_EQ(headerLine(mail, "X-Zelto-Kind"), "escalation");
  EXPECT_THAT(mail, HasSubstr("\r\n\r\nOperational failure on task 0123456789abcdef: provider timeout\r\n\r\n"));

  std::string filed = Raw(imap.Address(), "Sent");
  EXPECT_THAT(filed, HasSubstr("\\Seen"));
  EXPECT_THAT(filed, HasSubstr("Message-ID: " + headerLine(mail, "Message-ID")));
  auto state = base::ReadFile(seen);
  ASSERT_TRUE(state);
  // Both failures are remembered under task id and cause, the suppressed one as well as the mailed
  // one.
  EXPECT_EQ(*state,
            R"({"seen":{"00000000000000e1:provider timeout":0,"0123456789abcdef:provider timeout":0},"forget":0})");
  EXPECT_EQ(log.str().find(mt::kMailPassword), std::string::npos) << log.str();
}

}  // namespace
}  // namespace zk::mail
