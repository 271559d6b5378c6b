// Facts (project-scoped key/value memory), the diagnostics trace and the
// forge integration records with the default forge.
#include "store/projects/facts.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "forge/forge.h"
#include "store/projects/projects_internal.h"
#include "store/secrets_internal.h"
#include "store/settings_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::DefaultForge;
using wire::DiagEntry;
using wire::Fact;

// ---- facts ----

Result<> SetFact(Store& s, const base::Context& ctx, std::string_view project, std::string_view key,
                 std::string_view value) {
  if (Error e = ctx.Err()) return Fail(Errorf("set fact: %w", e));
  // An empty project and "default" address the same row. GetFact makes the same substitution, so
  // both must change together or facts written without a project would no longer be found.
  if (project.empty()) project = "default";
  // The pair of project and key identifies a fact, so a second write replaces the value and the
  // time in place and does not add a row.
  auto r = db(s).Exec(
      "INSERT INTO facts (project, key, value, updated) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(project, key) DO UPDATE SET value = excluded.value, updated = excluded.updated",
      {project, key, value, unixNow(s)});
  if (!r) return Fail(Errorf("set fact: %w", r.error()));
  return {};
}

Result<std::string> GetFact(Store& s, const base::Context& ctx, std::string_view project, std::string_view key) {
  // The substitution comes before the first possible failure, so error texts name "default" and
  // not an empty project. A missing fact is an error that wraps ErrNoRows, which callers can tell
  // apart with base::Is.
  if (project.empty()) project = "default";
  if (Error e = ctx.Err()) return Fail(Errorf("get fact %q/%q: %w", project, key, e));
  auto row = db(s).QueryRow("SELECT COALESCE(value, '') FROM facts WHERE project = ? AND key = ?", {project, key});
  if (!row) return Fail(Errorf("get fact %q/%q: %w", project, key, row.error()));
  RowReader c(*row);
  return c.Done(c.Text());
}

Result<std::vector<Fact>> ListFacts(Store& s, const base::Context& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return base::Fail(Errorf("list facts: %w", e));
  // The project is bound twice: once to switch the filter off when it is empty, once to compare.
  // Unlike in SetFact and GetFact, "" here means all projects and not "default". Rows are ordered
  // by key alone, so equal keys from different projects have no fixed order among themselves.
  auto rows = db(s).Query(
      "SELECT COALESCE(project, ''), COALESCE(key, ''), COALESCE(value, ''), COALESCE(updated, 0) FROM facts "
      "WHERE (? = '' OR project = ?) ORDER BY key",
      {project, project});
  if (!rows) return base::Fail(Errorf("list facts: %w", rows.error()));
  std::vector<Fact> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    RowReader c(row);
    // The reads inside the braces run left to right, as the language guarantees for a braced list,
    // so they follow the column order of the SELECT. A call with parentheses would not promise
    // that.
    Fact f{c.Text(), c.Text(), c.Text(), c.Int()};
    if (auto r = c.Done(); !r) return base::Fail(Errorf("list facts: %w", r.error()));
    out.push_back(std::move(f));
  }
  return out;
}

// ---- diagnostics ----

std::string ScrubDetail(std::string_view text) {
  std::string out;
  // A space is only noted here and written once another visible character follows, which drops
  // trailing white space. It is not noted while the output is empty, which drops leading white
  // space. So "  a \n b " gives "a b".
  bool pending_space = false;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    if (base::IsSpace(r.Rune)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(0, r.Size));  // invalid bytes stay as they were
    }
    // Each pass consumes the decoded size, so the loop ends only if that size is at least one for
    // non-empty text.
    text.remove_prefix(r.Size);
  }
  // The limit counts bytes after the runs have collapsed and leaves out the marker. Since "…"
  // takes three bytes in UTF-8, a shortened text is 243 bytes long.
  constexpr size_t kMaxDetail = 240;
  if (out.size() > kMaxDetail) {
    out.resize(kMaxDetail);  // may cut inside a character
    out += "…";
  }
  return out;
}

Result<> AppendDiag(Store& s, const base::Context& ctx, DiagEntry d) {
  if (Error e = ctx.Err()) return Fail(Errorf("append diag: %w", e));
  // The entry is a copy, so filling in defaults does not touch the caller's. A time of 0 means
  // now; any other time is kept, even one older than earlier entries. The entry's ID is not part
  // of the INSERT, because the database assigns it.
  if (d.TS == 0) d.TS = unixNow(s);
  if (d.Level.empty()) d.Level = "info";
  d.Detail = ScrubDetail(d.Detail);
  auto r = db(s).Exec(
      "INSERT INTO diag_log (ts, level, component, event, task_id, task_type, project, worker, model, stage, "
      "dur_ms, tokens_in, tokens_out, err_class, detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {d.TS, d.Level, d.Component, d.Event, d.TaskID, d.TaskType, d.Project, d.Worker, d.Model, d.Stage, d.DurMs,
       d.TokensIn, d.TokensOut, d.ErrClass, d.Detail});
  if (!r) return Fail(Errorf("append diag: %w", r.error()));
  return {};
}

