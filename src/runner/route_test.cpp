#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "contain/contain.h"
#include "runner/config_internal.h"
#include "runner/fixture_test.h"

namespace zk::runner::route_tests {
namespace {

namespace fs = std::filesystem;
using client::testing::Answer;
using llm::testing::OllamaFake;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunnerTest;

wire::Task routeTask(std::string id, std::string type, std::vector<std::string> caps = {}) {
  wire::Task t;
  t.ID = std::move(id);
  t.Type = std::move(type);
  t.Brief = "do it";
  t.RequiredCaps = std::move(caps);
  return t;
}

class RouteTest : public RunnerTest {
 protected:
  // The failure posted for a task: (reason, class).
  std::pair<std::string, std::string> Failure(const std::string& id) const {
    auto posts = coord_.To("POST", "/tasks/" + id + "/fail");
    if (posts.size() != 1) return {"(" + std::to_string(posts.size()) + " failure posts)", ""};
    const json body = json::parse(posts[0].Body);
    return {body.value("reason", ""), body.value("failClass", "")};
  }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // The prompt of the n-th generate request.
  std::string Prompt(size_t n = 0) const {
    size_t seen = 0;
    for (const auto& rec : ollama_.Requests()) {
      if (rec.Target != OllamaFake::kGenerate) continue;
      if (seen++ == n) return json::parse(rec.Body).value("prompt", "");
    }
    return "(no prompt)";
  }
  // A seat registered as w1 on endpoint e1.
  std::shared_ptr<Runner> Seat(seat::Config cfg) {
    auto r = Make(cfg);
    r->id.setWorkerID("w1");
    r->id.setEndpointIDForTest("e1");
    r->id.setEndpointIDsForTest({"e1"});
    r->models.setEndpointCostsForTest({{"e1", {0, 0, true}}});
    return r;
  }
};

TEST_F(RouteTest, EachTaskReachesItsStageOrItsRefusal) {
  seat::Config bare = BaseConfig();
  seat::Config full = BaseConfig();
  full.Executor = seat::ExecutorConfig{};
  full.Render = testing::RenderTo("render-box");
  seat::Config render_only = BaseConfig();
  render_only.Endpoints.clear();
  render_only.Render = testing::RenderTo("render-box");
  const std::string refuses = ": runner configuration refuses this task";
  struct Case {
    seat::Config cfg;
    wire::Task task;
    std::string reason, cls;
  };
  const std::vector<Case> cases = {
      {bare, routeTask("c1", "check"), "check task requires a check block; this runner has none" + refuses,
       "runner_config"},
      {full, routeTask("c2", "execute", {"gpu-render"}),
       "render: command not permitted: leading program \"do\" is not in the allowlist", ""},
      {bare, routeTask("c5", "review"), "task requires an executor repo; this runner has none" + refuses,
       "runner_config"},
      {bare, routeTask("c6", "draft", {"can-execute"}),
       "task requires an executor repo; this runner has none" + refuses, "runner_config"},
      {bare, routeTask("c7", "render"), "render task requires a render target; this runner has none", ""},
      {bare, routeTask("c8", "draft", {"image-gen"}),
       "image task requires a Stable Diffusion target; this runner has none", ""},
      {bare, routeTask("c9", "x", {"can-session"}), "session task requires a session config; this runner has none", ""},
      {render_only, routeTask("c10", "draft"), "no LLM endpoint configured on this runner", ""},
  };
  for (const auto& c : cases) {
    coord_.Accepts("POST", "/tasks/" + c.task.ID + "/fail");
    auto r = Seat(c.cfg);
    r->stages.handle(base::Context(), c.task);
    EXPECT_EQ(Failure(c.task.ID), std::make_pair(c.reason, c.cls)) << c.task.ID;
  }
  // No inference was tried for any of them.
  EXPECT_EQ(ollama_.Count("POST", OllamaFake::kGenerate), 0);
  // The render stage books its one row; nothing else is booked.
  ASSERT_EQ(coord_.To("POST", "/ledger").size(), 1u);
  EXPECT_EQ(json::parse(coord_.To("POST", "/ledger")[0].Body).value("stage", ""), "render");

  coord_.Accepts("POST", "/tasks/u1/fail");
  EXPECT_TRUE(Seat(bare)->stages.dispatchRoute(base::Context(), static_cast<route>(9), routeTask("u1", "draft")));
  EXPECT_EQ(Failure("u1").first,
            "unhandled route 9 for task u1: routeOf claims this task but handle() has no case for it — add the case, "
            "do not let it reach inference");
  EXPECT_FALSE(Seat(bare)->stages.dispatchRoute(base::Context(), routeInference, routeTask("u2", "draft")));
}

TEST_F(RouteTest, ReadingListRenders) {
  auto entry = [](std::string path, std::string title, std::vector<std::string> tags = {}) {
    playbook::Entry e;
    e.Path = std::move(path);
    e.Title = std::move(title);
    e.Tags = std::move(tags);
    return e;
  };
  playbook::Result empty;
  empty.Stage = "execute";
  empty.Scanned = 4;
  empty.Tagged = 2;
  playbook::Result listed;
  listed.Stage = "review";
  listed.Role = "reviewer";
  listed.Scanned = 9;
  listed.Tagged = 7;
  listed.Matched = 1;
  listed.Checklist = {entry("role/a.md", "First"), entry("role/b.md", "Second", {"go"})};
  listed.Entries = {entry("go/tests.md", "Tables", {"go", "testing"})};
  playbook::Result cut = empty;
  cut.Entries = {entry("x.md", "X")};
  cut.Truncated = true;
  cut.OmittedCount = 3;
  cut.MaxBytes = 65536;
  EXPECT_EQ(renderReadingList(empty),
            "--- playbook: stage execute · 4 scanned, 2 tagged, 0 matched ---\n"
            "(no entry applies to this task at this stage)\n"
            "--- end playbook ---\n\n");
  EXPECT_EQ(renderReadingList(listed),
            "--- playbook: stage review · role reviewer · 9 scanned, 7 tagged, 1 matched ---\n"
            "- role/a.md — First\n"
            "- role/b.md — Second [go]\n"
            "- go/tests.md — Tables [go testing]\n"
            "--- end playbook ---\n\n");
  EXPECT_EQ(renderReadingList(cut),
            "--- playbook: stage execute · 4 scanned, 2 tagged, 0 matched ---\n"
            "- x.md — X\n"
            "⚠ 3 further entr(y/ies) omitted by the 65536-byte cap\n"
            "--- end playbook ---\n\n");
}

TEST_F(RouteTest, AnInferenceTaskIsAnsweredAndBooked) {
  playbook::Result list;
  list.Stage = "execute";
  list.Matched = 1;
  list.Entries = {playbook::Entry{"a.md", "A", {}, "", 0}};
  coord_.On("GET", "/tasks/t1/playbook?stage=execute", Answer::JSON(200, *base::json::Marshal(list)));
  coord_.Accepts("POST", "/tasks/t1/complete");
  coord_.Accepts("POST", "/ledger");
  ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated("the answer", 11, 7));
  auto r = Seat(BaseConfig());
  wire::Task t = routeTask("t1", "draft");
  t.ContextRefs = {"file:missing"};
  r->stages.handle(base::Context(), t);

