// Shortcut stories of one project, their states named through the
// workspace's workflows.
#include <map>

#include "base/format.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

// Lists a Shortcut project's stories and updates them, translating between workflow state ids and
// names. A story carries just the id of its state, so Search and SetStatus both load the workflows
// through shortcutStates first, one to turn ids into names and the other to turn a name into an
// id. The tables are built anew for each call and never cached, which costs an extra request but
// picks up changed workflows. AddComment needs no states and sends a single POST.
struct scState {
  int64_t ID = 0;
  std::string Name;
};
template <class Io>
void JSONFields(Io& io, scState& s) {
  io.Field("id", s.ID);
  io.Field("name", s.Name);
}

struct scWorkflow {
  std::vector<scState> States;
};
template <class Io>
void JSONFields(Io& io, scWorkflow& w) {
  io.Field("states", w.States);
}

struct scStory {
  int64_t ID = 0;
  std::string Name;
  int64_t WorkflowStateID = 0;
};
template <class Io>
void JSONFields(Io& io, scStory& s) {
  io.Field("id", s.ID);
  io.Field("name", s.Name);
  io.Field("workflow_state_id", s.WorkflowStateID);
}

// Two directions of the same data: Search reads NameOf and SetStatus reads IDOf. The std::less<>
// lets IDOf be searched with a string_view without building a string.
struct scStateTables {
  std::map<int64_t, std::string> NameOf;
  std::map<std::string, int64_t, std::less<>> IDOf;
};

authHook shortcutAuth(const Config& cfg) {
  return [token = cfg.Token](httpc::Request& req) { setHeader(req, "Shortcut-Token", token); };
}

// Every workflow's states in answer order: of equal names or ids, the one
// listed last stands.
Result<scStateTables> shortcutStates(const Context& ctx, const Config& cfg) {
  // The answer is a bare JSON array, so it is read straight into a vector with no wrapper struct.
  std::vector<scWorkflow> workflows;
  auto r = httpJSON(ctx, "GET", shortcutBase(cfg) + "/workflows", std::nullopt, &workflows, shortcutAuth(cfg));
  if (!r) return base::Fail(r.error());
  scStateTables tables;
  for (const auto& w : workflows) {
    for (const auto& s : w.States) {
      tables.NameOf[s.ID] = s.Name;
      // If two workflows both have a "Done", with ids 11 and 22 in that order, "Done" leads to 22,
      // while NameOf still knows both ids.
      tables.IDOf[s.Name] = s.ID;
    }
  }
  return tables;
}

class shortcutProvider final : public Provider {
 public:
  std::string Name() const override { return "shortcut"; }

  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    if (cfg.Query.empty()) return base::Fail(base::NewError("shortcut: query must be the project id"));
    auto project = pathSegment("shortcut", "query", cfg.Query);
    if (!project) return base::Fail(project.error());
    // Without the state tables no status could be named, so a failure here fails the whole search
    // before the stories are asked for.
    auto states = shortcutStates(ctx, cfg);
    if (!states) return base::Fail(states.error());
    std::vector<scStory> stories;
    auto r = httpJSON(ctx, "GET", base::Sprintf("%s/projects/%s/stories", shortcutBase(cfg), *project), std::nullopt,
                      &stories, shortcutAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& s : stories) {
      // A story whose state is in no workflow is still listed, with an empty status.
      auto name = states->NameOf.find(s.WorkflowStateID);
      items.push_back({std::to_string(s.ID), s.Name, name == states->NameOf.end() ? "" : name->second});
    }
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    auto story = pathSegment("shortcut", "item id", id);
    if (!story) return base::Fail(story.error());
    return httpJSON(ctx, "POST", base::Sprintf("%s/stories/%s/comments", shortcutBase(cfg), *story),
                    jsonBody(jsonObject({{"text", json::Value::String(std::string(text))}})), shortcutAuth(cfg));
  }

  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    // The id is tested first, so a refused one does not cost the workflow request.
    auto story = pathSegment("shortcut", "item id", id);
    if (!story) return base::Fail(story.error());
    auto states = shortcutStates(ctx, cfg);
    if (!states) return base::Fail(states.error());
    // The match is exact, including case. A name found with id 22 sends {"workflow_state_id":22};
    // an unknown one fails before the PUT, leaving the story as it was.
    auto state = states->IDOf.find(status);
    if (state == states->IDOf.end()) return base::Fail(base::Errorf("shortcut: no workflow state named %q", status));
    return httpJSON(ctx, "PUT", base::Sprintf("%s/stories/%s", shortcutBase(cfg), *story),
                    jsonBody(jsonObject({{"workflow_state_id", json::Value::Int(state->second)}})), shortcutAuth(cfg));
  }
};

}  // namespace

std::string shortcutBase(const Config& cfg) {
  // The trailing "/" goes because each caller's path starts with its own.
  return cfg.BaseURL.empty() ? std::string(kShortcutPublicBase) : base::TrimRight(cfg.BaseURL, '/');
}

const Provider& shortcutConnector() {
  // Created on first use and never moved, so its address can stay in the registry.
  static const shortcutProvider p;
  return p;
}

}  // namespace zk::tracker
