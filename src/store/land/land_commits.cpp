// Commits frozen at land time per repository branch, and the per-project
// commit-identity deny-list.
#include "base/format.h"
#include "base/text.h"
#include "store/codecs_internal.h"
#include "store/land/land.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

ZK_FIXED_ERROR(ErrLandedSHANotFull, "a landed sha must be a full 40-hex commit id")

Result<> RecordLandedSHA(Store& s, const base::Context& ctx, std::string_view repo, std::string_view branch,
                         std::string_view sha, std::string_view task_id) {
  // Both are part of the row's key, and LandedSHAs looks commits up by the two together.
  if (repo.empty() || branch.empty())
    return Fail(Errorf("record landed sha: repo %q and branch %q must both be set", repo, branch));
  // The commit is part of the key too, so a shortened id would become a second row for the same
  // commit.
  if (!isHex40(sha))
    return Fail(Errorf("record landed sha %q for %s %s: %w", sha, repo, branch, ErrLandedSHANotFull()));
  if (Error e = ctx.Err()) return Fail(Errorf("record landed sha for %s %s: %w", repo, branch, e));
  // The id is lowered before the insert so that the conflict check also catches another spelling.
  // A repeat keeps the first task and time: a commit landed at 200 for P and again at 300 for P9
  // still reads 200 and P.
  auto r = db(s).Exec(
      "INSERT INTO landed_shas (repo, branch, sha, task_id, landed) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(repo, branch, sha) DO NOTHING",
      {repo, branch, base::ToLower(sha), task_id, unixNow(s)});
  if (!r) return Fail(Errorf("record landed sha for %s %s: %w", repo, branch, r.error()));
  return {};
}

// Returns the commits in the order they landed, with rowid deciding between rows of the same
// second. A branch without landings gives an empty list, not an error.
Result<std::vector<std::string>> LandedSHAs(Store& s, const base::Context& ctx, std::string_view repo,
                                            std::string_view branch) {
  if (Error e = ctx.Err()) return Fail(Errorf("read landed shas for %s %s: %w", repo, branch, e));
  auto rows =
      db(s).Query("SELECT sha FROM landed_shas WHERE repo = ? AND branch = ? ORDER BY landed, rowid", {repo, branch});
  if (!rows) return Fail(Errorf("read landed shas for %s %s: %w", repo, branch, rows.error()));
  auto out = onlyTexts(*rows);
  if (!out) return Fail(Errorf("read landed shas for %s %s: %w", repo, branch, out.error()));
  return out;
}

Result<> AddDeniedIdentity(Store& s, const base::Context& ctx, std::string_view project, std::string_view email) {
  std::string p = base::TrimSpace(project);
  std::string address = NormalizeDenyEmail(email);
  if (p.empty()) return Fail(base::NewError("deny-list: a project is required"));
  if (address.empty()) return Fail(base::NewError("deny-list: an email is required"));
  // The one test of form is an "@" somewhere. The message quotes the address as it was passed, not
  // the normalised one.
  if (address.find('@') == std::string::npos) return Fail(Errorf("deny-list: %q is not an email address", email));
  if (Error e = ctx.Err()) return Fail(Errorf("deny-list add: %w", e));
  auto r = db(s).Exec(
      "INSERT INTO identity_denylist (project, email, added) VALUES (?, ?, ?) "
      "ON CONFLICT(project, email) DO NOTHING",
      {p, address, unixNow(s)});
  if (!r) return Fail(Errorf("deny-list add: %w", r.error()));
  return {};
}

Result<> RemoveDeniedIdentity(Store& s, const base::Context& ctx, std::string_view project, std::string_view email) {
  if (Error e = ctx.Err()) return Fail(Errorf("deny-list remove: %w", e));
  auto r = db(s).Exec("DELETE FROM identity_denylist WHERE project = ? AND email = ?",
                      {base::TrimSpace(project), NormalizeDenyEmail(email)});
  if (!r) return Fail(Errorf("deny-list remove: %w", r.error()));
  return {};
}

// The project is trimmed here as well, to match the key the add wrote. Addresses come back sorted,
// and an unknown project gives an empty list.
Result<std::vector<std::string>> DeniedIdentities(Store& s, const base::Context& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(Errorf("deny-list read: %w", e));
  auto rows =
      db(s).Query("SELECT email FROM identity_denylist WHERE project = ? ORDER BY email", {base::TrimSpace(project)});
  if (!rows) return Fail(Errorf("deny-list read: %w", rows.error()));
  auto out = onlyTexts(*rows);
  if (!out) return Fail(Errorf("deny-list read: %w", out.error()));
  return out;
}

}  // namespace zk::store
