// Wrike tasks of one folder.
#include "base/format.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

struct wrTask {
  std::string ID;
  std::string Title;
  std::string Status;
};
template <class Io>
void JSONFields(Io& io, wrTask& t) {
  io.Field("id", t.ID);
  io.Field("title", t.Title);
  io.Field("status", t.Status);
}

// The answer wraps the tasks in a "data" member, so decoding needs this outer type around the
// vector.
struct wrTasks {
  std::vector<wrTask> Data;
};
template <class Io>
void JSONFields(Io& io, wrTasks& t) {
  io.Field("data", t.Data);
}

authHook wrikeAuth(const Config& cfg) {
  // The lambda holds its own copy of the token, so the hook stays usable even if cfg is gone when
  // it runs.
  return [token = cfg.Token](httpc::Request& req) { setHeader(req, "Authorization", "Bearer " + token); };
}

class wrikeProvider final : public Provider {
 public:
  std::string Name() const override { return "wrike"; }

  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    // The folder id is part of the request path, so without it there is no address to ask; the
    // check comes before any request.
    if (cfg.Query.empty()) return base::Fail(base::NewError("wrike: query must be the folder id"));
    auto folder = pathSegment("wrike", "query", cfg.Query);
    if (!folder) return base::Fail(folder.error());
    wrTasks answer;
    // The answer is filled only through the pointer passed here, so it is read after the result
    // has been checked.
    auto r = httpJSON(ctx, "GET", base::Sprintf("%s/folders/%s/tasks", wrikeBase(cfg), *folder), std::nullopt, &answer,
                      wrikeAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    // Wrike's status text is passed on unchanged, with no mapping to a common set of names.
    for (const auto& t : answer.Data) items.push_back({t.ID, t.Title, t.Status});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    auto task = pathSegment("wrike", "item id", id);
    if (!task) return base::Fail(task.error());
    // The text goes into a JSON string value, so quotes and line breaks in it are left to the
    // encoder. The null output pointer means that only success or failure is reported, not the
    // created comment.
    return httpJSON(ctx, "POST", base::Sprintf("%s/tasks/%s/comments", wrikeBase(cfg), *task),
                    jsonBody(jsonObject({{"text", json::Value::String(std::string(text))}})), wrikeAuth(cfg));
  }

  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    auto task = pathSegment("wrike", "item id", id);
    if (!task) return base::Fail(task.error());
    // The body names just the status, and the task is addressed by the path. The status must be
    // one Wrike accepts, as it is sent exactly as given.
    return httpJSON(ctx, "PUT", base::Sprintf("%s/tasks/%s", wrikeBase(cfg), *task),
                    jsonBody(jsonObject({{"status", json::Value::String(std::string(status))}})), wrikeAuth(cfg));
  }
};

}  // namespace

// An empty setting selects the public service. A configured base loses its trailing slashes,
// because the paths appended to it begin with one.
std::string wrikeBase(const Config& cfg) {
  return cfg.BaseURL.empty() ? std::string(kWrikePublicBase) : base::TrimRight(cfg.BaseURL, '/');
}

const Provider& wrikeConnector() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The provider holds no data; settings arrive with each call.
  static const wrikeProvider p;
  return p;
}

}  // namespace zk::tracker
