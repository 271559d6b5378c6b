// The receiving side end to end: draft-review pipelines on this build's
// coordinator, bundles git made (uploaded by the making side, or by hand
// where the case needs a bad one), and what each fetch leaves in the
// receiving repository and on the pipeline's tasks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "cli/client.h"
#include "cli/frame_internal.h"
#include "cli/gitrepo_test.h"
#include "cli/routes_reports.h"
#include "cli/routes_tasks.h"
#include "cli/routes_workers.h"
#include "cli/task/bundle_internal.h"
#include "client/realcoord_test.h"
#include "mail/env_test.h"

namespace zk::cli {
namespace {

using testing::Commit;
using testing::Git;
using ::testing::HasSubstr;
using testing::InitRepo;

// Runs the bundle fetch command against a live coordinator and real git repositories under home_.
// Bundles are made in draft_repo_, while recv_ is a clone taken before the tests add their
// branches, so a fetched tip can only have come out of a bundle. A test goes through Start, then
// Finish with the draft's result line, then Fetch, and afterwards compares the refs in recv_ and
// the files on the pipeline's tasks. Start and Finish poll the coordinator, because the draft and
// review ids are needed by the next step and are not returned by the calls that lead to them.
const base::Context fetchCtx;

// A reactor tick is a second; a pipeline is given this long to move.
constexpr auto kPipelineWait = std::chrono::seconds(30);

class BundleFetch : public mail::testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    coord_ = std::make_unique<client::testing::RealCoordinator>();
    c_ = std::make_unique<Client>(coord_->URL(), coord_->AdminToken());
    // Finish claims drafts under this seat, so it is registered before a test body can start a
    // pipeline; a failure here ends the test in SetUp.
    ASSERT_TRUE(RegisterWorkerScoped(*c_, fetchCtx, kSeat, {"can-execute"}, {}, {{"role", "drafter"}}));
    draft_repo_ = home_ + "/drafting";
    recv_ = home_ + "/recv";
    InitRepo(draft_repo_);
    // The clone runs in recv_'s parent because recv_ does not exist until git creates it: with
    // recv_ at /h/recv the substring is /h.
    Git(recv_.substr(0, recv_.rfind('/')), {"clone", "-q", draft_repo_, recv_});
  }

