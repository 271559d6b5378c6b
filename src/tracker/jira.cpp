// Jira issues through the jira package's client, one client per call.
#include "jira/jira.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

jira::Client client(const Config& cfg) { return jira::New(cfg.BaseURL, cfg.Email, cfg.Token); }

class jiraProvider final : public Provider {
 public:
  std::string Name() const override { return "jira"; }

  // The query is JQL as written; without one a label selects, unescaped.
  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    std::string jql = cfg.Query;
    if (jql.empty() && !cfg.Label.empty()) jql = "labels = \"" + cfg.Label + "\"";
    auto issues = client(cfg).Search(ctx, jql);
    if (!issues) return base::Fail(issues.error());
    std::vector<Item> items;
    for (const auto& i : *issues) items.push_back({i.Key, i.Summary, i.Status});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    return client(cfg).AddComment(ctx, id, text);
  }

  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    return client(cfg).TransitionByName(ctx, id, status);
  }
};

}  // namespace

const Provider& jiraConnector() {
  static const jiraProvider p;
  return p;
}

}  // namespace zk::tracker
