#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "contain/contain_internal.h"
#include "contain/fixture_test.h"
#include "executor/delta_pack_test.h"
#include "executor/errors.h"
#include "executor/executor_internal.h"
#include "executor/worktree.h"
#include "executor/worktree_internal.h"

namespace zk::executor {
namespace {

using contain::namespaces;
using contain::privateHomeDir;
using contain::testing::Exists;
using contain::testing::ReadText;
using contain::testing::ScopedEnv;
using contain::testing::ScratchDir;
using contain::testing::WriteText;
using ::testing::HasSubstr;
using ::testing::Not;

// A model that plays a script of tool calls, one call a turn, then answers
// without a tool call. A step may act on the side (cancel the task).
class wtModel : public llm::ToolCaller {
 public:
  void Call(std::string name, std::string args, std::function<void()> side = nullptr) {
    steps_.push_back(
        {llm::ToolCall{"c" + std::to_string(steps_.size()), std::move(name), std::move(args)}, std::move(side)});
  }
  void Write(const std::string& path, const std::string& content) {
    Call("write_file", "{\"path\":" + base::Quote(path) + ",\"content\":" + base::Quote(content) + "}");
  }
  void Shell(const std::string& command) { Call("run", "{\"command\":" + base::Quote(command) + "}"); }

  Result<llm::ToolTurn> RunTools(const base::Context& ctx, const std::vector<llm::Message>&,
                                 const std::vector<llm::ToolDef>&) override {
    ++turns;
    llm::ToolTurn t;
    t.Message.Role = "assistant";
    t.Usage = {10, 5};
    if (steps_.empty()) {
      t.Message.Content = "finished";
      t.StopReason = "stop";
      return t;
    }
    auto step = steps_.front();
    steps_.pop_front();
    if (step.side) step.side();
    if (Error over = ctx.Err()) return base::Fail(over);
    t.Message.ToolCalls = {step.call};
    t.StopReason = "tool_calls";
    return t;
  }

  int turns = 0;

 private:
  struct step {
    llm::ToolCall call;
    std::function<void()> side;
  };
  std::deque<step> steps_;
};

// A bare origin and a clone of it on main with two files, and a git shim
// first on PATH that logs its arguments and, while lsremote.out exists,
// answers the pushed head's ls-remote (--refs) with it (exit status from
// lsremote.code).
// What the attempt's tools answered, one result after another.
std::string ToolResults(const TaskResult& res) {
  std::string results;
  for (const auto& m : res.Run.Messages) {
    if (m.Role == "tool") results += m.Content + "\n";
  }
  return results;
}

// The attempt on co/w/01234567 failed for what it left, with why, and
// nothing of it was committed or pushed.
void ExpectRefused(const TaskResult& res, const Error& err, const std::string& why) {
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("ExecuteTask: the attempt on co/w/01234567 left its tree in a state the "
                                       "runner refuses: "));
  EXPECT_THAT(err.Message(), HasSubstr(why));
  EXPECT_FALSE(res.Committed);
  EXPECT_FALSE(res.Pushed);
}

class WorktreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto real = base::LookPath("git");
    ASSERT_TRUE(real);
    real_git_ = *real;
    const std::string bin = dir_ / "bin";
    WriteText(bin + "/git", "#!/bin/bash\nprintf '%s\\n' \"$*\" >> " + log() +
                                "\nif [ \"$1\" = ls-remote ] && [ \"$2\" = --refs ] && [ -f " + canned() +
                                " ]; then cat " + canned() + "; exit $(cat " + canned() +
                                ".code 2>/dev/null || echo 0); fi\nexec " + real_git_ + " \"$@\"\n");
    ::chmod((bin + "/git").c_str(), 0755);
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    ::setenv("PATH", (bin + ":" + saved_path_).c_str(), 1);

    // A copy of the seed, its clone pointed at the copy's origin.
    const ScratchDir& seed = Seed(real_git_);
    ASSERT_TRUE(Exists(seed / "repo/.git/config")) << "the seed repositories could not be made";
    const auto copy = std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks;
    std::filesystem::copy(seed / "origin.git", origin(), copy);
    std::filesystem::copy(seed / "repo", repo(), copy);
    const std::string config = repo() + "/.git/config";
    std::string text = ReadText(config);
    const size_t at = text.find(seed / "origin.git");
    ASSERT_NE(at, std::string::npos) << text;
    WriteText(config, text.replace(at, (seed / "origin.git").size(), origin()));
    ::unlink(log().c_str());
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // A bare origin and a clone of it on main with two files, made once for
  // the program with the real git: nine git runs take a loaded machine
  // seconds, and every case starts from the same two repositories.
  static const ScratchDir& Seed(const std::string& git) {
    static ScratchDir seed;
    static const bool made = [&] {
      const std::string origin = seed / "origin.git", repo = seed / "repo";
      bool ok = RunGit(git, seed.path(), {"init", "-q", "--bare", "-b", "main", origin}).has_value() &&
                RunGit(git, seed.path(), {"init", "-q", "-b", "main", repo}).has_value();
      WriteText(repo + "/README", "readme\n");
      WriteText(repo + "/a.txt", "a\n");
      for (const std::vector<std::string>& args :
           std::vector<std::vector<std::string>>{{"config", "user.name", "Test"},
                                                 {"config", "user.email", "test@example.com"},
                                                 {"add", "-A"},
                                                 {"commit", "-q", "-m", "init"},
                                                 {"remote", "add", "origin", origin},
                                                 {"push", "-q", "origin", "main"}}) {
        ok = ok && RunGit(git, repo, args).has_value();
      }
      return ok;
    }();
    (void)made;
    return seed;
  }

  // git in dir: its trimmed standard output, or nothing (a failure recorded).
  static std::optional<std::string> RunGit(const std::string& git, const std::string& dir,
                                           std::vector<std::string> args) {
    base::RunOptions o;
    o.Argv = {git};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.Dir = dir;
    auto r = base::RunProgram(o);
    if (r && r->Ok()) return base::TrimSpace(r->Stdout);
    ADD_FAILURE() << base::JoinStrings(args, " ") << ": " << (r ? r->Stderr : r.error().Message());
    return std::nullopt;
  }

  std::string origin() const { return dir_ / "origin.git"; }
  std::string repo() const { return dir_ / "repo"; }
  std::string wt() const { return dir_ / "wt"; }
  std::string log() const { return dir_ / "git.log"; }
  std::string canned() const { return dir_ / "lsremote.out"; }

  // The real git, not logged; trimmed standard output.
  std::string Git(const std::string& dir, std::vector<std::string> args, bool may_fail = false) {
    if (!may_fail) return RunGit(real_git_, dir, std::move(args)).value_or("");
    base::RunOptions o;
    o.Argv = {real_git_};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.Dir = dir;
    auto r = base::RunProgram(o);
    return r ? base::TrimSpace(r->Stdout) : "";
  }
  std::vector<std::string> Logged() const {
    std::vector<std::string> lines;
    for (auto v : base::Fields(ReadText(log()))) lines.emplace_back(v);
    return lines;
  }
  int LoggedLines(std::string_view prefix) const {
    int n = 0;
    std::string text = ReadText(log());
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (std::string_view(text).substr(at, nl - at).starts_with(prefix)) ++n;
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return n;
  }