  // A new pipeline with its draft: parent and draft ids.
  std::pair<std::string, std::string> Start(const std::string& brief) {
    wire::Task t;
    t.Brief = brief;
    t.Type = "execute";
    t.Pipeline = "draft-review";
    auto parent = CreateTask(*c_, fetchCtx, t);
    EXPECT_TRUE(parent) << parent.error().Message();
    // ASSERT macros need a void function, so the failure is recorded with EXPECT and the return is
    // written out; the caller then gets two empty ids.
    if (!parent) return {};
    auto p = waitFor(*parent, [](const wire::Pipeline& p) { return !p.DraftTask.empty(); });
    return {*parent, p.DraftTask};
  }
  // The draft reports ref; then the review task, once the reactor made it.
  std::string Finish(const std::string& parent, const std::string& draft, const std::string& ref) {
    // The draft is claimed before it is completed. ref becomes its result, the line in which the
    // fetch later looks for branch=, bundle= and tip=. If no review appears in time the returned
    // id is empty.
    EXPECT_TRUE(ClaimTask(*c_, fetchCtx, draft, kSeat));
    auto done = CompleteTask(*c_, fetchCtx, draft, ref, "none");
    EXPECT_TRUE(done) << done.error().Message();
    return waitFor(parent, [](const wire::Pipeline& p) { return !p.ReviewTask.empty(); }).ReviewTask;
  }
  // Polls every 100 ms until ready accepts the pipeline. A lookup that fails counts as not ready
  // yet and is tried again. On timeout it records a non-fatal failure and returns an empty
  // Pipeline, so callers carry on with empty ids.
  wire::Pipeline waitFor(const std::string& parent, const std::function<bool(const wire::Pipeline&)>& ready) {
    const auto until = std::chrono::steady_clock::now() + kPipelineWait;
    while (std::chrono::steady_clock::now() < until) {
      auto p = PipelineByTaskID(*c_, fetchCtx, parent);
      if (p && ready(*p)) return *p;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "pipeline of " << parent << " did not move";
    return {};
  }
  // A bundle file uploaded to the draft by hand.
  std::string Upload(const std::string& draft, const std::string& path, const std::string& kind = "bundle") {
    // The kind is passed through unchecked, which lets a test store good bundle bytes under a kind
    // the fetch must refuse.
    auto f = c_->UploadInlineFile(fetchCtx, draft, "by-hand.bundle", kind, path, "");
    EXPECT_TRUE(f) << f.error().Message();
    return f ? f->ID : "";
  }
  // "name:kind" of every file of the task.
  std::vector<std::string> Files(const std::string& task) {
    std::vector<std::string> out;
    auto files = ListTaskFiles(*c_, fetchCtx, task);
    EXPECT_TRUE(files) << files.error().Message();
    if (files) {
      for (const auto& f : *files) out.push_back(f.Name + ":" + f.Kind);
    }
    return out;
  }
  // Gives the body of the last listed file, whatever its name or kind, so callers that care check
  // those through Files. No files, or a listing that fails, gives an empty string without
  // recording a failure; the caller's comparison then fails instead.
  std::string Marker(const std::string& task) {
    auto files = ListTaskFiles(*c_, fetchCtx, task);
    if (!files || files->empty()) return "";
    std::ostringstream body;
    auto got = c_->DownloadFile(fetchCtx, files->back().ID, body);
    EXPECT_TRUE(got) << got.error().Message();
    return body.str();
  }
  struct cmdRun {
    base::Error err;
    std::string out, errs;
  };
  // Runs the command in this process on string streams, with empty input. r.error() is read only
  // after a failure; success becomes an empty Error, which tests as false.
  cmdRun Fetch(const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, errs;
    auto r = CmdBundle(fetchCtx, *c_, args, Streams{in, out, errs});
    return {r ? base::Error() : r.error(), out.str(), errs.str()};
  }

  static constexpr const char* kSeat = "bundle-seat";
  // Declared before c_ and therefore destroyed after it, so the client is gone before its
  // coordinator is torn down.
  std::unique_ptr<client::testing::RealCoordinator> coord_;
  std::unique_ptr<Client> c_;
  std::string draft_repo_, recv_;
};

TEST_F(BundleFetch, TheRoundTripImportsOneRefAndNothingElse) {
  // The slashes matter: the uploaded file is named feature_a_b.bundle, while the import ref keeps
  // feature/a/b as it is.
  Git(draft_repo_, {"checkout", "-q", "-b", "feature/a/b"});
  const std::string tip = Commit(draft_repo_, "a.txt", "a\n");
  auto [parent, draft] = Start("round trip");
  auto made = makeDraftBundle(fetchCtx, *c_, draft, draft_repo_, "feature/a/b");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Tip, tip);
  EXPECT_EQ(Files(draft), std::vector<std::string>{"feature_a_b.bundle:bundle"});
  // The returned review id is not used, but the wait inside Finish is: it guarantees a review task
  // for the last check of this test.
  Finish(parent, draft, withBundleKeys("branch=feature/a/b", made->FileID, made->Tip));

