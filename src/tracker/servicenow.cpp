// ServiceNow records of one table, through the table API with a request
// function of its own: its failures name the path relative to the instance.
#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

// Reads records from a ServiceNow table and patches single fields of a record. Both directions get
// their path from snTable, and snRecordPath adds the record id to it, so a search and a later
// write must run with the same Query to reach the same table. snDo sends every request and returns
// the body as text, which Search decodes and the writes drop. Comment and status calls differ only
// in the field name they hand to patch.
struct snRecord {
  std::string SysID;
  std::string ShortDescription;
  std::string State;
};
template <class Io>
void JSONFields(Io& io, snRecord& r) {
  io.Field("sys_id", r.SysID);
  io.Field("short_description", r.ShortDescription);
  io.Field("state", r.State);
}

struct snRecords {
  // Within this struct the member name hides the namespace's Result template.
  std::vector<snRecord> Result;
};
template <class Io>
void JSONFields(Io& io, snRecords& r) {
  io.Field("result", r.Result);
}

// path: from the instance's root, with its query string.
Result<std::string> snDo(const Context& ctx, std::string_view method, std::string_view path,
                         const std::optional<std::string>& body, const Config& cfg) {
  auto req =
      httpc::NewRequest(method, base::TrimRight(cfg.BaseURL, '/') + std::string(path), body.value_or(std::string()));
  if (!req) return base::Fail(httpc::WithoutURLSecrets(req.error()));
  // ServiceNow gets basic authentication here, with Email as the user and Token as the password.
  req->Header = {{"Authorization", basicAuth(cfg.Email, cfg.Token)}, {"Accept", "application/json"}};
  if (body) req->Header.push_back({"Content-Type", "application/json"});
  // httpSend marks credentials by comparing headers around its hook; there is no hook here, so the
  // header must be listed by hand, or it would not be known as one when a redirect leads to
  // another origin.
  req->Credentials.push_back("Authorization");
  return httpc::Call(ctx, sharedClient(), *req, base::Sprintf("servicenow: %s %s", method, path), kTrackerCall);
}

// The table's path, "incident" unless the query names another.
Result<std::string> snTable(const Config& cfg) {
  // Blank counts as unset: "  " leads to /api/now/table/incident, and " problem " to
  // /api/now/table/problem.
  std::string table = base::TrimSpace(cfg.Query);
  if (table.empty()) table = "incident";
  auto segment = pathSegment("servicenow", "query", table);
  if (!segment) return base::Fail(segment.error());
  return "/api/now/table/" + *segment;
}

Result<std::string> snRecordPath(const Config& cfg, std::string_view id) {
  // The table is resolved first, so its error is the one reported when both parts are bad. With no
  // Query and the id "abc" the result is /api/now/table/incident/abc.
  auto table = snTable(cfg);
  if (!table) return base::Fail(table.error());
  auto record = pathSegment("servicenow", "item id", id);
  if (!record) return base::Fail(record.error());
  return *table + "/" + *record;
}

class serviceNowProvider final : public Provider {
 public:
  std::string Name() const override { return "servicenow"; }

  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    auto table = snTable(cfg);
    if (!table) return base::Fail(table.error());
    // Parameters in name order.
    std::string params =
        "sysparm_display_value=true&sysparm_fields=" + base::QueryEscape("sys_id,short_description,state") +
        "&sysparm_limit=100";
    // Label is an encoded ServiceNow query such as "state=1^priority=2". Escaping its "=" and "^"
    // keeps it one parameter value, and adding it last keeps the name order.
    if (!cfg.Label.empty()) params += "&sysparm_query=" + base::QueryEscape(cfg.Label);
    auto got = snDo(ctx, "GET", *table + "?" + params, std::nullopt, cfg);
    if (!got) return base::Fail(got.error());
    snRecords answer;
    // The body is decoded even when it is empty, a case that httpJSON would skip.
    if (auto r = json::Unmarshal(*got, answer); !r)
      return base::Fail(base::Errorf("servicenow: decode: %w", r.error()));
    std::vector<Item> items;
    for (const auto& rec : answer.Result) items.push_back({rec.SysID, rec.ShortDescription, rec.State});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    // In ServiceNow this is a journal field: writing to it adds an entry and leaves the earlier
    // ones in place.
    return patch(ctx, cfg, id, "comments", text);
  }

  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    return patch(ctx, cfg, id, "state", status);
  }

 private:
  // Sends an object with just this one member, so the record's other fields are not part of the
  // update.
  static Result<> patch(const Context& ctx, const Config& cfg, std::string_view id, std::string field,
                        std::string_view value) {
    auto path = snRecordPath(cfg, id);
    if (!path) return base::Fail(path.error());
    auto got = snDo(ctx, "PATCH", *path,
                    jsonBody(jsonObject({{std::move(field), json::Value::String(std::string(value))}})), cfg);
    if (!got) return base::Fail(got.error());
    return {};
  }
};

}  // namespace

const Provider& serviceNowConnector() {
  // Lives until the program ends, as the registry's stored pointer requires.
  static const serviceNowProvider p;
  return p;
}

}  // namespace zk::tracker