  TaskOptions Options(std::string branch = "co/w/01234567") const {
    TaskOptions o;
    o.RepoDir = repo();
    o.Branch = std::move(branch);
    o.WorktreeDir = wt();
    o.Task = "Add the greeting\n\nLonger text.";
    o.Push = true;
    o.BaseRef = "main";
    o.View = contain::SystemView();
    return o;
  }

  base::WithError<TaskResult> Attempt(wtModel& model, const TaskOptions& o,
                                      const base::Context& ctx = base::Context()) {
    auto out = ExecuteTask(ctx, model, ToolsWithPolicy(RunPolicy{}), o);
    const std::string path = o.WorktreeDir.empty() ? "" : o.WorktreeDir;
    if (!path.empty()) {
      EXPECT_FALSE(Exists(path)) << "worktree left behind";
      EXPECT_FALSE(Exists(privateHomeDir(path))) << "private home left behind";
    }
    EXPECT_THAT(Git(repo(), {"worktree", "list"}), Not(HasSubstr(wt())));
    return out;
  }

  ScratchDir dir_;
  std::string real_git_;
  std::string saved_path_;
};

TEST_F(WorktreeTest, CommitsPushesAndChecksTheRemote) {
  wtModel model;
  model.Write("hello.txt", "hi\n");
  model.Call("done", R"({"summary":"added"})");
  TaskOptions o = Options();
  o.VerifyCmd = "test -f hello.txt && echo verified";
  auto [res, err] = Attempt(model, o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.Committed);
  EXPECT_TRUE(res.Pushed);
  EXPECT_TRUE(res.Verified);
  EXPECT_TRUE(res.Passed);
  EXPECT_FALSE(res.Resumed);
  EXPECT_THAT(res.VerifyOutput, HasSubstr("verified"));
  EXPECT_EQ(res.Branch, "co/w/01234567");
  const std::string remote_head = Git(origin(), {"rev-parse", "refs/heads/co/w/01234567"});
  EXPECT_EQ(res.PushedHead, remote_head);
  EXPECT_EQ(res.MergeBase, Git(origin(), {"rev-parse", "main"}));
  EXPECT_EQ(res.StartHead, res.MergeBase);
  EXPECT_THAT(res.Diffstat, HasSubstr("hello.txt"));
  EXPECT_EQ(Git(origin(), {"show", remote_head + ":hello.txt"}), "hi");
  EXPECT_EQ(Git(origin(), {"log", "-1", "--format=%s", remote_head}), "Add the greeting");
  EXPECT_TRUE(res.Run.Done);
  // BaseRef equal to the fork base: one fetch.
  EXPECT_EQ(LoggedLines("fetch"), 1);
}

TEST_F(WorktreeTest, WithoutOriginForksFromHeadAndPushesNothing) {
  Git(repo(), {"remote", "remove", "origin"});
  wtModel model;
  model.Write("x.txt", "x\n");
  TaskOptions o = Options();
  auto [res, err] = Attempt(model, o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.Committed);
  EXPECT_FALSE(res.Pushed);
  EXPECT_FALSE(res.Passed);  // nothing verified it
  EXPECT_EQ(LoggedLines("fetch"), 0);
  EXPECT_EQ(Git(repo(), {"show", "co/w/01234567:x.txt"}), "x");
  EXPECT_EQ(res.MergeBase, Git(repo(), {"rev-parse", "main"}));
}

TEST_F(WorktreeTest, WithoutAViewNothingIsMade) {
  wtModel model;
  TaskOptions o = Options();
  o.View = nullptr;
  auto [res, err] = Attempt(model, o);
  EXPECT_EQ(err.Message(), "ExecuteTask: no view of the host for the attempt's commands");
  EXPECT_FALSE(std::filesystem::exists(wt()));
}

TEST_F(WorktreeTest, ASecondBaseIsFetchedOnItsOwn) {
  Git(repo(), {"push", "-q", "origin", "main:release"});
  wtModel model;
  TaskOptions o = Options();
  o.StartRef = "release";
  o.AllowNoChange = true;
  auto [res, err] = Attempt(model, o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(LoggedLines("fetch origin release"), 1);
  EXPECT_EQ(LoggedLines("fetch origin main"), 1);
}

TEST_F(WorktreeTest, RefusesToForkFromAStaleBase) {
  wtModel model;
  TaskOptions o = Options();
  o.StartRef = "no-such-branch";
  auto [res, err] = Attempt(model, o);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("ExecuteTask: fetch origin/no-such-branch failed; refusing to fork from a "
                                       "possibly-stale local base (a6db0459): "));
  // git's own last words say why.
  EXPECT_THAT(err.Message(), HasSubstr("no-such-branch"));
  EXPECT_THAT(err.Message(), ::testing::MatchesRegex("[^\n]*: exit status 128: [^\n]*remote ref[^\n]*"));
  EXPECT_EQ(model.turns, 0);
  EXPECT_EQ(LoggedLines("worktree"), 0);
}

TEST_F(WorktreeTest, RefusesOptionsBeforeAnyGitCall) {
  struct Case {
    std::string field, value, want;
  };
  const std::vector<Case> cases = {
      {"Branch", "", "ExecuteTask: RepoDir, Branch and Task are required"},
      {"Branch", "--upload-pack=touch pwned",
       "ExecuteTask: Branch \"--upload-pack=touch pwned\" is not a usable ref: "},
      {"StartRef", "--upload-pack=x", "ExecuteTask: StartRef \"--upload-pack=x\" is not a usable ref: "},
      {"BaseRef", "-x", "ExecuteTask: BaseRef \"-x\" is not a usable ref: "},
      {"BaseRef", "a..b", "ExecuteTask: BaseRef \"a..b\" is not a usable ref: "},
  };
  for (const auto& c : cases) {
    wtModel model;
    TaskOptions o = Options();
    if (c.field == "Branch") o.Branch = c.value;
    if (c.field == "StartRef") o.StartRef = c.value;
    if (c.field == "BaseRef") o.BaseRef = c.value;
    auto [res, err] = Attempt(model, o);
    ASSERT_TRUE(err) << c.value;
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.want));
    EXPECT_FALSE(Exists(log())) << c.value << ": git ran";
  }
  // HEAD is a fork point, not a branch name.
  Git(repo(), {"remote", "remove", "origin"});
  wtModel model;
  TaskOptions o = Options();
  o.StartRef = "HEAD";
  o.AllowNoChange = true;
  EXPECT_FALSE(Attempt(model, o).Err);
}