  // Taken without a filter and compared later with heads, remotes and tags only. A fresh clone has
  // refs in no other namespace, so the two lists match unless the fetch moved or added one of
  // these.
  const std::string refs_before = Git(recv_, {"for-each-ref"});
  auto got = Fetch({"fetch", draft, "-repo", recv_});
  ASSERT_FALSE(got.err) << got.err.Message();
  const std::string import = "refs/import/" + parent + "/feature/a/b";
  EXPECT_EQ(got.out, "bundle " + made->FileID + " verified: feature/a/b at " + tip + " fetched into " + import +
                         " (draft " + draft + ")\n");
  EXPECT_EQ(Git(recv_, {"rev-parse", import}), tip);
  EXPECT_EQ(Git(recv_, {"for-each-ref", "refs/heads", "refs/remotes", "refs/tags"}), refs_before);
  EXPECT_EQ(Git(recv_, {"for-each-ref", "refs/import"}), tip + " commit\t" + import);
  // git fetch writes FETCH_HEAD by default, so its absence shows that the import ref is the only
  // trace left by the fetch.
  EXPECT_FALSE(std::filesystem::exists(recv_ + "/.git/FETCH_HEAD"));
  Git(recv_, {"fsck", "--strict", "--no-dangling"});
  // A second fetch of the same draft overwrites the import ref in place.
  EXPECT_FALSE(Fetch({"fetch", parent, "-repo", recv_}).err);
  // The fetches above were given the draft id and then the parent id, and both resolve to this
  // pipeline. A successful fetch must leave its review without files.
  auto p = PipelineByTaskID(*c_, fetchCtx, parent);
  ASSERT_TRUE(p);
  EXPECT_TRUE(Files(p->ReviewTask).empty());
}

