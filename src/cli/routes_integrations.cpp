/*
 * Reads, writes and deletes the coordinator's settings for the issue tracker, notifications, code
 * forge and GitHub, and renders decoded JSON as text. Requests name their project in one of two
 * ways: tracker and notification routes use projectQuery, while forge and GitHub routes use
 * projectIfSet, which omits an empty project. Settings with a wire record are posted as that
 * record, and the forge bodies are written key by key. Several forge and GitHub answers stay raw
 * JSON values, the kind of value that GoValueText prints.
 */
#include "cli/routes_integrations.h"

#include <algorithm>

#include "base/format.h"
#include "base/url.h"
#include "cli/client_internal.h"

namespace zk::cli {

namespace {

// Project "web" gives the query project=web. An empty project sends no key, so the coordinator
// sees a request that names no project rather than one with a blank name.
std::string projectIfSet(const std::string& project) {
  base::Values q;
  if (!project.empty()) q.Set("project", project);
  return withQuery(q.Encode());
}

// Shared by GetForge and GetGitHub. The answer is decoded straight into the returned Value, and a
// failure is recorded beside it in Err, so callers have to look at Err first.
base::WithError<base::json::Value> objectOf(const Client& c, const base::Context& ctx, const std::string& path) {
  base::WithError<base::json::Value> out;
  if (auto r = doJSON(c, ctx, "GET", path, kNoBody, &out.Value, 200); !r) out.Err = r.error();
  return out;
}

}  // namespace

// Calls itself for list items and object members, so nested values follow the same rules at each
// level. The text is for reading, not parsing: strings are not quoted, so the list ["a b","c"]
// prints as [a b c], just like a list of three.
std::string GoValueText(const base::json::Value* v) {
  if (v == nullptr) return "<nil>";
  switch (v->Kind) {
    case base::json::Kind::Null:
      return "<nil>";
    case base::json::Kind::Bool:
      return v->Boolean ? "true" : "false";
    case base::json::Kind::Number: {
      // A number is held as its source text, so it is wrapped in a fresh Number value and read
      // back as a double. Whole numbers beyond 2^53 can therefore print rounded.
      auto d = base::json::Value::Number(v->Text);
      double f = 0;
      // Text that cannot be read as a double is printed as it was written, so the number is not
      // lost.
      if (auto r = base::json::ReadValue(d, f); !r) return v->Text;
      return base::Sprintf("%v", f);
    }
    case base::json::Kind::String:
      return v->Text;
    case base::json::Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v->Items.size(); ++i) {
        if (i > 0) out += " ";
        out += GoValueText(&v->Items[i]);
      }
      return out + "]";
    }
    case base::json::Kind::Object: {
      // The last of a repeated key wins, as a decoded map holds it.
      std::vector<std::string> keys;
      // Gathers each key once, so a repeated key prints once. For {"b":1,"a":2,"b":3} this
      // collects b and a, sorting gives a and b, and looking each up with Find gives map[a:2 b:3].
      for (const auto& m : v->Members) {
        if (std::find(keys.begin(), keys.end(), m.Key) == keys.end()) keys.push_back(m.Key);
      }
      // Sorting makes the text independent of the order in which the members arrived. The
      // comparison is by byte, so "B" comes before "a".
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += " ";
        out += keys[i] + ":" + GoValueText(v->Find(keys[i]));
      }
      return out + "]";
    }
  }
  // Each case above returns, so this is reached only for a Kind that the switch does not list.
  return "";
}

Result<TrackerInfo> GetTracker(const Client& c, const base::Context& ctx, const std::string& project) {
  return answerOf<TrackerInfo>(c, ctx, "GET", "/integrations/tracker" + projectQuery(project), kNoBody, "get tracker");
}

Result<> SetTracker(const Client& c, const base::Context& ctx, const wire::TrackerConfig& config) {
  return callOf(c, ctx, "POST", "/integrations/tracker", &config, "set tracker", 200);
}

Result<> DeleteTracker(const Client& c, const base::Context& ctx, const std::string& project) {
  return callOf(c, ctx, "DELETE", "/integrations/tracker" + projectQuery(project), kNoBody, "delete tracker", 204);
}

