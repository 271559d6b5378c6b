// The render stage against a real OpenSSH server on loopback, started by
// the test with keys of its own: inputs staged from the coordinator and by
// rsync into a directory whose name needs quoting, ImageMagick renders,
// outputs fetched back and decoded, failing and timed-out runs, and a
// closed port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/digest.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "contain/contain.h"
#include "runner/comfyfake_test.h"
#include "runner/fixture_test.h"
#include "runner/render_internal.h"
#include "runner/sshd_test.h"

namespace zk::runner::sshd_tests {
namespace {

namespace fs = std::filesystem;
using client::testing::Answer;
using nlohmann::json;
using testing::CurrentUser;
using ::testing::HasSubstr;
using testing::MissingRenderHostPrograms;
using testing::RunnerTest;
using testing::Sshd;
using testing::StageParts;
using ::testing::StartsWith;

// Pairs the base fixture's scripted coordinator with a private sshd, so a stage's ssh, scp and
// rsync are real programs while the HTTP side stays under the test's control. The host is
// loopback, so what was staged "there" can be read straight from local disk.
class RenderHostTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // GTEST_SKIP returns from SetUp before the server exists. The test body is then skipped but
    // TearDown still runs, so sshd_ may be null there, which reset() accepts.
    if (std::string missing = MissingRenderHostPrograms(); !missing.empty()) {
      GTEST_SKIP() << "render host tests need " << missing << " (scripts/install-deps installs them)";
    }
    fs::create_directories(dir_ + "/keys");
    sshd_ = std::make_unique<Sshd>(dir_ + "/keys");
    ASSERT_TRUE(sshd_->Ready()) << sshd_->Log();
  }
  void TearDown() override {
    // The server goes before the base fixture, because its keys lie under the dir_ that fixture
    // provides.
    sshd_.reset();
    RunnerTest::TearDown();
  }

  // A closed port passed here turns an otherwise unchanged host into an unreachable one, as the
  // last test does.
  seat::RenderConfig Host(int port = 0) const {
    seat::RenderConfig rc;
    rc.SSHHost = "127.0.0.1";
    rc.SSHUser = CurrentUser();
    rc.SSHOpts = sshd_->Options(port);
    return rc;
  }
  // shown: folders the seat names for its commands to read.
  std::shared_ptr<StageParts> Seat(seat::RenderConfig rc, std::vector<std::string> shown = {}) {
    seat::Config cfg = BaseConfig();
    cfg.Render = std::move(rc);
    // Executor stays unset without shown folders, so a plain seat names nothing extra for its
    // commands to read.
    if (!shown.empty()) {
      cfg.Executor = seat::ExecutorConfig{};
      cfg.Executor->ReadOnlyPaths = std::move(shown);
    }
    // The second test writes a token to this very path and then names it as an input's source, so
    // the two must match.
    cfg.Path = dir_ + "/home/.zelto/work.json";
    auto r = std::make_shared<StageParts>(cfg);
    r->id.setRenderEndpointID("E-render");
    return r;
  }
  // A file takes two routes: the record, whose src decides whether rsync is tried, and the bytes
  // with their digest in a header. An empty src means the input can only come from the server.
  void ServesFile(const std::string& id, const std::string& name, const std::string& src, const std::string& content) {
    coord_.On("GET", "/files/" + id + "/meta",
              Answer::JSON(200, json{{"id", id}, {"name", name}, {"src", src}, {"size", content.size()}}.dump()));
    coord_.On("GET", "/files/" + id, Answer::Text(200, content).With("X-File-Sha256", base::Sha256Hex(content)));
  }
  std::vector<httpc::testing::Recorded> Uploads() const {
    std::vector<httpc::testing::Recorded> out;
    for (const auto& r : coord_.Requests()) {
      // The "?" keeps this to uploads, whose parameters follow it directly, as in
      // "/files?kind=output&name=big.png&task=t1".
      if (r.Method == "POST" && r.Target.starts_with("/files?")) out.push_back(r);
    }
    return out;
  }
  std::string FailReason(const std::string& id) const {
    auto posts = coord_.To("POST", "/tasks/" + id + "/fail");
    if (posts.size() != 1) return "(" + std::to_string(posts.size()) + " failure posts)";
    return json::parse(posts[0].Body).value("reason", "");
  }

  std::unique_ptr<Sshd> sshd_;
};

// Everything but the command travels in refs: "workdir=", "timeout=", "file:" and "output:"
// entries.
wire::Task hostTask(std::string id, std::string brief, std::vector<std::string> refs = {}) {
  wire::Task t;
  t.ID = std::move(id);
  t.Type = "render";
  t.Brief = std::move(brief);
  t.ContextRefs = std::move(refs);
  return t;
}

