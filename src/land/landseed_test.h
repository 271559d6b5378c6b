// Test fixture of a land: one approved pipeline and what its land reads, as
// rows, and a forge scripted to merge it. The land's own tests and the land
// route's tests plant the same pipeline.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "forge/fakeforge_test.h"
#include "store/sqlite.h"

namespace zk::land::testing {

inline const std::string kLandRoot = "/api/v1/repos/owner/repo";
inline const std::string kLandSHA = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kOtherSHA = "fedcba9876543210fedcba9876543210fedcba98";
inline const std::string kDraftRef = "branch=feat committed=true passed=true\n\nall green\n\n";

struct Seed {
  std::string parent = "par";
  std::string project = "proj";
  std::string tmpl = "execute-review";
  std::string status = "approved";
  std::string draft_ref = kDraftRef;
  std::string review_refs = R"(["draft=d","branch=feat"])";
  std::string reviewed_sha = kLandSHA;
  std::string base_ref = "refs/heads/origin/main";
  bool forge = true;
  bool generic_title = false;
  std::string effect;         // a land policy row with this effect when set
  int64_t min_approvers = 0;  // with a land policy row
  bool pipeline = true;
  bool parent_task = true;
  bool review_task = true;
};

// Writes the seed's rows; its forge configuration points at forge_url.
inline void PlantSeed(zk::store::Querier& db, const Seed& s, const std::string& forge_url) {
  auto exec = [&db](const std::string& sql, const zk::store::Params& params) {
    auto r = db.Exec(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  };
  const std::string draft = s.parent + "-d", review = s.parent + "-r";
  if (s.parent_task) {
    exec(
        "INSERT INTO tasks (id, brief, type, priority, status, project, created, updated) "
        "VALUES (?, 'b', 'execute', 2, 'blocked', ?, 1, 1)",
        {s.parent, s.project});
  }
  exec(
      "INSERT INTO tasks (id, brief, type, priority, status, result_ref, project, created, updated) "
      "VALUES (?, 'b', 'execute', 2, 'done', ?, ?, 1, 1)",
      {draft, s.draft_ref, s.project});
  if (s.review_task) {
    exec(
        "INSERT INTO tasks (id, brief, type, priority, status, context_refs, reviewed_sha, project, created, "
        "updated) VALUES (?, 'b', 'review', 2, 'done', ?, ?, ?, 1, 1)",
        {review, s.review_refs, s.reviewed_sha, s.project});
  }
  if (s.pipeline) {
    exec(
        "INSERT INTO pipelines (parent_task, template, draft_task, review_task, status, updated) "
        "VALUES (?, ?, ?, ?, ?, 1)",
        {s.parent, s.tmpl, draft, review, s.status});
  }
  exec("INSERT OR IGNORE INTO projects (name, created, base_ref) VALUES (?, 1, ?)", {s.project, s.base_ref});
  if (s.forge) {
    exec(
        "INSERT OR REPLACE INTO forge_config (project, provider, server_url, repo, token, generic_merge_title) "
        "VALUES (?, 'forgejo', ?, 'owner/repo', 'tok', ?)",
        {s.project, forge_url, s.generic_title ? 1 : 0});
  }
  if (!s.effect.empty() || s.min_approvers > 0) {
    exec("INSERT OR REPLACE INTO land_policy (project, min_approvers, allowed_landers, effect) VALUES (?, ?, '', ?)",
         {s.project, s.min_approvers, s.effect});
  }
}

// A Forgejo on which the repository is private, the head's commits carry
// real identities, base...feat is one commit ahead until the merge, and
// pull request 4 merges.
// An unpinned land lists the branch's own commits for the identity gate
// before the merge compares it.
inline void ScriptLandForge(forge::testing::FakeForge& forge, const std::string& base = "main",
                            forge::testing::Answer merge = forge::testing::Answer::Text(200), bool unpinned = false) {
  using forge::testing::Answer;
  forge.On("GET", kLandRoot, Answer::JSON(200, R"({"private":true})"));
  const std::string commits = base::Sprintf(
      R"({"total_commits":1,"commits":[{"sha":%q,"commit":{"author":{"name":"Ann Lee","email":"ann@corp.io"},)"
      R"("committer":{"name":"Ann Lee","email":"ann@corp.io"}}}]})",
      kLandSHA);
  const std::string compare = kLandRoot + "/compare/" + base::PathEscape(base) + "...";
  forge.On("GET", compare + kLandSHA, Answer::JSON(200, commits));
  if (unpinned) forge.On("GET", compare + "feat", Answer::JSON(200, commits));
  forge.On("GET", compare + "feat", Answer::JSON(200, R"({"total_commits":1})"));
  forge.On("GET", compare + "feat", Answer::JSON(200, R"({"total_commits":0})"));
  forge.On("GET", kLandRoot + "/pulls?state=closed&limit=50&page=1", Answer::JSON(200, "[]"));
  forge.On("POST", kLandRoot + "/pulls", Answer::JSON(201, R"({"number":4,"html_url":"https://f/pulls/4"})"));
  forge.On("POST", kLandRoot + "/pulls/4/merge", merge);
  forge.On("GET", kLandRoot + "/pulls/4",
           Answer::JSON(200, R"({"number":4,"merged":true,"merge_commit_sha":"m4","head":{"ref":"feat"}})"));
}

}  // namespace zk::land::testing