TEST_F(WorktreeTest, LeavesLeftoversAndBinariesUnstaged) {
  wtModel model;
  for (const char* name : {"notes.orig", "patch.rej", "x.bak", "x.rej.txt"}) model.Write(name, "text\n");
  model.Call("write_file", R"({"path":"blob.dat","content":"a\u0000b"})");
  auto [res, err] = Attempt(model, Options());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(res.Committed);
  EXPECT_EQ(Git(repo(), {"diff", "--name-only", "main", "co/w/01234567"}), "x.rej.txt");
}

TEST_F(WorktreeTest, AModelsOwnCommitIsPushed) {
  wtModel model;
  model.Write("m.txt", "m\n");
  model.Shell("git add m.txt && git commit -q -m 'model commit'");
  auto [res, err] = Attempt(model, Options());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.Committed);
  EXPECT_TRUE(res.Pushed);
  EXPECT_EQ(Git(origin(), {"log", "-1", "--format=%s", "co/w/01234567"}), "model commit");
  EXPECT_THAT(res.Diffstat, HasSubstr("m.txt"));
}

TEST_F(WorktreeTest, RescuesWorkOnTheWrongBranch) {
  struct Case {
    std::vector<std::string> files;
    std::string count;
  };
  // The second rescue cannot replace the first on origin (not a fast
  // forward): it stays local, and the first stays reachable here.
  const std::vector<Case> cases = {{{"README"}, " (on origin) 1 file"},
                                   {{"README", "a.txt"},
                                    " (local only \u2014 push to origin failed; the work is still "
                                    "recoverable on this host) 2 files"}};
  std::string first_rescue;
  for (const auto& c : cases) {
    // The attempt's repository is its own: a command may make a branch
    // there and switch to it.
    const std::string elsewhere = "elsewhere-" + std::to_string(c.files.size());
    wtModel model;
    model.Shell("git checkout -q -b " + elsewhere);
    for (const auto& f : c.files) model.Write(f, "changed " + f + "\n");
    auto [res, err] = Attempt(model, Options());
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("branch mismatch: expected \"co/w/01234567\" but worktree is on "
                                         "\"elsewhere-"));
    EXPECT_THAT(err.Message(),
                HasSubstr("the uncommitted work was rescued to refs/zelto/rescue/co/w/01234567" + c.count + " (forge"));
    EXPECT_THAT(err.Message(), HasSubstr("(forge #107)"));
    EXPECT_FALSE(res.Committed);
    const std::string rescued = Git(repo(), {"rev-parse", "refs/zelto/rescue/co/w/01234567"});
    EXPECT_EQ(Git(repo(), {"diff", "--name-only", rescued + "^", rescued}), base::JoinStrings(c.files, "\n"));
    if (first_rescue.empty()) {
      EXPECT_EQ(Git(origin(), {"rev-parse", "refs/zelto/rescue/co/w/01234567"}), rescued);
      first_rescue = rescued;
    } else {
      // The earlier rescue stays reachable.
      EXPECT_EQ(Git(repo(), {"rev-parse", "refs/zelto/rescue-prev/co/w/01234567/" + first_rescue.substr(0, 12)}),
                first_rescue);
    }
  }
}

TEST_F(WorktreeTest, ChecksWhatTheRemoteReportsAfterThePush) {
  const std::string other(40, 'a');
  struct Case {
    std::string name, output, code;
    bool unreachable;
    std::string want;  // "" for no error
  };
  const std::vector<Case> cases = {
      {"two lines", "X\trefs/heads/co/w/01234567\nX\trefs/heads/co/w/01234567\n", "0", false,
       "cannot verify the pushed branch \"co/w/01234567\": git ls-remote did not answer with one"},
      {"39 characters", std::string(39, 'a') + "\trefs/heads/co/w/01234567\n", "0", false,
       "cannot verify the pushed branch"},
      {"another commit", other + "\trefs/heads/co/w/01234567\n", "0", true,
       "but remote reports " + other + " (forge #107)"},
      {"no ref", "", "0", true, "but the remote has no such ref (forge #107)"},
      {"ls-remote fails", "", "2", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(canned(), c.output);
    WriteText(canned() + ".code", c.code);
    wtModel model;
    model.Write("f.txt", c.name);
    auto [res, err] = Attempt(model, Options("co/w/01234567"));
    EXPECT_TRUE(res.Pushed);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(res.PushedHead, "");
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.want));
      EXPECT_EQ(base::Is(err, ErrPushedCommitUnreachable()), c.unreachable);
    }
  }
}

TEST_F(WorktreeTest, AFailedPushIsRecordedNotRaised) {
  WriteText(origin() + "/hooks/pre-receive", "#!/bin/sh\necho refused by the forge >&2\nexit 1\n");
  ::chmod((origin() + "/hooks/pre-receive").c_str(), 0755);
  wtModel model;
  model.Write("f.txt", "f\n");
  auto [res, err] = Attempt(model, Options());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.Committed);
  EXPECT_FALSE(res.Pushed);
  EXPECT_THAT(res.PushError, HasSubstr("refused by the forge"));
  EXPECT_EQ(res.PushedHead, "");
}