TEST_F(RenderHostTest, StagesRendersAndFetches) {
  // The synced input lies in a folder the seat names, outside the temp dir
  // every sandbox covers: the seat's commands may read it, so it goes from
  // here.
  std::string shown = "/var/tmp/zk-render-XXXXXX";
  // mkdtemp replaces the X's in place, so shown holds the real name afterwards. It creates the
  // folder with mode 0700, which the chmod below widens for readers other than the owner.
  ASSERT_NE(::mkdtemp(shown.data()), nullptr);
  const base::ScopeGuard remove_shown([&] {
    std::error_code ec;
    fs::remove_all(shown, ec);
  });
  ::chmod(shown.c_str(), 0755);
  auto r = Seat(Host(), {shown});
  ASSERT_NE(r, nullptr);
  // The apostrophe breaks any remote command that puts the directory in a shell line without
  // quoting it.
  const std::string work = dir_ + "/job/it's";
  const std::string synced = shown + "/synced.png";
  { std::ofstream(synced, std::ios::binary) << testing::EncodePNG(40, 20, {0, 0, 255}); }
  ServesFile("f1", "incoming/../red.png", "", testing::EncodePNG(30, 10, {255, 0, 0}));
  // Without a sandbox to read it through, the coordinator's copy goes.
  ServesFile("f2", "blue.png", "localhost:" + synced,
             contain::NamespacesOn() ? "not these bytes" : testing::EncodePNG(40, 20, {0, 0, 255}));
  // Numbers uploads F1, F2 in arrival order. The counter sits behind a shared_ptr so that copies
  // of the callable count together, and nullopt leaves other requests to their own routes.
  coord_.Screen([n = std::make_shared<int>(0)](const httpc::testing::Recorded& q) -> std::optional<Answer> {
    if (q.Method != "POST" || !q.Target.starts_with("/files?")) return std::nullopt;
    return Answer::JSON(200, json{{"id", "F" + std::to_string(++*n)}, {"kind", "output"}}.dump());
  });
  coord_.Accepts("POST", "/tasks/t1/complete");
  coord_.Accepts("POST", "/ledger");
  // mkdir is not among defaultRenderCommands, so it runs inside bash -c, while convert is listed
  // and may lead its own segment. One output is relative to the work directory and one absolute,
  // so both ways of naming a remote file are fetched.
  renderStage(r->id, r->records, r->reports, execCommandRunner)
      .handle(
          base::Context::Background(),
          hostTask("t1",
                   "bash -c 'mkdir -p out' && convert red.png -resize 200% out/big.png && "
                   "convert blue.png -negate small.png",
                   {"workdir=" + work, "file:f1", "file:f2", "output:out/big.png", "output:" + work + "/small.png"}));
  // Checked before the completion so that a failed run prints its reported reason instead of just
  // a missing completion.
  const auto failed = coord_.To("POST", "/tasks/t1/fail");
  ASSERT_TRUE(failed.empty()) << failed[0].Body << Log();
  const auto done = coord_.To("POST", "/tasks/t1/complete");
  ASSERT_EQ(done.size(), 1u) << Log() << sshd_->Log();
  const std::string ref = json::parse(done[0].Body).value("resultRef", "");
  EXPECT_THAT(ref, StartsWith("host=127.0.0.1 exit=0 passed=true dur="));
  EXPECT_TRUE(ref.ends_with("\n\noutputs: F1, F2")) << ref;
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].Target, "/files?kind=output&name=big.png&task=t1");
  auto big = testing::DecodePNG(uploads[0].Body);
  ASSERT_TRUE(big.has_value());
  // The 30x10 input resized by 200% gives 60x20, so the bytes came from a real convert run on the
  // staged file.
  EXPECT_EQ(std::make_pair(big->width, big->height), std::make_pair(60, 20));
  EXPECT_EQ(big->first, (testing::Rgb{255, 0, 0}));
  auto small = testing::DecodePNG(uploads[1].Body);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(std::make_pair(small->width, small->height), std::make_pair(40, 20));
  // Negating blue (0,0,255) gives yellow (255,255,0). With namespaces on, the server's copy of
  // this input is not an image at all, so this colour also shows that the synced file was used.
  EXPECT_EQ(small->first, (testing::Rgb{255, 255, 0}));
  // Staged under the last element of each name: by server, then by rsync.
  EXPECT_TRUE(fs::exists(work + "/red.png"));
  EXPECT_FALSE(fs::exists(dir_ + "/job/red.png"));
  EXPECT_THAT(Log(), HasSubstr("staged input incoming/../red.png (via server) -> 127.0.0.1:" + work + "/red.png"));
  if (contain::NamespacesOn()) {
    EXPECT_THAT(Log(), HasSubstr("staged input blue.png (via rsync) -> 127.0.0.1:" + work + "/blue.png"));
  }
  EXPECT_EQ(coord_.To("POST", "/ledger").size(), 1u);
}

