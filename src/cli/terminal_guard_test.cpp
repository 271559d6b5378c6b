// What other users wrote, on an operator's terminal: the roadmap and audit
// listings clean it themselves, and every command of the verb table, run as
// the program runs it against a coordinator whose records and refusals are
// all hostile, prints nothing that could drive the terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/frame.h"
#include "cli/frame_internal.h"
#include "cli/terminal.h"
#include "cli/terminal_internal.h"
#include "httpc/fakeserver_test.h"
#include "mail/env_test.h"

namespace zk::cli {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using ::testing::HasSubstr;

// A window title, a bell, and a carriage return that would let the rest
// overwrite the line; as JSON text, and as the listings show it.
const std::string kHostileJSON = R"(\u001b]0;owned\u0007\rforged)";
const std::string kHostileShown = R"(\x1b]0;owned\x07\rforged)";

bool drivesTerminal(const std::string& text) { return text.find_first_of("\x1b\x07\r") != std::string::npos; }

// The coordinator's records, each text field hostile; any other request is
// refused with a hostile body, which the command then reports.
std::optional<Answer> hostileCoordinator(const Recorded& rec) {
  const std::string& h = kHostileJSON;
  if (rec.Method == "GET" && rec.Target.starts_with("/roadmaps?")) {
    return Answer::JSON(200, R"([{"id":"R1)" + h + R"(","project":"p","title":")" + h + R"("}])");
  }
  if (rec.Method == "GET" && rec.Target.starts_with("/roadmaps/") && rec.Target.ends_with("/items")) {
    return Answer::JSON(200, R"([{"id":"I1","roadmapId":"R1","title":")" + h + R"(","priority":2,"status":")" + h +
                                 R"(","taskId":")" + h + R"(","pipeline":")" + h + R"(","tags":[")" + h + R"("]}])");
  }
  if (rec.Method == "GET" && rec.Target.starts_with("/audit")) {
    return Answer::JSON(200, R"([{"id":1,"ts":1,"actor":")" + h + R"(","action":"POST","target":"/tasks/)" + h +
                                 R"(","status":200,"project":""}])");
  }
  return Answer::Text(500, "\x1b]0;owned\x07\rforged");
}

class TerminalGuard : public mail::testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    for (const char* name : {"ZELTO_COORDINATOR", "ZELTO_TOKEN"}) {
      const char* v = getenv(name);
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("ZELTO_COORDINATOR", coord_.URL().c_str(), 1);
    setenv("ZELTO_TOKEN", "tok", 1);
    coord_.Screen(hostileCoordinator);
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_env_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    EnvTest::TearDown();
  }
  struct ran {
    std::string out, err;
  };
  ran Run(const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    (void)Main(args, in, out, err);
    return {out.str(), err.str()};
  }
  // The command's own handler, without the frame's guard around it.
  ran RunHandler(const std::string& verb, const std::vector<std::string>& args) {
    const command* row = findVerb(verb);
    EXPECT_NE(row, nullptr) << verb;
    if (row == nullptr) return {};
    std::istringstream in;
    std::ostringstream out, err;
    Client c(coord_.URL(), "tok");
    auto r = row->Run(base::Context(), c, args, Streams{in, out, err});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return {out.str(), err.str()};
  }

  FakeServer coord_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(TerminalGuard, RoadmapAndAuditListingsShowOthersTextWrittenOut) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"roadmap", {"ls", "--project", "p"}},
      {"roadmap", {"items", "R1"}},
      {"audit", {}},
  };
  for (const auto& [verb, args] : runs) {
    SCOPED_TRACE(verb + " " + ::testing::PrintToString(args));
    const ran r = RunHandler(verb, args);
    EXPECT_FALSE(drivesTerminal(r.out)) << r.out;
    EXPECT_THAT(r.out, HasSubstr(kHostileShown));
  }
}

// Commands that act on this machine (install services, replace programs,
// write the seat's configuration) are left out of the run below; what they
// print passes the same guard in the frame.
const std::map<std::string, std::string> kActsOnThisMachine = {
    {"init", "writes the operator's configuration and mints tokens"},
    {"runner join", "writes runner.json and may install a service"},
    {"runner update", "replaces the runner program and restarts its service"},
    {"self-update", "replaces this program"},
    {"role-wake", "installs the role-wake payload into the home"},
    {"doctor", "probes this machine's programs and services"},
    {"backup", "writes a snapshot beside the working directory"},
    {"session heartbeat", "keeps beating until it is stopped"},
};
// The words after a verb that make it print records rather than its usage.
const std::map<std::string, std::vector<std::string>> kListingArgs = {
    {"roadmap", {"ls", "--project", "p"}},
};

TEST_F(TerminalGuard, NoCommandOfTheVerbTableDrivesTheTerminal) {
  std::set<std::string> rows;
  for (const command& c : commandTable()) {
    const std::string path = c.Sub.empty() ? c.Verb : c.Verb + " " + c.Sub;
    rows.insert(path);
    if (kActsOnThisMachine.contains(path)) continue;
    SCOPED_TRACE(path);
    std::vector<std::string> args = {c.Verb};
    if (!c.Sub.empty()) args.push_back(c.Sub);
    if (auto extra = kListingArgs.find(path); extra != kListingArgs.end()) {
      args.insert(args.end(), extra->second.begin(), extra->second.end());
    }
    const ran r = Run(args);
    EXPECT_FALSE(drivesTerminal(r.out)) << r.out;
    EXPECT_FALSE(drivesTerminal(r.err)) << r.err;
    EXPECT_FALSE(r.out.empty() && r.err.empty()) << "printed nothing";
  }
  // The lists name rows that exist, so that neither outlives its command.
  for (const auto& [path, why] : kActsOnThisMachine) EXPECT_TRUE(rows.contains(path)) << path;
  for (const auto& [path, args] : kListingArgs) EXPECT_TRUE(rows.contains(path)) << path;
}

// The guard itself: bytes written in pieces, a character split between two
// writes and a CR LF split likewise come out as ForTerminal makes them of the
// whole.
TEST(TerminalBuf, WritesWhatForTerminalMakesOfTheWhole) {
  const std::string text = "é\x1b[2J\r\nok\rx\x07 ✓\xff";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::ostringstream to;
    {
      terminalBuf buf(to);
      std::ostream out(&buf);
      out << text.substr(0, cut);
      out << text.substr(cut);
    }
    EXPECT_EQ(to.str(), ForTerminal(text, Breaks::Keep)) << "cut at " << cut;
  }
  // A prompt shows at once, before anything is read.
  std::ostringstream to;
  terminalBuf buf(to);
  std::ostream out(&buf);
  out << "password: ";
  EXPECT_EQ(to.str(), "password: ");
}

}  // namespace
}  // namespace zk::cli
