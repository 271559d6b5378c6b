// Linear issues over its GraphQL API.
#include "base/format.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

struct lnState {
  std::string Name;
};
template <class Io>
void JSONFields(Io& io, lnState& s) {
  io.Field("name", s.Name);
}

// ID is the string that AddComment and SetStatus expect back as id. The state is an object in the
// answer, so its name sits one level down.
struct lnIssue {
  std::string ID;
  std::string Title;
  lnState State;
};
template <class Io>
void JSONFields(Io& io, lnIssue& i) {
  io.Field("id", i.ID);
  io.Field("title", i.Title);
  io.Field("state", i.State);
}

// GraphQL connections put their list under "nodes", so each list in an answer needs a wrapping
// struct like this one.
struct lnIssueNodes {
  std::vector<lnIssue> Nodes;
};
template <class Io>
void JSONFields(Io& io, lnIssueNodes& n) {
  io.Field("nodes", n.Nodes);
}

struct lnIssues {
  lnIssueNodes Issues;
};
template <class Io>
void JSONFields(Io& io, lnIssues& i) {
  io.Field("issues", i.Issues);
}

struct lnNode {
  std::string ID;
};
template <class Io>
void JSONFields(Io& io, lnNode& n) {
  io.Field("id", n.ID);
}

struct lnStateNodes {
  std::vector<lnNode> Nodes;
};
template <class Io>
void JSONFields(Io& io, lnStateNodes& n) {
  io.Field("nodes", n.Nodes);
}

// Answer to the lookup by name in SetStatus; the ids alone are read, since the name is already
// known.
struct lnStates {
  lnStateNodes WorkflowStates;
};
template <class Io>
void JSONFields(Io& io, lnStates& s) {
  io.Field("workflowStates", s.WorkflowStates);
}

authHook linearAuth(const Config& cfg) {
  // The token is sent as it stands, without "Bearer", which is how Linear takes personal API keys.
  return [token = cfg.Token](httpc::Request& req) { setHeader(req, "Authorization", token); };
}

class linearProvider final : public Provider {
 public:
  std::string Name() const override { return "linear"; }

  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    std::string filter;
    // gqlStr quotes and escapes the label, so a quote inside it can't end the literal early.
    // Without a label the filter stays empty and the query begins "query { issues { nodes".
    if (!cfg.Label.empty()) filter = base::Sprintf("(filter: { labels: { name: { eq: %s } } })", gqlStr(cfg.Label));
    lnIssues answer;
    auto r = graphQL(ctx, linearEndpoint(cfg),
                     base::Sprintf("query { issues%s { nodes { id title state { name } } } }", filter), &answer,
                     linearAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& i : answer.Issues.Nodes) items.push_back({i.ID, i.Title, i.State.Name});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    // Both values go in as quoted GraphQL strings, so line breaks and quotes in the text survive.
    // No destination is passed, as nothing from the answer is used.
    return graphQL(ctx, linearEndpoint(cfg),
                   base::Sprintf("mutation { commentCreate(input: { issueId: %s, body: %s }) { success } }", gqlStr(id),
                                 gqlStr(text)),
                   linearAuth(cfg));
  }

  // The first workflow state of exactly that name.
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    // Takes two exchanges, because issueUpdate wants a state's id and not its name. If the lookup
    // fails or finds nothing, the mutation isn't sent and the issue stays as it was.
    lnStates states;
    auto r = graphQL(
        ctx, linearEndpoint(cfg),
        base::Sprintf("query { workflowStates(filter: { name: { eq: %s } }) { nodes { id } } }", gqlStr(status)),
        &states, linearAuth(cfg));
    if (!r) return base::Fail(r.error());
    // Also guards front() below, which is undefined on an empty vector.
    if (states.WorkflowStates.Nodes.empty()) {
      return base::Fail(base::Errorf("linear: no workflow state named %q", status));
    }
    return graphQL(ctx, linearEndpoint(cfg),
                   base::Sprintf("mutation { issueUpdate(id: %s, input: { stateId: %s }) { success } }", gqlStr(id),
                                 gqlStr(states.WorkflowStates.Nodes.front().ID)),
                   linearAuth(cfg));
  }
};

}  // namespace

std::string linearEndpoint(const Config& cfg) {
  // The configured address is used whole. Nothing is appended to a GraphQL endpoint, so trailing
  // slashes are not trimmed here.
  return cfg.BaseURL.empty() ? std::string(kLinearPublicEndpoint) : cfg.BaseURL;
}

const Provider& linearConnector() {
  // Initialised once, even when several threads make the first call together.
  static const linearProvider p;
  return p;
}

}  // namespace zk::tracker