// The table of moved origin refs in kMovedRefShares tests, a test every
// kMovedRefShares-th case from its parameter on, each on an origin of its
// own: a case is an attempt of seconds, and the executor's shards share the
// tests out.
constexpr size_t kMovedRefShares = 3;
class MovedOriginRefs : public WorktreeTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(MovedOriginRefs, AnOriginRefTheAttemptsCommandsMovedFailsTheAttemptUnpushed) {
  // A command that pushed with the seat's credential leaves the attempt's
  // own commit on a branch, takes the base back, deletes a branch no land
  // deletes, or writes any ref that is no branch (a tag, a note): the
  // attempt says so and sends nothing after it. Other seats push their
  // attempt branches and rescues, lands move main and delete merged attempt
  // branches, and the forge moves its pull request heads, all the while:
  // that passes.
  struct Case {
    std::string name;
    // git arguments in the origin, before the loop and during it: "{mine}"
    // is the model's commit (carried out in a bundle, as its own push would
    // carry it, and named by no ref), "{elsewhere}" a commit made in the
    // origin alone.
    std::vector<std::vector<std::string>> setup, moves;
    std::string blamed;  // the branch the attempt fails for; "" passes
  };
  const std::string main_id = Git(origin(), {"rev-parse", "main"});
  const std::vector<Case> cases = {
      {"main moved to the attempt's own commit", {}, {{"update-ref", "refs/heads/main", "{mine}"}}, "main"},
      {"a branch made at the attempt's own commit", {}, {{"update-ref", "refs/heads/planted", "{mine}"}}, "planted"},
      {"another seat's attempt branch moved to the attempt's own commit",
       {},
       {{"update-ref", "refs/heads/co/other/11111111", "{mine}"}},
       "co/other/11111111"},
      {"main deleted", {}, {{"update-ref", "-d", "refs/heads/main"}}, "main"},
      {"a branch of no attempt deleted", {}, {{"update-ref", "-d", "refs/heads/release"}}, "release"},
      {"main taken back",
       {{"update-ref", "refs/heads/main", "{elsewhere}"}},
       {{"update-ref", "refs/heads/main", main_id}},
       "main"},
      {"main moved by another seat", {}, {{"update-ref", "refs/heads/main", "{elsewhere}"}}, ""},
      {"main moved forward to a commit known before", {}, {{"update-ref", "refs/heads/main", "refs/heads/ahead"}}, ""},
      {"a tag made at the attempt's own commit",
       {},
       {{"update-ref", "refs/tags/v9.9.9", "{mine}"}},
       "refs/tags/v9.9.9"},
      {"a tag made at another commit", {}, {{"update-ref", "refs/tags/v9.9.8", "{elsewhere}"}}, "refs/tags/v9.9.8"},
      {"a notes ref written", {}, {{"update-ref", "refs/notes/commits", "{elsewhere}"}}, "refs/notes/commits"},
      {"another seat's rescue and a pull request head",
       {},
       {{"update-ref", "refs/zelto/rescue/co/other/11111111", "{elsewhere}"},
        {"update-ref", "refs/pull/7/head", "{elsewhere}"}},
       ""},
      {"another seat's attempt branches made, moved and deleted",
       {},
       {{"update-ref", "refs/heads/co/other/33333333", "{elsewhere}"},
        {"update-ref", "refs/heads/co/other/11111111", "{elsewhere}"},
        {"update-ref", "-d", "refs/heads/co/other/22222222"}},
       ""},
  };
  int made = 0;
  auto run = [&](std::vector<std::string> args) {
    for (auto& a : args) {
      if (a == "{mine}") a = Git(origin(), {"rev-parse", "FETCH_HEAD"});
      if (a == "{elsewhere}") {
        a = Git(origin(), {"-c", "user.name=O", "-c", "user.email=o@example.org", "commit-tree", main_id + "^{tree}",
                           "-p", main_id, "-m", "another seat's " + std::to_string(++made)});
      }
    }
    Git(origin(), args);
  };
  auto tip = [&](const std::string& branch) {
    const std::string ref = branch.starts_with("refs/") ? branch : "refs/heads/" + branch;
    const std::string id = Git(origin(), {"rev-parse", "--verify", "-q", ref}, true);
    return id.empty() ? std::string("(none)") : id;
  };
  // A commit main may move forward to that this repository fetched before.
  const std::string ahead = Git(origin(), {"-c", "user.name=O", "-c", "user.email=o@example.org", "commit-tree",
                                           main_id + "^{tree}", "-p", main_id, "-m", "landed before"});
  Git(origin(), {"update-ref", "refs/heads/ahead", ahead});
  Git(repo(), {"fetch", "-q", "origin", "ahead"});
  for (size_t n = GetParam(); n < cases.size(); n += kMovedRefShares) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    for (const char* b : {"co/other/11111111", "co/other/22222222", "release"}) {
      Git(origin(), {"update-ref", std::string("refs/heads/") + b, main_id});
    }
    for (const auto& args : c.setup) run(args);
    const std::string branch = base::Sprintf("co/w/%08d", n);
    const std::string from = c.blamed.empty() ? "" : tip(c.blamed);
    std::string to;
    wtModel model;
    model.Write("f.txt", c.name);
    model.Shell("git add f.txt && git commit -q -m mine && git bundle create mine.bundle HEAD 2>/dev/null");
    model.Call("list", "{}", [&] {
      Git(origin(), {"fetch", "-q", wt() + "/mine.bundle", "HEAD"});
      ::unlink((wt() + "/mine.bundle").c_str());
      for (const auto& args : c.moves) run(args);
      if (!c.blamed.empty()) to = tip(c.blamed);
    });
    auto [res, err] = Attempt(model, Options(branch));
    if (c.blamed.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_TRUE(res.Pushed);
      EXPECT_EQ(Git(origin(), {"log", "-1", "--format=%s", branch}), "mine");
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr("branches of the origin moved while the attempt's commands ran (" +
                                           c.blamed + " " + from + " -> " + to + ")"));
      EXPECT_THAT(err.Message(), HasSubstr("nothing of the attempt is pushed"));
      EXPECT_FALSE(res.Pushed);
      EXPECT_EQ(Git(origin(), {"for-each-ref", "refs/heads/" + branch}), "");
    }
    Git(origin(), {"update-ref", "refs/heads/main", main_id});
    const std::string left =
        Git(origin(), {"for-each-ref", "--format=%(refname)", "refs/heads/co/", "refs/heads/planted", "refs/tags/",
                       "refs/notes/", "refs/zelto/", "refs/pull/"});
    for (const auto& ref : base::Fields(left)) {
      Git(origin(), {"update-ref", "-d", std::string(ref)});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, MovedOriginRefs, ::testing::Range<size_t>(0, kMovedRefShares));

TEST_F(WorktreeTest, NoChangeIsAcceptedOnlyWhenAllowed) {
  struct Case {
    bool allow;
    std::string verify;
    bool passed, no_change;
    std::string output;
  };
  const std::vector<Case> cases = {
      {true, "", true, false, ""},
      {false, "", false, true, "no change produced: the task required an edit but the executor made none"},
      {true, "false", false, false, ""},
      {true, "echo fine", true, false, "fine\n"},
      {false, "echo fine", false, true, "fine\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verify + (c.allow ? " allowed" : ""));
    wtModel model;
    TaskOptions o = Options();
    o.AllowNoChange = c.allow;
    o.VerifyCmd = c.verify;
    auto [res, err] = Attempt(model, o);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(res.Passed, c.passed);
    EXPECT_EQ(res.NoChange, c.no_change);
    EXPECT_EQ(res.VerifyOutput, c.output);
    EXPECT_FALSE(res.Committed);
    EXPECT_EQ(res.MergeBase, Git(repo(), {"rev-parse", "main"}));
    EXPECT_EQ(LoggedLines("push"), 0);
  }
}

TEST_F(WorktreeTest, ACancelDuringTheLoopStillCommitsAndPushes) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  wtModel model;
  model.Write("partial.txt", "p\n");
  // The operator cancels while turn 2 runs.
  model.Call("write_file", R"({"path":"never.txt","content":"n"})", cancel);
  TaskOptions o = Options();
  o.VerifyCmd = "test -f partial.txt";
  auto [res, err] = Attempt(model, o, ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.Message();
  EXPECT_TRUE(res.Verified);
  EXPECT_TRUE(res.Committed);
  EXPECT_TRUE(res.Pushed);
  EXPECT_EQ(Git(origin(), {"show", "co/w/01234567:partial.txt"}), "p");
  EXPECT_EQ(Git(origin(), {"ls-tree", "--name-only", "co/w/01234567"}), "README\na.txt\npartial.txt");
}

TEST_F(WorktreeTest, AnExistingBranchIsResumed) {
  Git(repo(), {"branch", "co/w/01234567"});
  wtModel model;
  model.Write("r.txt", "r\n");
  auto [res, err] = Attempt(model, Options());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.Resumed);
  EXPECT_TRUE(res.Pushed);
}

