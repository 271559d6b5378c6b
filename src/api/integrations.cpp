// The forge settings of a project, the default forge projects derive theirs
// from, and the check of a stored forge token.
#include <optional>
#include <string>

#include "api/egress_rule_internal.h"
#include "api/integrations_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "forge/forge.h"
#include "store/projects/facts.h"
#include "store/secrets.h"
#include "store/store.h"
#include "wire/integrations.h"

namespace zk::api {

namespace json = base::json;

namespace {

// The body of POST /integrations/forge; whether "genericMergeTitle" was
// given decides whether the stored flag is touched.
struct forgeSettingsBody {
  std::string Project;
  std::string Provider;
  std::string ServerURL;
  std::string Repo;
  std::string Token;
  bool GenericMergeTitle = false;
  bool MergeTitleGiven = false;
};

void ReadJSON(json::ObjectReader& r, forgeSettingsBody& b) {
  r.Field("project", b.Project);
  r.Field("provider", b.Provider);
  r.Field("serverUrl", b.ServerURL);
  r.Field("repo", b.Repo);
  r.Field("token", b.Token);
  // Presence is kept apart from the value because a missing key and an explicit false both leave
  // GenericMergeTitle false.
  b.MergeTitleGiven = r.Field("genericMergeTitle", b.GenericMergeTitle) == json::Presence::Present;
}

// "gitea" is one dialect with Forgejo; the row names the provider that
// serves it.
std::string storedForgeProvider(const std::string& provider) {
  // Trimming and lower-casing serve the comparison only: " Gitea " becomes "forgejo", while any
  // other value is passed on exactly as it was given, for the store to accept or refuse.
  return base::ToLower(base::TrimSpace(provider)) == "gitea" ? "forgejo" : provider;
}

}  // namespace

std::string settingsProject(std::string project) { return project.empty() ? "default" : project; }

// Stores a project's forge settings in up to two writes, first the settings and then the merge
// title flag, and reads the flag back for the answer.
void setForge(Server& s, Request& r, Response& w) {
  forgeSettingsBody body;
  // On a bad body readJSONBody has already written the refusal, so the handler only returns.
  if (!readJSONBody(r, w, body)) return;
  body.Project = settingsProject(body.Project);
  auto& st = *s.StoreFor(r);
  forge::Config cfg;
  cfg.Project = body.Project;
  cfg.Provider = storedForgeProvider(body.Provider);
  cfg.ServerURL = body.ServerURL;
  cfg.Repo = body.Repo;
  cfg.Token = body.Token;
  cfg.GenericMergeTitle = body.MergeTitleGiven && body.GenericMergeTitle;
  // The address is checked before the first write, so a refused one leaves the stored settings as
  // they were. storableAddress writes its own answer.
  if (!storableAddress(r, w, cfg.ServerURL)) return;
  // Missing fields are not checked here: the store refuses an empty repo or token, and that
  // refusal is answered with 400.
  if (auto res = zk::store::SetForgeConfig(st, r.ctx, cfg); !res) return writeFailure(w, res.error(), {}, {400});
  // Skipped when the body does not name the flag, so that posting a new repo or token does not
  // reset a flag set earlier.
  if (body.MergeTitleGiven) {
    if (auto res = zk::store::SetGenericMergeTitle(st, r.ctx, body.Project, body.GenericMergeTitle); !res)
      return writeFailure(w, res.error(), {}, {400});
  }
  // Read back because the body may have left the flag out, in which case only the store knows its
  // value.
  auto stored = zk::store::GetForgeConfig(st, r.ctx, body.Project);
  if (!stored) return writeFailure(w, stored.error());
  const bool merge_title = *stored && (*stored)->GenericMergeTitle;
  // The provider is echoed as the client wrote it, not as stored: a post with "gitea" is answered
  // with "gitea" while the row says "forgejo". The token is left out.
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("project", body.Project)
        .Field("provider", body.Provider.empty() ? std::string("forgejo") : body.Provider)
        .Field("repo", body.Repo)
        .Field("genericMergeTitle", merge_title);
  });
}