  EXPECT_EQ(Prompt(), renderReadingList(list) +
                          "do it\n--- context: file:missing (unavailable: refused: file:missing is not an absolute "
                          "path) ---");
  auto done = coord_.To("POST", "/tasks/t1/complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json::parse(done[0].Body), json::parse(R"({"resultRef":"the answer","lessons":"none","model":"qwen:7b"})"));
  auto rows = coord_.To("POST", "/ledger");
  ASSERT_EQ(rows.size(), 1u);
  const json row = json::parse(rows[0].Body);
  EXPECT_EQ(row["stage"], "draft");
  EXPECT_EQ(row["endpointId"], "e1");
  EXPECT_EQ(row["tokensIn"], 11);
  EXPECT_EQ(row["tokensOut"], 7);
  EXPECT_THAT(Log(), HasSubstr("task t1 done (11→7 tokens, model=qwen:7b answered=\"qwen:7b\")"));
}

TEST_F(RouteTest, WithoutAPlaybookThePromptIsTheBriefAlone) {
  coord_.Refuses("GET", "/tasks/t1/playbook?stage=execute", 503, "busy");
  coord_.Accepts("POST", "/tasks/t1/complete");
  coord_.Accepts("POST", "/ledger");
  ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated("ok"));
  auto r = Seat(BaseConfig());
  r->stages.handle(base::Context(), routeTask("t1", "draft"));
  EXPECT_EQ(Prompt(), "do it");
  EXPECT_THAT(Log(), HasSubstr("task t1: playbook retrieval for stage \"execute\" failed, proceeding on the brief "
                               "alone: GET /tasks/t1/playbook?stage=execute: 503: busy"));
  EXPECT_EQ(coord_.To("POST", "/tasks/t1/complete").size(), 1u);
}

TEST_F(RouteTest, ACoordinatorWithoutAPlaybookIsSaidOnceNotAsAFailure) {
  for (const char* id : {"t1", "t2"}) {
    coord_.Refuses("GET", std::string("/tasks/") + id + "/playbook?stage=execute", 404,
                   "playbook retrieval is not configured on this coordinator: no playbook directory is set");
    coord_.Accepts("POST", std::string("/tasks/") + id + "/complete");
  }
  coord_.Accepts("POST", "/ledger");
  ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated("ok"));
  auto r = Seat(BaseConfig());
  r->stages.handle(base::Context(), routeTask("t1", "draft"));
  r->stages.handle(base::Context(), routeTask("t2", "draft"));
  EXPECT_EQ(Prompt(), "do it");
  const std::string log = Log();
  EXPECT_THAT(log, Not(HasSubstr("failed, proceeding")));
  const std::string said =
      "playbook retrieval is off on this coordinator (playbook retrieval is not configured on "
      "this coordinator: no playbook directory is set): tasks run on their briefs alone";
  ASSERT_THAT(log, HasSubstr(said));
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;
  EXPECT_EQ(coord_.To("POST", "/tasks/t2/complete").size(), 1u);
}

