/*
 * Checks how outgoing mail is addressed, given a subject, turned into message text and refused.
 * Most tests run a table of inputs against exact expected strings, so a change of one byte in a
 * header or an error shows up. The message and account helpers supply the inputs, and the
 * account's domain, example.test, is what bare recipient names and message identifiers end in.
 * Tests of the built text run in a fixture that fixes the process time zone, as the Date header
 * depends on it. The sending tests pass in their own configuration, clock and identifier
 * callables, so no real account is needed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "base/format.h"
#include "base/text.h"
#include "mail/mail_internal.h"

namespace zk::mail {
namespace {

using ::testing::HasSubstr;

// Body is left empty; a test that needs one sets it on the message itself.
wire::Message message(std::string id, std::string project, std::string sender, std::string recipient,
                      std::string kind) {
  wire::Message m;
  m.ID = std::move(id);
  m.Project = std::move(project);
  m.Sender = std::move(sender);
  m.Recipient = std::move(recipient);
  m.Kind = std::move(kind);
  return m;
}

// The values are positional and all strings, in the field order of MailConfig: address, user,
// password, SMTP, IMAP. Reordering those fields would still compile and put the values in the
// wrong places.
MailConfig config() { return {"sentinel@example.test", "sentinel", "pw", "127.0.0.1:25", "127.0.0.1:143"}; }

TEST(RecipientAddressTest, Table) {
  // clang-format off
  struct Case { std::string recipient, want, err; } cases[] = {
      {"lead",                 "lead@example.test",   ""},
      {"  support-db \t",      "support-db@example.test", ""},
      {"ops@other.test",       "ops@other.test",      ""},
      {"",                     "", "no recipient"},
      {"   ",                  "", "no recipient"},
      {"Ops <ops@other.test>", "", "recipient \"Ops <ops@other.test>\" is not a bare email address"},
      {"all",                  "", "recipient \"all\" has no email mapping yet; broadcast over mail is #1248-S3/S4"},
      {"lead/x",               "", "recipient \"lead/x\" is not a valid mailbox name"},
      {"seat1:lead",           "", "recipient \"seat1:lead\" is seat-qualified; #1248 gives no seat-to-address rule yet (send to an address or a bare name)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto got = recipientAddress(c.recipient, "example.test");
    if (c.err.empty()) {
      // A failed ASSERT leaves the whole test, which keeps *got below from being read without a
      // value; the remaining rows are then not run.
      ASSERT_TRUE(got) << c.recipient << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.recipient;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(MailSubjectTest, CutTrimmedAndEncodedWhenNotPrintableASCII) {
  // Sixty characters is the most that is kept. A 61st brings the cut and a "…", which is not ASCII
  // and so forces encoding. The first encoded word in that row is then exactly full: 10 for
  // "=?utf-8?q?", 7 for "zelto:_", 56 letters and 2 for "?=" make 75.
  std::string sixty(60, 'a');
  // clang-format off
  struct Case { std::string body, want; } cases[] = {
      {"  hello world \nmore",   "zelto: hello world"},
      {"\nsecond line",          "zelto: (no subject)"},
      {"",                       "zelto: (no subject)"},
      {sixty + "b\n",            "=?utf-8?q?zelto:_" + sixty.substr(0, 56) + "?= =?utf-8?q?" + sixty.substr(56) + "=E2=80=A6?="},
      {sixty,                    "zelto: " + sixty},
      {"tab\there",              "zelto: tab\there"},
      {"Grüße",                  "=?utf-8?q?zelto:_Gr=C3=BC=C3=9Fe?="},
      {"a\rb",                   "=?utf-8?q?zelto:_a=0Db?="},
      {std::string("a\0b", 3),   "=?utf-8?q?zelto:_a=00b?="},
      {"a\u2028b",               "=?utf-8?q?zelto:_a=E2=80=A8b?="},
      {"a=b?c_d",                "zelto: a=b?c_d"},
      {"é=?_",                   "=?utf-8?q?zelto:_=C3=A9=3D=3F=5F?="},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(mailSubject(c.body), c.want) << base::Quote(c.body);
}

TEST(MailSubjectTest, EncodedWordsStayShortAndKeepCharactersWhole) {
  // 61 three-byte characters: cut at 60, and no word may split one.
  std::string body;
  // Each "€" is the bytes E2 82 AC, nine characters once encoded as "=E2=82=AC", so the subject
  // needs several words.
  for (int i = 0; i < 61; ++i) body += "€";
  std::string subject = mailSubject(body);
  std::string decoded;
  size_t words = 0;
  // A space inside an encoded word is written "_", so a literal space can only separate two words.
  // After the last word, at becomes size + 1 and the loop ends.
  for (size_t at = 0; at < subject.size();) {
    size_t end = subject.find(' ', at);
    if (end == std::string::npos) end = subject.size();
    std::string word = subject.substr(at, end - at);
    ++words;
    // RFC 2047 limits an encoded word to 75 characters, delimiters included.
    EXPECT_LE(word.size(), 75u) << word;
    ASSERT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?=")) << word;
    std::string part;
    // Drops the 10 characters of "=?utf-8?q?" in front and the 2 of "?=" behind, 12 in all. The
    // view points into word, which outlives it within this pass.
    std::string_view q = std::string_view(word).substr(10, word.size() - 12);
    for (size_t i = 0; i < q.size(); ++i) {
      if (q[i] == '_') {
        part += ' ';
      } else if (q[i] == '=') {
        // Two hex digits give one byte, "=E2" becoming 0xE2. The extra step of 2 and the loop's
        // own increment together pass all three characters.
        part += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        part += q[i];
      }
    }
    // Checked word by word, because a character split over two words would be whole again in
    // decoded and go unnoticed there.
    EXPECT_TRUE(base::ValidUTF8(part)) << word;
    decoded += part;
    at = end + 1;
  }
  // With a single word the checks on splitting would prove nothing.
  EXPECT_GT(words, 1u);
  std::string want = "zelto: ";
  for (int i = 0; i < 60; ++i) want += "€";
  EXPECT_EQ(decoded, want + "…");
}

// Sets a fixed time zone for each test and puts the old one back afterwards. TZ belongs to the
// whole process, so a value left behind would reach tests that run later.
class MailBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied into a string, since the pointer from getenv may no longer be valid once setenv
    // changes the variable. No value means TZ was unset, which differs from set but empty.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX counts the offset westward, so -5:30 is five and a half hours ahead of UTC; the angle
    // brackets hold the zone's name.
    setenv("TZ", "<+0530>-5:30", 1);
    // Makes the C library take up the new TZ; changing the variable alone need not do so.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(MailBuildTest, HeadersInOrderThenTheBodyWithCRLF) {
  wire::Message msg;
  msg.Sender = "failwatch";
  msg.Project = "alpha";
  msg.Kind = "escalation";
  msg.Body = "Operational failure\n\nline\r\nlast";
  // 1746100800 is 12:00:00 UTC on 1 May 2025, which is 17:30:00 at +0530. The recipient comes from
  // the argument, as msg.Recipient is empty here.
  std::string mail = buildMailMessage(config(), "lead@example.test", "0123456789abcdef", msg, 1746100800);
  // The body mixes "\n" and "\r\n" and lacks a final line end: the expected text has CRLF
  // throughout, does not double the existing one, and adds one at the end.
  EXPECT_EQ(mail,
            "From: sentinel@example.test\r\n"
            "To: lead@example.test\r\n"
            "Subject: zelto: Operational failure\r\n"
            "Date: Thu, 01 May 2025 17:30:00 +0530\r\n"
            "Message-ID: <0123456789abcdef@example.test>\r\n"
            "X-Zelto-Sender: failwatch\r\n"
            "X-Zelto-Project: alpha\r\n"
            "X-Zelto-Kind: escalation\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Operational failure\r\n\r\nline\r\nlast\r\n");
}

TEST_F(MailBuildTest, EmptyFieldsLeaveTheirHeadersOutAndEveryLineEndIsCRLF) {
  // clang-format off
  struct Case { std::string body, want; } cases[] = {
      {"",                    "\r\n"},
      {"one\r\n",             "one\r\n"},
      {"one\n\n",             "one\r\n\r\n"},
      // A lone CR must not survive: "<CR>.<CR><LF>" ends the data early at
      // some servers, and what follows would be a second mail.
      {"a\r.\r\nMAIL FROM:x", "a\r\n.\r\nMAIL FROM:x\r\n"},
      {"a\rb\r",              "a\r\nb\r\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    wire::Message msg;
    // Sender, Project and Kind stay empty, so none of the three X-Zelto- headers may appear.
    msg.Body = c.body;
    std::string mail = buildMailMessage(config(), "lead@example.test", "0123456789abcdef", msg, 0);
    EXPECT_EQ(mail.find("X-Zelto-"), std::string::npos);
    // The first empty line ends the headers, and the body starts 4 bytes further on. An empty body
    // still yields one "\r\n".
    size_t split = mail.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(mail.substr(split + 4), c.want) << base::Quote(c.body);
  }
}

TEST(MailSendTest, RefusalsBeforeAnyConnection) {
  // The servers named in the configuration are closed ports: every case
  // must end before a dial would.
  MailConfig cfg = config();
  cfg.SMTPAddr = "127.0.0.1:1";
  cfg.IMAPAddr = "127.0.0.1:1";
  int ids = 0;
  MailTransport tr([&] { return base::Result<MailConfig>(cfg); }, [] { return std::chrono::system_clock::now(); },
                   [&]() -> base::Result<std::string> {
                     // Counts the calls, to show which rows get as far as asking for an
                     // identifier.
                     ++ids;
                     return base::Fail(base::Errorf("generate message id: %w", base::NewError("no entropy")));
                   });
  // clang-format off
  struct Case { wire::Message msg; std::string err; } cases[] = {
      {message("", "", "", "lead\r\nBcc: x@y", ""),  "send message: recipient contains a line break, which would inject mail headers"},
      {message("", "", "a\nb", "lead", ""),           "send message: sender contains a line break, which would inject mail headers"},
      {message("", "p\r", "", "lead", ""),            "send message: project contains a line break, which would inject mail headers"},
      {message("", "", "", "lead", "k\n"),            "send message: kind contains a line break, which would inject mail headers"},
      {message("", "", "", "seat:lead", ""),          "send message: recipient \"seat:lead\" is seat-qualified; #1248 gives no seat-to-address rule yet (send to an address or a bare name)"},
      {message("0123456789ABCDEF", "", "", "lead", ""), "send message: id \"0123456789ABCDEF\" is not 16 lowercase hex characters"},
      {message("", "", "", "lead", ""),               "send message: generate message id: no entropy"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SentMessage sent = tr.SendMessage(base::Context::Background(), c.msg);
    EXPECT_EQ(sent.ID, "");
    EXPECT_EQ(sent.Err.Message(), c.err);
  }
  // Only the last row passes the checks on its fields without bringing an identifier of its own,
  // so the generator runs once for the whole table.
  EXPECT_EQ(ids, 1);

  // The configuration callable itself fails, and its message must come back behind the usual "send
  // message: " prefix. The clock and identifier callables are null.
  MailTransport refused([] { return base::Result<MailConfig>(base::Fail(base::NewError("mail.env refused: x"))); },
                        nullptr, nullptr);
  EXPECT_EQ(refused.SendMessage(base::Context::Background(), message("", "", "", "lead", "")).Err.Message(),
            "send message: mail.env refused: x");
}

TEST(MessageIDTest, FreshIdentifiersAreSixteenLowerHex) {
  auto a = newMessageID(), b = newMessageID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isMessageID(*a)) << *a;
  EXPECT_NE(*a, *b);
  // In order: upper case, 15 characters, 17 characters, a letter beyond f, and nothing at all.
  for (const char* bad : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", ""}) {
    EXPECT_FALSE(isMessageID(bad)) << bad;
  }
}

}  // namespace
}  // namespace zk::mail
