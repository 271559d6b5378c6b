// An execute task end to end: this build's coordinator, a chat-completions
// fake scripting the model's tool calls, and a seat with an executor block
// on a clone of a bare origin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/text.h"
#include "client/realcoord_test.h"
#include "runner/fixture_test.h"

namespace zk::runner::execute_harness_tests {
namespace {

using client::testing::RealCoordinator;
using llm::testing::ChatCompletionsFake;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RunnerTest;
using testing::RunningSeat;

// A failing git command marks the test failed but does not stop it. The output is trimmed, so a
// file holding "hi" and a newline reads back as "hi".
std::string gitIn(const std::string& dir, const std::vector<std::string>& args) {
  base::RunOptions o;
  o.Argv = {"git"};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.Dir = dir;
  auto r = base::RunProgram(o);
  EXPECT_TRUE(r && r->Ok()) << base::JoinStrings(args, " ") << ": " << (r ? r->Stderr : r.error().Message());
  return r ? base::TrimSpace(r->Stdout) : "";
}

// Supplies the origin, the checkout and the seat's settings, and reads the outcome from the
// coordinator over its own HTTP interface, not from the runner's objects.
class ExecuteHarness : public RunnerTest {
 protected:
  // A checkout at repo of a bare origin, one commit on main.
  void MakeRepo(const std::string& origin, const std::string& repo) const {
    // The branch is named outright in both repositories, so the result does not hang on the git
    // defaults of the machine.
    gitIn(dir_, {"init", "-q", "--bare", "-b", "main", origin});
    gitIn(dir_, {"init", "-q", "-b", "main", repo});
    // Kept in the repository's config, which its worktrees share, so commits made in one have an
    // identity without any global setting.
    gitIn(repo, {"config", "user.name", "Seat"});
    gitIn(repo, {"config", "user.email", "seat@example.com"});
    { std::ofstream(repo + "/README") << "readme\n"; }
    // The braces above close the stream first; without them the README could still be unflushed
    // when git adds it.
    gitIn(repo, {"add", "-A"});
    gitIn(repo, {"commit", "-q", "-m", "init"});
    gitIn(repo, {"remote", "add", "origin", origin});
    // Also creates origin/main in the checkout, besides giving origin the commit that later
    // branches grow from.
    gitIn(repo, {"push", "-q", "origin", "main"});
  }
  // A seat drafting on repo with the model at model_url.
  seat::Config SeatConfig(const RealCoordinator& coord, const std::string& model_url, const std::string& repo) const {
    seat::Config cfg = BaseConfig();
    cfg.Coordinator = coord.URL();
    // The space is deliberate input for the branch name, which must come out as exec-seat.
    cfg.Name = "exec seat";
    seat::EndpointConfig e;
    e.Provider = "openai-compatible";
    e.BaseURL = model_url;
    e.Model = "coder";
    cfg.Endpoints = {e};
    cfg.Executor = seat::ExecutorConfig{};
    cfg.Executor->RepoDir = repo;
    // Succeeds only where hello.txt exists. The initial commit has none, so passed=true shows that
    // the attempt wrote the file.
    cfg.Executor->BuildTest = "test -f hello.txt";
    return cfg;
  }
  json Get(const RealCoordinator& coord, const std::string& path) const {
    auto a = coord.Raw("GET", path, "");
    EXPECT_EQ(a.Status, 200) << path << ": " << a.Body;
    // Parsing without exceptions: a body that is not JSON gives a discarded value instead of
    // ending the test by a throw.
    return json::parse(a.Body, nullptr, false);
  }
  // Task id's record once it is done or failed; null if it never ends.
  json Ended(const RealCoordinator& coord, const std::string& id) const {
    // Stays null when the wait runs out, so callers assert on is_null before they read a field.
    json record;
    Eventually([&] {
      for (const auto& t : Get(coord, "/tasks")) {
        if (t.value("id", "") == id && (t["status"] == "done" || t["status"] == "failed")) record = t;
      }
      return !record.is_null();
    });
    return record;
  }
};

// Follows one task from its creation to the pushed branch, and then checks each trace it leaves:
// the reference, the commit on origin, what the model was told, the log, the ledger, the
// diagnostic, the transcript and the removed worktree.
TEST_F(ExecuteHarness, ExecuteEndToEnd) {
  const std::string origin = dir_ + "/origin.git", repo = dir_ + "/repo";
  MakeRepo(origin, repo);

  ChatCompletionsFake model;
  auto call = [](const std::string& id, const std::string& name, const json& args) {
    return json::array({ChatCompletionsFake::Call(id, name, args.dump())});
  };
  // The four scripted turns write a file, try a program that is not permitted, run one that is,
  // and finish. The order matters, because the request indices checked below count on it.
  model.Reply(ChatCompletionsFake::Turn("", call("c1", "write_file", {{"path", "hello.txt"}, {"content", "hi\n"}}),
                                        "tool_calls"));
  model.Reply(
      ChatCompletionsFake::Turn("", call("c2", "run", {{"command", "curl http://127.0.0.1:1/x"}}), "tool_calls"));
  model.Reply(ChatCompletionsFake::Turn("", call("c3", "run", {{"command", "ls"}}), "tool_calls"));
  model.Reply(ChatCompletionsFake::Turn("", call("c4", "done", {{"summary", "added hello.txt"}}), "tool_calls"));

  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR", {"-auth=false"});
  auto r = Make(SeatConfig(coord, model.BaseURL(), repo));
  ASSERT_NE(r, nullptr);
  RunningSeat seat(*r);

  // The blank line inside the brief separates the future commit subject from the rest.
  auto created = coord.Raw("POST", "/tasks", "", R"({"brief":"Add a greeting\n\nWrite hello.txt.","type":"execute"})");
  ASSERT_TRUE(created.Status == 200 || created.Status == 201) << created.Body;
  const std::string id = json::parse(created.Body)["id"];
  const json record = Ended(coord, id);
  ASSERT_FALSE(record.is_null()) << Log();
  ASSERT_EQ(record["status"], "done") << record.dump() << Log();

  const std::string branch = "co/exec-seat/" + id.substr(0, 8);
  const std::string ref = record["resultRef"];
  const std::string header = ref.substr(0, ref.find('\n'));
  // The pattern has to match the whole first line, so a stray unpushed=true or nobuildtest=true
  // would fail it too.
  EXPECT_THAT(header,
              MatchesRegex("branch=" + branch + " committed=true passed=true head=[0-9a-f]{40} base=[0-9a-f]{40}"));
  // Skips the five characters of "head=" and takes the 40 of the id.
  const std::string head = header.substr(header.find("head=") + 5, 40);
  EXPECT_EQ(gitIn(origin, {"rev-parse", "refs/heads/" + branch}), head);
  EXPECT_EQ(gitIn(origin, {"show", head + ":hello.txt"}), "hi");
  EXPECT_EQ(gitIn(origin, {"log", "-1", "--format=%s", head}), "Add a greeting");
  // base= is the last token, so the rest of the line is its value. It equals main because the task
  // started there and main has not moved.
  EXPECT_EQ(header.substr(header.find("base=") + 5), gitIn(origin, {"rev-parse", "main"}));

  // The disallowed program reached the model as a tool error; ls ran.
  const auto requests = model.Requests();
  // One request a turn. A tool's result travels in the request after the call: the second turn's
  // refusal is in requests[2], the third turn's listing in requests[3].
  ASSERT_EQ(requests.size(), 4u);
  // The body is raw JSON, so the quotes around curl appear with their backslashes.
  EXPECT_THAT(requests[2].Body, HasSubstr("error: command not permitted: leading program \\\"curl\\\""));
  EXPECT_THAT(requests[3].Body, HasSubstr("README"));
  EXPECT_THAT(requests[3].Body, HasSubstr("[exit 0]"));
  EXPECT_TRUE(model.Seen().empty());
  // The line shows a running total. Four turns come to 44 tokens in and 28 out, 11 and 7 a turn,
  // so the third turn reports 3 x 18 = 54.
  EXPECT_THAT(Log(), HasSubstr("tools=run tokens=54 cmds=ls\n"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("heartbeat progress:")));

  json rows;
  // The task's end is no sign that the row exists: the runner writes it after the completion is
  // accepted, hence the wait.
  ASSERT_TRUE(Eventually([&] {
    rows = Get(coord, "/runs?task=" + id);
    return !rows.empty();
  })) << Log();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["stage"], "execute");
  EXPECT_EQ(rows[0]["tokensIn"], 44);
  EXPECT_EQ(rows[0]["tokensOut"], 28);
  json diag;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& d : Get(coord, "/diag")) {
      if (d.value("taskId", "") == id) diag = d;
    }
    return !diag.is_null();
  }));
  EXPECT_EQ(diag["event"], "execute_ok");
  EXPECT_EQ(diag["stage"], "execute");
  EXPECT_EQ(diag["tokensIn"], 44);

  const std::string transcript = dir_ + "/home/.zelto/transcripts/" + id + "/execute-attempt1.jsonl";
  struct stat st;
  ASSERT_EQ(::stat(transcript.c_str(), &st), 0) << Log();
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The attempt's worktree must be gone from the checkout's list once the task has ended.
  EXPECT_EQ(gitIn(repo, {"worktree", "list", "--porcelain"}).find("zelto-wt"), std::string::npos);
}

