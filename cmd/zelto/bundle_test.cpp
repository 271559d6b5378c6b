// `zelto bundle fetch` as a reviewing seat runs it: a full bundle lands
// under refs/import, a bundle made from a range is refused and recorded
// on the review, where `zelto file ls` lists the marker.
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/gitrepo_test.h"
#include "program_test.h"

namespace {

using namespace zelto_testing;

// Gives the text of one member of a JSON body. A body that does not parse and a key that is absent
// both come back as an empty string, which byTask below takes to mean not there yet.
std::string idIn(const std::string& body, const std::string& key = "id") {
  auto v = zk::base::json::Parse(body);
  const auto* f = v ? v->Find(key) : nullptr;
  return f ? f->Text : "";
}

// Holds one coordinator for the whole test, so pipelines made by successive calls to Pipeline live
// side by side in it and are told apart by their ids.
class BundleProgram : public ZeltoProgram {
 protected:
  // A draft-review pipeline whose draft reported the bundle at path: the
  // parent, draft and review ids.
  std::vector<std::string> Pipeline(const std::string& bundle, const std::string& branch, const std::string& tip) {
    const std::string admin = coord_.AdminToken();
    auto parent = idIn(
        coord_.Raw("POST", "/tasks", admin, R"({"brief":"fetch me","type":"execute","pipeline":"draft-review"})").Body);
    // The coordinator makes a pipeline's stage tasks in its own time, so their ids have to be
    // polled for: 300 tries with 100 ms between them, about 30 s. A timeout is recorded with
    // ADD_FAILURE because a fatal assertion cannot be used in a lambda that returns a string.
    auto byTask = [&](const std::string& key) {
      for (int i = 0; i < 300; ++i) {
        std::string got = idIn(coord_.Raw("GET", "/pipelines/by-task/" + parent, admin).Body, key);
        if (!got.empty()) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ADD_FAILURE() << "no " << key << " for " << parent;
      return std::string();
    };
    const std::string draft = byTask("draftTask");
    // The upload comes before the draft is completed, because the id the coordinator gives the
    // file has to be written into the draft's result.
    auto req = zk::httpc::NewRequest("POST", coord_.URL() + "/files?kind=bundle&name=b.bundle&task=" + draft,
                                     zk::base::ReadFile(bundle).value_or(""));
    req->Header.push_back({"Authorization", "Bearer " + admin});
    auto up = zk::httpc::SharedClient(std::chrono::seconds(30)).Do(zk::base::Context::Background(), *req);
    const std::string file = up ? idIn(up->Body) : "";
    coord_.Raw("POST", "/workers/register", admin, R"({"name":"drafter","capabilities":["can-execute"]})");
    coord_.Raw("POST", "/tasks/" + draft + "/claim", admin, R"({"worker":"drafter"})");
    auto done =
        coord_.Raw("POST", "/tasks/" + draft + "/complete", admin,
                   R"({"resultRef":"branch=)" + branch + " bundle=" + file + " tip=" + tip + R"(","lessons":"none"})");
    EXPECT_EQ(done.Status, 204) << done.Body;
    // The review task is asked for after the draft is complete. Callers index the answer: 0
    // parent, 1 draft, 2 review, 3 the uploaded file's id.
    return {parent, draft, byTask("reviewTask"), file};
  }

  zk::client::testing::RealCoordinator coord_;
};

TEST_F(BundleProgram, AFullBundleIsImportedAndARangeBundleRecorded) {
  const std::string drafting = Home("drafting");
  const std::string recv = root_ + "/recv";
  zk::cli::testing::Git(drafting, {"init", "-q", "-b", "main"});
  std::ofstream(drafting + "/README") << "base\n";
  zk::cli::testing::Git(drafting, {"add", "README"});
  zk::cli::testing::Git(drafting, {"commit", "-q", "-m", "base"});
  const std::string base = zk::cli::testing::Git(drafting, {"rev-parse", "HEAD"});
  // Cloning before fix/b exists leaves recv with the base commit but not the tip, so the tip found
  // there later must have come out of the bundle.
  zk::cli::testing::Git(root_, {"clone", "-q", drafting, recv});
  zk::cli::testing::Git(drafting, {"checkout", "-q", "-b", "fix/b"});
  std::ofstream(drafting + "/b.txt") << "b\n";
  zk::cli::testing::Git(drafting, {"add", "b.txt"});
  zk::cli::testing::Git(drafting, {"commit", "-q", "-m", "b"});
  const std::string tip = zk::cli::testing::Git(drafting, {"rev-parse", "HEAD"});
  zk::cli::testing::Git(drafting, {"bundle", "create", "-q", root_ + "/full.bundle", "refs/heads/fix/b"});
  // Leaving base out makes it a prerequisite of the bundle. The receiving clone does have base, so
  // the refusal below comes from the rule that a bundle be full, not from a commit that cannot be
  // found.
  zk::cli::testing::Git(drafting, {"bundle", "create", "-q", root_ + "/range.bundle", base + "..fix/b"});
  const std::map<std::string, std::string> env = {{"HOME", Home("seat")},
                                                  {"ZELTO_COORDINATOR", coord_.URL()},
                                                  {"ZELTO_TOKEN", coord_.AdminToken()},
                                                  {"PATH", getenv("PATH")}};

  auto full = Pipeline(root_ + "/full.bundle", "fix/b", tip);
  run ok = Run({"bundle", "fetch", full[1], "-repo", recv}, env);
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "bundle " + full[3] + " verified: fix/b at " + tip + " fetched into refs/import/" + full[0] +
                        "/fix/b (draft " + full[1] + ")\n");
  EXPECT_EQ(ok.err, "");
  // Asks the repository itself, so the printed success is backed by a ref that resolves to the
  // tip. The parent's id is part of the ref name, which keeps imports of the same branch from two
  // pipelines apart.
  EXPECT_EQ(zk::cli::testing::Git(recv, {"rev-parse", "refs/import/" + full[0] + "/fix/b"}), tip);

  auto range = Pipeline(root_ + "/range.bundle", "fix/b", tip);
  run refused = Run({"bundle", "fetch", range[1], "-repo", recv}, env);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "zelto bundle: bundle missing/invalid: the bundle has prerequisites; only a full bundle is "
            "accepted (recorded on " +
                range[2] + " as bundle-invalid)\n");
  // The marker hangs on the review task, index 2, although the command was given the draft's id.
  run listed = Run({"file", "ls", "--task", range[2]}, env);
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out,
              ::testing::StartsWith("ID                NAME                KIND            MODE    SIZE\n"));
  EXPECT_THAT(listed.out, ::testing::HasSubstr("  bundle-invalid.txt  bundle-invalid  inline  "));

  // Without git on the search path nothing is recorded.
  auto no_git = env;
  no_git["PATH"] = root_ + "/nowhere";
  run missing = Run({"bundle", "fetch", range[1], "-repo", recv}, no_git);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "zelto bundle: cannot check a bundle here: exec: \"git\": executable file not found in $PATH\n");
  // This bundle is one that would be refused if it could be checked. An unchanged listing shows
  // that being unable to check is not recorded as a bad bundle.
  EXPECT_EQ(Run({"file", "ls", "--task", range[2]}, env).out, listed.out);
}

}  // namespace
