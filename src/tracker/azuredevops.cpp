// Azure DevOps work items of one project, selected by a WIQL condition.
#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

struct azRef {
  int64_t ID = 0;
};
template <class Io>
void JSONFields(Io& io, azRef& r) {
  io.Field("id", r.ID);
}

// The WIQL answer is read for ids only; titles and states come from a second request.
struct azWiql {
  std::vector<azRef> WorkItems;
};
template <class Io>
void JSONFields(Io& io, azWiql& w) {
  io.Field("workItems", w.WorkItems);
}

// The dots belong to the JSON keys themselves, so "System.Title" is one flat member and not an
// object inside another.
struct azFields {
  std::string Title;
  std::string State;
};
template <class Io>
void JSONFields(Io& io, azFields& f) {
  io.Field("System.Title", f.Title);
  io.Field("System.State", f.State);
}

struct azItem {
  int64_t ID = 0;
  azFields Fields;
};
template <class Io>
void JSONFields(Io& io, azItem& i) {
  io.Field("id", i.ID);
  io.Field("fields", i.Fields);
}

struct azItems {
  std::vector<azItem> Value;
};
template <class Io>
void JSONFields(Io& io, azItems& i) {
  io.Field("value", i.Value);
}

// Basic authentication with an empty user name: the encoded text is a colon followed by the token.
authHook azAuth(const Config& cfg) {
  return [token = cfg.Token](httpc::Request& req) { setHeader(req, "Authorization", basicAuth("", token)); };
}

class azureProvider final : public Provider {
 public:
  std::string Name() const override { return "azuredevops"; }

  // Works in two steps: a WIQL query yields matching ids, then one GET fetches title and state for
  // those ids. A failure in either step ends the search with that error, and no partial list is
  // returned.
  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    if (cfg.BaseURL.empty() || cfg.Query.empty()) {
      return base::Fail(base::NewError("azuredevops: baseUrl (org url) and query (project) required"));
    }
    auto project = pathSegment("azuredevops", "query", cfg.Query);
    if (!project) return base::Fail(project.error());
    // Label replaces the whole condition and is not added to the default: with "[System.Tags]
    // CONTAINS 'zk'" the state 'New' is no longer asked for.
    const std::string condition = cfg.Label.empty() ? "[System.State] = 'New'" : cfg.Label;
    auto wiql = jsonObject({{"query", json::Value::String("SELECT [System.Id] FROM WorkItems WHERE " + condition)}});
    azWiql found;
    auto r = httpJSON(ctx, "POST", base::Sprintf("%s/%s/_apis/wit/wiql?api-version=7.0", azBase(cfg), *project),
                      jsonBody(wiql), &found, azAuth(cfg));
    if (!r) return base::Fail(r.error());
    // Without ids the second request would carry an empty ids parameter, so the search ends here.
    // An empty body from the first request ends here too.
    if (found.WorkItems.empty()) return std::vector<Item>{};
    std::vector<std::string> ids;
    // Ids 12 and 7 become "ids=12,7" in the next request.
    for (const auto& w : found.WorkItems) ids.push_back(std::to_string(w.ID));
    azItems answer;
    r = httpJSON(ctx, "GET",
                 base::Sprintf("%s/_apis/wit/workitems?ids=%s&fields=System.Title,System.State&api-version=7.0",
                               azBase(cfg), base::JoinStrings(ids, ",")),
                 std::nullopt, &answer, azAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    // Items follow the order of the second answer, not that of the ids found by the query.
    for (const auto& i : answer.Value) items.push_back({std::to_string(i.ID), i.Fields.Title, i.Fields.State});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    // Comments are addressed under the project, so this call needs cfg.Query as well as the item
    // id, whereas SetStatus needs only the id.
    auto project = pathSegment("azuredevops", "query", cfg.Query);
    if (!project) return base::Fail(project.error());
    auto item = pathSegment("azuredevops", "item id", id);
    if (!item) return base::Fail(item.error());
    return httpJSON(
        ctx, "POST",
        base::Sprintf("%s/%s/_apis/wit/workItems/%s/comments?api-version=7.0-preview.3", azBase(cfg), *project, *item),
        jsonBody(jsonObject({{"text", json::Value::String(std::string(text))}})), azAuth(cfg));
  }

  // The status text goes out as given, with no mapping to known states.
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    auto item = pathSegment("azuredevops", "item id", id);
    if (!item) return base::Fail(item.error());
    // A JSON Patch document is an array of operations, even when it holds just one.
    json::Value patch = json::Value::Array();
    patch.Append(jsonObject({{"op", json::Value::String("add")},
                             {"path", json::Value::String("/fields/System.State")},
                             {"value", json::Value::String(std::string(status))}}));
    // A JSON Patch document is its own media type.
    authHook hook = [auth = azAuth(cfg)](httpc::Request& req) {
      // Credentials come first, then the content type, which has to end up in place of the usual
      // application/json for a JSON body.
      auth(req);
      setHeader(req, "Content-Type", "application/json-patch+json");
    };
    return httpJSON(ctx, "PATCH", base::Sprintf("%s/_apis/wit/workitems/%s?api-version=7.0", azBase(cfg), *item),
                    jsonBody(patch), hook);
  }
};

}  // namespace

// Strips every trailing slash, so "/org///" and "/org" build the same paths. An empty base stays
// empty; there is no public default, and Search refuses it.
std::string azBase(const Config& cfg) { return base::TrimRight(cfg.BaseURL, '/'); }

const Provider& azureConnector() {
  static const azureProvider p;
  return p;
}

}  // namespace zk::tracker
