// Advisory path claims: recorded, listed and released, never enforced.
#include "store/fleet/pathclaims.h"
#include "base/format.h"
#include "store/codecs_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::Claim;

// Returns the id that was stored, which a caller who left claim.ID empty needs for a later
// ReleaseClaim. The paths are not compared with existing claims, so two workers can hold the same
// one.
Result<std::string> CreateClaim(Store& s, const base::Context& ctx, const Claim& claim) {
  if (Error e = ctx.Err()) return Fail(Errorf("create claim: %w", e));
  // A supplied id is used unchanged. A repeated one fails on the table's UNIQUE constraint instead
  // of replacing the earlier claim.
  std::string id = claim.ID.empty() ? genID() : claim.ID;
  std::string project = claim.Project.empty() ? "default" : claim.Project;
  auto paths = wire::EncodeStrList(claim.Paths);
  if (!paths) return Fail(Errorf("create claim: %w", paths.error()));
  // The store's clock, not the caller's: claims are ordered by it.
  auto r =
      db(s).Exec("INSERT INTO claims (id, project, worker, paths, branch, note, created) VALUES (?, ?, ?, ?, ?, ?, ?)",
                 {id, project, claim.Worker, *paths, claim.Branch, claim.Note, unixNow(s)});
  if (!r) return Fail(Errorf("create claim: %w", r.error()));
  return id;
}

Result<std::vector<Claim>> ListClaims(Store& s, const base::Context& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(Errorf("list claims: %w", e));
  // The loop below reads these columns by position, so this order and the order of the reader
  // calls must change together.
  static constexpr const char* kCols =
      "SELECT id, COALESCE(project, ''), COALESCE(worker, ''), paths, COALESCE(branch, ''), COALESCE(note, ''), "
      "COALESCE(created, 0) FROM claims";
  // Claims created at the same time have no promised order between them.
  auto rows = project.empty() ? db(s).Query(std::string(kCols) + " ORDER BY created")
                              : db(s).Query(std::string(kCols) + " WHERE project = ? ORDER BY created", {project});
  if (!rows) return Fail(Errorf("list claims: %w", rows.error()));
  std::vector<Claim> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    RowReader r(row);
    Claim c;
    c.ID = r.Text();
    c.Project = r.Text();
    c.Worker = r.Text();
    auto paths = scanStrList(r);
    // One unreadable row fails the whole listing; no partial list is returned.
    if (!paths) return Fail(Errorf("scan claim: %w", paths.error()));
    c.Paths = std::move(*paths);
    c.Branch = r.Text();
    c.Note = r.Text();
    c.Created = r.Int();
    if (auto done = r.Done(); !done) return Fail(Errorf("scan claim: %w", done.error()));
    out.push_back(std::move(c));
  }
  return out;
}

Result<> ReleaseClaim(Store& s, const base::Context& ctx, std::string_view id, std::string_view worker) {
  if (Error e = ctx.Err()) return Fail(Errorf("release claim: %w", e));
  // Matching id and worker in one statement leaves no gap between checking the holder and deleting
  // the row.
  auto r = db(s).Exec("DELETE FROM claims WHERE id = ? AND worker = ?", {id, worker});
  if (!r) return Fail(Errorf("release claim: %w", r.error()));
  // Zero rows covers both an unknown id and another worker's claim, and the error does not say
  // which.
  if (r->RowsAffected == 0) return Fail(Errorf("release claim %q by %q: %w", id, worker, base::ErrNoRows()));
  return {};
}

}  // namespace zk::store