// Each bad bundle is refused with its own words, wraps the sentinel, and
// leaves one marker on the review task holding the refusal.
TEST_F(BundleFetch, BadBundlesAreRecordedOnTheReview) {
  Git(draft_repo_, {"checkout", "-q", "-b", "fix/b"});
  const std::string base = Git(draft_repo_, {"rev-parse", "main"});
  const std::string tip = Commit(draft_repo_, "b.txt", "b\n");
  const std::string range = home_ + "/range.bundle";
  const std::string other = home_ + "/other.bundle";
  const std::string full = home_ + "/full.bundle";
  // base..fix/b leaves the base commit out of the pack, so git lists it in the header as a
  // prerequisite. The full bundle names only the ref and has none.
  Git(draft_repo_, {"bundle", "create", "-q", range, base + "..fix/b"});
  Git(draft_repo_, {"bundle", "create", "-q", full, "refs/heads/fix/b"});
  // other is branched from fix/b, so its bundle does contain tip. It is refused because its one
  // head is refs/heads/other, not because a commit is absent.
  Git(draft_repo_, {"checkout", "-q", "-b", "other"});
  Commit(draft_repo_, "o.txt", "o\n");
  Git(draft_repo_, {"bundle", "create", "-q", other, "refs/heads/other"});
  // Recv already holds the range's base: the prerequisites are there and
  // still refused.
  ASSERT_EQ(Git(recv_, {"rev-parse", "main"}), base);

  // ref is a function because an upload needs the draft's id, which exists only once Start has run
  // for that row. want is a prefix, since many messages go on with generated ids.
  struct row {
    std::string name;
    std::function<std::string(const std::string& draft)> ref;  // the draft's result
    std::string want;
  };
  const std::vector<row> rows = {
      {"made from a range",
       [&](const std::string& d) { return "branch=fix/b bundle=" + Upload(d, range) + " tip=" + tip; },
       "bundle missing/invalid: the bundle has prerequisites; only a full bundle is accepted"},
      {"another head", [&](const std::string& d) { return "branch=fix/b bundle=" + Upload(d, other) + " tip=" + tip; },
       "bundle missing/invalid: the bundle's heads are"},
      {"bytes changed after upload",
       [&](const std::string& d) {
         // The coordinator records the sha256 at upload, and the blob is changed on disk only
         // afterwards, so the recorded hash and the served bytes disagree. The expected message
         // shows that this comparison refuses the file.
         const std::string id = Upload(d, full);
         auto meta = GetFileMeta(*c_, fetchCtx, id);
         // One byte of the stored pack flipped, its length kept.
         const std::string blob = coord_->Dir() + "/blobs/" + meta.Value.SHA256;
         std::string bytes = base::ReadFile(blob).value_or("");
         // A SHA-1 pack ends in a 20-byte checksum, so the byte 30 from the end lies in the object
         // data before it. XOR with a nonzero value is certain to change it.
         bytes[bytes.size() - 30] = static_cast<char>(bytes[bytes.size() - 30] ^ 0x5a);
         // The temporary stream closes at the end of this statement, so the altered blob is on
         // disk before the draft reports.
         std::ofstream(blob, std::ios::binary | std::ios::trunc) << bytes;
         return "branch=fix/b bundle=" + id + " tip=" + tip;
       },
       "bundle missing/invalid: downloaded sha256 "},
      {"a file of another kind",
       [&](const std::string& d) { return "branch=fix/b bundle=" + Upload(d, full, "input") + " tip=" + tip; },
       "bundle missing/invalid: file "},
      {"a file that does not exist",
       [&](const std::string&) { return "branch=fix/b bundle=0123456789abcdef tip=" + tip; },
       "bundle missing/invalid: file 0123456789abcdef: GET /files/0123456789abcdef/meta: not found"},
      {"a bundle id that is not a file id",
       [&](const std::string&) { return "branch=fix/b bundle=../../tokens tip=" + tip; },
       "bundle missing/invalid: draft "},
      {"a branch git refuses", [&](const std::string&) { return "branch=fix..b bundle=0123456789abcdef tip=" + tip; },
       "bundle missing/invalid: branch \"fix..b\": git check-ref-format --branch fix..b: exit status 128"},
      {"no bundle keys", [&](const std::string&) { return "branch=fix/b"; }, "bundle missing/invalid: draft "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own pipeline, so the check for exactly one marker isn't disturbed by
    // earlier rows. recv_ is shared by all of them.
    auto [parent, draft] = Start(r.name);
    const std::string review = Finish(parent, draft, r.ref(draft));
    auto got = Fetch({"fetch", parent, "-repo", recv_});
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(base::Is(got.err, errBundleInvalid()));
    EXPECT_THAT(got.err.Message(), ::testing::StartsWith(r.want));
    EXPECT_THAT(got.err.Message(), ::testing::EndsWith(" (recorded on " + review + " as bundle-invalid)"));
    EXPECT_EQ(Files(review), std::vector<std::string>{"bundle-invalid.txt:bundle-invalid"});
    // The "(recorded on ...)" suffix can only be known after the marker is stored, so the marker
    // holds the message without it: "X (recorded on R as bundle-invalid)" is stored as "X" and a
    // newline.
    const std::string cause = got.err.Message().substr(0, got.err.Message().rfind(" (recorded on "));
    EXPECT_EQ(Marker(review), cause + "\n");
    EXPECT_TRUE(Files(parent).empty());
  }
  // Checked once after all rows: none of the refusals may leave an import ref behind, not even a
  // partial one.
  EXPECT_EQ(Git(recv_, {"for-each-ref", "refs/import"}), "");
}

TEST_F(BundleFetch, MarkersGoToTheParentWithoutAReviewAndToTheRowWithoutAPipeline) {
  // Finish is not called, so the draft has no result and the pipeline has no review task. The
  // refusal therefore lands on the parent.
  auto [parent, draft] = Start("no review yet");
  auto got = Fetch({"fetch", draft, "-repo", recv_});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(), "bundle missing/invalid: draft " + draft +
                                   " reported no bundle (its machine line needs branch=, bundle= and tip=) (recorded "
                                   "on " +
                                   parent + " as bundle-invalid)");
  EXPECT_EQ(Files(parent), std::vector<std::string>{"bundle-invalid.txt:bundle-invalid"});
  // A second failure is a second marker.
  EXPECT_TRUE(Fetch({"fetch", parent, "-repo", recv_}).err);
  EXPECT_EQ(Files(parent).size(), 2u);

  wire::Task lone;
  lone.Brief = "no pipeline";
  auto row = CreateTask(*c_, fetchCtx, lone);
  ASSERT_TRUE(row);
  // markBundleInvalid is called directly with a task outside any pipeline. With neither review nor
  // parent to choose, it must return the row it was given. %w puts the sentinel's text in front of
  // "by hand".
  auto marked = markBundleInvalid(fetchCtx, *c_, *row, base::Errorf("%w: by hand", errBundleInvalid()));
  ASSERT_TRUE(marked) << marked.error().Message();
  EXPECT_EQ(*marked, *row);
  EXPECT_EQ(Marker(*row), "bundle missing/invalid: by hand\n");
}