TEST_F(RouteTest, AFailedCompletionIsBookedAtZeroBeforeTheFailure) {
  coord_.Accepts("POST", "/ledger");
  coord_.Accepts("POST", "/tasks/t1/fail");
  ollama_.On(OllamaFake::kGenerate, Answer::Text(400, "bad model"));
  auto r = Seat(BaseConfig());
  r->models.setModelEndpointIDForTest({{"qwen:7b", "e9"}});
  r->stages.handle(base::Context(), routeTask("t1", "draft"));

  std::vector<std::string> order;
  for (const auto& rec : coord_.Requests()) {
    if (rec.Method == "POST") order.push_back(rec.Target);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/ledger", "/tasks/t1/fail"}));
  const json row = json::parse(coord_.To("POST", "/ledger")[0].Body);
  EXPECT_EQ(row["endpointId"], "e9");
  EXPECT_EQ(row["tokensIn"], 0);
  EXPECT_EQ(row["tokensOut"], 0);
  EXPECT_EQ(row["stage"], "draft");
  EXPECT_THAT(Failure("t1").first, HasSubstr("status 400"));
}

TEST_F(RouteTest, ARefusedCompletionPostBooksNothing) {
  coord_.Accepts("POST", "/ledger");
  coord_.Refuses("POST", "/tasks/t1/complete", 409, "not claimed by you");
  ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated("ok"));
  auto r = Seat(BaseConfig());
  r->stages.handle(base::Context(), routeTask("t1", "draft"));
  EXPECT_TRUE(coord_.To("POST", "/ledger").empty());
  EXPECT_THAT(Log(), HasSubstr("report completion for t1: POST /tasks/t1/complete: 409: not claimed by you"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("task t1 done")));
}

