/*
 * Checks, without a server, how raw IMAP bytes become whole responses, how these are parsed into
 * UIDs, flags and mail, and how a parsed mail becomes a wire message or is turned down as foreign.
 * The reader test chains reader and parsers; the others hand fixed text or a filled-in fetchedMail
 * to the function under test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mail_internal.h"

namespace zk::mail {
namespace {

// X-Zelto-Kind is folded onto a second line, so a parser must join continuation lines to get
// escalation.
const std::string kHeader =
    "From: Sentinel <sentinel@example.test>\r\n"
    "To: lead@example.test\r\n"
    "Message-ID: <0123456789abcdef@example.test>\r\n"
    "X-Zelto-Sender: failwatch\r\n"
    "X-Zelto-Project: alpha\r\n"
    "X-Zelto-Kind:\r\n"
    " escalation\r\n"
    "\r\n";

// An IMAP literal: the byte count in braces, CRLF, then the bytes, so abc becomes {3}, CRLF, abc.
std::string literal(const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; }

TEST(IMAPReaderTest, ResponsesWithLiteralsArriveWholeHoweverTheBytesAreCut) {
  // The text holds a closing parenthesis and a line shaped like a FETCH; only counting the 44
  // bytes of the literal finds the true end.
  std::string text = "line one\r\n) not the end\r\n* 9 FETCH (UID 1)\r\n";
  std::string stream =
      "* 3 EXISTS\r\n* 1 FETCH (UID 7 FLAGS (\\Seen \\Answered) INTERNALDATE \" 2-May-2025 10:00:00 +0200\" "
      "BODY[HEADER] " +
      literal(kHeader) + " BODY[TEXT] " + literal(text) + ")\r\n* SEARCH 4 7\r\n";
  // One byte at a time, cuts of seven, and everything at once must give the same three responses.
  for (size_t step : {size_t(1), size_t(7), stream.size()}) {
    imapResponseReader reader;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      ASSERT_TRUE(reader.Feed(std::string_view(stream).substr(at, step), [&](std::string_view r) -> base::Result<> {
        got.emplace_back(r);
        return {};
      }));
    }
    ASSERT_EQ(got.size(), 3u) << step;
    EXPECT_EQ(got[0], "* 3 EXISTS\r\n");
    EXPECT_EQ(*parseSearch(got[2]), (std::vector<int64_t>{4, 7}));

    auto fetched = parseFetch(got[1]);
    ASSERT_TRUE(fetched) << fetched.error().Message();
    ASSERT_TRUE(fetched->has_value());
    const fetchedMail& m = **fetched;
    EXPECT_EQ(m.UID, 7);
    EXPECT_EQ(m.Flags, (std::vector<std::string>{"\\Seen", "\\Answered"}));
    // 10:00 at +0200 is 08:00 UTC; the leading space pads the one-digit day.
    EXPECT_EQ(m.InternalDate, 1746172800);
    EXPECT_EQ(m.Header, kHeader);
    EXPECT_EQ(m.Text, text);
  }
}

TEST(IMAPReaderTest, OtherResponsesAndMalformedFetches) {
  // A response of another kind gives an empty optional, whereas a broken FETCH, as further down,
  // gives an error.
  EXPECT_FALSE(parseFetch("* 3 EXISTS\r\n")->has_value());
  EXPECT_FALSE(parseFetch("* OK [UIDVALIDITY 1] ok\r\n")->has_value());
  EXPECT_FALSE(parseSearch("* 2 FETCH (UID 1)\r\n"));
  EXPECT_EQ(parseSearch("* SEARCH\r\n")->size(), 0u);
  EXPECT_EQ(*parseCapability("* CAPABILITY IMAP4rev1 move UIDPLUS\r\n"),
            (std::vector<std::string>{"IMAP4REV1", "MOVE", "UIDPLUS"}));
  auto bad = parseFetch("* 1 FETCH (UID 1 BODY[TEXT] \"unterminated\r\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("malformed FETCH response"));
  // 02:44:25 at -0700 is 09:44:25 UTC.
  EXPECT_EQ(parseInternalDate("17-Jul-1996 02:44:25 -0700"), 837596665);
  EXPECT_FALSE(parseInternalDate("17-Jux-1996 02:44:25 -0700"));
}

TEST(ToStoreMessageTest, SystemMailsConvertAndForeignOnesDoNot) {
  fetchedMail m{3, {"\\Seen"}, 1746172800, kHeader, "first\r\nsecond\r\n\r\n"};
  auto got = toStoreMessage(m, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "0123456789abcdef");
  EXPECT_EQ(got->Recipient, "lead@example.test");
  EXPECT_EQ(got->Sender, "failwatch");
  EXPECT_EQ(got->Project, "alpha");
  EXPECT_EQ(got->Kind, "escalation");
  // CRLF becomes LF, and the trailing line ends go.
  EXPECT_EQ(got->Body, "first\nsecond");
  EXPECT_EQ(got->TS, 1746172800);
  // \Seen carries no time, so ReadAt takes the arrival time.
  EXPECT_EQ(got->ReadAt, 1746172800);
  EXPECT_FALSE(got->Acked);
  EXPECT_EQ(got->DeliveredAt, 0);

  m.Flags = {"\\seen"};  // flags compare exactly
  EXPECT_EQ(toStoreMessage(m, true)->ReadAt, 0);
  EXPECT_TRUE(toStoreMessage(m, true)->Acked);

  // Without X-Zelto-Sender the From address stands in, when it is one.
  // clang-format off
  struct Case { std::string from; std::string want; } senders[] = {
      {"Sentinel <sentinel@example.test>", "sentinel@example.test"},
      {"sentinel@example.test",            "sentinel@example.test"},
      {"not an address",                   ""},
  };
  // clang-format on
  for (const Case& c : senders) {
    fetchedMail plain{1, {}, 0, "From: " + c.from + "\r\nMessage-ID: <0123456789abcdef@x>\r\n\r\n", ""};
    ASSERT_TRUE(toStoreMessage(plain, false)) << c.from;
    EXPECT_EQ(toStoreMessage(plain, false)->Sender, c.want) << c.from;
  }

  // Each of these makes the mail foreign; in the last two a malformed header line spoils the mail
  // although its Message-ID is well formed.
  for (std::string header : {
           std::string("Message-ID: <0123456789ABCDEF@x>\r\n\r\n"),  // upper-case id
           std::string("Message-ID: 0123456789abcdef@x\r\n\r\n"),    // no angle brackets
           std::string("Subject: hi\r\n\r\n"),                       // no Message-ID
           std::string("no colon here\r\nMessage-ID: <0123456789abcdef@x>\r\n\r\n"),
           std::string(" folded\r\nMessage-ID: <0123456789abcdef@x>\r\n\r\n"),
       }) {
    EXPECT_FALSE(toStoreMessage({1, {}, 0, header, ""}, false)) << header;
  }
  EXPECT_FALSE(toStoreMessage({1, {}, 0, std::nullopt, "body"}, false));
}

}  // namespace
}  // namespace zk::mail