void getForge(Server& s, Request& r, Response& w) {
  const std::string project = settingsProject(r.Query("project"));
  auto cfg = zk::store::GetForgeConfig(*s.StoreFor(r), r.ctx, project);
  if (!cfg) return writeFailure(w, cfg.error());
  // Two levels: the outer result fails when the read fails, the inner optional is empty when the
  // project has no settings of its own and none can be derived. The second case is a normal answer
  // that lists the supported providers.
  if (!*cfg) {
    writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
      o.Field("configured", false).Field("project", project).Field("supported", forge::Supported());
    });
    return;
  }
  const forge::Config& c = **cfg;
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("configured", true)
        .Field("project", project)
        .Field("provider", c.Provider)
        .Field("serverUrl", c.ServerURL)
        .Field("repo", c.Repo)
        .Field("derived", c.Derived)
        .Field("genericMergeTitle", c.GenericMergeTitle);
  });
}

// Reports the state of the stored token inside a 200. Only a failed read of the settings is
// answered as an error; a missing, unopenable or uncheckable token becomes a status with a reason.
void checkForgeToken(Server& s, Request& r, Response& w) {
  const std::string project = settingsProject(r.Query("project"));
  auto& st = *s.StoreFor(r);
  auto cfg = zk::store::GetForgeConfig(st, r.ctx, project);
  if (!cfg) return writeFailure(w, cfg.error());
  auto answer = [&](const std::string& status, const std::string& reason, bool derived) {
    writeJSON(w, 200, zk::wire::ForgeTokenHealth{status, reason, project, derived});
  };
  if (!*cfg) {
    answer("none", "", false);
    return;
  }
  // A copy, so that the opened token replaces the stored form only in this local value.
  forge::Config c = **cfg;
  // A token that is still sealed is never sent; the forge cannot be asked.
  auto token = zk::store::OpenSecretForUse(st, c.Token, base::Sprintf("forge config of project %q", project));
  if (!token) {
    answer("unreachable", token.error().Message(), c.Derived);
    return;
  }
  c.Token = std::move(*token);
  // The result is empty for a provider that CheckToken does not know, which can only come from the
  // stored row.
  auto check = forge::CheckToken(r.ctx, c);
  if (!check) {
    answer("unreachable", "unknown forge provider", c.Derived);
    return;
  }
  answer(check->Status, check->Reason, c.Derived);
}

// Deleting settings that do not exist is answered with 204 too, so a client may repeat the call.
void deleteForge(Server& s, Request& r, Response& w) {
  if (auto res = zk::store::DeleteForgeConfig(*s.StoreFor(r), r.ctx, settingsProject(r.Query("project"))); !res)
    return writeFailure(w, res.error());
  w.SetStatus(204);
}

void setForgeDefault(Server& s, Request& r, Response& w) {
  zk::wire::DefaultForge body;
  if (!readJSONBody(r, w, body)) return;
  if (!storableAddress(r, w, body.ServerURL)) return;
  if (auto res = zk::store::SetDefaultForge(*s.StoreFor(r), r.ctx, body); !res)
    return writeFailure(w, res.error(), {}, {400});
  // The answer is built from the body, with an empty provider shown as "forgejo"; the token it
  // carried is left out.
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("provider", body.Provider.empty() ? std::string("forgejo") : body.Provider)
        .Field("serverUrl", body.ServerURL)
        .Field("owner", body.Owner);
  });
}

void getForgeDefault(Server& s, Request& r, Response& w) {
  auto def = zk::store::GetDefaultForge(*s.StoreFor(r), r.ctx);
  if (!def) return writeFailure(w, def.error());
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("configured", def->has_value());
    // Leaves only the lambda: the object still gets closed and reads {"configured":false}.
    if (!*def) return;
    o.Field("provider", (*def)->Provider).Field("serverUrl", (*def)->ServerURL).Field("owner", (*def)->Owner);
  });
}

// Writes the same per-project settings as setForge with the provider fixed, so it replaces a forge
// configured there. No address is taken from the body, which is why storableAddress is not called,
// and the merge title flag is not touched.
void setGitHub(Server& s, Request& r, Response& w) {
  zk::wire::GitHubSettingsPost body;
  if (!readJSONBody(r, w, body)) return;
  body.Project = settingsProject(body.Project);
  forge::Config cfg;
  cfg.Project = body.Project;
  cfg.Provider = "github";
  cfg.Repo = body.Repo;
  cfg.Token = body.Token;
  if (auto res = zk::store::SetForgeConfig(*s.StoreFor(r), r.ctx, cfg); !res)
    return writeFailure(w, res.error(), {}, {400});
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("project", body.Project).Field("repo", body.Repo); });
}

}  // namespace zk::api