// A folder the seat names, outside the temp dir every sandbox covers with
// its own: what a command of the seat may read there, and what it may not.
class ContextFileTest : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    if (!contain::NamespacesOn()) GTEST_SKIP() << "bubblewrap cannot confine commands here";
    std::string tmpl = "/var/tmp/zk-context-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    shown_ = root_ + "/shown";
    fs::create_directories(shown_);
    for (const auto& d : {root_, shown_}) ::chmod(d.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    RouteTest::TearDown();
  }
  std::string Shown(const std::string& name, const std::string& content) const {
    const std::string path = shown_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static void Git(const std::vector<std::string>& args) {
    base::RunOptions o;
    o.Argv = {"git"};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    auto ran = base::RunProgram(o);
    ASSERT_TRUE(ran && ran->Ok()) << base::JoinStrings(args, " ");
  }

  std::string root_, shown_;  // shown_ inside root_
};

TEST_F(ContextFileTest, OnlyWhatTheSeatsCommandsMayReadReachesThePrompt) {
  const std::string notes = Shown("notes.md", "notes");
  const std::string exact = Shown("exact.bin", std::string(kMaxContextFileBytes, 'a'));
  const std::string big = Shown("big.bin", std::string(17 << 20, 'a'));
  // The seat's checkout beside the folder, another one in it.
  const std::string repo = root_ + "/repo", other = shown_ + "/other";
  for (const auto& checkout : {repo, other}) {
    Git({"init", "-q", checkout});
    Git({"-C", checkout, "config", "remote.origin.url", "http://bot:pw-url@127.0.0.1:1/o.git"});
  }
  const std::string closed = Shown("closed/secret", "pw-closed");
  ::chmod(closed.c_str(), 0600);
  ::chmod((shown_ + "/closed").c_str(), 0700);
  // A link from the shown folder to the seat's key, kept in its home.
  const std::string key = Write("home/.ssh/id_ed25519", "PRIVATE KEY");
  fs::create_symlink(key, shown_ + "/innocent.txt");
  const std::string fifo = shown_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  seat::Config cfg = BaseConfig();
  cfg.Path = Write("seat/runner.json", R"({"token":"secret"})");
  cfg.Executor = seat::ExecutorConfig{};
  cfg.Executor->RepoDir = repo;
  cfg.Executor->ReadOnlyPaths = {shown_};
  const std::string cannot = "this seat's commands cannot read ";
  struct Case {
    std::string item, want;  // want: the content, or the start of the refusal
    bool ok;
  };
  const std::vector<Case> cases = {
      {notes, "notes", true},
      {shown_ + "/./notes.md", "notes", true},
      {exact, std::string(kMaxContextFileBytes, 'a'), true},
      {"/etc/passwd", base::ReadFile("/etc/passwd").value_or(""), true},
      // The seat's checkout is never shown; every checkout in a shown folder
      // is masked.
      {repo + "/.git/config", cannot + repo + "/.git/config: No such file or directory", false},
      {other + "/.git/config", cannot + other + "/.git/config: No such file or directory", false},
      // A root runner's commands meet it closed; an unprivileged one's masked.
      {closed, cannot + closed + ": ", false},
      {shown_ + "/innocent.txt", cannot + shown_ + "/innocent.txt: No such file or directory", false},
      {cfg.Path, cannot + cfg.Path + ": No such file or directory", false},
      {dir_ + "/nothing", cannot + dir_ + "/nothing: No such file or directory", false},
      {fifo, "refused: " + fifo + " is not a regular file", false},
      {shown_, "refused: " + shown_ + " is not a regular file", false},
      {big, "refused: " + big + " holds 17825792 bytes, more than the 16777216 a context file may", false},
      {"/proc/version", "refused: /proc/version is under /proc", false},
      {"/dev/null", "refused: /dev/null is under /dev", false},
      {"k=v", "refused: k=v is not an absolute path", false},
  };
  localFiles shared(cfg);
  for (const auto& c : cases) {
    // One prompt's files share one bound: the largest file has a prompt of its own.
    localFiles own(cfg);
    localFiles& files = c.item == exact ? own : shared;
    auto got = files.readContext(base::Context(), c.item);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.item << ": " << got.error().Message();
      EXPECT_EQ(got->size(), c.want.size()) << c.item;
      EXPECT_TRUE(*got == c.want) << c.item;
    } else {
      ASSERT_FALSE(got.has_value()) << c.item;
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want)) << c.item;
    }
  }

  // In a prompt a refusal is the unavailable line; nothing of the file shows.
  auto r = Seat(cfg);
  wire::Task t = routeTask("t1", "draft");
  t.ContextRefs = {notes, repo + "/.git/config"};
  EXPECT_EQ(r->stages.buildPrompt(base::Context(), std::nullopt, t),
            "do it\n--- context: " + notes + " ---\nnotes\n--- context: " + repo +
                "/.git/config (unavailable: " + cannot + repo + "/.git/config: No such file or directory) ---");

  // A seat with no executor block reads through the system's folders alone.
  const seat::Config bare_cfg = BaseConfig();
  localFiles bare(bare_cfg);
  auto system = bare.readContext(base::Context(), "/etc/passwd");
  EXPECT_TRUE(system.has_value()) << system.error().Message();
  auto unnamed = bare.readContext(base::Context(), notes);
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().Message(), cannot + notes + ": No such file or directory");
}

