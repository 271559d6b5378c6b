// Notion pages of one database.
#include <map>
#include <optional>

#include "base/format.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

// Searches one Notion database and writes comments and statuses back to its pages. A search answer
// is read into nested structs, whose JSONFields overloads tie each member to its JSON key, and
// pageTitle and pageStatus then flatten every page into an Item. The page id kept in that Item is
// what the two write calls take back. All requests share the base from notionBase and the headers
// from notionAuth, and a failure at any step ends the call with that error.
struct notionText {
  std::string PlainText;
};
template <class Io>
void JSONFields(Io& io, notionText& t) {
  io.Field("plain_text", t.PlainText);
}

struct notionName {
  std::string Name;
};
template <class Io>
void JSONFields(Io& io, notionName& n) {
  io.Field("name", n.Name);
}

struct notionProp {
  // pageTitle picks its property by this tag, whereas pageStatus ignores it and goes by which
  // optional below is filled.
  std::string Type;
  std::vector<notionText> Title;
  std::optional<notionName> Status;
  std::optional<notionName> Select;
};
template <class Io>
void JSONFields(Io& io, notionProp& p) {
  io.Field("type", p.Type);
  io.Field("title", p.Title);
  io.Field("status", p.Status);
  io.Field("select", p.Select);
}

struct notionPage {
  std::string ID;
  std::map<std::string, notionProp> Properties;  // by the database's own, exact names
};
template <class Io>
void JSONFields(Io& io, notionPage& p) {
  io.Field("id", p.ID);
  io.Field("properties", p.Properties);
}

struct notionPages {
  std::vector<notionPage> Results;
};
template <class Io>
void JSONFields(Io& io, notionPages& p) {
  io.Field("results", p.Results);
}

std::string pageTitle(const notionPage& page) {
  // The title column of a Notion database can carry any name, so it is found by type and not by
  // key. There is one per database, so the first hit is the answer.
  for (const auto& [name, prop] : page.Properties) {
    if (prop.Type != "title") continue;
    std::string title;
    // Notion splits a title where its formatting changes: the pieces "Fix " and "login" give "Fix
    // login", with no separator added.
    for (const auto& piece : prop.Title) title += piece.PlainText;
    return title;
  }
  return "";
}

// Only a property named exactly "Status"; a status-type value wins over a
// select-type one.
std::string pageStatus(const notionPage& page) {
  auto it = page.Properties.find("Status");
  if (it == page.Properties.end()) return "";
  if (it->second.Status) return it->second.Status->Name;
  if (it->second.Select) return it->second.Select->Name;
  return "";
}

authHook notionAuth(const Config& cfg) {
  // The token is copied into the closure, so the hook stays valid even after cfg is gone.
  return [token = cfg.Token](httpc::Request& req) {
    setHeader(req, "Authorization", "Bearer " + token);
    // Notion wants a version on each request and shapes its answers by it; the structs above must
    // match the version named here.
    setHeader(req, "Notion-Version", "2022-06-28");
  };
}

class notionProvider final : public Provider {
 public:
  std::string Name() const override { return "notion"; }

  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    if (cfg.Query.empty()) return base::Fail(base::NewError("notion: query must be the database id"));
    auto database = pathSegment("notion", "query", cfg.Query);
    if (!database) return base::Fail(database.error());
    notionPages answer;
    // A POST although it only reads, because Notion takes filters and sorting in the body. The
    // empty object asks for neither.
    auto r = httpJSON(ctx, "POST", base::Sprintf("%s/databases/%s/query", notionBase(cfg), *database),
                      jsonBody(json::Value::Object()), &answer, notionAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& page : answer.Results) items.push_back({page.ID, pageTitle(page), pageStatus(page)});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    json::Value rich = json::Value::Array();
    rich.Append(jsonObject({{"text", jsonObject({{"content", json::Value::String(std::string(text))}})}}));
    // The page id travels inside the JSON body here, so it needs no path escaping, unlike in
    // SetStatus.
    auto body = jsonObject(
        {{"parent", jsonObject({{"page_id", json::Value::String(std::string(id))}})}, {"rich_text", std::move(rich)}});
    return httpJSON(ctx, "POST", notionBase(cfg) + "/comments", jsonBody(body), notionAuth(cfg));
  }

  // Always the status-type form, whatever type the database gave Status.
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    auto page = pathSegment("notion", "item id", id);
    if (!page) return base::Fail(page.error());
    auto name = jsonObject({{"name", json::Value::String(std::string(status))}});
    // For the status "Done" the body is {"properties":{"Status":{"status":{"name":"Done"}}}}.
    auto body = jsonObject({{"properties", jsonObject({{"Status", jsonObject({{"status", std::move(name)}})}})}});
    return httpJSON(ctx, "PATCH", base::Sprintf("%s/pages/%s", notionBase(cfg), *page), jsonBody(body),
                    notionAuth(cfg));
  }
};

}  // namespace

std::string notionBase(const Config& cfg) {
  // Callers add their own "/" after the base, so a trailing one is cut to avoid a double slash.
  return cfg.BaseURL.empty() ? std::string(kNotionPublicBase) : base::TrimRight(cfg.BaseURL, '/');
}

const Provider& notionConnector() {
  // Built on the first call and kept until the program ends, so the registry can hold its address.
  static const notionProvider p;
  return p;
}

}  // namespace zk::tracker