Result<NotifyInfo> GetNotify(const Client& c, const base::Context& ctx, const std::string& project) {
  return answerOf<NotifyInfo>(c, ctx, "GET", "/integrations/notify" + projectQuery(project), kNoBody, "get notify");
}

Result<> SetNotify(const Client& c, const base::Context& ctx, const wire::NotifyTarget& target) {
  return callOf(c, ctx, "POST", "/integrations/notify", &target, "set notify", 200);
}

Result<> DeleteNotify(const Client& c, const base::Context& ctx, const std::string& project,
                      const std::string& target) {
  std::string path = "/integrations/notify" + projectQuery(project);
  // Joined with & because projectQuery is relied on to have started the query. Do not swap in
  // projectIfSet here: with an empty project it adds no key for the & to follow.
  if (!target.empty()) path += "&target=" + base::QueryEscape(target);
  return callOf(c, ctx, "DELETE", path, kNoBody, "delete notify", 204);
}

// A POST without a body; the project goes in the query.
Result<base::json::Value> TestNotify(const Client& c, const base::Context& ctx, const std::string& project) {
  return answerOf<base::json::Value>(c, ctx, "POST", "/integrations/notify/test" + projectQuery(project), kNoBody,
                                     "test notify");
}

Result<> SetForge(const Client& c, const base::Context& ctx, const std::string& project, const std::string& provider,
                  const std::string& server_url, const std::string& repo, const std::string& token,
                  std::optional<bool> generic_merge_title) {
  auto body = jsonObject([&](base::json::ObjectWriter& o) {
    o.Field("project", project)
        .Field("provider", provider)
        .Field("serverUrl", server_url)
        .Field("repo", repo)
        .Field("token", token);
    // Three states are kept apart: unset leaves the key out, while true and false are both sent.
    // The five strings above are always written, even when empty.
    if (generic_merge_title) o.Field("genericMergeTitle", *generic_merge_title);
  });
  return callOf(c, ctx, "POST", "/integrations/forge", &body, "", 200);
}

// Carries an owner where SetForge carries a project and a repo.
Result<> SetForgeDefault(const Client& c, const base::Context& ctx, const std::string& provider,
                         const std::string& server_url, const std::string& owner, const std::string& token) {
  auto body = jsonObject([&](base::json::ObjectWriter& o) {
    o.Field("provider", provider).Field("serverUrl", server_url).Field("owner", owner).Field("token", token);
  });
  return callOf(c, ctx, "POST", "/integrations/forge/default", &body, "", 200);
}

Result<base::json::Value> GetForgeDefault(const Client& c, const base::Context& ctx) {
  return answerOf<base::json::Value>(c, ctx, "GET", "/integrations/forge/default", kNoBody, "");
}

base::WithError<base::json::Value> GetForge(const Client& c, const base::Context& ctx, const std::string& project) {
  return objectOf(c, ctx, "/integrations/forge" + projectIfSet(project));
}

Result<> DeleteForge(const Client& c, const base::Context& ctx, const std::string& project) {
  return callOf(c, ctx, "DELETE", "/integrations/forge" + projectIfSet(project), kNoBody, "", 204);
}

Result<wire::ForgeTokenHealth> CheckForgeToken(const Client& c, const base::Context& ctx, const std::string& project) {
  return answerOf<wire::ForgeTokenHealth>(c, ctx, "GET", "/integrations/forge/check" + projectIfSet(project), kNoBody,
                                          "");
}

// Filled by position from three strings, so the argument order has to match the fields of
// wire::GitHubSettingsPost.
Result<> SetGitHub(const Client& c, const base::Context& ctx, const std::string& project, const std::string& repo,
                   const std::string& token) {
  const wire::GitHubSettingsPost body{project, repo, token};
  return callOf(c, ctx, "POST", "/integrations/github", &body, "", 200);
}

base::WithError<base::json::Value> GetGitHub(const Client& c, const base::Context& ctx, const std::string& project) {
  return objectOf(c, ctx, "/integrations/github" + projectIfSet(project));
}

}  // namespace zk::cli