TEST_F(ContextFileTest, APromptsContextFilesAreBoundedTogether) {
  // Three fit, with room for a small one.
  const int64_t third = (kMaxContextBytes - (1 << 20)) / 3;
  const std::string big = Shown("big.bin", std::string(third, 'b'));
  const std::string small = Shown("small.md", "small");
  seat::Config cfg = BaseConfig();
  cfg.Executor = seat::ExecutorConfig{};
  cfg.Executor->ReadOnlyPaths = {shown_};
  auto r = Seat(cfg);
  const std::string together = base::Sprintf(
      "refused: %s holds %d bytes, more than the %d left of the %d the context files of one prompt may hold together",
      big, third, kMaxContextBytes - 3 * third, kMaxContextBytes);
  const std::string line = "\n--- context: " + big + " ---\n" + std::string(third, 'b');
  struct Case {
    std::string name;
    std::vector<std::string> refs;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Named four times, taken three: what is left still takes a smaller file.
      {"one big file named again and again",
       {big, big, big, big, small},
       "do it" + line + line + line + "\n--- context: " + big + " (unavailable: " + together +
           ") ---\n--- context: " + small + " ---\nsmall"},
      // Past the count nothing more is read, and one line says so.
      {"more names than a prompt reads", std::vector<std::string>(kMaxContextFiles + 3, "relative"),
       "do it" +
           [] {
             std::string lines;
             for (size_t i = 0; i < kMaxContextFiles; ++i) {
               lines += "\n--- context: relative (unavailable: refused: relative is not an absolute path) ---";
             }
             return lines;
           }() +
           base::Sprintf(
               "\n--- context: 3 more files (unavailable: refused: a prompt reads at most %d context files) ---",
               kMaxContextFiles)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Task t = routeTask("t1", "draft");
    t.ContextRefs = c.refs;
    const std::string prompt = r->stages.buildPrompt(base::Context(), std::nullopt, t);
    EXPECT_EQ(prompt.size(), c.want.size());
    EXPECT_TRUE(prompt == c.want) << prompt.substr(0, 400);
  }
}

}  // namespace
}  // namespace zk::runner::route_tests
