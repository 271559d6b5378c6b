// Integration settings: notification targets, trackers and their item
// links, single sign-on. Secret columns hold sealed values only.
#include "store/integrations/integrations.h"

#include "base/format.h"
#include "store/codecs_internal.h"
#include "store/integrations/integrations_internal.h"
#include "store/secrets_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using wire::ItemLink;
using wire::NotifyTarget;
using wire::SAMLConfig;
using wire::SSOConfig;
using wire::TrackerConfig;

namespace {

// scanNotify reads these by position, so a change of order here needs the same change there.
// COALESCE makes a NULL optional column read as an empty string.
const char kNotifyColumns[] =
    "project, target, COALESCE(url, ''), COALESCE(token, ''), COALESCE(channel, ''), COALESCE(recipients, ''), "
    "COALESCE(min_severity, '')";
// The order is that of the reads in scanTracker, and all of these are text, so two swapped columns
// would fill the wrong fields without an error.
const char kTrackerColumns[] =
    "project, COALESCE(provider, ''), COALESCE(base_url, ''), COALESCE(email, ''), COALESCE(token, ''), "
    "COALESCE(query, ''), COALESCE(label, ''), COALESCE(status_start, ''), COALESCE(status_done, '')";
// The order is that of the reads in scanSSO. A NULL enabled reads as 0, so sign-on is then off.
const char kSSOColumns[] =
    "COALESCE(issuer, ''), COALESCE(client_id, ''), COALESCE(client_secret, ''), COALESCE(redirect_url, ''), "
    "COALESCE(default_role, ''), COALESCE(default_project, ''), COALESCE(enabled, 0)";
// The order is that of the reads in scanSAML. The two flags at the end are both integers, so
// swapping them would go unnoticed by the reader.
const char kSAMLColumns[] =
    "COALESCE(sp_entity_id, ''), COALESCE(acs_url, ''), COALESCE(idp_metadata_url, ''), "
    "COALESCE(idp_metadata_xml, ''), COALESCE(sp_cert, ''), COALESCE(sp_key, ''), COALESCE(default_role, ''), "
    "COALESCE(default_project, ''), COALESCE(allow_idp_initiated, 0), COALESCE(enabled, 0)";

// The notify_target columns in record order, the token opened.
Result<NotifyTarget> scanNotify(const Store& s, const Row& row) {
  RowReader c(row);
  NotifyTarget t;
  t.Project = c.Text();
  t.Target = c.Text();
  t.URL = c.Text();
  t.Token = decryptSecret(s, c.Text());
  t.Channel = c.Text();
  t.Recipients = c.Text();
  t.MinSeverity = c.Text();
  return c.Done(std::move(t));
}

// The tracker_config columns in record order, the token opened.
Result<TrackerConfig> scanTracker(const Store& s, const Row& row) {
  RowReader c(row);
  TrackerConfig t;
  t.Project = c.Text();
  t.Provider = c.Text();
  t.BaseURL = c.Text();
  t.Email = c.Text();
  t.Token = decryptSecret(s, c.Text());
  t.Query = c.Text();
  t.Label = c.Text();
  t.StatusStart = c.Text();
  t.StatusDone = c.Text();
  return c.Done(std::move(t));
}

// The client secret is the one column opened here; the others are used as stored.
Result<SSOConfig> scanSSO(const Store& s, const Row& row) {
  RowReader c(row);
  SSOConfig o;
  o.Issuer = c.Text();
  o.ClientID = c.Text();
  o.ClientSecret = decryptSecret(s, c.Text());
  o.RedirectURL = c.Text();
  o.DefaultRole = c.Text();
  o.DefaultProject = c.Text();
  o.Enabled = c.Int() != 0;
  return c.Done(std::move(o));
}

// Only the private key is sealed in this row. The certificate and the metadata are stored as they
// were given.
Result<SAMLConfig> scanSAML(const Store& s, const Row& row) {
  RowReader c(row);
  SAMLConfig o;
  o.SPEntityID = c.Text();
  o.ACSURL = c.Text();
  o.IDPMetadataURL = c.Text();
  o.IDPMetadataXML = c.Text();
  o.SPCert = c.Text();
  o.SPKey = decryptSecret(s, c.Text());
  o.DefaultRole = c.Text();
  o.DefaultProject = c.Text();
  o.AllowIDPInitiated = c.Int() != 0;
  o.Enabled = c.Int() != 0;
  return c.Done(std::move(o));
}

// Each row through scan, or the first failure wrapped in prefix.
template <class T, class Scan>
Result<std::vector<T>> scanAll(const Rows& rows, const char* prefix, Scan scan) {
  // The result is all or nothing: one bad row drops the records already scanned and returns the
  // error alone.
  std::vector<T> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    Result<T> v = scan(row);
    // The prefix serves as the format string itself, so it needs a %w for the error.
    if (!v) return Fail(Errorf(prefix, v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// The single 'default' row read on q; nullopt when there is none.
Result<std::optional<Row>> singleRow(Querier& q, const std::string& sql) {
  // The caller's sql has to select the 'default' row, as nothing here adds that condition. Keeping
  // "no row" apart from "read failed" matters to the two setters: only a true absence may let them
  // write without a stored secret.
  auto row = q.QueryRow(sql);
  if (row) return std::optional<Row>(std::move(*row));
  if (base::Is(row.error(), base::ErrNoRows())) return std::optional<Row>();
  return Fail(row.error());
}

}  // namespace

// ---- notification targets ----

Result<> SetNotifyTarget(Store& s, const base::Context&, NotifyTarget t) {
  // The token is optional here, unlike in SetTrackerConfig.
  if (t.Project.empty() || t.Target.empty() || t.URL.empty())
    return Fail(base::NewError("project, target and url are required"));
  auto token = encryptSecret(s, t.Token);
  if (!token) return Fail(token.error());
  // The default is filled in before the write, so a row written here does not hold an empty
  // severity.
  if (t.MinSeverity.empty()) t.MinSeverity = "info";
  // A second call for the same project and target replaces all the other columns. That includes
  // the token: an empty one overwrites what was stored, whereas the sign-on setters keep the old
  // secret.
  if (auto r = db(s).Exec("INSERT INTO notify_target (project, target, url, token, channel, recipients, min_severity) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(project, target) DO UPDATE SET url = excluded.url, "
                          "token = excluded.token, channel = excluded.channel, recipients = excluded.recipients, "
                          "min_severity = excluded.min_severity",
                          {t.Project, t.Target, t.URL, *token, t.Channel, t.Recipients, t.MinSeverity});
      !r)
    return Fail(Errorf("set notify target: %w", r.error()));
  return {};
}

Result<std::vector<NotifyTarget>> ListNotifyTargets(Store& s, const base::Context&, std::string_view project) {
  auto rows = db(s).Query(
      std::string("SELECT ") + kNotifyColumns + " FROM notify_target WHERE project = ? ORDER BY target", {project});
  if (!rows) return Fail(Errorf("list notify targets: %w", rows.error()));
  return scanAll<NotifyTarget>(*rows, "list notify targets: %w", [&](const Row& r) { return scanNotify(s, r); });
}

// Covers the targets of all projects. There is no ORDER BY, so callers cannot count on an order,
// unlike with ListNotifyTargets.
Result<std::vector<NotifyTarget>> AllNotifyTargets(Store& s, const base::Context&) {
  auto rows = db(s).Query(std::string("SELECT ") + kNotifyColumns + " FROM notify_target");
  if (!rows) return Fail(Errorf("list all notify targets: %w", rows.error()));
  return scanAll<NotifyTarget>(*rows, "list all notify targets: %w", [&](const Row& r) { return scanNotify(s, r); });
}

// An empty target widens the delete to all targets of the project, so a caller that means one
// target must make sure its name is set. Deleting nothing is still a success.
Result<> DeleteNotifyTarget(Store& s, const base::Context&, std::string_view project, std::string_view target) {
  auto r = target.empty() ? db(s).Exec("DELETE FROM notify_target WHERE project = ?", {project})
                          : db(s).Exec("DELETE FROM notify_target WHERE project = ? AND target = ?", {project, target});
  if (!r) return Fail(Errorf("delete notify target: %w", r.error()));
  return {};
}

// Gives true to the first call with a key and false to later ones, whose conflict leaves
// RowsAffected at 0. The insert is itself the test, so two callers with the same key cannot both
// get true.
Result<bool> MarkNotified(Store& s, const base::Context&, std::string_view key) {
  auto r = db(s).Exec("INSERT INTO notify_sent (key) VALUES (?) ON CONFLICT(key) DO NOTHING", {key});
  if (!r) return Fail(Errorf("mark notified: %w", r.error()));
  return r->RowsAffected == 1;
}

// The keys that begin with a prefix are the range [prefix, prefix with its
// last byte raised), which the key's index serves.
const char kNotifiedKeysSQL[] = "SELECT key FROM notify_sent WHERE key >= ? AND key < ? ORDER BY key";
// Serves the prefixes that have no upper bound: the empty one and those made only of 0xff bytes.
const char kNotifiedKeysFromSQL[] = "SELECT key FROM notify_sent WHERE key >= ? ORDER BY key";

// Comparing a range instead of using LIKE means that % and _ in the prefix are ordinary
// characters. For "job:" the range runs from "job:" up to but not including "job;", because ';' is
// the byte after ':'.
Result<std::vector<std::string>> NotifiedKeys(Store& s, const base::Context& ctx, std::string_view prefix) {
  if (Error e = ctx.Err()) return Fail(Errorf("notified keys: %w", e));
  // A trailing 0xff cannot be raised, so such bytes are dropped and the one before them is raised
  // instead. The prefix "a" followed by 0xff gets the upper bound "b", and keys between the two
  // still begin with the prefix.
  std::string upper(prefix);
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xff) upper.pop_back();
  // After the loop the last byte is at most 0xfe, so adding 1 cannot wrap round to 0.
  if (!upper.empty()) upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  // With an empty upper bound, "key < ''" would match nothing, so the query without that condition
  // is used. For an empty prefix it returns all keys.
  auto rows =
      upper.empty() ? db(s).Query(kNotifiedKeysFromSQL, {prefix}) : db(s).Query(kNotifiedKeysSQL, {prefix, upper});
  if (!rows) return Fail(Errorf("notified keys: %w", rows.error()));
  std::vector<std::string> keys;
  keys.reserve(rows->size());
  for (const Row& row : *rows) keys.push_back(row.Text(0));
  return keys;
}

// ---- trackers ----

Result<> SetTrackerConfig(Store& s, const base::Context&, TrackerConfig c) {
  // Email, query, label and the two status names may be empty. The token is required on each call,
  // so changing another setting means sending the token again.
  if (c.Project.empty() || c.Provider.empty() || c.BaseURL.empty() || c.Token.empty())
    return Fail(base::NewError("project, provider, baseUrl and token are required"));
  auto token = encryptSecret(s, c.Token);
  if (!token) return Fail(token.error());
  // The project alone is the conflict key, so a project has one tracker, and setting another
  // provider replaces the first.
  if (auto r = db(s).Exec(
          "INSERT INTO tracker_config (project, provider, base_url, email, token, query, label, status_start, "
          "status_done) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(project) DO UPDATE SET "
          "provider = excluded.provider, base_url = excluded.base_url, email = excluded.email, "
          "token = excluded.token, query = excluded.query, label = excluded.label, "
          "status_start = excluded.status_start, status_done = excluded.status_done",
          {c.Project, c.Provider, c.BaseURL, c.Email, *token, c.Query, c.Label, c.StatusStart, c.StatusDone});
      !r)
    return Fail(Errorf("set tracker config: %w", r.error()));
  return {};
}

// A project without a tracker gives nullopt and no error; a row that cannot be read is an error.
Result<std::optional<TrackerConfig>> GetTrackerConfig(Store& s, const base::Context&, std::string_view project) {
  auto row =
      db(s).QueryRow(std::string("SELECT ") + kTrackerColumns + " FROM tracker_config WHERE project = ?", {project});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<TrackerConfig>();
    return Fail(Errorf("get tracker config: %w", row.error()));
  }
  auto config = scanTracker(s, *row);
  if (!config) return Fail(Errorf("get tracker config: %w", config.error()));
  return std::optional<TrackerConfig>(std::move(*config));
}

Result<std::vector<TrackerConfig>> AllTrackerConfigs(Store& s, const base::Context&) {
  auto rows = db(s).Query(std::string("SELECT ") + kTrackerColumns + " FROM tracker_config");
  if (!rows) return Fail(Errorf("list tracker configs: %w", rows.error()));
  return scanAll<TrackerConfig>(*rows, "list tracker configs: %w", [&](const Row& r) { return scanTracker(s, r); });
}

Result<> DeleteTrackerConfig(Store& s, const base::Context&, std::string_view project) {
  if (auto r = db(s).Exec("DELETE FROM tracker_config WHERE project = ?", {project}); !r)
    return Fail(Errorf("delete tracker config: %w", r.error()));
  return {};
}

// Works on the caller's Querier, so CreateTaskForItem can run it in the transaction that inserts
// the task. The first link of an item wins: a repeat keeps the old task and last_status and still
// returns success.
Result<> linkItemOn(Querier& q, std::string_view project, std::string_view item_id, std::string_view task) {
  if (auto r = q.Exec("INSERT INTO tracker_link (project, item_id, task, last_status) VALUES (?, ?, ?, '') "
                      "ON CONFLICT(project, item_id) DO NOTHING",
                      {project, item_id, task});
      !r)
    return Fail(Errorf("link item: %w", r.error()));
  return {};
}

Result<> LinkItem(Store& s, const base::Context&, std::string_view project, std::string_view item_id,
                  std::string_view task) {
  return linkItemOn(db(s), project, item_id, task);
}

// Tells whether the item was linked in this project only; the same item id in another project does
// not count.
Result<bool> ItemLinkExists(Store& s, const base::Context&, std::string_view project, std::string_view item_id) {
  auto row = db(s).QueryRow("SELECT COUNT(*) FROM tracker_link WHERE project = ? AND item_id = ?", {project, item_id});
  if (!row) return Fail(Errorf("item link exists: %w", row.error()));
  auto n = onlyInt(*row);
  if (!n) return Fail(Errorf("item link exists: %w", n.error()));
  return *n > 0;
}

// The columns are listed in the query itself, with item_id before project, and the reads in the
// lambda follow that order.
Result<std::vector<ItemLink>> ListItemLinks(Store& s, const base::Context&, std::string_view project) {
  auto rows = db(s).Query(
      "SELECT item_id, project, COALESCE(task, ''), COALESCE(last_status, '') FROM tracker_link WHERE project = ?",
      {project});
  if (!rows) return Fail(Errorf("list item links: %w", rows.error()));
  return scanAll<ItemLink>(*rows, "list item links: %w", [](const Row& row) {
    RowReader c(row);
    ItemLink link;
    link.ItemID = c.Text();
    link.Project = c.Text();
    link.Task = c.Text();
    link.LastStatus = c.Text();
    return c.Done(std::move(link));
  });
}

// Updates an existing link only. An item that is not linked in the project changes no row, gets no
// link and still returns success.
Result<> SetItemLinkStatus(Store& s, const base::Context&, std::string_view project, std::string_view item_id,
                           std::string_view status) {
  if (auto r = db(s).Exec("UPDATE tracker_link SET last_status = ? WHERE project = ? AND item_id = ?",
                          {status, project, item_id});
      !r)
    return Fail(Errorf("set item link status: %w", r.error()));
  return {};
}

// ---- single sign-on ----

// The stored row is read on the transaction that writes the new one, so a
// secret kept from it cannot be lost to a concurrent write, and a failed
// read stops the write instead of overwriting the secret with "".
Result<> SetSSOConfig(Store& s, const base::Context&, SSOConfig c) {
  auto txr = db(s).Begin();
  if (!txr) return Fail(Errorf("set sso config: %w", txr.error()));
  Tx& tx = **txr;
  // An empty secret means "keep the stored one", so this call cannot clear a secret. The other
  // fields are taken as given: an empty issuer does overwrite the stored issuer.
  if (c.ClientSecret.empty()) {
    auto stored = singleRow(tx, std::string("SELECT ") + kSSOColumns + " FROM sso_config WHERE id = 'default'");
    if (!stored) return Fail(Errorf("set sso config: %w", stored.error()));
    if (*stored) {
      auto old = scanSSO(s, **stored);
      if (!old) return Fail(Errorf("set sso config: %w", old.error()));
      // scanSSO has already opened the stored secret, so encryptSecret below gets plain text
      // whether the secret is old or new, and nothing is sealed twice.
      c.ClientSecret = std::move(old->ClientSecret);
    }
  }
  auto secret = encryptSecret(s, c.ClientSecret);
  if (!secret) return Fail(secret.error());
  if (c.DefaultRole.empty()) c.DefaultRole = "user";
  // REPLACE removes the old row and inserts a whole new one, so a column missing from this list
  // would fall back to its default instead of keeping its value.
  if (auto r = tx.Exec(
          "INSERT OR REPLACE INTO sso_config (id, issuer, client_id, client_secret, redirect_url, default_role, "
          "default_project, enabled) VALUES ('default', ?, ?, ?, ?, ?, ?, ?)",
          {c.Issuer, c.ClientID, *secret, c.RedirectURL, c.DefaultRole, c.DefaultProject, c.Enabled});
      !r)
    return Fail(Errorf("set sso config: %w", r.error()));
  // The returns before this point leave the transaction uncommitted, so the earlier row stays in
  // force.
  if (auto r = tx.Commit(); !r) return Fail(Errorf("set sso config: %w", r.error()));
  return {};
}

// The secret in the result is opened. A nullopt means that no configuration is stored, which
// differs from a stored one with Enabled false.
Result<std::optional<SSOConfig>> GetSSOConfig(Store& s, const base::Context&) {
  auto row = singleRow(db(s), std::string("SELECT ") + kSSOColumns + " FROM sso_config WHERE id = 'default'");
  if (!row) return Fail(Errorf("get sso config: %w", row.error()));
  if (!*row) return std::optional<SSOConfig>();
  auto config = scanSSO(s, **row);
  if (!config) return Fail(Errorf("get sso config: %w", config.error()));
  return std::optional<SSOConfig>(std::move(*config));
}

// Read and written on one transaction, as SetSSOConfig.
Result<> SetSAMLConfig(Store& s, const base::Context&, SAMLConfig c) {
  if (c.DefaultRole.empty()) c.DefaultRole = "user";
  auto txr = db(s).Begin();
  if (!txr) return Fail(Errorf("set saml config: %w", txr.error()));
  Tx& tx = **txr;
  // SetSSOConfig reads the old row only when its secret is empty; here it is read each time,
  // because several fields can be kept. A row that cannot be read therefore stops even a write
  // that supplies them all.
  auto stored = singleRow(tx, std::string("SELECT ") + kSAMLColumns + " FROM saml_config WHERE id = 'default'");
  if (!stored) return Fail(Errorf("set saml config: %w", stored.error()));
  if (*stored) {
    auto scanned = scanSAML(s, **stored);
    if (!scanned) return Fail(Errorf("set saml config: %w", scanned.error()));
    const SAMLConfig& old = *scanned;
    // The key and the certificate are kept independently of each other, so a caller that replaces
    // the pair must send both.
    if (c.SPKey.empty()) c.SPKey = old.SPKey;
    if (c.SPCert.empty()) c.SPCert = old.SPCert;
    // The metadata address and document are kept as a pair, and only when both are empty. If just
    // a new URL is given, the stored XML is replaced by an empty one, so an old document does not
    // stay beside a new address.
    if (c.IDPMetadataURL.empty() && c.IDPMetadataXML.empty()) {
      c.IDPMetadataURL = old.IDPMetadataURL;
      c.IDPMetadataXML = old.IDPMetadataXML;
    }
  }
  // The key is plain text here, whether given or kept from the old row, and is sealed once for the
  // write.
  auto key = encryptSecret(s, c.SPKey);
  if (!key) return Fail(key.error());
  if (auto r =
          tx.Exec("INSERT OR REPLACE INTO saml_config (id, sp_entity_id, acs_url, idp_metadata_url, idp_metadata_xml, "
                  "sp_cert, sp_key, default_role, default_project, allow_idp_initiated, enabled) "
                  "VALUES ('default', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {c.SPEntityID, c.ACSURL, c.IDPMetadataURL, c.IDPMetadataXML, c.SPCert, *key, c.DefaultRole,
                   c.DefaultProject, c.AllowIDPInitiated, c.Enabled});
      !r)
    return Fail(Errorf("set saml config: %w", r.error()));
  if (auto r = tx.Commit(); !r) return Fail(Errorf("set saml config: %w", r.error()));
  return {};
}

