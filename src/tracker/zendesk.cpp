// Zendesk tickets found by a search condition.
#include "base/format.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

struct zdTicket {
  // Zendesk sends ticket ids as JSON numbers, so the id is decoded as an integer and turned into
  // text when Search builds an Item.
  int64_t ID = 0;
  std::string Subject;
  std::string Status;
};
template <class Io>
void JSONFields(Io& io, zdTicket& t) {
  io.Field("id", t.ID);
  io.Field("subject", t.Subject);
  io.Field("status", t.Status);
}

struct zdResults {
  std::vector<zdTicket> Results;
};
template <class Io>
void JSONFields(Io& io, zdResults& r) {
  io.Field("results", r.Results);
}

// An API token signs in as the account's address followed by "/token".
authHook zdAuth(const Config& cfg) {
  return [user = cfg.Email + "/token", token = cfg.Token](httpc::Request& req) {
    setHeader(req, "Authorization", basicAuth(user, token));
  };
}

// The common path of AddComment and SetStatus: both are updates of the ticket and differ only in
// the object passed in. That object is wrapped as {"ticket": ...} and sent by PUT; an id that
// pathSegment rejects stops the call before the request.
Result<> updateTicket(const Context& ctx, const Config& cfg, std::string_view id, json::Value ticket) {
  auto segment = pathSegment("zendesk", "item id", id);
  if (!segment) return base::Fail(segment.error());
  return httpJSON(ctx, "PUT", base::Sprintf("%s/api/v2/tickets/%s.json", zdBase(cfg), *segment),
                  jsonBody(jsonObject({{"ticket", std::move(ticket)}})), zdAuth(cfg));
}

class zendeskProvider final : public Provider {
 public:
  std::string Name() const override { return "zendesk"; }

  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    if (cfg.BaseURL.empty()) return base::Fail(base::NewError("zendesk: baseUrl (https://<sub>.zendesk.com) required"));
    // The search endpoint covers other kinds of records too, so this condition keeps the results
    // to what zdTicket can hold. A label is added as a further condition: "status:open" gives
    // "type:ticket status:open". The Query setting is not used here.
    std::string text = "type:ticket";
    if (!cfg.Label.empty()) text += " " + cfg.Label;
    zdResults answer;
    // The conditions contain spaces and colons, so the text is escaped as a whole after it has
    // been joined.
    auto r = httpJSON(ctx, "GET", base::Sprintf("%s/api/v2/search.json?query=%s", zdBase(cfg), base::QueryEscape(text)),
                      std::nullopt, &answer, zdAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& t : answer.Results) items.push_back({std::to_string(t.ID), t.Subject, t.Status});
    return items;
  }

  // A private comment: the requester does not see it.
  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    // The comment is part of a ticket update, not a resource with its own address. "public" is
    // sent explicitly because Zendesk otherwise treats a new comment as public.
    return updateTicket(ctx, cfg, id,
                        jsonObject({{"comment", jsonObject({{"body", json::Value::String(std::string(text))},
                                                            {"public", json::Value::Bool(false)}})}}));
  }

  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    return updateTicket(ctx, cfg, id, jsonObject({{"status", json::Value::String(std::string(status))}}));
  }
};

}  // namespace

// The callers append paths that start with "/api/v2", so the base must not end in a slash.
std::string zdBase(const Config& cfg) { return base::TrimRight(cfg.BaseURL, '/'); }

const Provider& zendeskConnector() {
  static const zendeskProvider p;
  return p;
}

}  // namespace zk::tracker
