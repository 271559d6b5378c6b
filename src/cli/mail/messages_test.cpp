// The message commands' refusals before any request, and the brief line a
// refused `msg show` quotes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/config.h"
#include "cli/seat/coordination_internal.h"
#include "httpc/fakeserver_test.h"
#include "mail/env_test.h"

namespace zk::cli {
namespace {

using httpc::testing::FakeServer;

// The cases sit on both sides of the limit: 100 characters stay whole, while 150 are cut to 97
// plus the dots. Text of only white space gives the placeholder.
TEST(MessageBrief, FirstLine) {
  const std::string l150(150, 'x');
  // 120 two-byte characters: cut by code points, not bytes.
  std::string umlauts;
  for (int i = 0; i < 120; ++i) umlauts += "ü";
  std::string u97;
  // 97 is the limit of 100 less the three dots, so this must change along with either constant.
  for (int i = 0; i < 97; ++i) u97 += "ü";
  struct Case {
    std::string brief, want;
  } cases[] = {
      {"  fix the build\nsecond line", "fix the build"},
      {l150, std::string(97, 'x') + "..."},
      {std::string(100, 'y'), std::string(100, 'y')},
      {umlauts, u97 + "..."},
      {" \n\t", "(no brief)"},
      {"\nafter a blank first line", "after a blank first line"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstBriefLine(c.brief), c.want) << c.brief;
}

// Runs a command against a fake server that records its requests, with a configuration directory
// that starts out empty, so no worker is configured.
class MessageRefusals : public mail::testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // Has to be set before a command runs, since the seat is loaded from the configuration inside
    // the command.
    setenv("ZELTO_CONFIG_DIR", (home_ + "/cfg").c_str(), 1);
    std::filesystem::create_directories(home_ + "/cfg");
  }
  // Returns the error text, or "<nil>" on success, so that a command which wrongly succeeds shows
  // up as a plain mismatch.
  std::string Run(const Handler& h, const std::vector<std::string>& args, const std::string& stdin_text = "") {
    Client c(fake_.URL(), "tok");
    std::istringstream in(stdin_text);
    std::ostringstream out, errs;
    auto r = h(base::Context(), c, args, Streams{in, out, errs});
    // Checked on each run: a refused command must not print anything that reads like a result.
    EXPECT_EQ(out.str(), "");
    return r ? "<nil>" : r.error().Message();
  }
  // Lives for the whole test, so it gathers the requests of all runs and the last loop can check
  // them together.
  FakeServer fake_;
};

// The first table holds errors in the arguments or the body, the second list commands that are
// well formed but have no session.
TEST_F(MessageRefusals, NothingIsAskedOrSent) {
  // The temporary stream creates the file and closes it at once, leaving it with zero bytes.
  std::ofstream(home_ + "/empty.txt");
  const std::string usage = "zelto msg send <to> \"<body>\" [--kind task], or <to> --file <path>";
  struct Case {
    Handler h;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {CmdMsgSend, {"lead", "--kind"}, "missing value for --kind"},
      {CmdMsgSend,
       {"--file=x", "lead"},
       "msg send: unknown flag \"--file=x\" (want --kind or --file); refusing rather than sending it as the recipient "
       "or the body"},
      {CmdMsgSend,
       {"lead", "-k", "hi"},
       "msg send: unknown flag \"-k\" (want --kind or --file); refusing rather than sending it as the recipient or the "
       "body"},
      {CmdMsgSend, {"lead"}, "usage: " + usage},
      {CmdMsgSend, {"lead", "--file", home_ + "/empty.txt", "body"}, "msg send: pass a body or --file, not both"},
      {CmdMsgSend, {"--file", home_ + "/empty.txt"}, "usage: zelto msg send <to> --file <path>"},
      {CmdMsgSend, {"lead", "--file", home_ + "/empty.txt"}, "msg send: --file " + home_ + "/empty.txt: body is empty"},
      {CmdMsgSend,
       {"lead", "--file", home_ + "/none"},
       "msg send: --file " + home_ + "/none: open " + home_ + "/none: no such file or directory"},
      {CmdMsgSend, {"lead", "--file", "-"}, "msg send: --file -: body is empty"},
      // An unquoted body of several words.
      {CmdMsgSend,
       {"lead", "please", "review"},
       "unexpected argument \"review\" — it would be silently discarded\n  quote a body of several words, so that it "
       "is one argument: zelto msg send <to> \"<body>\"\n  usage: " +
           usage},
      {CmdMsgShow, {}, "usage: zelto msg show <id>"},
      {CmdMsgStatus, {}, "usage: zelto msg status <id>"},
      {CmdMsgAck, {}, "usage: zelto msg ack <id>"},
      {CmdMsgMarkRead, {}, "usage: zelto msg read <id>"},
      {CmdMsgUnread, {}, "usage: zelto msg unread <id>"},
  };
  // Standard input is empty here, which is what makes the "--file -" case fail with an empty body.
  for (const auto& c : cases) EXPECT_EQ(Run(c.h, c.args), c.want) << ::testing::PrintToString(c.args);

  // Without a session every command stops before the coordinator is asked
  // anything but whose the token is.
  std::ostringstream sink;
  // Taken from the same configuration the commands load, so the test does not repeat the wording.
  const std::string missing = LoadConfig(sink).MissingSessionError().Message();
  // `msg show` is left out because it asks for the task list before it resolves the seat, which
  // would break the request check below.
  for (const auto& [h, args] :
       std::vector<std::pair<Handler, std::vector<std::string>>>{{CmdMsgSend, {"all", "hi"}},
                                                                 {CmdMsgSend, {"all", "--file", "-"}},
                                                                 {CmdInbox, {"--ids"}},
                                                                 {CmdMsgAck, {"M1"}},
                                                                 {CmdMsgMarkRead, {"M1"}},
                                                                 {CmdMsgUnread, {"M1"}},
                                                                 {CmdMsgStatus, {"M1"}}}) {
    // The piped text gives "--file -" a body, so that case gets past the empty-body check and
    // reaches the missing session.
    EXPECT_EQ(Run(h, args, "piped"), missing) << ::testing::PrintToString(args);
  }
  // Covers both halves of the test: a request for workers or messages from any run would fail
  // here.
  for (const auto& q : fake_.Requests()) EXPECT_EQ(q.Method + " " + q.Target, "GET /session");
}

}  // namespace
}  // namespace zk::cli