// An operator's cancel of a pipeline whose draft is running ends the
// attempt within the watch's poll, while the model thinks or a command
// runs: the model's next turn is never asked, and the seat is free again.
TEST_F(ExecuteHarness, ACancelEndsTheDraftsAttempt) {
  auto call = [](const std::string& id, const std::string& name, const json& args) {
    return json::array({ChatCompletionsFake::Call(id, name, args.dump())});
  };
  struct row {
    std::string name;
    llm::testing::Answer first;  // the model's answer to the first turn
  };
  auto thinking = ChatCompletionsFake::Turn("", call("c1", "run", {{"command", "ls"}}), "tool_calls");
  // Ten minutes, the same as the sleep 600 of the other row. Both would hold the attempt far
  // longer than the expected end, so that end has to come from the cancel.
  thinking.Delay = std::chrono::minutes(10);
  const std::vector<row> rows = {
      {"while the model thinks", thinking},
      {"while a command runs",
       ChatCompletionsFake::Turn("", call("c1", "run", {{"command", "sh -c 'sleep 600'"}}), "tool_calls")},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    // The address difference gives the row's index, so each row has its own directory, origin and
    // checkout. It works only while c is a reference into rows.
    const std::string sub = dir_ + "/" + std::to_string(&c - rows.data());
    std::filesystem::create_directories(sub);
    MakeRepo(sub + "/origin.git", sub + "/repo");
    ChatCompletionsFake model;
    model.Reply(c.first);
    // Scripted but expected never to be fetched: the request count at the end would be 2 if the
    // attempt had gone on.
    model.Reply(ChatCompletionsFake::Turn("", call("c2", "done", {{"summary", "never"}}), "tool_calls"));

    RealCoordinator coord("ZK_RUNNER_CANCEL_HARNESS_DIR", {"-auth=false"});
    auto r = Make(SeatConfig(coord, model.BaseURL(), sub + "/repo"));
    ASSERT_NE(r, nullptr);
    RunningSeat seat(*r);
    auto created =
        coord.Raw("POST", "/tasks", "", R"({"brief":"Add a greeting","type":"execute","pipeline":"execute-review"})");
    ASSERT_EQ(created.Status, 200) << created.Body;
    // The id that comes back is the pipeline's parent task. The seat works on a separate draft
    // task, so the log and the diagnostics are searched for the draft's id.
    const std::string parent = json::parse(created.Body)["id"];

    // Waits until the model has been asked, so the attempt has begun. A cancel sent earlier could
    // be caught by the checks before the attempt, which end the task by another path.
    ASSERT_TRUE(Eventually([&] { return !model.Requests().empty(); })) << Log();
    // Taken before the cancel, so the line looked for below is one written after it.
    const size_t mark = Log().size();
    auto cancelled = coord.Raw("POST", "/tasks/" + parent + "/cancel", "", "");
    ASSERT_EQ(cancelled.Status, 200) << cancelled.Body;
    const std::string draft = Get(coord, "/pipelines/by-task/" + parent).value("draftTask", "");
    ASSERT_FALSE(draft.empty());
    // The attempt's end is its failure report, well before the command or
    // the model's answer would have ended it.
    json diag;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& d : Get(coord, "/diag")) {
        if (d.value("taskId", "") == draft) diag = d;
      }
      return !diag.is_null();
    })) << LogSince(mark);
    EXPECT_THAT(LogSince(mark), HasSubstr("task " + draft + ": cancelled by operator, stopping the attempt"));
    // Still the first request alone, though a second answer was ready.
    EXPECT_EQ(model.Requests().size(), 1u);
  }
}

