// Teamwork tasks of one project.
#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

// Lists the tasks of a Teamwork project, comments on them, and completes or reopens them. Search
// reads the tasks into twTask and copies them into Items, whose ids the two write calls put back
// into a task path after pathSegment has checked them. Each operation is a single request, with
// its headers set by the teamworkAuth hook.
struct twTask {
  // A flexID, so that 42 and "42" in the answer both end up as the item id "42".
  flexID ID;
  std::string Content;
  std::string Status;
};
template <class Io>
void JSONFields(Io& io, twTask& t) {
  io.Field("id", t.ID);
  io.Field("content", t.Content);
  io.Field("status", t.Status);
}

struct twTasks {
  std::vector<twTask> TodoItems;
};
template <class Io>
void JSONFields(Io& io, twTasks& t) {
  io.Field("todo-items", t.TodoItems);
}

// The token is the user; Teamwork ignores the password.
authHook teamworkAuth(const Config& cfg) {
  return [token = cfg.Token](httpc::Request& req) { setHeader(req, "Authorization", basicAuth(token, "x")); };
}

class teamworkProvider final : public Provider {
 public:
  std::string Name() const override { return "teamwork"; }

  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    // Each Teamwork customer has a site of its own, so there is no default base to use instead.
    if (cfg.BaseURL.empty() || cfg.Query.empty()) {
      return base::Fail(base::NewError("teamwork: baseUrl and query (project id) required"));
    }
    auto project = pathSegment("teamwork", "query", cfg.Query);
    if (!project) return base::Fail(project.error());
    twTasks answer;
    auto r = httpJSON(ctx, "GET", base::Sprintf("%s/projects/%s/tasks.json", teamworkBase(cfg), *project), std::nullopt,
                      &answer, teamworkAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& t : answer.TodoItems) items.push_back({t.ID.String(), t.Content, t.Status});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    auto task = pathSegment("teamwork", "item id", id);
    if (!task) return base::Fail(task.error());
    // The text sits one level down: {"comment":{"body":"..."}}.
    auto body = jsonObject({{"comment", jsonObject({{"body", json::Value::String(std::string(text))}})}});
    return httpJSON(ctx, "POST", base::Sprintf("%s/tasks/%s/comments.json", teamworkBase(cfg), *task), jsonBody(body),
                    teamworkAuth(cfg));
  }

  // A task is only complete or not: the done words complete it, any other
  // name reopens it.
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    auto task = pathSegment("teamwork", "item id", id);
    if (!task) return base::Fail(task.error());
    const std::string lower = base::ToLower(status);
    // Case does not matter, so "Done" and "DONE" both give "complete". A name outside these three,
    // even "closed", gives "uncomplete" and reopens the task; no name is refused.
    const char* word = lower == "done" || lower == "complete" || lower == "completed" ? "complete" : "uncomplete";
    // The action is the last part of the path, as in /tasks/42/complete.json. There is no body, so
    // httpSend adds no Content-Type.
    return httpJSON(ctx, "PUT", base::Sprintf("%s/tasks/%s/%s.json", teamworkBase(cfg), *task, word), std::nullopt,
                    teamworkAuth(cfg));
  }
};

}  // namespace

// An empty BaseURL stays empty here; Search tests for that itself.
std::string teamworkBase(const Config& cfg) { return base::TrimRight(cfg.BaseURL, '/'); }

const Provider& teamworkConnector() {
  // A static, since the registry keeps its address for the rest of the run.
  static const teamworkProvider p;
  return p;
}

}  // namespace zk::tracker