// Faults of the receiving side or of the lookups leave no marker.
TEST_F(BundleFetch, ReceiverFaultsLeaveNoMarker) {
  // This draft has reported nothing, which on its own would be refused with a marker, as in the
  // test above. Getting the receiver's message instead shows that the repository and git are
  // checked first.
  auto [parent, draft] = Start("receiver faults");
  std::filesystem::create_directories(home_ + "/plain");
  auto not_repo = Fetch({"fetch", parent, "-repo", home_ + "/plain"});
  ASSERT_TRUE(not_repo.err);
  EXPECT_THAT(not_repo.err.Message(),
              ::testing::StartsWith("cannot check a bundle here: " + home_ +
                                    "/plain is not a git repository: git "
                                    "rev-parse --git-dir: exit status 128: fatal: not a git repository"));
  EXPECT_FALSE(base::Is(not_repo.err, errBundleInvalid()));

  const char* path = getenv("PATH");
  // Copied because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = path ? path : "";
  setenv("PATH", (home_ + "/empty-path").c_str(), 1);
  auto no_git = Fetch({"fetch", parent, "-repo", recv_});
  // PATH is restored before any assertion, since a failing ASSERT returns at once and would leave
  // later tests in this process without git.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(no_git.err);
  EXPECT_TRUE(base::Is(no_git.err, base::ErrExecNotFound()));
  EXPECT_EQ(no_git.err.Message(), "cannot check a bundle here: exec: \"git\": executable file not found in $PATH");

  auto unknown = Fetch({"fetch", "no-such-task", "-repo", recv_});
  ASSERT_TRUE(unknown.err);
  EXPECT_TRUE(base::Is(unknown.err, ErrNotFound())) << unknown.err.Message();
  EXPECT_TRUE(Files(parent).empty());
  EXPECT_TRUE(Files(draft).empty());
}

TEST_F(BundleFetch, UsageAndFlags) {
  const std::string usage = "usage: zelto bundle fetch <row> [-repo DIR]";
  // The row must directly follow fetch and flags come after it, so "-repo DIR row" is a usage
  // error just like a missing row or a surplus argument.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"get", "x"}, {"fetch"}, {"fetch", "-repo", recv_, "row"}, {"fetch", "row", "extra"}}) {
    auto got = Fetch(args);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Message(), usage);
  }
  auto bad_flag = Fetch({"fetch", "row", "-nope"});
  // A flag error comes back as an exitNow carrying the exit code, 2 here and 0 for -h, while its
  // text goes to the error stream. now points into bad_flag.err, so that result has to stay alive
  // while it is read.
  const auto* now = base::As<exitNow>(bad_flag.err);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->Code, 2);
  EXPECT_THAT(bad_flag.errs, HasSubstr("flag provided but not defined: -nope"));
  EXPECT_THAT(bad_flag.errs, HasSubstr("refs/import/<parent>/<branch>"));
  auto help = Fetch({"fetch", "-h"});
  now = base::As<exitNow>(help.err);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->Code, 0);
}

}  // namespace
}  // namespace zk::cli
