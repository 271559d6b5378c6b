// ClickUp tasks of one list.
#include "base/format.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

// ClickUp wraps the status name in an object, so this level is needed to reach "to do" in
// {"status":{"status":"to do"}}.
struct cuStatus {
  std::string Status;
};
template <class Io>
void JSONFields(Io& io, cuStatus& s) {
  io.Field("status", s.Status);
}

struct cuTask {
  std::string ID;
  std::string Name;
  cuStatus Status;
};
template <class Io>
void JSONFields(Io& io, cuTask& t) {
  io.Field("id", t.ID);
  io.Field("name", t.Name);
  io.Field("status", t.Status);
}

struct cuTasks {
  std::vector<cuTask> Tasks;
};
template <class Io>
void JSONFields(Io& io, cuTasks& t) {
  io.Field("tasks", t.Tasks);
}

// The token is the entire header value, with no "Bearer " in front of it.
authHook clickupAuth(const Config& cfg) {
  return [token = cfg.Token](httpc::Request& req) { setHeader(req, "Authorization", token); };
}

class clickupProvider final : public Provider {
 public:
  std::string Name() const override { return "clickup"; }

  // Selects by the list id in Query alone; Label is not read. An empty 2xx body leaves no tasks
  // and therefore gives no items.
  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    if (cfg.Query.empty()) return base::Fail(base::NewError("clickup: query must be the list id"));
    // The list id becomes part of the path, so it passes the same check as an item id: "." is
    // refused and nothing is sent.
    auto list = pathSegment("clickup", "query", cfg.Query);
    if (!list) return base::Fail(list.error());
    cuTasks answer;
    auto r = httpJSON(ctx, "GET", base::Sprintf("%s/list/%s/task", clickupBase(cfg), *list), std::nullopt, &answer,
                      clickupAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& t : answer.Tasks) items.push_back({t.ID, t.Name, t.Status.Status});
    return items;
  }

  // The comment goes under comment_text, and the id is validated before the body is built.
  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    auto task = pathSegment("clickup", "item id", id);
    if (!task) return base::Fail(task.error());
    return httpJSON(ctx, "POST", base::Sprintf("%s/task/%s/comment", clickupBase(cfg), *task),
                    jsonBody(jsonObject({{"comment_text", json::Value::String(std::string(text))}})), clickupAuth(cfg));
  }

  // The status name is sent as given, for example "in progress", without checking it against the
  // statuses of the list.
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    auto task = pathSegment("clickup", "item id", id);
    if (!task) return base::Fail(task.error());
    return httpJSON(ctx, "PUT", base::Sprintf("%s/task/%s", clickupBase(cfg), *task),
                    jsonBody(jsonObject({{"status", json::Value::String(std::string(status))}})), clickupAuth(cfg));
  }
};

}  // namespace

// The public base is used only when none is configured. A configured one is not trimmed, so its
// trailing slashes stay in the request path.
std::string clickupBase(const Config& cfg) {
  return cfg.BaseURL.empty() ? std::string(kClickupPublicBase) : cfg.BaseURL;
}

// The provider holds no state, so a single constant instance can be handed out by reference.
const Provider& clickupConnector() {
  static const clickupProvider p;
  return p;
}

}  // namespace zk::tracker
