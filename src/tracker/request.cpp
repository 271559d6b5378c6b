// The request functions every connector shares.
#include <algorithm>

#include "base/digest.h"
#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

// Builds and sends the requests of the connectors and turns the answers into text or an error. A
// connector assembles its body with jsonObject and jsonBody and passes it with an auth hook to
// httpSend, which adds the common headers, runs the hook and marks what it set as credentials.
// graphQLData takes the same path through httpJSON, then also looks for errors inside the answer,
// since GraphQL can report a failure under a 2xx status.
struct gqlError {
  std::string Message;
};
template <class Io>
void JSONFields(Io& io, gqlError& e) {
  io.Field("message", e.Message);
}

struct gqlEnvelope {
  // Kept as raw text, so that the graphQL template can decode it later into the type its caller
  // wants.
  json::RawMessage Data;
  std::vector<gqlError> Errors;
};
template <class Io>
void JSONFields(Io& io, gqlEnvelope& e) {
  io.Field("data", e.Data);
  io.Field("errors", e.Errors);
}

// Works from the inside out and leaves array order alone: {"b":1,"a":{"d":2,"c":3}} becomes
// {"a":{"c":3,"d":2},"b":1}.
void sortMembers(json::Value& v) {
  for (json::Value& item : v.Items) sortMembers(item);
  for (json::Member& m : v.Members) sortMembers(m.Value);
  std::stable_sort(v.Members.begin(), v.Members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.Key < b.Key; });
}

}  // namespace

void setHeader(httpc::Request& req, std::string_view name, std::string value) {
  // The name must not be a view into req.Header, because this erase can move or destroy the string
  // it points to.
  std::erase_if(req.Header, [&](const httpc::Header& h) { return base::EqualFold(h.Name, name); });
  req.Header.push_back({std::string(name), std::move(value)});
}

const httpc::Client& sharedClient() { return httpc::SharedClient(kRequestTimeout); }

Result<std::string> httpSend(const Context& ctx, std::string_view method, std::string_view url,
                             const std::optional<std::string>& body, const authHook& hook) {
  auto req = httpc::NewRequest(method, url, body.value_or(std::string()));
  if (!req) return base::Fail(httpc::WithoutURLSecrets(req.error()));
  // This assignment replaces the whole header list, so it has to come before the hook runs.
  req->Header = {{"Accept", "application/json"}};
  if (body) req->Header.push_back({"Content-Type", "application/json"});
  if (hook) {
    const httpc::Headers before = req->Header;
    hook(*req);
    // Whatever the hook set may be a key under any name: none of it may
    // follow a redirect to another origin.
    for (const auto& h : req->Header) {
      // Both name and value are compared, so a default header that the hook gave a new value
      // counts as a credential too.
      bool kept =
          std::ranges::any_of(before, [&](const httpc::Header& b) { return b.Name == h.Name && b.Value == h.Value; });
      if (!kept) req->Credentials.push_back(h.Name);
    }
  }
  return httpc::Call(ctx, sharedClient(), *req, base::Sprintf("%s %s", method, httpc::URLWithoutSecrets(url)),
                     kTrackerCall);
}

Result<std::string> graphQLData(const Context& ctx, std::string_view endpoint, std::string_view query,
                                const authHook& hook) {
  gqlEnvelope envelope;
  auto sent = httpJSON(ctx, "POST", endpoint,
                       jsonBody(jsonObject({{"query", json::Value::String(std::string(query))}})), &envelope, hook);
  if (!sent) return base::Fail(sent.error());
  // Tested before Data is used: an answer with partial data and an error fails as a whole.
  if (!envelope.Errors.empty()) return base::Fail(base::Errorf("graphql: %s", envelope.Errors.front().Message));
  return envelope.Data.Text;
}

std::string basicAuth(std::string_view user, std::string_view password) {
  return "Basic " + base::Base64Encode(std::string(user) + ":" + std::string(password));
}

std::string jsonBody(const json::Value& v) {
  // Sorting happens on a copy, as the caller's value is const and keeps its own order.
  json::Value sorted = v;
  sortMembers(sorted);
  json::Writer w;
  w.WriteValue(sorted);
  return w.buffer();
}

json::Value jsonObject(std::vector<std::pair<std::string, json::Value>> members) {
  json::Value v = json::Value::Object();
  for (auto& [key, value] : members) v.Set(std::move(key), std::move(value));
  return v;
}

std::string gqlStr(std::string_view s) { return *json::Marshal(std::string(s)); }

Result<> ReadJSONValue(const json::Value& v, flexID& out, json::ReadContext& ctx) {
  std::string raw = json::detail::RawOf(v, ctx).Text;
  size_t start = raw.find_first_not_of('"');
  // Nothing but quotes, as in an empty JSON string, gives an empty identifier. Otherwise the raw
  // token "42" with its quotes has start 1 and last position 2, so two characters are kept; a bare
  // 42 comes through unchanged.
  if (start == std::string::npos) {
    out.text.clear();
    return {};
  }
  out.text = raw.substr(start, raw.find_last_not_of('"') - start + 1);
  return {};
}

Result<std::string> pathSegment(std::string_view connector, std::string_view what, std::string_view value) {
  // URL handling treats these two as steps within a path, so "items/.." would address a different
  // resource.
  if (value == "." || value == "..") {
    return base::Fail(base::Errorf("%s: %s %q is not a path segment; nothing was sent", connector, what, value));
  }
  return base::PathEscape(value);
}

}  // namespace zk::tracker