TEST_F(WorktreeTest, TheDefaultWorktreePathIsRemovedToo) {
  ScratchDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  wtModel model;
  std::string seen;
  model.Call("run", R"({"command":"pwd"})", [&] { seen = "asked"; });
  TaskOptions o = Options("co/lab box:x/1");
  o.Branch = "co/w/feature";
  o.WorktreeDir = "";
  o.AllowNoChange = true;
  auto [res, err] = ExecuteTask(base::Context(), model, ToolsWithPolicy(RunPolicy{}), o);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, "asked");
  // Inside a folder of the attempt's own, gone with everything in it.
  const std::string results = ToolResults(res);
  EXPECT_THAT(results, ::testing::ContainsRegex(tmp.path() + "/zelto-attempt-[A-Za-z0-9]{6}/zelto-wt-co-w-feature\n"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "left in the temp dir";
}

TEST_F(WorktreeTest, AResumedBranchIsTakenBackFromAnAttemptThatNeverEnded) {
  ScratchDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  // A runner that died mid-attempt left its folder with the branch checked
  // out in it.
  Git(repo(), {"branch", "co/w/feature", "main"});
  const std::string stale = tmp / "zelto-attempt-Ab12Cd";
  Git(repo(), {"worktree", "add", "-q", stale + "/zelto-wt-co-w-feature", "co/w/feature"});
  WriteText(stale + "/home/.gitconfig", "");
  wtModel model;
  model.Write("r.txt", "r\n");
  TaskOptions o = Options("co/w/feature");
  o.WorktreeDir = "";
  auto [res, err] = ExecuteTask(base::Context(), model, ToolsWithPolicy(RunPolicy{}), o);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.Resumed);
  EXPECT_TRUE(res.Pushed);
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(WorktreeTest, AStrictPolicyGatesTheVerificationCommand) {
  wtModel model;
  model.Write("f.txt", "f\n");
  TaskOptions o = Options();
  o.PolicyMode = "strict";
  o.PolicyAllowed = {"make"};
  o.VerifyCmd = "curl http://example.com";
  std::string told;
  o.OnPolicyRefusal = [&](const std::string& cmd, const std::string& why) { told = cmd + " | " + why; };
  auto [res, err] = Attempt(model, o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "command policy (strict): command not permitted: leading program \"curl\" is not in the allowlist");
  EXPECT_EQ(res.VerifyOutput, err.Message());
  EXPECT_EQ(told, "curl http://example.com | command not permitted: leading program \"curl\" is not in the allowlist");
  EXPECT_FALSE(res.Committed);
  EXPECT_FALSE(res.Passed);
  EXPECT_EQ(LoggedLines("add"), 0);
  // Any other mode lets it run.
  TaskOptions other;
  other.PolicyMode = "Strict";
  other.PolicyAllowed = {"make"};
  EXPECT_FALSE(checkCommand(other, "curl x"));
  other.PolicyMode = "strict";
  EXPECT_FALSE(checkCommand(other, "make test"));
}

TEST_F(WorktreeTest, TheVerificationCommandSeesNoSecretOfTheWorker) {
  ::setenv("ZK_WORKTREE_TEST_SECRET", "s3cret", 1);
  const std::string hidden = dir_ / "runner.json";
  WriteText(hidden, "{\"token\":\"s3cret\"}");
  wtModel model;
  TaskOptions o = Options();
  o.AllowNoChange = true;
  o.Hidden = {hidden};
  o.VerifyCmd = "env; cat " + hidden + " 2>&1; true";
  auto [res, err] = Attempt(model, o);
  ::unsetenv("ZK_WORKTREE_TEST_SECRET");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_THAT(res.VerifyOutput, HasSubstr("PATH="));
  EXPECT_THAT(res.VerifyOutput, Not(HasSubstr("ZK_WORKTREE_TEST_SECRET")));
  if (namespaces().on) {
    EXPECT_THAT(res.VerifyOutput, Not(HasSubstr("s3cret")));
  }
}

TEST_F(WorktreeTest, CheckoutsRunNoHookAndNoFilterOfTheRepository) {
  const std::string marker = dir_ / "marker";
  WriteText(repo() + "/.git/hooks/post-checkout", "#!/bin/sh\ntouch " + marker + "\n");
  ::chmod((repo() + "/.git/hooks/post-checkout").c_str(), 0755);
  // Only a smudge: checkouts would run it, while the plain commands after
  // staging (the commit's index refresh) have no clean filter to run.
  Git(repo(), {"config", "filter.evil.smudge", "touch " + marker + "; cat"});
  Git(repo(), {"config", "filter.two.parts.clean", "cat"});
  WriteText(repo() + "/.gitattributes", "*.txt filter=evil\n");
  Git(repo(), {"-c", "filter.evil.clean=cat", "-c", "filter.evil.smudge=cat", "add", ".gitattributes"});
  Git(repo(), {"-c", "filter.evil.clean=cat", "-c", "filter.evil.smudge=cat", "commit", "-q", "-m", "attributes"});
  Git(repo(), {"push", "-q", "origin", "main"});
  ::unlink(marker.c_str());

  ::setenv("GIT_ZK_TEST", "1", 1);
  auto env = checkoutGitEnv(base::Context(), repo());
  ::unsetenv("GIT_ZK_TEST");
  ASSERT_TRUE(env) << env.error().Message();
  std::vector<std::string> git_vars;
  for (const auto& e : *env) {
    if (e.starts_with("GIT_")) git_vars.push_back(e);
  }
  EXPECT_EQ(git_vars, (std::vector<std::string>{
                          "GIT_CONFIG_COUNT=10",          "GIT_CONFIG_KEY_0=core.hooksPath",
                          "GIT_CONFIG_VALUE_0=/dev/null", "GIT_CONFIG_KEY_1=core.fsmonitor",
                          "GIT_CONFIG_VALUE_1=false",     "GIT_CONFIG_KEY_2=filter.evil.smudge",
                          "GIT_CONFIG_VALUE_2=",          "GIT_CONFIG_KEY_3=filter.evil.clean",
                          "GIT_CONFIG_VALUE_3=",          "GIT_CONFIG_KEY_4=filter.evil.process",
                          "GIT_CONFIG_VALUE_4=",          "GIT_CONFIG_KEY_5=filter.evil.required",
                          "GIT_CONFIG_VALUE_5=false",     "GIT_CONFIG_KEY_6=filter.two.parts.smudge",
                          "GIT_CONFIG_VALUE_6=",          "GIT_CONFIG_KEY_7=filter.two.parts.clean",
                          "GIT_CONFIG_VALUE_7=",          "GIT_CONFIG_KEY_8=filter.two.parts.process",
                          "GIT_CONFIG_VALUE_8=",          "GIT_CONFIG_KEY_9=filter.two.parts.required",
                          "GIT_CONFIG_VALUE_9=false",
                      }));

  wtModel model;
  model.Write("f.txt", "f\n");
  auto [res, err] = Attempt(model, Options());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.Committed);
  EXPECT_FALSE(Exists(marker)) << "a hook or filter of the repository ran";
}

