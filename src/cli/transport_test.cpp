// The coordinator's message routes as the client sends them, the
// delegation to a set transport, and help mode's refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "cli/client.h"
#include "cli/client_internal.h"
#include "httpc/call.h"
#include "httpc/fakeserver_test.h"

namespace zk::cli {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;

// Checks the client's message calls at three levels. Against a fake HTTP server, the tests compare
// the recorded requests and the wording of the errors. With a transport handed to the client, they
// check that the calls arrive there in order and that its results come back. The refusing
// transport is called directly, with no client around it. The tests share this one context, which
// is const and carries nothing from one test to the next.
const base::Context transportCtx;

// Each row makes one call and then compares the request the server recorded with the row's method,
// target and body. The id "m/1" contains a slash on purpose: it must arrive as "m%2F1", one path
// segment, or the route would gain a level.
TEST(MessageRoutes, EachSendsItsRequest) {
  FakeServer fake;
  // The bare inbox route answers an empty list and the filtered one a single message, so finding
  // M1 in the second row shows that the filtered answer was the one decoded.
  fake.On("GET", "/messages", Answer::JSON(200, "[]"));
  fake.On("GET", "/messages?project=web&to=lead+seat&unacked=1", Answer::JSON(200, R"([{"id":"M1"}])"));
  fake.On("POST", "/messages/m%2F1/ack?to=", Answer::Text(204));
  fake.On("POST", "/messages/m%2F1/read?to=r", Answer::Text(204));
  fake.On("DELETE", "/messages/m%2F1/read?to=r", Answer::Text(204));
  fake.On("POST", "/messages/m%2F1/open?to=r", Answer::JSON(200, R"({"id":"m/1","body":"hi"})"));
  fake.On("GET", "/messages/m%2F1/status?from=me", Answer::JSON(200, R"({"message":{"id":"m/1"},"deliveries":[]})"));
  fake.On("POST", "/messages", Answer::JSON(200, R"({"id":"M9"})"));
  Client c(fake.URL(), "tok");

  wire::Message msg;
  msg.Recipient = "lead";
  msg.Body = "hello";
  // The call reports whether the decoded result was as expected; the other fields say what must
  // have been sent. The lambdas capture the client and the message by reference, so the table must
  // not outlive this test's locals.
  struct Case {
    std::string name;
    std::function<bool()> call;
    std::string method, target, body;
    // clang-format off
  } cases[] = {
      {"inbox, everything", [&] { return c.Inbox(transportCtx, "", "", false).has_value(); }, "GET", "/messages", ""},
      {"inbox, three keys in order", [&] {
         // The space in "lead seat" travels as "+" and true becomes unacked=1. In the row above,
         // empty strings and false leave out the whole query, whereas ack sends "to=" even for an
         // empty reader.
         auto got = c.Inbox(transportCtx, "web", "lead seat", true);
         return got.has_value() && got->size() == 1 && (*got)[0].ID == "M1"; },
       "GET", "/messages?project=web&to=lead+seat&unacked=1", ""},
      {"ack, empty reader still sent", [&] { return c.AckMessage(transportCtx, "m/1", "").has_value(); },
       "POST", "/messages/m%2F1/ack?to=", ""},
      {"read", [&] { return c.MarkReadMessage(transportCtx, "m/1", "r").has_value(); },
       "POST", "/messages/m%2F1/read?to=r", ""},
      {"unread", [&] { return c.UnreadMessage(transportCtx, "m/1", "r").has_value(); },
       "DELETE", "/messages/m%2F1/read?to=r", ""},
      {"open", [&] { return c.OpenMessage(transportCtx, "m/1", "r").value_or(wire::Message{}).Body == "hi"; },
       "POST", "/messages/m%2F1/open?to=r", ""},
      {"status", [&] { return c.MessageStatus(transportCtx, "m/1", "me").has_value(); },
       "GET", "/messages/m%2F1/status?from=me", ""},
      {"send, all ten keys", [&] {
         // Only Recipient and Body were set, yet the expected body spells out the other keys too,
         // as "", false or 0. The comparison is of exact text, so a reordered or omitted key fails
         // the row.
         mail::SentMessage s = c.SendMessage(transportCtx, msg);
         return !s.Err && s.ID == "M9"; },
       "POST", "/messages",
       R"({"id":"","project":"","sender":"","recipient":"lead","body":"hello","kind":"","acked":false,"ts":0,)"
       R"("deliveredAt":0,"readAt":0})"},
  };
  // clang-format on
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The server keeps its requests across rows, so each row must add exactly one. A call that
    // sent nothing, or sent twice, stops here before back() is read.
    const size_t before = fake.Requests().size();
    EXPECT_TRUE(k.call());
    auto got = fake.Requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().Method, k.method);
    EXPECT_EQ(got.back().Target, k.target);
    EXPECT_EQ(got.back().Body, k.body);
  }
}