Result<std::vector<DiagEntry>> ListDiag(Store& s, const base::Context& ctx, const wire::DiagFilter& f) {
  if (Error e = ctx.Err()) return base::Fail(Errorf("list diag: %w", e));
  // Zero and negative limits both mean 200, so no filter value lists the whole log by accident.
  int64_t limit = f.Limit > 0 ? f.Limit : 200;
  // Each filter value is bound twice, first to ask whether the filter is set and then to compare,
  // so the order of the parameters must follow the WHERE clause. Since is inclusive. Sorting by id
  // makes "newest" mean last inserted, whatever time the entry carries, and the limit then keeps
  // the highest ids.
  auto rows = db(s).Query(
      "SELECT id, COALESCE(ts, 0), COALESCE(level, ''), COALESCE(component, ''), COALESCE(event, ''), "
      "COALESCE(task_id, ''), COALESCE(task_type, ''), COALESCE(project, ''), COALESCE(worker, ''), "
      "COALESCE(model, ''), COALESCE(stage, ''), COALESCE(dur_ms, 0), COALESCE(tokens_in, 0), "
      "COALESCE(tokens_out, 0), COALESCE(err_class, ''), COALESCE(detail, '') FROM diag_log "
      "WHERE (? = '' OR level = ?) AND (? = '' OR task_id = ?) AND (? <= 0 OR ts >= ?) ORDER BY id DESC LIMIT ?",
      {f.Level, f.Level, f.TaskID, f.TaskID, f.Since, f.Since, limit});
  if (!rows) return base::Fail(Errorf("list diag: %w", rows.error()));
  std::vector<DiagEntry> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    RowReader c(row);
    // The reader moves one column per call, so these reads must stay in the order of the SELECT
    // list.
    DiagEntry d;
    d.ID = c.Int();
    d.TS = c.Int();
    d.Level = c.Text();
    d.Component = c.Text();
    d.Event = c.Text();
    d.TaskID = c.Text();
    d.TaskType = c.Text();
    d.Project = c.Text();
    d.Worker = c.Text();
    d.Model = c.Text();
    d.Stage = c.Text();
    d.DurMs = c.Int();
    d.TokensIn = c.Int();
    d.TokensOut = c.Int();
    d.ErrClass = c.Text();
    d.Detail = c.Text();
    if (auto r = c.Done(); !r) return base::Fail(Errorf("list diag: %w", r.error()));
    out.push_back(std::move(d));
  }
  return out;
}

// ---- forge integration records ----

namespace {

constexpr std::string_view kDefaultForgeKey = "default_forge";

// The text stops before any WHERE, so GetForgeConfig can append its condition while
// AllForgeConfigs runs it as it stands. The column order must match the reads in scanForgeConfig.
constexpr const char* kForgeConfigColumns =
    "SELECT COALESCE(project, ''), COALESCE(provider, ''), COALESCE(server_url, ''), COALESCE(repo, ''), "
    "COALESCE(token, ''), COALESCE(generic_merge_title, 0) FROM forge_config";

Result<forge::Config> scanForgeConfig(const Row& row, const Store& s) {
  RowReader r(row);
  forge::Config c;
  c.Project = r.Text();
  c.Provider = r.Text();
  c.ServerURL = r.Text();
  c.Repo = r.Text();
  // The column holds the sealed token, while the returned record carries the decrypted one.
  c.Token = decryptSecret(s, r.Text());
  c.GenericMergeTitle = r.Int() != 0;
  return r.Done(std::move(c));
}

}  // namespace

Result<> SetDefaultForge(Store& s, const base::Context& ctx, DefaultForge d) {
  if (d.ServerURL.empty() || d.Owner.empty() || d.Token.empty())
    return Fail(base::NewError("serverUrl, owner and token are required"));
  if (d.Provider.empty()) d.Provider = "forgejo";
  // The provider is looked up after the default is filled in and before anything is sealed or
  // written, so an unsupported name leaves the old setting in place.
  if (auto p = forge::Get(d.Provider); !p) return Fail(p.error());
  // Sealing must come before Marshal, because the whole record, token included, is stored as one
  // JSON text. If sealing fails, the function returns before setSetting and no plain token is
  // written.
  auto sealed = encryptSecret(s, d.Token);
  if (!sealed) return Fail(sealed.error());
  d.Token = std::move(*sealed);
  auto text = base::json::Marshal(d);
  if (!text) return Fail(text.error());
  return setSetting(s, ctx, kDefaultForgeKey, *text);
}

Result<std::optional<DefaultForge>> GetDefaultForge(Store& s, const base::Context& ctx) {
  auto got = getSetting(s, ctx, kDefaultForgeKey);
  if (!got) return Fail(got.error());
  // No stored setting is an ordinary answer and gives nullopt, while a failed read or broken JSON
  // is an error.
  if (!*got) return std::optional<DefaultForge>();
  DefaultForge d;
  if (auto r = base::json::Unmarshal(**got, d); !r) return Fail(r.error());
  d.Token = decryptSecret(s, d.Token);
  return std::optional<DefaultForge>(std::move(d));
}

