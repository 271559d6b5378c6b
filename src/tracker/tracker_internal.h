// Internals of the tracker package: the request functions the connectors
// share, the connector values the registry holds, and each connector's base
// URL with its public default.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "httpc/call.h"
#include "httpc/httpc.h"
#include "tracker/tracker.h"

namespace zk::tracker {

namespace json = base::json;

// Sets or replaces a connector's headers on a prepared request.
using authHook = std::function<void(httpc::Request&)>;

// Replaces every header of that name (any letter case) with one value.
void setHeader(httpc::Request& req, std::string_view name, std::string value);

// One tracker request's time-out: a search page of a slow tracker answers
// well within it, and a tracker that is down holds a sync no longer.
inline constexpr std::chrono::seconds kRequestTimeout{30};

// How every connector's call takes an answer: any 2xx, and a body cut short
// or past the cap used as far as it came.
inline const httpc::CallOptions kTrackerCall{.Body = httpc::BodyRule::AsItCame};

// The one client of every connector: kRequestTimeout per request, redirects
// followed (without credentials across origins).
const httpc::Client& sharedClient();

// Sends one request: Accept and, with a body, Content-Type application/json,
// then the hook, whose headers all count as credentials on a redirect. A
// 2xx gives the body; any other status "%s %s: status %d: %s" with the URL
// cut at "?" and without user information, and the body's snippet. Build
// and transport failures show their URL the same way.
Result<std::string> httpSend(const Context& ctx, std::string_view method, std::string_view url,
                             const std::optional<std::string>& body, const authHook& hook);

// httpSend, then a non-empty 2xx body read leniently into dest.
template <class T>
Result<> httpJSON(const Context& ctx, std::string_view method, std::string_view url,
                  const std::optional<std::string>& body, T* dest, const authHook& hook) {
  auto got = httpSend(ctx, method, url, body, hook);
  if (!got) return base::Fail(got.error());
  if (dest == nullptr || got->empty()) return {};
  return json::Unmarshal(*got, *dest);
}

// httpJSON without a destination: the answer is not read.
inline Result<> httpJSON(const Context& ctx, std::string_view method, std::string_view url,
                         const std::optional<std::string>& body, const authHook& hook) {
  auto got = httpSend(ctx, method, url, body, hook);
  if (!got) return base::Fail(got.error());
  return {};
}

// One GraphQL request; the answer's "data", "" when absent. The first of the
// answer's errors fails it: "graphql: %s".
Result<std::string> graphQLData(const Context& ctx, std::string_view endpoint, std::string_view query,
                                const authHook& hook);

template <class T>
Result<> graphQL(const Context& ctx, std::string_view endpoint, std::string_view query, T* dest, const authHook& hook) {
  auto data = graphQLData(ctx, endpoint, query, hook);
  if (!data) return base::Fail(data.error());
  if (dest == nullptr || data->empty()) return {};
  return json::Unmarshal(*data, *dest);
}

// graphQL without a destination: "data" is not read.
inline Result<> graphQL(const Context& ctx, std::string_view endpoint, std::string_view query, const authHook& hook) {
  auto data = graphQLData(ctx, endpoint, query, hook);
  if (!data) return base::Fail(data.error());
  return {};
}

// "Basic " and the Base64 of user, ":" and password (the colon even for an
// empty user).
std::string basicAuth(std::string_view user, std::string_view password);
// v as JSON with the members of every object in sorted key order.
std::string jsonBody(const json::Value& v);
// An object of the given members, for jsonBody.
json::Value jsonObject(std::vector<std::pair<std::string, json::Value>> members);
// s as a JSON string literal, to splice into GraphQL text.
std::string gqlStr(std::string_view s);

// An identifier a tracker sends as a number here and a string there: the
// raw JSON token without its surrounding double quotes, nothing unescaped.
struct flexID {
  std::string text;
  const std::string& String() const { return text; }
};
Result<> ReadJSONValue(const json::Value& v, flexID& out, json::ReadContext& ctx);

// value escaped as one path segment; "." and ".." are refused before
// anything is sent: "%s: %s %q is not a path segment; nothing was sent"
// (connector, what).
Result<std::string> pathSegment(std::string_view connector, std::string_view what, std::string_view value);

// ---------------------------------------------------------------------------
// Connectors, one file each.

const Provider& asanaConnector();
const Provider& azureConnector();
const Provider& bugzillaConnector();
const Provider& clickupConnector();
const Provider& githubConnector();
const Provider& gitlabConnector();
const Provider& jiraConnector();
const Provider& linearConnector();
const Provider& mondayConnector();
const Provider& notionConnector();
const Provider& redmineConnector();
const Provider& serviceNowConnector();
const Provider& shortcutConnector();
const Provider& teamworkConnector();
const Provider& trelloConnector();
const Provider& wrikeConnector();
const Provider& youtrackConnector();
const Provider& zendeskConnector();

inline constexpr std::string_view kAsanaPublicBase = "https://app.asana.com/api/1.0";
inline constexpr std::string_view kClickupPublicBase = "https://api.clickup.com/api/v2";
inline constexpr std::string_view kGithubPublicBase = "https://api.github.com";
inline constexpr std::string_view kGitlabPublicBase = "https://gitlab.com/api/v4";
inline constexpr std::string_view kLinearPublicEndpoint = "https://api.linear.app/graphql";
inline constexpr std::string_view kMondayPublicEndpoint = "https://api.monday.com/v2";
inline constexpr std::string_view kNotionPublicBase = "https://api.notion.com/v1";
inline constexpr std::string_view kShortcutPublicBase = "https://api.app.shortcut.com/api/v3";
inline constexpr std::string_view kTrelloPublicBase = "https://api.trello.com/1";
inline constexpr std::string_view kWrikePublicBase = "https://www.wrike.com/api/v4";

// Each connector's effective base URL (endpoint for GraphQL).
std::string asanaBase(const Config& cfg);       // unchanged, or the public base
std::string azBase(const Config& cfg);          // trailing "/" removed
std::string bzBase(const Config& cfg);          // trailing "/" removed
std::string clickupBase(const Config& cfg);     // unchanged, or the public base
std::string ghBase(const Config& cfg);          // trailing "/" removed, or the public base
std::string glBase(const Config& cfg);          // trailing "/" removed, or the public base
std::string linearEndpoint(const Config& cfg);  // unchanged, or the public endpoint
std::string mondayEndpoint(const Config& cfg);  // unchanged, or the public endpoint
std::string notionBase(const Config& cfg);      // trailing "/" removed, or the public base
std::string redmineBase(const Config& cfg);     // trailing "/" removed
std::string shortcutBase(const Config& cfg);    // trailing "/" removed, or the public base
std::string teamworkBase(const Config& cfg);    // trailing "/" removed
std::string trelloBase(const Config& cfg);      // trailing "/" removed, or the public base
std::string wrikeBase(const Config& cfg);       // trailing "/" removed, or the public base
std::string ytBase(const Config& cfg);          // trailing "/" removed
std::string zdBase(const Config& cfg);          // trailing "/" removed

}  // namespace zk::tracker