// A change of 60,000 files: its diffstat alone is past what the
// coordinator takes in one request, which refuses it whole (413). The
// report goes again cut, and the task is done, not left claimed.
TEST_F(ExecuteHarness, ACompletionPastTheCoordinatorsLimitIsTakenCut) {
  const std::string origin = dir_ + "/origin.git", repo = dir_ + "/repo";
  MakeRepo(origin, repo);
  ChatCompletionsFake model;
  auto call = [](const std::string& id, const std::string& name, const json& args) {
    return ChatCompletionsFake::Call(id, name, args.dump());
  };
  // One turn with three calls that depend on their order: the script must exist before it runs,
  // and it is removed so that it is not committed. seq pads each name to 100 digits, so 60,000
  // names make 6,000,000 bytes on their own. hello.txt is there for the build check.
  model.Reply(ChatCompletionsFake::Turn(
      "",
      json::array({call("c1", "write_file",
                        {{"path", "make.sh"},
                         {"content", "mkdir many && cd many && seq -f '%0100.0f' 1 60000 | xargs touch\n"}}),
                   call("c2", "run", {{"command", "bash make.sh && rm make.sh"}}),
                   call("c3", "write_file", {{"path", "hello.txt"}, {"content", "hi\n"}})}),
      "tool_calls"));
  model.Reply(
      ChatCompletionsFake::Turn("", json::array({call("c4", "done", {{"summary", "many files"}})}), "tool_calls"));

  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR", {"-auth=false"});
  auto r = Make(SeatConfig(coord, model.BaseURL(), repo));
  ASSERT_NE(r, nullptr);
  RunningSeat seat(*r);
  auto created = coord.Raw("POST", "/tasks", "", R"({"brief":"Add many files","type":"execute"})");
  ASSERT_TRUE(created.Status == 200 || created.Status == 201) << created.Body;
  const std::string id = json::parse(created.Body)["id"];
  const json record = Ended(coord, id);
  ASSERT_FALSE(record.is_null()) << Log();
  ASSERT_EQ(record["status"], "done") << record.dump().substr(0, 2000) << Log();
  const std::string ref = record["resultRef"];
  // The cut must leave the first line whole, with the verdict and both ids, since the later stages
  // read it.
  EXPECT_THAT(ref.substr(0, ref.find('\n')),
              MatchesRegex("branch=co/exec-seat/" + id.substr(0, 8) +
                           " committed=true passed=true head=[0-9a-f]{40} base=[0-9a-f]{40}"));
  // The limit covers the note as well as the header and the shortened body.
  EXPECT_LE(ref.size(), 64u * 1024);
  // The note has to be the very end of the text, and the size it gives is that of the uncut
  // reference, seven digits long.
  EXPECT_THAT(ref, MatchesRegex("(.|\n)*\n\n\\[cut at 65536 bytes: the coordinator refused the whole reference of "
                                "[0-9]{7} bytes\\]"));
  // These two lines prove the way taken: the whole reference was sent first and answered with 413.
  // A reference shortened beforehand would satisfy the checks above but not these.
  EXPECT_THAT(Log(), HasSubstr("task " + id + ": completion of "));
  EXPECT_THAT(Log(), HasSubstr(": 413: "));
}

}  // namespace
}  // namespace zk::runner::execute_harness_tests
