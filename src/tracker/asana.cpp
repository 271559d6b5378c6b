// Asana tasks of one project.
#include "base/format.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

struct asanaTask {
  std::string Gid;
  std::string Name;
  bool Completed = false;
};
template <class Io>
void JSONFields(Io& io, asanaTask& t) {
  io.Field("gid", t.Gid);
  io.Field("name", t.Name);
  io.Field("completed", t.Completed);
}

struct asanaTasks {
  std::vector<asanaTask> Data;
};
template <class Io>
void JSONFields(Io& io, asanaTasks& t) {
  io.Field("data", t.Data);
}

// Copies the token into the hook, so the hook does not depend on cfg still being alive when the
// request is built.
authHook asanaAuth(const Config& cfg) {
  return [token = cfg.Token](httpc::Request& req) { setHeader(req, "Authorization", "Bearer " + token); };
}

class asanaProvider final : public Provider {
 public:
  std::string Name() const override { return "asana"; }

  // Makes a single GET that asks for at most 100 tasks. An empty 2xx body leaves answer as
  // constructed, which yields no items instead of an error.
  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    if (cfg.Query.empty()) return base::Fail(base::NewError("asana: query must be the project gid"));
    asanaTasks answer;
    auto r = httpJSON(
        ctx, "GET", base::Sprintf("%s/tasks?project=%s&opt_fields=name,completed&limit=100", asanaBase(cfg), cfg.Query),
        std::nullopt, &answer, asanaAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    // Asana reports a flag and not a status name, so the two texts are made here; "completed" is
    // also a name that SetStatus takes as finishing a task.
    for (const auto& t : answer.Data) items.push_back({t.Gid, t.Name, t.Completed ? "completed" : "open"});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    // Escapes the id into one path segment, "a/b?c" becoming "a%2Fb%3Fc", and refuses "." and ".."
    // before a request is made.
    auto task = pathSegment("asana", "item id", id);
    if (!task) return base::Fail(task.error());
    auto body = jsonObject({{"data", jsonObject({{"text", json::Value::String(std::string(text))}})}});
    return httpJSON(ctx, "POST", base::Sprintf("%s/tasks/%s/stories", asanaBase(cfg), *task), jsonBody(body),
                    asanaAuth(cfg));
  }

  // Only these three names complete a task; any other, a start status
  // included, reopens it.
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    auto task = pathSegment("asana", "item id", id);
    if (!task) return base::Fail(task.error());
    // The comparison is case-sensitive: "DONE" matches none of the three and sends completed
    // false.
    const bool completed = status == "completed" || status == "done" || status == "Done";
    auto body = jsonObject({{"data", jsonObject({{"completed", json::Value::Bool(completed)}})}});
    return httpJSON(ctx, "PUT", base::Sprintf("%s/tasks/%s", asanaBase(cfg), *task), jsonBody(body), asanaAuth(cfg));
  }
};

}  // namespace

// A configured base is used exactly as given, so one ending in a slash produces "/api/1.0//tasks".
std::string asanaBase(const Config& cfg) { return cfg.BaseURL.empty() ? std::string(kAsanaPublicBase) : cfg.BaseURL; }

// One stateless instance serves every caller; what differs between trackers arrives through Config
// on each call.
const Provider& asanaConnector() {
  static const asanaProvider p;
  return p;
}

}  // namespace zk::tracker