// Two sources that must not reach rsync: the seat's own config file, and text that rsync would
// take for an option. Staging still succeeds, since each falls back to the coordinator's bytes.
TEST_F(RenderHostTest, TheSeatsOwnFilesGoFromTheServerCopy) {
  auto r = Seat(Host());
  ASSERT_NE(r, nullptr);
  std::ofstream(dir_ + "/home/.zelto/work.json") << R"({"token":"seat-secret"})";
  // The served bytes differ from those on disk, so the staged content tells which route was taken.
  ServesFile("f1", "work.json", "localhost:" + dir_ + "/home/.zelto/work.json", "harmless");
  // Taken as an option, this would make rsync run touch as its remote shell and leave the pwned
  // file checked for below.
  ServesFile("f2", "opt.txt", "--rsh=touch " + dir_ + "/pwned", "harmless too");
  const std::string work = dir_ + "/job2";
  renderStage stage(r->id, r->records, r->reports, execCommandRunner);
  ASSERT_TRUE(
      stage.materializeInputs(base::Context::Background(), hostTask("t1", "true", {"file:f1", "file:f2"}), work));
  std::ifstream staged(work + "/work.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), "harmless");
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
  EXPECT_THAT(Log(), HasSubstr("fast-path rsync for opt.txt failed (source \"--rsh=touch "));
}

// A command that ran badly, ran too long or never reached the host is still a result with
// passed=false, not an Error; the header line tells the three apart.
TEST_F(RenderHostTest, FailingTimedOutAndUnreachableRuns) {
  auto r = Seat(Host());
  ASSERT_NE(r, nullptr);
  renderStage stage(r->id, r->records, r->reports, execCommandRunner);
  auto exit3 = stage.runRender(base::Context::Background(), hostTask("t1", "echo before; bash -c 'exit 3'"));
  ASSERT_TRUE(exit3.has_value()) << exit3.error().Message();
  EXPECT_FALSE(exit3->passed);
  EXPECT_THAT(exit3->text, StartsWith("host=127.0.0.1 exit=3 passed=false dur="));
  // The header, a blank line, then the output: the command's own line is
  // read from it, whatever the host's login printed around it.
  std::vector<std::string> lines;
  std::istringstream text(exit3->text);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // Fatal, because the checks below index lines[1] and start counting at begin() + 2.
  ASSERT_GE(lines.size(), 3u) << exit3->text;
  EXPECT_THAT(lines[0], ::testing::EndsWith("s")) << exit3->text;
  EXPECT_EQ(lines[1], "") << exit3->text;
  EXPECT_EQ(std::count(lines.begin() + 2, lines.end(), "before"), 1) << exit3->text;

  // The timeout ref bounds the run to one second, well short of the 30 the command would sleep.
  auto bounded =
      stage.runRender(base::Context::Background(), hostTask("t3", "echo started; bash -c 'sleep 30'", {"timeout=1"}));
  ASSERT_TRUE(bounded.has_value());
  EXPECT_FALSE(bounded->passed);
  // The time the run took, rounded: the bound's second, or more once a busy
  // machine has been slow to end it.
  const std::string timed_out = "host=127.0.0.1 TIMED OUT after ";
  ASSERT_THAT(bounded->text, StartsWith(timed_out));
  const std::string after = bounded->text.substr(timed_out.size());
  const size_t unit = after.find("s\n\n");
  ASSERT_NE(unit, std::string::npos) << bounded->text;
  ASSERT_GT(unit, 0u) << bounded->text;
  // The first non-digit has to be the "s" itself: "1s" passes with unit 1, while "1.2s" would not.
  // It also makes the stoi below certain to find digits.
  ASSERT_EQ(after.find_first_not_of("0123456789"), unit) << bounded->text;
  EXPECT_GE(std::stoi(after.substr(0, unit)), 1) << bounded->text;

  // ssh exits with 255 for its own failures, so a refused connection looks like any other nonzero
  // exit. The refusal text comes from standard error, which shows that it was merged into the
  // output.
  auto closed = Seat(Host(httpc::testing::ClosedPort()));
  renderStage nowhere(closed->id, closed->records, closed->reports, execCommandRunner);
  auto unreachable = nowhere.runRender(base::Context::Background(), hostTask("t4", "true"));
  ASSERT_TRUE(unreachable.has_value());
  EXPECT_THAT(unreachable->text, StartsWith("host=127.0.0.1 exit=255 passed=false dur="));
  EXPECT_THAT(unreachable->text, HasSubstr("Connection refused"));
}

}  // namespace
}  // namespace zk::runner::sshd_tests
