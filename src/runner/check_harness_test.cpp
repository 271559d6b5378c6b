// A pipeline whose review carries a pre-review-checks gate, end to end:
// this build's coordinator with authentication, seat A drafting on a clone
// of a bare origin, seat B (loaded from its runner.json) running the gate
// in the sandbox and then reviewing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "client/realcoord_test.h"
#include "runner/check_internal.h"
#include "runner/fixture_test.h"

namespace zk::runner::check_harness_tests {
namespace {

using client::testing::RealCoordinator;
using llm::testing::ChatCompletionsFake;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunnerTest;
using testing::RunningSeat;

// The identity is passed with -c, so a commit works in a repository that configures no user. A git
// that fails or cannot be started records a non-fatal failure with its stderr, and the test goes
// on with whatever was printed, or "" if there was no run. Output comes back trimmed, which lets a
// caller compare it without the final newline.
std::string gitAt(const std::string& dir, const std::vector<std::string>& args) {
  base::RunOptions o;
  o.Argv = {"git", "-c", "user.name=Seat", "-c", "user.email=seat@example.com"};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.Dir = dir;
  auto r = base::RunProgram(o);
  EXPECT_TRUE(r && r->Ok()) << base::JoinStrings(args, " ") << ": " << (r ? r->Stderr : r.error().Message());
  return r ? base::TrimSpace(r->Stdout) : "";
}

class CheckHarness : public RunnerTest {
 protected:
  // A status other than 200 is recorded without stopping the test. Parsing is told not to throw,
  // so a body that is not JSON gives a discarded value instead of an exception.
  json Get(const RealCoordinator& coord, const std::string& path) const {
    auto a = coord.Raw("GET", path, coord.AdminToken());
    EXPECT_EQ(a.Status, 200) << path << ": " << a.Body;
    return json::parse(a.Body, nullptr, false);
  }
  // Fetches the whole listing on each call, so a poll sees fresh state. An id that is not listed
  // gives a null value.
  json Task(const RealCoordinator& coord, const std::string& id) const {
    for (const auto& t : Get(coord, "/tasks")) {
      if (t.value("id", "") == id) return t;
    }
    return json();
  }
  // Listings leave the reviewed commit out; the row has it.
  static std::string ReviewedSHA(const RealCoordinator& coord, const std::string& task) {
    base::RunOptions o;
    // The coordinator has this database open while the test reads it. The .timeout command lets
    // sqlite3 wait up to 10000 ms for a lock instead of failing at once.
    o.Argv = {"sqlite3",
              "-batch",
              "-cmd",
              ".timeout 10000",
              coord.Dir() + "/zelto.db",
              "SELECT reviewed_sha FROM tasks WHERE id = '" + task + "'"};
    auto r = base::RunProgram(o);
    EXPECT_TRUE(r && r->Ok()) << (r ? r->Stderr : r.error().Message());
    return r ? base::TrimSpace(r->Stdout) : "";
  }
  // Makes the parent folders first. The stream is a temporary, closed at the end of its statement,
  // so the text is on disk before the next step reads it.
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
};

// The order matters: the origin is filled before it is cloned, both seats are running before the
// definition is stored, and the definition is stored before a task names it. After that the seats
// do the work by themselves, and the test only waits for the parent task to finish and then reads
// back what was left behind.
TEST_F(CheckHarness, GatedDraftIsCheckedInTheSandboxThenApproved) {
  // The gate cannot run on a machine without isolation, so such a machine skips the test instead
  // of failing it.
  if (Error why = contain::ProbeIsolation()) GTEST_SKIP() << "no check isolation here: " << why.Message();
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  const std::string admin = coord.AdminToken();

  // The checks live in the base commit: one reads the environment and the
  // seat's configuration, one calls the coordinator.
  const std::string config_b = dir_ + "/seat-b/runner.json";
  const std::string origin = dir_ + "/origin.git", seed = dir_ + "/seed";
  gitAt(dir_, {"init", "-q", "--bare", "-b", "main", origin});
  gitAt(dir_, {"init", "-q", "-b", "main", seed});
  // Make turns $$ into a single $ for the shell. The vet and net recipes end in an echo after a
  // semicolon, so they succeed even when cat or curl fails, and the log shows what happened. The
  // test target needs hello.txt, which the base commit lacks: it can pass only on a tree that
  // holds the draft.
  Write(seed + "/Makefile",
        "fmt-check:\n\t@echo formatted\n"
        "vet:\n\t@env; cat " +
            config_b +
            " $$HOME/.zelto/work.json; echo vetted\n"
            "test:\n\t@test -f hello.txt && echo tested\n"
            "net:\n\t@curl -s -m 10 -o /dev/null " +
            coord.URL() + "/healthz; echo curl=$$?\n");
  gitAt(seed, {"add", "-A"});
  gitAt(seed, {"commit", "-q", "-m", "init"});
  gitAt(seed, {"remote", "add", "origin", origin});
  gitAt(seed, {"push", "-q", "origin", "main"});
  gitAt(dir_, {"clone", "-q", origin, dir_ + "/repo-a"});
  gitAt(dir_, {"clone", "-q", origin, dir_ + "/repo-b"});
  gitAt(dir_ + "/repo-a", {"config", "user.name", "Seat A"});
  gitAt(dir_ + "/repo-a", {"config", "user.email", "a@example.com"});

  // The gate's four items cover the id forms asserted below: fmt and vet stay bare, test is joined
  // to its toolchain as test@sys, and the make item carries its target as make:net.
  const std::string definition = R"({"name":"checked","stages":[{"name":"execute","runs_on_execute_host":true},
    {"name":"review","gates":[{"kind":"pre-review-checks","with":{"caps":["can-test"],"toolchains":["sys"],
    "items":[{"kind":"fmt","command":"make fmt-check"},{"kind":"vet","command":"make vet"},{"kind":"test","command":"make test"},{"kind":"make","target":"net"}]}}]}],
    "parent_lands":false})";
  // Seat A drafts.
  ChatCompletionsFake drafter;
  // Wraps one tool call in the array a turn expects. The arguments are dumped to text, because
  // this API carries them as a JSON string.
  auto call = [](const std::string& id, const std::string& name, const json& args) {
    return json::array({ChatCompletionsFake::Call(id, name, args.dump())});
  };
  // Two scripted turns make the whole draft: the first writes the file, the second declares the
  // work done.
  drafter.Reply(ChatCompletionsFake::Turn("", call("c1", "write_file", {{"path", "hello.txt"}, {"content", "hi\n"}}),
                                          "tool_calls"));
  drafter.Reply(ChatCompletionsFake::Turn("", call("c2", "done", {{"summary", "added hello.txt"}}), "tool_calls"));
  seat::Config a = BaseConfig();
  a.Coordinator = coord.URL();
  a.Token = coord.MintToken("seat-a", "runner");
  a.Name = "seat-a";
  a.Capabilities = std::vector<std::string>{"can-execute"};
  // A custom definition is served only by seats scoped to it.
  a.Pipelines = {"checked"};
  seat::EndpointConfig ea;
  ea.Provider = "openai-compatible";
  ea.BaseURL = drafter.BaseURL();
  ea.Model = "coder";
  a.Endpoints = {ea};
  a.Executor = seat::ExecutorConfig{};
  a.Executor->RepoDir = dir_ + "/repo-a";
  // The drafting seat's own build test asks for the same file as the Makefile's test target.
  a.Executor->BuildTest = "test -f hello.txt";

  // Seat B checks and reviews; it never declares can-test.
  ChatCompletionsFake reviewer;
  reviewer.Reply(ChatCompletionsFake::Turn("approve: looks good"));
  // Reviewing is granted to the token, never asked for at registration.
  auto minted = coord.Raw("POST", "/tokens", admin, R"({"name":"seat-b","role":"runner","caps":["can-review"]})");
  ASSERT_EQ(minted.Status, 200) << minted.Body;
  const std::string token_b = json::parse(minted.Body)["secret"];
  // The toolchain is a stub that no recipe calls. It has to exist for the seat's configuration to
  // name it, and its folder goes first on the PATH of each check.
  const std::string sys = dir_ + "/tc/sys/bin/sys";
  Write(sys, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(sys.c_str(), 0755), 0);
  // The capabilities list leaves can-test out on purpose. A min_free_gb of 0.001 comes to about 1
  // MiB, so the test can run on a nearly full disk; a value of 0 would mean the default of 5 GiB.
  // The repos entry makes the bare origin the source the commits are fetched from.
  const json runner_json = {
      {"coordinator", coord.URL()},
      {"token", token_b},
      {"name", "seat-b"},
      {"capabilities", {"can-review"}},
      {"reviewOnly", true},
      {"pipelines", {"checked"}},
      {"autoDetectModels", false},
      {"endpoints",
       {{{"provider", "openai-compatible"}, {"baseURL", reviewer.BaseURL()}, {"model", "judge"}, {"tier", 60}}}},
      {"executor", {{"repoDir", dir_ + "/repo-b"}, {"buildTest", ""}}},
      {"check",
       {{"toolchains", {{"sys", sys}}},
        {"scratch", dir_ + "/scratch"},
        {"min_free_gb", 0.001},
        {"go_cache", dir_ + "/gocache"},
        {"mod_cache", dir_ + "/modcache"},
        {"repos", {{"default", origin}}}}}};
  Write(config_b, runner_json.dump());
  // Loading from the file, rather than filling the struct as for seat A, takes the check block
  // through the real parser. The file names can-review alone, so the can-test expected below was
  // added while loading.
  auto b = seat::LoadConfig(config_b);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  ASSERT_TRUE(b->Capabilities.has_value());
  EXPECT_THAT(*b->Capabilities, ElementsAre("can-review", "can-test"));

  auto seat_a = Make(a);
  auto seat_b = Make(*b);
  ASSERT_NE(seat_a, nullptr);
  ASSERT_NE(seat_b, nullptr);
  // Short heartbeats let the coordinator learn of both seats quickly, which keeps the polling
  // below short.
  seat_a->claims.setHeartbeatIntervalForTest(std::chrono::milliseconds(100));
  seat_b->claims.setHeartbeatIntervalForTest(std::chrono::milliseconds(100));
  // Declared after the seats they run, so they are destroyed before them, whichever way the test
  // ends.
  RunningSeat run_a(*seat_a);
  RunningSeat run_b(*seat_b);
  json worker_b;
  // The wait covers both seats: seat B must be listed with its tier, and seat A must have been
  // given a worker id. Each poll that finds seat B overwrites worker_b, so the assertion after the
  // wait looks at the latest row.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& w : Get(coord, "/workers")) {
      if (w.value("name", "") == "seat-b") worker_b = w;
    }
    // Reviews want a tier of 60, which the first beat reports.
    return !worker_b.is_null() && worker_b.value("maxTier", 0) == 60 && !seat_a->id.workerID().empty();
  })) << Log()
      << Get(coord, "/workers").dump() << coord.Log();
  EXPECT_THAT(worker_b["capabilities"], ::testing::Contains("can-test")) << worker_b.dump();

  // The definition is stored once its fleet is there to staff it.
  auto stored = coord.Raw("POST", "/pipeline-config", admin, definition);
  ASSERT_EQ(stored.Status, 200) << stored.Body;
  // The coordinator must find the stored definition dispatchable with the two seats now
  // registered.
  EXPECT_EQ(json::parse(stored.Body)["dispatchable"], true) << stored.Body;

  auto created = coord.Raw("POST", "/tasks", admin,
                           R"({"brief":"Add a greeting\n\nWrite hello.txt.","type":"execute","pipeline":"checked"})");
  ASSERT_TRUE(created.Status == 200 || created.Status == 201) << created.Body;
  const std::string parent = json::parse(created.Body)["id"];
  json done;
  ASSERT_TRUE(Eventually([&] {
    json t = Task(coord, parent);
    // A failed task ends the wait too, so a broken run shows its state at once instead of using up
    // the whole timeout.
    if (t.value("status", "") == "done" || t.value("status", "") == "failed") done = t;
    return !done.is_null();
  })) << Log()
      << Get(coord, "/tasks").dump() << coord.Log();
  EXPECT_EQ(done["status"], "done") << done.dump() << Log();

  const json pipe = Get(coord, "/pipelines/by-task/" + parent);
  const std::string draft = pipe.value("draftTask", ""), review = pipe.value("reviewTask", "");
  const std::string draft_ref = Task(coord, draft).value("resultRef", "");
  // The result reference carries the drafted commit after "head=". Those are 5 characters, hence
  // at + 5, and a full SHA-1 is 40 hex digits.
  const size_t at = draft_ref.find("head=");
  ASSERT_NE(at, std::string::npos) << draft_ref;
  const std::string head = draft_ref.substr(at + 5, 40);

  // The check task the coordinator wrote parses as the seat read it.
  json check;
  // The check task is not taken from the pipeline row: it is found as the task of type check that
  // was spawned from the parent.
  for (const auto& t : Get(coord, "/tasks")) {
    if (t.value("type", "") == "check" && t.value("spawnedFrom", "") == parent) check = t;
  }
  ASSERT_FALSE(check.is_null());
  EXPECT_EQ(check["status"], "done");
  // The listing's JSON goes through the wire type and then the runner's own parser, so a mismatch
  // between what the coordinator writes and what a seat reads fails here.
  wire::Task check_task;
  ASSERT_TRUE(base::json::Unmarshal(check.dump(), check_task).has_value());
  auto brief = parseCheckBrief(check_task);
  ASSERT_TRUE(brief.has_value()) << brief.error().Message() << "\n" << check_task.Brief;
  EXPECT_EQ(brief->ParentTask, parent);
  EXPECT_EQ(brief->DraftTask, draft);
  EXPECT_EQ(brief->HeadSHA, head);
  EXPECT_THAT(brief->IDs, ElementsAre("fmt", "vet", "test@sys", "make:net"));

  // Its report: accepted, the checks in gate order, the network out of reach.
  const std::string check_ref = check.value("resultRef", "");
  ASSERT_THAT(check_ref, ::testing::StartsWith("check=pass report=")) << check_ref << Log();
  // The second field is "report=<id>", and 7 is the length of "report=". For "check=pass
  // report=ab12" the id is "ab12".
  const std::string report_id = std::string(base::Fields(check_ref)[1].substr(7));
  const json report = Get(coord, "/check-reports/" + report_id);
  EXPECT_EQ(report["overall"], "pass");
  EXPECT_EQ(report["head_sha"], head);
  // The report must name the very gate the brief carried, so a verdict cannot be taken for that of
  // another gate.
  EXPECT_EQ(report["gate_sha256"], brief->GateSHA256);
  EXPECT_EQ(report["definition"], "checked");
  EXPECT_EQ(report["worker"]["name"], "seat-b");
  std::vector<std::string> ids;
  std::string logs;
  // The ids are collected in report order, which lets ElementsAre check the order as well as the
  // set. The log reference is asserted to be a string first, because get would throw on a null
  // one.
  for (const auto& c : report["checks"]) {
    ids.push_back(c["id"]);
    EXPECT_EQ(c["state"], "pass") << c.dump();
    ASSERT_TRUE(c["log_ref"].is_string()) << c.dump();
    auto log = coord.Raw("GET", "/check-logs/" + c["log_ref"].get<std::string>(), admin);
    EXPECT_EQ(log.Status, 200) << log.Body;
    logs += "== " + c["id"].get<std::string>() + "\n" + log.Body;
  }
  EXPECT_THAT(ids, ElementsAre("fmt", "vet", "test@sys", "make:net"));
  EXPECT_THAT(logs, HasSubstr("formatted\n"));
  EXPECT_THAT(logs, HasSubstr("vetted\n"));
  EXPECT_THAT(logs, HasSubstr("tested\n"));
  // Exit code 7 is curl's "failed to connect". The coordinator is up and answering this test, so
  // the failure comes from the check's own network.
  EXPECT_THAT(logs, HasSubstr("curl=7\n"));
  // The vet check printed its environment and tried to read the configuration file that holds seat
  // B's token. Had either been visible, the token would be in its log.
  EXPECT_THAT(logs, Not(HasSubstr(token_b)));
  EXPECT_THAT(logs, Not(HasSubstr(a.Token)));

  // The review judged the draft's head.
  const json reviewed = Task(coord, review);
  EXPECT_EQ(reviewed["status"], "done");
  EXPECT_EQ(reviewed["resultRef"], "approve: looks good");
  // The approval must be tied to the same commit the checks ran on, not just to the draft task.
  EXPECT_EQ(ReviewedSHA(coord, review), head);
  EXPECT_EQ(reviewed["assignedWorker"], seat_b->id.workerID());
  // Reading the file from the bare origin proves that the drafted commit was pushed there. The
  // file holds "hi" and a newline, which gitAt trims.
  EXPECT_EQ(gitAt(origin, {"show", head + ":hello.txt"}), "hi");
  // The task's folder, with its worktrees and caches, must be gone once the pipeline is done.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/scratch"));
}

}  // namespace
}  // namespace zk::runner::check_harness_tests