// The private key in the result is opened, so the returned record needs the same care as the key
// itself.
Result<std::optional<SAMLConfig>> GetSAMLConfig(Store& s, const base::Context&) {
  auto row = singleRow(db(s), std::string("SELECT ") + kSAMLColumns + " FROM saml_config WHERE id = 'default'");
  if (!row) return Fail(Errorf("get saml config: %w", row.error()));
  if (!*row) return std::optional<SAMLConfig>();
  auto config = scanSAML(s, **row);
  if (!config) return Fail(Errorf("get saml config: %w", config.error()));
  return std::optional<SAMLConfig>(std::move(*config));
}

const char kConsumeSAMLSQL[] = "INSERT INTO saml_consumed (id, expires) VALUES (?, ?) ON CONFLICT(id) DO NOTHING";

// Returns true for the first use of an assertion id and false while its row is still there. Once a
// row has been pruned the same id counts as new, so expires must not lie before the end of the
// assertion's own validity.
Result<bool> ConsumeSAMLAssertion(Store& s, const base::Context&, std::string_view id, int64_t expires) {
  auto txr = db(s).Begin();
  if (!txr) return Fail(Errorf("consume saml assertion: %w", txr.error()));
  Tx& tx = **txr;
  // Pruning goes first and in the same transaction, so if it fails, the id is not recorded and the
  // caller gets an error instead of an answer.
  if (auto r = tx.Exec(kPruneSAMLConsumedSQL, {unixNow(s)}); !r)
    return Fail(Errorf("consume saml assertion: %w", r.error()));
  auto r = tx.Exec(kConsumeSAMLSQL, {id, expires});
  if (!r) return Fail(Errorf("consume saml assertion: %w", r.error()));
  if (auto c = tx.Commit(); !c) return Fail(Errorf("consume saml assertion: %w", c.error()));
  // The count is looked at only after the commit, so true means that the id is stored. If the
  // commit fails, the caller gets an error and must not accept the assertion.
  return r->RowsAffected == 1;
}

}  // namespace zk::store
