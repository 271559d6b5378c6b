// The registry of connectors, filled before first use and read-only
// afterwards, and the dispatch calls of the tracker sync.
#include <map>

#include "base/format.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

using table = std::map<std::string, const Provider*, std::less<>>;

table& providers() {
  static table t;
  return t;
}

// The built-in connectors, one line each; listed here rather than left to
// static initialisers, which a static library would drop unreferenced.
const table& registry() {
  static const bool filled = [] {
    for (const Provider* p :
         {&asanaConnector(), &azureConnector(), &bugzillaConnector(), &clickupConnector(), &githubConnector(),
          &gitlabConnector(), &jiraConnector(), &linearConnector(), &mondayConnector(), &notionConnector(),
          &redmineConnector(), &serviceNowConnector(), &shortcutConnector(), &teamworkConnector(), &trelloConnector(),
          &wrikeConnector(), &youtrackConnector(), &zendeskConnector()}) {
      providers()[p->Name()] = p;
    }
    return true;
  }();
  (void)filled;
  return providers();
}

}  // namespace

void Register(const Provider& p) {
  (void)registry();
  providers()[p.Name()] = &p;
}

const Provider* Get(std::string_view name) {
  const table& t = registry();
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second;
}

std::vector<std::string> Supported() {
  std::vector<std::string> names;
  for (const auto& [name, p] : registry()) names.push_back(name);
  return names;
}

Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) {
  const Provider* p = Get(cfg.Provider);
  if (p == nullptr)
    return base::Fail(base::Errorf("tracker: unknown provider %q (have %v)", cfg.Provider, Supported()));
  return p->Search(ctx, cfg);
}

Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id, std::string_view text) {
  const Provider* p = Get(cfg.Provider);
  if (p == nullptr) return base::Fail(base::Errorf("tracker: unknown provider %q", cfg.Provider));
  return p->AddComment(ctx, cfg, id, text);
}

Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id, std::string_view status) {
  const Provider* p = Get(cfg.Provider);
  if (p == nullptr) return base::Fail(base::Errorf("tracker: unknown provider %q", cfg.Provider));
  return p->SetStatus(ctx, cfg, id, status);
}

}  // namespace zk::tracker