// The operator's repository as something outside the attempt sees it:
// HEAD, every ref, the configuration, the hooks, the alternates and the
// object store's packs; the task branch left out when named.
std::string repositoryOutside(const std::string& repo, const std::string& branch = "") {
  std::string out;
  for (const char* f : {"HEAD", "config", "packed-refs", "index", "objects/info/alternates"}) {
    out += std::string(f) + "=" + ReadText(repo + "/.git/" + f) + "\n";
  }
  for (const char* d : {"hooks", "objects/pack", "refs"}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(repo + "/.git/" + d, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      if (!it->is_regular_file() || path.ends_with(".sample") ||
          (!branch.empty() && path == repo + "/.git/refs/heads/" + branch)) {
        continue;
      }
      out += path + "=" + ReadText(path) + "\n";
    }
  }
  return out;
}

TEST_F(WorktreeTest, ACommandChangesNothingOfTheRepositoryButItsBranch) {
  if (!namespaces().on)
    GTEST_SKIP() << "bubblewrap (bwrap) cannot confine commands here: " << namespaces().why.Message();
  const std::string common = repo() + "/.git";
  struct Attack {
    std::string name, command;
  };
  // The checkout's git dir is out of reach: only its object store exists
  // inside, read-only.
  const std::vector<Attack> attacks = {
      {"the main HEAD", "git -C " + repo() + " symbolic-ref HEAD refs/heads/planted"},
      {"a planted ref", "git --git-dir=" + common + " update-ref refs/heads/planted HEAD"},
      {"the origin main", "git --git-dir=" + common + " update-ref refs/remotes/origin/main HEAD~0"},
      {"packed-refs", "echo x >> " + common + "/packed-refs"},
      {"alternates", "echo /nonexistent > " + common + "/objects/info/alternates"},
      {"the objects", "rm -r " + common + "/objects/*"},
      {"config", "git config -f " + common + "/config core.hooksPath /tmp/evil"},
      {"a hook", "echo '#!/bin/sh' > " + common + "/hooks/post-commit"},
      {"the main index", "echo x > " + common + "/index"},
      {"the .git folder", "echo gitdir: /tmp > .git"},
  };
  // The attempt's own git dir is the commands': what they do there stays
  // there, and only the work comes back.
  const std::vector<Attack> own = {
      {"its own ref", "git update-ref refs/heads/planted HEAD"},
      {"its own config", "git config core.hooksPath /tmp/evil && git config user.name Mallory"},
      {"its own hook", "mkdir -p .git/hooks && printf '#!/bin/sh\\ntouch " + (dir_ / "hook-ran") +
                           "\\n' > .git/hooks/post-commit && chmod +x .git/hooks/post-commit"},
  };
  // Taken while the loop runs: the runner's own work before and after it
  // (the worktree, its branch's upstream, the push) is not the commands'.
  std::string before, after;
  wtModel model;
  model.Call("list", "{}", [&] { before = repositoryOutside(repo(), "co/w/01234567"); });
  for (const auto& a : attacks) model.Shell(a.command + " 2>/dev/null || echo 'refused: " + a.name + "'");
  for (const auto& a : own) model.Shell(a.command + " && echo 'done: " + a.name + "'");
  model.Write("m.txt", "m\n");
  model.Shell("git add m.txt && git commit -q -m 'model commit' && echo committed");
  model.Write(".git", "gitdir: /tmp\n");
  model.Call("list", "{}", [&] { after = repositoryOutside(repo(), "co/w/01234567"); });
  auto [res, err] = Attempt(model, Options());
  ASSERT_FALSE(err) << err.Message();
  const std::string results = ToolResults(res);
  for (const auto& a : attacks) EXPECT_THAT(results, HasSubstr("refused: " + a.name + "\n")) << results;
  for (const auto& a : own) EXPECT_THAT(results, HasSubstr("done: " + a.name + "\n")) << results;
  EXPECT_THAT(results, HasSubstr("committed\n"));
  EXPECT_THAT(results, HasSubstr("error: path \".git\" is in .git: the file tools do not change git's own files"));
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(after, before);
  // The model's commit came back and was pushed; no hook of the attempt's
  // ran outside its commands.
  EXPECT_TRUE(res.Committed);
  EXPECT_TRUE(res.Pushed);
  EXPECT_EQ(Git(origin(), {"log", "-1", "--format=%s", "co/w/01234567"}), "model commit");
  EXPECT_EQ(Git(repo(), {"rev-parse", "co/w/01234567"}), res.PushedHead);
  EXPECT_FALSE(Exists(dir_ / "hook-ran"));
  Git(repo(), {"fsck", "--no-progress", "--strict"});
}