Result<> SetForgeConfig(Store& s, const base::Context& ctx, forge::Config cfg) {
  if (cfg.Repo.empty() || cfg.Token.empty()) return Fail(base::NewError("repo and token are required"));
  if (cfg.Provider.empty()) cfg.Provider = "forgejo";
  // Validated against the registry, stored as passed.
  if (auto p = forge::Get(cfg.Provider); !p) return Fail(p.error());
  auto sealed = encryptSecret(s, cfg.Token);
  if (!sealed) return Fail(sealed.error());
  // The context is checked only after validation and sealing, so bad input is reported as such
  // even when the context has already ended.
  if (Error e = ctx.Err()) return Fail(Errorf("set forge config: %w", e));
  // The merge-title flag is fixed at creation; only SetGenericMergeTitle
  // changes it later.
  auto r = db(s).Exec(
      "INSERT INTO forge_config (project, provider, server_url, repo, token, generic_merge_title) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(project) DO UPDATE SET provider = excluded.provider, "
      "server_url = excluded.server_url, repo = excluded.repo, token = excluded.token",
      {cfg.Project, cfg.Provider, cfg.ServerURL, cfg.Repo, *sealed, cfg.GenericMergeTitle});
  if (!r) return Fail(Errorf("set forge config: %w", r.error()));
  return {};
}

Result<> SetGenericMergeTitle(Store& s, const base::Context& ctx, std::string_view project, bool on) {
  if (Error e = ctx.Err()) return Fail(Errorf("set generic merge title: %w", e));
  auto r = db(s).Exec("UPDATE forge_config SET generic_merge_title = ? WHERE project = ?", {on, project});
  if (!r) return Fail(Errorf("set generic merge title: %w", r.error()));
  // An UPDATE that matches no row still succeeds, so the row count is what reveals a missing
  // record. A project that only derives its record from the default forge has no row either and
  // gets this error too.
  if (r->RowsAffected == 0)
    return Fail(Errorf("no forge integration for project %q: configure it first with `zelto forge set`", project));
  return {};
}

Result<std::optional<forge::Config>> GetForgeConfig(Store& s, const base::Context& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(e);
  auto row = db(s).QueryRow(std::string(kForgeConfigColumns) + " WHERE project = ?", {project});
  if (row) {
    auto c = scanForgeConfig(*row, s);
    if (!c) return Fail(c.error());
    return std::optional<forge::Config>(std::move(*c));
  }
  // Only a missing row leads on to the default forge. Any other read error ends here, so a failing
  // database is not mistaken for a project without a record.
  if (!base::Is(row.error(), base::ErrNoRows())) return Fail(row.error());
  // The default forge's token opens the owner's repository of that name:
  // never for a project a user made, whether or not the repository exists.
  auto by_user = projectMadeByUser(s, project);
  // Not knowing who made the project is an error and not a "no", because a "no" would go on to
  // hand out the default forge's token.
  if (!by_user) return Fail(by_user.error());
  if (*by_user) return std::optional<forge::Config>();
  auto def = GetDefaultForge(s, ctx);
  if (!def || !*def) return std::optional<forge::Config>();
  const DefaultForge& d = **def;
  forge::Config c;
  c.Project = std::string(project);
  c.Provider = d.Provider;
  c.ServerURL = d.ServerURL;
  // With owner "acme" and project "widgets" this gives "acme/widgets". The token below needs no
  // decryption, since GetDefaultForge has already done it.
  c.Repo = d.Owner + "/" + std::string(project);
  c.Token = d.Token;
  // Tells callers that no row stands behind this record. Nothing is saved here, so a later change
  // of the default forge shows in the next call.
  c.Derived = true;
  return std::optional<forge::Config>(std::move(c));
}

Result<std::vector<forge::Config>> AllForgeConfigs(Store& s, const base::Context& ctx) {
  if (Error e = ctx.Err()) return base::Fail(Errorf("list forge configs: %w", e));
  auto rows = db(s).Query(kForgeConfigColumns);
  if (!rows) return base::Fail(Errorf("list forge configs: %w", rows.error()));
  std::vector<forge::Config> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto c = scanForgeConfig(row, s);
    // One unreadable row fails the whole listing, so callers do not get a partial list.
    if (!c) return base::Fail(Errorf("list forge configs: %w", c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

Result<> DeleteForgeConfig(Store& s, const base::Context& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(Errorf("delete forge config: %w", e));
  // Deleting a record that does not exist succeeds. Afterwards GetForgeConfig may still answer for
  // the project with a record derived from the default forge.
  auto r = db(s).Exec("DELETE FROM forge_config WHERE project = ?", {project});
  if (!r) return Fail(Errorf("delete forge config: %w", r.error()));
  return {};
}

}  // namespace zk::store
