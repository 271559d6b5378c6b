// YouTrack issues found by a search text.
#include "base/format.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

struct ytField {
  std::string Name;
  // Kept raw so that a custom field holding an array, a number or a string does not fail the
  // decoding of the whole issue; ytState alone interprets it.
  json::RawMessage Value;  // an object with a name, null, or another kind
};
template <class Io>
void JSONFields(Io& io, ytField& f) {
  io.Field("name", f.Name);
  io.Field("value", f.Value);
}

struct ytIssue {
  std::string IDReadable;
  std::string Summary;
  std::vector<ytField> CustomFields;
};
template <class Io>
void JSONFields(Io& io, ytIssue& i) {
  io.Field("idReadable", i.IDReadable);
  io.Field("summary", i.Summary);
  io.Field("customFields", i.CustomFields);
}

struct ytName {
  std::string Name;
};
template <class Io>
void JSONFields(Io& io, ytName& n) {
  io.Field("name", n.Name);
}

// The name inside the value of the field named exactly "State", when that
// value is an object; a null or any other kind of value names nothing.
std::string ytState(const ytIssue& issue) {
  // The first field named "State" decides, even when its value names nothing; later fields of that
  // name are not looked at. For a value of {"name":"Open"} the result is "Open".
  for (const auto& f : issue.CustomFields) {
    if (f.Name != "State") continue;
    // The optional gives a JSON null a form of its own, separate from an object whose name is
    // empty.
    std::optional<ytName> value;
    if (!json::Unmarshal(f.Value.Text, value) || !value) return "";
    return value->Name;
  }
  return "";
}

authHook ytAuth(const Config& cfg) {
  return [token = cfg.Token](httpc::Request& req) { setHeader(req, "Authorization", "Bearer " + token); };
}

class youtrackProvider final : public Provider {
 public:
  std::string Name() const override { return "youtrack"; }

  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    // There is no public base to fall back on, unlike Trello and Wrike, so the address must be
    // configured.
    if (cfg.BaseURL.empty()) return base::Fail(base::NewError("youtrack: baseUrl required"));
    // The query wins over the label, and the two are never combined. Both choices are members of
    // cfg, so the reference binds to the setting itself and makes no copy.
    const std::string& text = cfg.Query.empty() ? cfg.Label : cfg.Query;
    std::vector<ytIssue> answer;
    // The fields parameter lists what the server should return, and it has to match the members of
    // ytIssue, ytField and ytName. A member added to one of those types stays empty until it is
    // also requested here.
    auto r = httpJSON(ctx, "GET",
                      base::Sprintf("%s/api/issues?fields=idReadable,summary,customFields(name,value(name))&query=%s",
                                    ytBase(cfg), base::QueryEscape(text)),
                      std::nullopt, &answer, ytAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& i : answer) items.push_back({i.IDReadable, i.Summary, ytState(i)});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    auto issue = pathSegment("youtrack", "item id", id);
    if (!issue) return base::Fail(issue.error());
    // The answer is not decoded, so the request asks for no more than the new comment's id.
    return httpJSON(ctx, "POST", base::Sprintf("%s/api/issues/%s/comments?fields=id", ytBase(cfg), *issue),
                    jsonBody(jsonObject({{"text", json::Value::String(std::string(text))}})), ytAuth(cfg));
  }

  // A command, so YouTrack resolves the state name itself.
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    // The issue id goes into the JSON body rather than the path, so it needs no pathSegment.
    // Setting "Fixed" on "AB-7" sends the query "State Fixed" with issues [{"idReadable":"AB-7"}].
    json::Value issues = json::Value::Array();
    issues.Append(jsonObject({{"idReadable", json::Value::String(std::string(id))}}));
    auto body =
        jsonObject({{"query", json::Value::String("State " + std::string(status))}, {"issues", std::move(issues)}});
    return httpJSON(ctx, "POST", ytBase(cfg) + "/api/commands", jsonBody(body), ytAuth(cfg));
  }
};

}  // namespace

// Trailing slashes go because each caller appends a path starting with "/api".
std::string ytBase(const Config& cfg) { return base::TrimRight(cfg.BaseURL, '/'); }

const Provider& youtrackConnector() {
  static const youtrackProvider p;
  return p;
}

}  // namespace zk::tracker