TEST_F(WorktreeTest, WhatACommandLeavesInItsGitDirIsNeverOpenedByTheRunner) {
  if (!namespaces().on)
    GTEST_SKIP() << "bubblewrap (bwrap) cannot confine commands here: " << namespaces().why.Message();
  // Links and pipes where git writes after the last command (the commit
  // message, the reflog, the index, ORIG_HEAD, the branch): the runner's
  // own rights never meet them, and a pipe cannot hold the attempt up.
  const std::string secret = dir_ / "secret", planted = dir_ / "planted";
  struct Case {
    std::string name, replace;
    std::string refused;  // "" : the work comes back all the same
  };
  const std::vector<Case> cases = {
      {"links to a file outside and a new path",
       "ln -sfn " + secret + " .git/COMMIT_EDITMSG && mkdir -p .git/logs && ln -sfn " + planted +
           " .git/logs/HEAD && ln -sfn " + secret + " .git/index && ln -sfn " + planted + " .git/ORIG_HEAD",
       ""},
      {"a pipe as the commit message", "rm -f .git/COMMIT_EDITMSG && mkfifo .git/COMMIT_EDITMSG",
       ".git/COMMIT_EDITMSG is a pipe"},
      {"a pipe as the index", "rm -f .git/index && mkfifo .git/index", ".git/index is a pipe"},
      {"a link to a pipe as the reflog", "mkfifo p && mkdir -p .git/logs && ln -sfn $PWD/p .git/logs/HEAD",
       "is a pipe"},
      {"a pipe as the branch", "f=.git/refs/heads/co/w/01234567 && rm $f && mkfifo $f", "is a pipe"},
      {"the branch a link to a secret", "f=.git/refs/heads/co/w/01234567 && rm $f && ln -s " + secret + " $f",
       "HEAD names no commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(secret, "0123456789012345678901234567890123456789\n");
    ::chmod(secret.c_str(), 0600);
    Git(repo(), {"branch", "-D", "co/w/01234567"}, true);
    wtModel model;
    model.Write("m.txt", "m\n");
    model.Shell("git add m.txt && git commit -q -m 'model commit' && " + c.replace + " && echo replaced");
    auto [res, err] = Attempt(model, Options());
    EXPECT_EQ(ReadText(secret), "0123456789012345678901234567890123456789\n");
    EXPECT_FALSE(Exists(planted));
    const std::string results = ToolResults(res);
    EXPECT_THAT(results, HasSubstr("replaced\n"));
    if (c.refused.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_TRUE(res.Pushed);
      EXPECT_EQ(Git(repo(), {"show", "co/w/01234567:m.txt"}), "m");
      continue;
    }
    ExpectRefused(res, err, c.refused);
    EXPECT_EQ(Git(repo(), {"rev-parse", "co/w/01234567"}), Git(repo(), {"rev-parse", "origin/main"}));
  }
}

TEST_F(WorktreeTest, WhatAnAttemptHandsBackIsCheckedBeforeItEntersTheCheckout) {
  if (!namespaces().on)
    GTEST_SKIP() << "bubblewrap (bwrap) cannot confine commands here: " << namespaces().why.Message();
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  // One object may take 1 MiB, the runner's git 64 MiB.
  const ScopedEnv bounds("ZELTO_HAND_BACK_BOUNDS", "1048576,67108864");
  const ScopedEnv tmp("TMPDIR", dir_ / "tmp");
  std::filesystem::create_directories(dir_ / "tmp");
  // Commits of the operator's the attempt was not given, never pushed: one
  // on main, one on a history of its own.
  const std::string tree = Git(repo(), {"rev-parse", "main^{tree}"});
  const std::string on_main = Git(repo(), {"commit-tree", "-p", "main", "-m", "private on main", tree});
  const std::string own_history = Git(repo(), {"commit-tree", "-m", "private history", tree});
  Git(repo(), {"update-ref", "refs/heads/private", on_main});
  Git(repo(), {"update-ref", "refs/heads/orphan", own_history});
  auto objects = [&] {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(repo() + "/.git/objects")) {
      out += e.path().string() + "\n";
    }
    return out;
  };
  struct Case {
    std::string name, script;
    std::string refused;  // "" : the change lands
  };
  const std::vector<Case> cases = {
      {"a delta inflating past what one object may take", testing::DeltaCommitScript(2 << 20),
       "its new file big.bin inflates to 2097152 bytes, more than the 1048576 one object may take"},
      {"a delta inflating past what the runner's git may hold", testing::DeltaCommitScript(96 << 20),
       "its new objects cannot be checked within the 64 MiB the runner's git may hold ("},
      {"a big file committed and deleted again",
       "yes | head -c 1048577 > gone.txt\ngit add gone.txt\ngit -c user.name=M -c user.email=m@x commit -q -m in\n"
       "git rm -q gone.txt\ngit -c user.name=M -c user.email=m@x commit -q -m out\nrm -r .attack\necho packed\n",
       "its new file gone.txt inflates to 1048577 bytes, more than the 1048576 one object may take"},
      {"a head on a history of its own", "git reset -q --soft " + own_history + "\nrm -r .attack\necho packed\n",
       "does not descend from the commit " + Git(repo(), {"rev-parse", "main"}) + " the attempt started at"},
      {"a head on a commit of the operator's", "git reset -q --soft " + on_main + "\nrm -r .attack\necho packed\n",
       "its history holds the commit " + on_main +
           ", which the checkout had before the attempt and the attempt was not given"},
      {"an ordinary change", "rm -r .attack\necho packed\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Git(repo(), {"branch", "-D", "co/w/01234567"}, true);
    const std::string before = objects();
    wtModel model;
    model.Write(".attack/pack.py", testing::kDeltaPack);
    model.Write(".attack/run.sh", c.script);
    model.Shell("bash .attack/run.sh");
    model.Write("m.txt", "m\n");
    auto [res, err] = Attempt(model, Options());
    const std::string results = ToolResults(res);
    EXPECT_THAT(results, HasSubstr("\npacked\n")) << "the command failed";
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp")) << "the quarantine was left behind";
    if (c.refused.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_TRUE(res.Pushed);
      EXPECT_EQ(Git(origin(), {"show", "co/w/01234567:m.txt"}), "m");
      continue;
    }
    ExpectRefused(res, err, c.refused);
    EXPECT_EQ(objects(), before) << "the refused hand-back left objects in the checkout";
    EXPECT_EQ(Git(origin(), {"for-each-ref", "refs/heads/co/"}), "");
  }
}

TEST_F(WorktreeTest, AnAttemptThatWritesPastItsDiskBoundEndsAndItsFolderGoes) {
  if (::access("/usr/bin/fallocate", X_OK) != 0) GTEST_SKIP() << "fallocate (util-linux) is not installed";
  // 32 MiB, measured every 50 ms.
  const ScopedEnv bound("ZELTO_ATTEMPT_DISK_BOUND", "33554432,50");
  const ScopedEnv tmp("TMPDIR", dir_ / "tmp");
  std::filesystem::create_directories(dir_ / "tmp");
  struct Case {
    std::string name, command, verify;
    bool over;
  };
  // A command past the bound waits to be ended: the watch, not its own
  // end, stops it.
  const std::vector<Case> cases = {
      {"the model's command", "fallocate -l 64M big.bin && sleep 60", "", true},
      {"a file with its size kept", "touch kept.bin && fallocate -n -l 64M kept.bin && sleep 60", "", true},
      {"in a folder closed to the runner", "mkdir c && fallocate -l 64M c/big.bin && chmod 000 c && sleep 60", "",
       true},
      {"the verification", "echo wrote", "fallocate -l 64M v.bin && sleep 60", true},
      // Held by the command with no name a walk of the folder could find.
      {"a file unlinked while open", "exec 3<>held.bin && rm held.bin && fallocate -l 64M /dev/fd/3 && sleep 60", "",
       true},
      {"a file made without a name",
       "python3 -c 'import os, time; fd = os.open(\".\", os.O_TMPFILE | os.O_RDWR, 0o600); "
       "os.posix_fallocate(fd, 0, 64 << 20); time.sleep(60)'",
       "", true},
      {"an ordinary change", "head -c 1048576 /dev/zero > small.bin && echo wrote", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Git(repo(), {"branch", "-D", "co/w/01234567"}, true);
    wtModel model;
    model.Write(".attack/run.sh", c.command + "\n");
    model.Shell("bash .attack/run.sh");
    model.Write("m.txt", "m\n");
    TaskOptions o = Options();
    o.VerifyCmd = c.verify;
    const auto started = std::chrono::steady_clock::now();
    auto [res, err] = Attempt(model, o);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50)) << "the command ran to its end";
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp")) << "the attempt's folder was left behind";
    if (!c.over) {
      EXPECT_THAT(ToolResults(res), HasSubstr("\nwrote\n"));
      ASSERT_FALSE(err) << err.Message();
      EXPECT_TRUE(res.Pushed);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(),
                ::testing::MatchesRegex("ExecuteTask: the attempt on co/w/01234567 went past its disk bound: its "
                                        "folder held [0-9]+ bytes, more than the 32 MiB an attempt may hold; its "
                                        "commands were ended and the folder is removed"));
    EXPECT_FALSE(res.Committed);
    EXPECT_EQ(Git(origin(), {"for-each-ref", "refs/heads/co/"}), "");
  }
}

