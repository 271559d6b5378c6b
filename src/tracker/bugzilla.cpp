// Bugzilla bugs of one product, narrowed by raw extra query parameters.
#include "base/format.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

// The id is a flexID because it may arrive as a number or as text: 101 and "102" both become item
// ids.
struct bzBug {
  flexID ID;
  std::string Summary;
  std::string Status;
};
template <class Io>
void JSONFields(Io& io, bzBug& b) {
  io.Field("id", b.ID);
  io.Field("summary", b.Summary);
  io.Field("status", b.Status);
}

struct bzBugs {
  std::vector<bzBug> Bugs;
};
template <class Io>
void JSONFields(Io& io, bzBugs& b) {
  io.Field("bugs", b.Bugs);
}

// The key travels in a header of its own and so stays out of the URL.
authHook bzAuth(const Config& cfg) {
  return [token = cfg.Token](httpc::Request& req) { setHeader(req, "X-BUGZILLA-API-KEY", token); };
}

class bugzillaProvider final : public Provider {
 public:
  std::string Name() const override { return "bugzilla"; }

  // Both the base and the product are needed, since there is no public default base. An empty 2xx
  // body gives no items.
  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    if (cfg.BaseURL.empty() || cfg.Query.empty()) {
      return base::Fail(base::NewError("bugzilla: baseUrl and query (product) required"));
    }
    std::string url = base::Sprintf("%s/rest/bug?product=%s", bzBase(cfg), cfg.Query);
    // Label is appended as ready-made parameters without escaping: "status=NEW" after product
    // Widget gives "?product=Widget&status=NEW".
    if (!cfg.Label.empty()) url += "&" + cfg.Label;
    bzBugs answer;
    auto r = httpJSON(ctx, "GET", url, std::nullopt, &answer, bzAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& b : answer.Bugs) items.push_back({b.ID.String(), b.Summary, b.Status});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    // The id is checked and escaped before it enters the path; "." and ".." end the call with
    // nothing sent.
    auto bug = pathSegment("bugzilla", "item id", id);
    if (!bug) return base::Fail(bug.error());
    return httpJSON(ctx, "POST", base::Sprintf("%s/rest/bug/%s/comment", bzBase(cfg), *bug),
                    jsonBody(jsonObject({{"comment", json::Value::String(std::string(text))}})), bzAuth(cfg));
  }

  // Passes the status name through unchanged, "RESOLVED" included, so the names accepted are those
  // of the Bugzilla instance.
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    auto bug = pathSegment("bugzilla", "item id", id);
    if (!bug) return base::Fail(bug.error());
    return httpJSON(ctx, "PUT", base::Sprintf("%s/rest/bug/%s", bzBase(cfg), *bug),
                    jsonBody(jsonObject({{"status", json::Value::String(std::string(status))}})), bzAuth(cfg));
  }
};

}  // namespace

// Removes trailing slashes so that the paths, which begin with a slash, join with exactly one.
std::string bzBase(const Config& cfg) { return base::TrimRight(cfg.BaseURL, '/'); }

// The function-local static is constructed once, on first use, and shared from then on.
const Provider& bugzillaConnector() {
  static const bugzillaProvider p;
  return p;
}

}  // namespace zk::tracker