// An error reads as the operation's prefix, the method and target, the status, then the server's
// text. A 404 is worded "not found" instead of its number, and ack adds no prefix of its own.
TEST(MessageRoutes, Prefixes) {
  FakeServer fake;
  fake.On("GET", "/messages", Answer::Text(500, "down"));
  fake.On("POST", "/messages/M1/open?to=r", Answer::Text(404, "no such message"));
  fake.On("GET", "/messages/M1/status?from=", Answer::Text(403, "not yours"));
  fake.On("POST", "/messages", Answer::Text(400, "malformed address"));
  // Without a body the message must end at "not found", with no colon trailing after it.
  fake.On("POST", "/messages/M1/ack?to=r", Answer::Text(404));
  Client c(fake.URL(), "");
  EXPECT_EQ(c.Inbox(transportCtx, "", "", false).error().Message(), "inbox: GET /messages: 500: down");
  auto open = c.OpenMessage(transportCtx, "M1", "r");
  EXPECT_EQ(open.error().Message(), "msg show: POST /messages/M1/open?to=r: not found: no such message");
  // The "msg show" prefix must not hide the cause: callers can still test for ErrNotFound by
  // identity rather than by text.
  EXPECT_TRUE(base::Is(open.error(), ErrNotFound()));
  EXPECT_EQ(c.MessageStatus(transportCtx, "M1", "").error().Message(),
            "msg status: GET /messages/M1/status?from=: 403: not yours");
  mail::SentMessage sent = c.SendMessage(transportCtx, wire::Message{});
  EXPECT_EQ(sent.Err.Message(), "send message: POST /messages: 400: malformed address");
  EXPECT_EQ(sent.ID, "");
  EXPECT_EQ(c.AckMessage(transportCtx, "M1", "r").error().Message(), "POST /messages/M1/ack?to=r: not found");
}

// A transport that records which operation reached it.
class recordingTransport final : public mail::MessageTransport {
 public:
  // One entry per call, in call order: the operation's word and one argument, which is the project
  // for inbox, the body for send and the id otherwise. Readers and flags are not recorded.
  std::vector<std::string> Calls;
  Result<> AckMessage(const base::Context&, const std::string& id, const std::string&) override {
    Calls.push_back("ack " + id);
    return {};
  }
  Result<std::vector<wire::Message>> Inbox(const base::Context&, const std::string& project, const std::string&,
                                           bool) override {
    Calls.push_back("inbox " + project);
    return std::vector<wire::Message>{};
  }
  Result<> MarkReadMessage(const base::Context&, const std::string& id, const std::string&) override {
    Calls.push_back("read " + id);
    return {};
  }
  Result<wire::MessageStatus> MessageStatus(const base::Context&, const std::string& id, const std::string&) override {
    Calls.push_back("status " + id);
    return wire::MessageStatus{};
  }
  Result<wire::Message> OpenMessage(const base::Context&, const std::string& id, const std::string&) override {
    Calls.push_back("open " + id);
    return wire::Message{};
  }
  mail::SentMessage SendMessage(const base::Context&, const wire::Message& m) override {
    Calls.push_back("send " + m.Body);
    // Returns an id and an error together, so the test can see that the client passes on both.
    return {"S1", base::NewError("filed no copy")};
  }
  Result<> UnreadMessage(const base::Context&, const std::string& id, const std::string&) override {
    Calls.push_back("unread " + id);
    return {};
  }
};

TEST(MessageRoutes, ASetTransportTakesEveryOperation) {
  // Shared, so that the test can still read Calls after handing the transport to the client.
  auto rec = std::make_shared<recordingTransport>();
  // No server behind the base: nothing may go over HTTP.
  Client c("http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort()), "", httpc::SharedClient(kCallTimeout),
           rec, false);
  wire::Message m;
  m.Body = "b";
  EXPECT_TRUE(c.AckMessage(transportCtx, "1", "r").has_value());
  EXPECT_TRUE(c.Inbox(transportCtx, "p", "r", true).has_value());
  EXPECT_TRUE(c.MarkReadMessage(transportCtx, "2", "r").has_value());
  EXPECT_TRUE(c.MessageStatus(transportCtx, "3", "s").has_value());
  EXPECT_TRUE(c.OpenMessage(transportCtx, "4", "r").has_value());
  mail::SentMessage sent = c.SendMessage(transportCtx, m);
  EXPECT_EQ(sent.ID, "S1");
  EXPECT_EQ(sent.Err.Message(), "filed no copy");
  EXPECT_TRUE(c.UnreadMessage(transportCtx, "5", "r").has_value());
  // Exact and ordered: a missing, repeated or misrouted call fails, and the differing arguments
  // show which call went astray.
  EXPECT_THAT(rec->Calls,
              ::testing::ElementsAre("ack 1", "inbox p", "read 2", "status 3", "open 4", "send b", "unread 5"));
}

TEST(MessageRoutes, RefusingTransportRefusesAtOnce) {
  refusingMessages r;
  // The wording is checked once, on ack; the remaining operations are matched by identity with
  // ErrHelpRefused.
  const std::string refusal = "refused: a help request does not reach the network";
  EXPECT_EQ(r.AckMessage(transportCtx, "1", "r").error().Message(), refusal);
  EXPECT_TRUE(base::Is(r.Inbox(transportCtx, "", "", false).error(), ErrHelpRefused()));
  EXPECT_TRUE(base::Is(r.MarkReadMessage(transportCtx, "1", "r").error(), ErrHelpRefused()));
  EXPECT_TRUE(base::Is(r.MessageStatus(transportCtx, "1", "s").error(), ErrHelpRefused()));
  EXPECT_TRUE(base::Is(r.OpenMessage(transportCtx, "1", "r").error(), ErrHelpRefused()));
  mail::SentMessage s = r.SendMessage(transportCtx, wire::Message{});
  EXPECT_TRUE(base::Is(s.Err, ErrHelpRefused()));
  EXPECT_EQ(s.ID, "");
  EXPECT_TRUE(base::Is(r.UnreadMessage(transportCtx, "1", "r").error(), ErrHelpRefused()));
}

}  // namespace
}  // namespace zk::cli