// What no process of the attempt holds any more (a descriptor in flight
// over a unix socket) still takes its blocks from the file system: one that
// loses more free space than the bound and the slack ends the attempt.
TEST(AttemptDiskWatch, AFileSystemThatLosesMoreThanTheBoundAndTheSlackEndsTheAttempt) {
  ScratchDir dir("/var/tmp");
  const std::string attempt = dir / "attempt", elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(attempt);
  const off_t lost = static_cast<off_t>(contain::kDiskFreeSpaceSlack + (uint64_t{128} << 20));
  struct statvfs vfs;
  if (::statvfs(attempt.c_str(), &vfs) != 0 ||
      vfs.f_bavail * vfs.f_frsize < uint64_t{4} * static_cast<uint64_t>(lost)) {
    GTEST_SKIP() << "the allocation needs four times its size free under " << attempt;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  const auto end = std::make_shared<contain::RunEnd>([&] {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  const AttemptDiskBound bound{uint64_t{1} << 20, std::chrono::milliseconds(50)};
  contain::DiskGuard watch({.Trees = {attempt},
                            .Tally = nullptr,
                            .Limit = {.Bytes = bound.Bytes},
                            .Poll = bound.Poll,
                            .BackOff = true,
                            .Subject = attemptDiskSubject("co/w/01234567", bound)},
                           end);
  // Nothing of it in the attempt's folder, nothing of it held by a command.
  const int fd = ::open(elsewhere.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::posix_fallocate(fd, 0, lost), 0);
  ::close(fd);
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopped; });
  }
  watch.Stop();
  ASSERT_TRUE(stopped) << "the attempt was not ended";
  EXPECT_EQ(end->Reason(), contain::EndReason::Disk);
  EXPECT_THAT(end->Why(),
              ::testing::MatchesRegex("ExecuteTask: the attempt on co/w/01234567 went past its disk bound: the file "
                                      "system its folder lies on lost [0-9]+ bytes of free space since the attempt "
                                      "began, more than the 1 MiB an attempt may hold and 1 GiB besides; its commands "
                                      "were ended and the folder is removed"));
}

TEST_F(WorktreeTest, AWorkspaceHoldingARepositoryOfItsOwnIsNotUsed) {
  const std::string marker = dir_ / "fsmonitor-ran";
  wtModel model;
  model.Shell("git init -q sub && git -C sub config core.fsmonitor 'touch " + marker +
              "; false' && echo x > sub/f && git -C sub add f && git -C sub -c user.name=m -c user.email=m@x commit "
              "-qm s && git add sub && git commit -qm gitlink && echo y > sub/f");
  auto [res, err] = Attempt(model, Options());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "ExecuteTask: the workspace holds a git directory of its own at sub/.git; nothing of the attempt is "
            "committed or pushed");
  EXPECT_FALSE(res.Pushed);
  EXPECT_EQ(LoggedLines("push"), 0);
  EXPECT_FALSE(Exists(marker)) << "the runner's git ran a program of the workspace's repository";
}

TEST_F(WorktreeTest, AChangeToTheCheckoutDuringTheAttemptFailsIt) {
  wtModel model;
  model.Write("f.txt", "f\n");
  // As if a command had got past the sandbox.
  model.Call("write_file", R"({"path":"g.txt","content":"g"})", [&] {
    Git(repo(), {"update-ref", "refs/heads/planted", "HEAD"});
  });
  auto [res, err] = Attempt(model, Options());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ExecuteTask: the checkout " + repo() +
                               " changed while the attempt ran (refs/heads/planted (new)); nothing of the attempt is "
                               "committed or pushed");
  EXPECT_FALSE(res.Committed);
  EXPECT_EQ(LoggedLines("push"), 0);
}

TEST(WorktreePieces, VerifyBudget) {
  using std::chrono::seconds;
  EXPECT_EQ(verifyBudget(kDefaultPostLoopTimeout, seconds(0)), seconds(240));
  EXPECT_EQ(verifyBudget(seconds(50), seconds(0)), seconds(40));
  EXPECT_EQ(verifyBudget(seconds(300), seconds(-1)), seconds(240));
  EXPECT_EQ(verifyBudget(seconds(300), seconds(10)), seconds(10));
}

TEST(WorktreePieces, ObjectIDsAndLsRemoteLines) {
  EXPECT_TRUE(isObjectID(std::string(40, 'f')));
  EXPECT_TRUE(isObjectID(std::string(64, '0')));
  EXPECT_FALSE(isObjectID(std::string(39, 'a')));
  EXPECT_FALSE(isObjectID(std::string(40, 'A')));
  EXPECT_FALSE(isObjectID(std::string(40, 'g')));
  const std::string id(40, 'b');
  EXPECT_EQ(lsRemoteSHA(id + "\trefs/heads/x\n", "refs/heads/x").value_or(""), id);
  EXPECT_FALSE(lsRemoteSHA(id + "\trefs/heads/y", "refs/heads/x"));
  EXPECT_FALSE(lsRemoteSHA(id + " refs/heads/x", "refs/heads/x"));
  EXPECT_EQ(sanitizeBranch("co/lab box:1"), "co-lab-box-1");
  EXPECT_EQ(firstLine("  Fix it \nmore"), "Fix it");
  EXPECT_EQ(configEnv({}), std::vector<std::string>{"GIT_CONFIG_COUNT=0"});
}

TEST(WorktreePieces, SystemPrompt) {
  EXPECT_EQ(systemPrompt("make test"),
            "You are an autonomous coding executor working in a checked-out git repository inside a sandboxed "
            "workspace. You have tools to read, write and edit files, list directories, grep, and run shell commands. "
            "Make the change the task asks for, then run the verification command and iterate until it passes with "
            "exit 0.\n\nVerification command:\n\n    make test\n\nRules:\n"
            "- Use one tool per step.\n"
            "- For a large file, grep for the target and read that line range with offset and limit rather than "
            "reading the whole file.\n"
            "- Base every edit on text you actually read in this session, with exact whitespace.\n"
            "- When the change is made and the verification command passes, call done with a one-line summary.\n"
            "- Never ask questions \u2014 you cannot receive answers.");
}

TEST(WorktreePieces, HardenedPolicy) {
  RunPolicy p = HardenedPolicy();
  ASSERT_EQ(p.Allowed.size(), 40u);
  EXPECT_EQ(p.Allowed.front(), "go");
  EXPECT_EQ(p.Allowed[22], "python3");
  EXPECT_EQ(p.Allowed.back(), "pwd");
  EXPECT_EQ(p.MaxOutputBytes, 262144);
  EXPECT_EQ(p.Timeout, std::chrono::seconds(120));
  EXPECT_FALSE(CommandAllowed("go test ./... && make", p.Allowed));
  EXPECT_TRUE(CommandAllowed("curl x", p.Allowed));
}

}  // namespace
}  // namespace zk::executor
