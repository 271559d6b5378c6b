// Links from labelled forge issues to the tasks made for them, so that the
// brief poll makes one task per labelling episode.
#include "store/integrations/forge_links.h"
#include "base/format.h"
#include "store/integrations/forge_links_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::DelabelFailed;

namespace {

// NULL is unknown, 1 is OK and any other number is failed. The 0 written with a new link therefore
// reads as DelabelFailed until MarkDelabelOK sets it to 1.
wire::DelabelState delabelStateOf(const Value& v) {
  if (v.IsNull()) return wire::DelabelUnknown;
  return v.Int() == 1 ? wire::DelabelOK : DelabelFailed;
}

}  // namespace

// The stored delabel_ok picks the case. No row inserts one with attempts 1, a 0 leaves the row
// alone, and a 1 or NULL starts a new episode that points the row at the new task. Success is also
// returned when the row kept its earlier task.
Result<> linkForgeIssueOn(Querier& q, std::string_view issue_url, std::string_view project, std::string_view task_id) {
  auto row = q.QueryRow("SELECT delabel_ok FROM forge_issue_link WHERE issue_url = ?", {issue_url});
  if (!row && !base::Is(row.error(), base::ErrNoRows())) return Fail(Errorf("link forge issue: %w", row.error()));
  wire::DelabelState state = DelabelFailed;
  if (row) {
    RowReader c(*row);
    state = delabelStateOf(c.Next());
    if (auto r = c.Done(); !r) return Fail(Errorf("link forge issue: %w", r.error()));
  }
  // An unknown state, from a NULL delabel_ok, takes this branch just as a confirmed removal does.
  if (row && state != DelabelFailed) {
    // The label was removed and the issue labelled again: a new episode.
    auto attempts = q.QueryRow("SELECT COALESCE(attempts, 0) FROM forge_issue_link WHERE issue_url = ?", {issue_url});
    if (!attempts) return Fail(Errorf("link forge issue read attempts: %w", attempts.error()));
    RowReader c(*attempts);
    auto n = c.Done(c.Int());
    if (!n) return Fail(Errorf("link forge issue read attempts: %w", n.error()));
    // Putting delabel_ok back to 0 closes this branch again, so further link calls change nothing
    // until the next removal is confirmed.
    auto up =
        q.Exec("UPDATE forge_issue_link SET project = ?, task = ?, delabel_ok = 0, created = 0 WHERE issue_url = ?",
               {project, task_id, issue_url});
    if (!up) return Fail(Errorf("link forge issue update: %w", up.error()));
    // Attempts of 1 become 2, and NULL, read as 0, becomes 1. This is a second statement, so it
    // needs the surrounding transaction: without it a failure here would leave the row relinked
    // but not counted.
    auto inc = q.Exec("UPDATE forge_issue_link SET attempts = ? WHERE issue_url = ?", {*n + 1, issue_url});
    if (!inc) return Fail(Errorf("link forge issue increment attempts: %w", inc.error()));
    return {};
  }
  // A row whose label removal is unconfirmed stays exactly as it is.
  auto ins = q.Exec(
      "INSERT INTO forge_issue_link (issue_url, project, task, created, delabel_ok, attempts) "
      "VALUES (?, ?, ?, 0, 0, 1) ON CONFLICT(issue_url) DO NOTHING",
      {issue_url, project, task_id});
  // DO NOTHING turns a conflict into a success with no row changed, so an existing link does not
  // end up here.
  if (!ins) return Fail(Errorf("link forge issue: %w", ins.error()));
  return {};
}

Result<> LinkForgeIssue(Store& s, const base::Context& ctx, std::string_view issue_url, std::string_view project,
                        std::string_view task_id) {
  if (Error e = ctx.Err()) return Fail(Errorf("link forge issue: %w", e));
  // One transaction, so that a relink is never left half done and two
  // links of one issue cannot both count the same episode.
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("link forge issue: %w", tx.error()));
  // Returning here skips the Commit, so a relink whose second update fails leaves the row as it
  // was.
  if (auto r = linkForgeIssueOn(**tx, issue_url, project, task_id); !r) return Fail(r.error());
  if (auto c = (*tx)->Commit(); !c) return Fail(Errorf("link forge issue: %w", c.error()));
  return {};
}

// An issue with no row gives the defaults: not linked, DelabelUnknown, 0 attempts. A linked row
// can be DelabelUnknown too, so Linked is the field that tells the two apart.
Result<ForgeIssueLink> ForgeIssueLinkDelabelState(Store& s, const base::Context& ctx, std::string_view issue_url) {
  if (Error e = ctx.Err()) return Fail(Errorf("forge issue link state: %w", e));
  auto row =
      db(s).QueryRow("SELECT delabel_ok, COALESCE(attempts, 0) FROM forge_issue_link WHERE issue_url = ?", {issue_url});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return ForgeIssueLink{};
    return Fail(Errorf("forge issue link state: %w", row.error()));
  }
  RowReader c(*row);
  // Braced initialisers run from left to right, so Next takes delabel_ok before Int takes
  // attempts. The order has to match the SELECT.
  ForgeIssueLink link{true, delabelStateOf(c.Next()), c.Int()};
  if (auto r = c.Done(); !r) return Fail(Errorf("forge issue link state: %w", r.error()));
  return link;
}

// A NULL and a 0 in delabel_ok look the same in this result; a caller that must tell them apart
// needs ForgeIssueLinkDelabelState.
Result<ForgeIssueLinkStatus> ForgeIssueLinkState(Store& s, const base::Context& ctx, std::string_view issue_url) {
  auto link = ForgeIssueLinkDelabelState(s, ctx, issue_url);
  if (!link) return Fail(link.error());
  return ForgeIssueLinkStatus{link->Linked, link->State == wire::DelabelOK, link->Attempts};
}

Result<bool> ForgeIssueLinked(Store& s, const base::Context& ctx, std::string_view issue_url) {
  if (Error e = ctx.Err()) return Fail(Errorf("forge issue linked: %w", e));
  // COUNT yields a row even when nothing matches, so a missing row is not a case to handle and a
  // read error is a real failure.
  auto row = db(s).QueryRow("SELECT COUNT(*) FROM forge_issue_link WHERE issue_url = ?", {issue_url});
  if (!row) return Fail(Errorf("forge issue linked: %w", row.error()));
  RowReader c(*row);
  auto n = c.Done(c.Int());
  if (!n) return Fail(Errorf("forge issue linked: %w", n.error()));
  return *n > 0;
}

// This 1 is what lets the next link call for the issue start a new episode.
Result<> MarkDelabelOK(Store& s, const base::Context& ctx, std::string_view issue_url) {
  if (Error e = ctx.Err()) return Fail(e);
  auto r = db(s).Exec("UPDATE forge_issue_link SET delabel_ok = 1 WHERE issue_url = ?", {issue_url});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace zk::store
