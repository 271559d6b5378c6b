#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/format.h"
#include "tracker/faketracker_test.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Fault;
using testing::FakeTracker;
using testing::kEmail;
using testing::kToken;
using ::testing::HasSubstr;
using ::testing::Not;

enum class Op { Search, Comment, Status };

// The headers every request of a connector carries for its credentials.
const std::map<std::string, httpc::Headers>& authHeaders() {
  static const std::map<std::string, httpc::Headers> m = {
      {"asana", {{"Authorization", std::string("Bearer ") + kToken}}},
      {"azuredevops", {{"Authorization", "Basic " + base::Base64Encode(std::string(":") + kToken)}}},
      {"bugzilla", {{"X-BUGZILLA-API-KEY", kToken}}},
      {"clickup", {{"Authorization", kToken}}},
      {"github", {{"Authorization", std::string("Bearer ") + kToken}, {"X-GitHub-Api-Version", "2022-11-28"}}},
      {"gitlab", {{"PRIVATE-TOKEN", kToken}}},
      {"jira", {{"Authorization", "Basic " + base::Base64Encode(std::string(kEmail) + ":" + kToken)}}},
      {"linear", {{"Authorization", kToken}}},
  };
  return m;
}

struct Exchange {
  std::string method, target, body;  // what must be sent
  Answer answer;
  std::string content_type = "application/json";  // when a body is sent
};

struct Case {
  std::string what;
  std::string provider, query, label, base_path;
  Op op;
  std::string id, arg;  // item id; comment text or status name
  std::vector<Exchange> exchanges;
  std::vector<Item> want_items;
  std::string want_err;  // "{URL}" stands for the fake's address
};

Answer ok() { return Answer::JSON(200, "{}"); }
Answer json200(std::string body) { return Answer::JSON(200, std::move(body)); }

std::string gql(std::string_view text) { return jsonBody(jsonObject({{"query", json::Value::String(std::string(text))}})); }

const std::string kTransitions = R"({"transitions":[{"id":"4","name":"To Do"},{"id":"5","name":"IN PROGRESS"}]})";

std::vector<Case> cases() {
  return {
      // asana
      {"asana search", "asana", "1200", "", "/api/1.0", Op::Search, "", "",
       {{"GET", "/api/1.0/tasks?project=1200&opt_fields=name,completed&limit=100", "",
         json200(R"({"data":[{"gid":"1","name":"Open one","completed":false},
                             {"gid":"2","Name":"Closed one","completed":true,"resource_type":"task"}]})")}},
       {{"1", "Open one", "open"}, {"2", "Closed one", "completed"}}, ""},
      {"asana base used unchanged", "asana", "9", "", "/api/1.0/", Op::Search, "", "",
       {{"GET", "/api/1.0//tasks?project=9&opt_fields=name,completed&limit=100", "", ok()}}, {}, ""},
      {"asana comment", "asana", "", "", "/api/1.0", Op::Comment, "77", "landed \"x\"",
       {{"POST", "/api/1.0/tasks/77/stories", R"({"data":{"text":"landed \"x\""}})", Answer::Text(201)}}, {}, ""},
      {"asana id escaped", "asana", "", "", "/api/1.0", Op::Comment, "a/b?c", "x",
       {{"POST", "/api/1.0/tasks/a%2Fb%3Fc/stories", R"({"data":{"text":"x"}})", ok()}}, {}, ""},
      {"asana Done completes", "asana", "", "", "/api/1.0", Op::Status, "77", "Done",
       {{"PUT", "/api/1.0/tasks/77", R"({"data":{"completed":true}})", ok()}}, {}, ""},
      {"asana done completes", "asana", "", "", "/api/1.0", Op::Status, "77", "done",
       {{"PUT", "/api/1.0/tasks/77", R"({"data":{"completed":true}})", ok()}}, {}, ""},
      {"asana completed completes", "asana", "", "", "/api/1.0", Op::Status, "77", "completed",
       {{"PUT", "/api/1.0/tasks/77", R"({"data":{"completed":true}})", ok()}}, {}, ""},
      {"asana DONE reopens", "asana", "", "", "/api/1.0", Op::Status, "77", "DONE",
       {{"PUT", "/api/1.0/tasks/77", R"({"data":{"completed":false}})", ok()}}, {}, ""},
      {"asana start reopens", "asana", "", "", "/api/1.0", Op::Status, "77", "In Progress",
       {{"PUT", "/api/1.0/tasks/77", R"({"data":{"completed":false}})", ok()}}, {}, ""},

      // azuredevops
      {"azuredevops search in two requests", "azuredevops", "Proj", "", "/org/", Op::Search, "", "",
       {{"POST", "/org/Proj/_apis/wit/wiql?api-version=7.0",
         R"({"query":"SELECT [System.Id] FROM WorkItems WHERE [System.State] = 'New'"})",
         json200(R"({"queryType":"flat","workItems":[{"id":12,"url":"u"},{"id":7}]})")},
        {"GET", "/org/_apis/wit/workitems?ids=12,7&fields=System.Title,System.State&api-version=7.0", "",
         json200(R"({"count":2,"value":[{"id":12,"fields":{"System.Title":"Twelve","System.State":"New"}},
                                        {"id":7,"fields":{"System.Title":"Seven","System.State":"Active"}}]})")}},
       {{"12", "Twelve", "New"}, {"7", "Seven", "Active"}}, ""},
      {"azuredevops no work items, no second request", "azuredevops", "Proj", "[System.Tags] CONTAINS 'zk'", "/org",
       Op::Search, "", "",
       {{"POST", "/org/Proj/_apis/wit/wiql?api-version=7.0",
         R"({"query":"SELECT [System.Id] FROM WorkItems WHERE [System.Tags] CONTAINS 'zk'"})",
         json200(R"({"workItems":[]})")}},
       {}, ""},
      {"azuredevops second request fails", "azuredevops", "Proj", "", "/org", Op::Search, "", "",
       {{"POST", "/org/Proj/_apis/wit/wiql?api-version=7.0",
         R"({"query":"SELECT [System.Id] FROM WorkItems WHERE [System.State] = 'New'"})",
         json200(R"({"workItems":[{"id":3}]})")},
        {"GET", "/org/_apis/wit/workitems?ids=3&fields=System.Title,System.State&api-version=7.0", "",
         Answer::Text(500, "boom")}},
       {}, "GET {URL}/org/_apis/wit/workitems: status 500: boom"},
      {"azuredevops comment", "azuredevops", "My Proj", "", "/org", Op::Comment, "12", "hi",
       {{"POST", "/org/My%20Proj/_apis/wit/workItems/12/comments?api-version=7.0-preview.3", R"({"text":"hi"})",
         ok()}},
       {}, ""},
      {"azuredevops status is a JSON Patch", "azuredevops", "Proj", "", "/org", Op::Status, "12", "Resolved",
       {{"PATCH", "/org/_apis/wit/workitems/12?api-version=7.0",
         R"([{"op":"add","path":"/fields/System.State","value":"Resolved"}])", ok(), "application/json-patch+json"}},
       {}, ""},

      // bugzilla
      {"bugzilla search with raw label", "bugzilla", "Widget", "status=NEW", "/bz/", Op::Search, "", "",
       {{"GET", "/bz/rest/bug?product=Widget&status=NEW", "",
         json200(R"({"bugs":[{"id":101,"summary":"Number id","status":"NEW"},
                             {"id":"102","summary":"Text id","status":"ASSIGNED","extra":{}}]})")}},
       {{"101", "Number id", "NEW"}, {"102", "Text id", "ASSIGNED"}}, ""},
      {"bugzilla search without label", "bugzilla", "Widget", "", "/bz", Op::Search, "", "",
       {{"GET", "/bz/rest/bug?product=Widget", "", ok()}}, {}, ""},
      {"bugzilla comment", "bugzilla", "", "", "/bz", Op::Comment, "101", "hi",
       {{"POST", "/bz/rest/bug/101/comment", R"({"comment":"hi"})", json200(R"({"id":5})")}}, {}, ""},
      {"bugzilla status", "bugzilla", "", "", "/bz", Op::Status, "101", "RESOLVED",
       {{"PUT", "/bz/rest/bug/101", R"({"status":"RESOLVED"})", ok()}}, {}, ""},

      // clickup
      {"clickup search", "clickup", "900", "ignored", "/api/v2", Op::Search, "", "",
       {{"GET", "/api/v2/list/900/task", "",
         json200(R"({"tasks":[{"id":"abc","name":"Task","status":{"status":"to do","color":"#fff"}}]})")}},
       {{"abc", "Task", "to do"}}, ""},
      {"clickup comment", "clickup", "", "", "/api/v2", Op::Comment, "abc", "hi",
       {{"POST", "/api/v2/task/abc/comment", R"({"comment_text":"hi"})", ok()}}, {}, ""},
      {"clickup status", "clickup", "", "", "/api/v2", Op::Status, "abc", "in progress",
       {{"PUT", "/api/v2/task/abc", R"({"status":"in progress"})", ok()}}, {}, ""},

      // github
      {"github search skips pull requests", "github", " octo/hello ", "bug fix", "/", Op::Search, "", "",
       {{"GET", "/repos/octo/hello/issues?labels=bug+fix&per_page=100&state=open", "",
         json200(R"([{"number":1,"title":"Issue","state":"open"},
                     {"number":2,"title":"PR","state":"open","pull_request":{"url":"u"}},
                     {"number":3,"title":"Null PR","state":"open","pull_request":null}])")}},
       {{"1", "Issue", "open"}, {"3", "Null PR", "open"}}, ""},
      {"github search without label", "github", "octo/hello/x", "", "", Op::Search, "", "",
       {{"GET", "/repos/octo/hello/x/issues?per_page=100&state=open", "", json200("[]")}}, {}, ""},
      {"github comment", "github", "octo/hello", "", "/", Op::Comment, "5", "hi",
       {{"POST", "/repos/octo/hello/issues/5/comments", R"({"body":"hi"})", Answer::Text(201)}}, {}, ""},
      {"github start status closes", "github", "octo/hello", "", "/", Op::Status, "5", "In Progress",
       {{"PATCH", "/repos/octo/hello/issues/5", R"({"state":"closed"})", ok()}}, {}, ""},
      {"github open stays", "github", "octo/hello", "", "/", Op::Status, "5", "open",
       {{"PATCH", "/repos/octo/hello/issues/5", R"({"state":"open"})", ok()}}, {}, ""},
      {"github Open closes", "github", "octo/hello", "", "/", Op::Status, "5", "Open",
       {{"PATCH", "/repos/octo/hello/issues/5", R"({"state":"closed"})", ok()}}, {}, ""},

      // gitlab
      {"gitlab search in nested groups", "gitlab", " grp/sub/proj ", "needs work", "/api/v4/", Op::Search, "", "",
       {{"GET", "/api/v4/projects/grp%2Fsub%2Fproj/issues?labels=needs+work&per_page=100&state=opened", "",
         json200(R"([{"id":999,"iid":3,"title":"Three","state":"opened"}])")}},
       {{"3", "Three", "opened"}}, ""},
      {"gitlab search without label", "gitlab", "42", "", "/api/v4", Op::Search, "", "",
       {{"GET", "/api/v4/projects/42/issues?per_page=100&state=opened", "", json200("[]")}}, {}, ""},
      {"gitlab comment", "gitlab", "42", "", "/api/v4", Op::Comment, "3", "hi",
       {{"POST", "/api/v4/projects/42/issues/3/notes", R"({"body":"hi"})", Answer::Text(201)}}, {}, ""},
      {"gitlab Done closes", "gitlab", "42", "", "/api/v4", Op::Status, "3", "Done",
       {{"PUT", "/api/v4/projects/42/issues/3", R"({"state_event":"close"})", ok()}}, {}, ""},
      {"gitlab reopen stays", "gitlab", "42", "", "/api/v4", Op::Status, "3", "reopen",
       {{"PUT", "/api/v4/projects/42/issues/3", R"({"state_event":"reopen"})", ok()}}, {}, ""},
      {"gitlab id escaped", "gitlab", "42", "", "/api/v4", Op::Status, "3#x", "close",
       {{"PUT", "/api/v4/projects/42/issues/3%23x", R"({"state_event":"close"})", ok()}}, {}, ""},

      // jira
      {"jira search by JQL", "jira", "project = P", "ignored", "/", Op::Search, "", "",
       {{"POST", "/rest/api/3/search", R"({"fields":["summary","status"],"jql":"project = P"})",
         json200(R"({"issues":[{"key":"P-1","fields":{"summary":"One","status":{"name":"To Do"}}}]})")}},
       {{"P-1", "One", "To Do"}}, ""},
      {"jira search by label", "jira", "", "zk me", "", Op::Search, "", "",
       {{"POST", "/rest/api/3/search", R"({"fields":["summary","status"],"jql":"labels = \"zk me\""})",
         json200(R"({"issues":[]})")}},
       {}, ""},
      {"jira search with nothing", "jira", "", "", "", Op::Search, "", "",
       {{"POST", "/rest/api/3/search", R"({"fields":["summary","status"],"jql":""})", json200("{}")}}, {}, ""},
      {"jira comment", "jira", "", "", "", Op::Comment, "P-1", "a\nb",
       {{"POST", "/rest/api/3/issue/P-1/comment",
         R"({"body":{"content":[{"content":[{"text":"a\nb","type":"text"}],"type":"paragraph"}],"type":"doc","version":1}})",
         Answer::Text(201)}},
       {}, ""},
      {"jira status by transition", "jira", "", "", "", Op::Status, "P-1", "In Progress",
       {{"GET", "/rest/api/3/issue/P-1/transitions", "", json200(kTransitions)},
        {"POST", "/rest/api/3/issue/P-1/transitions", R"({"transition":{"id":"5"}})", Answer::Text(204)}},
       {}, ""},
      {"jira status without transition", "jira", "", "", "", Op::Status, "P-1", "Shipped",
       {{"GET", "/rest/api/3/issue/P-1/transitions", "", json200(kTransitions)}}, {},
       R"(jira: no transition "Shipped" available on P-1)"},

      // linear
      {"linear search by label", "linear", "ignored", "a\"b", "/graphql", Op::Search, "", "",
       {{"POST", "/graphql",
         R"({"query":"query { issues(filter: { labels: { name: { eq: \"a\\\"b\" } } }) { nodes { id title state { name } } } }"})",
         json200(R"({"data":{"issues":{"nodes":[{"id":"L-1","title":"One","state":{"name":"Todo"}}]}}})")}},
       {{"L-1", "One", "Todo"}}, ""},
      {"linear search without label", "linear", "", "", "/graphql", Op::Search, "", "",
       {{"POST", "/graphql", gql("query { issues { nodes { id title state { name } } } }"),
         json200(R"({"data":{"issues":{"nodes":[]}}})")}},
       {}, ""},
      {"linear comment", "linear", "", "", "/graphql", Op::Comment, "L-1", "hi \"there\"",
       {{"POST", "/graphql", gql(R"(mutation { commentCreate(input: { issueId: "L-1", body: "hi \"there\"" }) { success } })"),
         json200(R"({"data":{"commentCreate":{"success":true}}})")}},
       {}, ""},
      {"linear status takes the first state", "linear", "", "", "/graphql", Op::Status, "L-1", "Done",
       {{"POST", "/graphql", gql(R"(query { workflowStates(filter: { name: { eq: "Done" } }) { nodes { id } } })"),
         json200(R"({"data":{"workflowStates":{"nodes":[{"id":"s1"},{"id":"s2"}]}}})")},
        {"POST", "/graphql", gql(R"(mutation { issueUpdate(id: "L-1", input: { stateId: "s1" }) { success } })"),
         json200(R"({"data":{"issueUpdate":{"success":true}}})")}},
       {}, ""},
      {"linear status without state", "linear", "", "", "/graphql", Op::Status, "L-1", "Gone",
       {{"POST", "/graphql", gql(R"(query { workflowStates(filter: { name: { eq: "Gone" } }) { nodes { id } } })"),
         json200(R"({"data":{"workflowStates":{"nodes":[]}}})")}},
       {}, R"(linear: no workflow state named "Gone")"},
  };
}

std::string replaceURL(std::string s, const std::string& url) {
  if (auto at = s.find("{URL}"); at != std::string::npos) s.replace(at, 5, url);
  return s;
}

TEST(Connectors, SendExactlyTheirRequests) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    FakeTracker fake;
    for (const auto& e : c.exchanges) fake.On(e.method, e.target, e.answer);
    const Config cfg = fake.ConfigFor(c.provider, c.query, c.label, c.base_path);
    std::vector<Item> items;
    Result<> r;
    switch (c.op) {
      case Op::Search: {
        auto found = Search(Context(), cfg);
        if (found) {
          items = *found;
        } else {
          r = base::Fail(found.error());
        }
        break;
      }
      case Op::Comment:
        r = AddComment(Context(), cfg, c.id, c.arg);
        break;
      case Op::Status:
        r = SetStatus(Context(), cfg, c.id, c.arg);
        break;
    }
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), replaceURL(c.want_err, fake.URL()));
    }
    ASSERT_EQ(items.size(), c.want_items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].ID, c.want_items[i].ID);
      EXPECT_EQ(items[i].Title, c.want_items[i].Title);
      EXPECT_EQ(items[i].Status, c.want_items[i].Status);
    }
    auto got = fake.Requests();
    ASSERT_EQ(got.size(), c.exchanges.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Exchange& want = c.exchanges[i];
      EXPECT_EQ(got[i].Method, want.method);
      EXPECT_EQ(got[i].Target, want.target);
      EXPECT_EQ(got[i].Body, want.body);
      EXPECT_EQ(got[i].Get("Accept"), "application/json");
      EXPECT_EQ(got[i].Get("Content-Type"), want.body.empty() ? "" : want.content_type);
      for (const auto& h : authHeaders().at(c.provider)) EXPECT_EQ(got[i].Get(h.Name), h.Value) << h.Name;
    }
  }
}

TEST(Connectors, RefuseBeforeAnyRequest) {
  struct Refusal {
    std::string provider, query, base_path;
    Op op;
    std::string id, want;
  };
  const std::string no_repo = "github: query must be owner/repo";
  const std::vector<Refusal> refusals = {
      {"asana", "", "/a", Op::Search, "", "asana: query must be the project gid"},
      {"azuredevops", "", "/org", Op::Search, "", "azuredevops: baseUrl (org url) and query (project) required"},
      {"azuredevops", "Proj", "{none}", Op::Search, "", "azuredevops: baseUrl (org url) and query (project) required"},
      {"bugzilla", "", "/bz", Op::Search, "", "bugzilla: baseUrl and query (product) required"},
      {"bugzilla", "Widget", "{none}", Op::Search, "", "bugzilla: baseUrl and query (product) required"},
      {"clickup", "", "", Op::Search, "", "clickup: query must be the list id"},
      {"github", "octo", "", Op::Search, "", no_repo},
      {"github", "/hello", "", Op::Comment, "1", no_repo},
      {"github", "octo/ ", "", Op::Status, "1", no_repo},
      {"github", "  ", "", Op::Search, "", no_repo},
      {"gitlab", " \t", "", Op::Search, "", "gitlab: query must be the project id or path"},
      // Nothing read from an answer may steer a credentialed request.
      {"asana", "", "", Op::Comment, ".", R"(asana: item id "." is not a path segment; nothing was sent)"},
      {"azuredevops", "Proj", "", Op::Status, "..", R"(azuredevops: item id ".." is not a path segment; nothing was sent)"},
      {"azuredevops", "..", "", Op::Search, "", R"(azuredevops: query ".." is not a path segment; nothing was sent)"},
      {"bugzilla", "", "", Op::Status, ".", R"(bugzilla: item id "." is not a path segment; nothing was sent)"},
      {"clickup", ".", "", Op::Search, "", R"(clickup: query "." is not a path segment; nothing was sent)"},
      {"clickup", "", "", Op::Comment, "..", R"(clickup: item id ".." is not a path segment; nothing was sent)"},
      {"github", "o/r", "", Op::Comment, "..", R"(github: item id ".." is not a path segment; nothing was sent)"},
      {"gitlab", " .. ", "", Op::Search, "", R"(gitlab: query ".." is not a path segment; nothing was sent)"},
      {"gitlab", "42", "", Op::Status, ".", R"(gitlab: item id "." is not a path segment; nothing was sent)"},
      {"jira", "", "", Op::Comment, "..", R"(jira: issue key ".." is not a path segment; nothing was sent)"},
      {"jira", "", "", Op::Status, ".", R"(jira: issue key "." is not a path segment; nothing was sent)"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.provider + " " + c.want);
    FakeTracker fake;
    Config cfg = fake.ConfigFor(c.provider, c.query, "", c.base_path);
    if (c.base_path == "{none}") cfg.BaseURL.clear();
    Result<> r;
    if (c.op == Op::Search) {
      auto found = Search(Context(), cfg);
      if (!found) r = base::Fail(found.error());
    } else if (c.op == Op::Comment) {
      r = AddComment(Context(), cfg, c.id, "x");
    } else {
      r = SetStatus(Context(), cfg, c.id, "Done");
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(fake.Requests().empty());
  }
}

// Where each connector's search goes, for the answers every tracker can give.
struct Route {
  std::string provider, query, base_path, method, target;
};
const std::vector<Route>& routes() {
  static const std::vector<Route> r = {
      {"asana", "1", "", "GET", "/tasks?project=1&opt_fields=name,completed&limit=100"},
      {"azuredevops", "P", "", "POST", "/P/_apis/wit/wiql?api-version=7.0"},
      {"bugzilla", "W", "", "GET", "/rest/bug?product=W"},
      {"clickup", "9", "", "GET", "/list/9/task"},
      {"github", "o/r", "", "GET", "/repos/o/r/issues?per_page=100&state=open"},
      {"gitlab", "42", "", "GET", "/projects/42/issues?per_page=100&state=opened"},
      {"jira", "", "", "POST", "/rest/api/3/search"},
      {"linear", "", "/graphql", "POST", "/graphql"},
  };
  return r;
}

TEST(Connectors, AnEmptyAnswerIsNoItems) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.provider);
    FakeTracker fake;
    fake.On(route.method, route.target, Answer::Text(200, ""));
    auto found = Search(Context(), fake.ConfigFor(route.provider, route.query, "", route.base_path));
    if (route.provider == "jira") {  // the Jira client always decodes its search
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().Message(), "jira: decode search: unexpected end of JSON input");
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_TRUE(found->empty());
  }
}

TEST(Connectors, ErrorStatusesShowNoHostSecretsOrQuery) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.provider);
    FakeTracker fake;
    fake.On(route.method, route.target, Answer::Text(503, "down"));
    Config cfg = fake.ConfigFor(route.provider, route.query, "", route.base_path);
    cfg.BaseURL = "http://user:pw@" + cfg.BaseURL.substr(7);
    auto found = Search(Context(), cfg);
    ASSERT_FALSE(found.has_value());
    const std::string path = route.target.substr(0, route.target.find('?'));
    const std::string want = route.provider == "jira" ? "jira POST /rest/api/3/search: status 503: down"
                                                      : route.method + " " + fake.URL() + path + ": status 503: down";
    EXPECT_EQ(found.error().Message(), want);
  }
}

TEST(Connectors, CredentialsStayWithTheTrackersOrigin) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.provider);
    FakeTracker tracker;
    FakeTracker elsewhere;
    tracker.On(route.method, route.target, Answer::Redirect(307, elsewhere.URL() + "/landing"));
    elsewhere.On(route.method, "/landing", Answer::JSON(200, "{}"));
    (void)Search(Context(), tracker.ConfigFor(route.provider, route.query, "", route.base_path));
    ASSERT_EQ(tracker.Requests().size(), 1u);
    ASSERT_EQ(elsewhere.Requests().size(), 1u);
    const auto moved = elsewhere.Requests()[0];
    for (const auto& h : authHeaders().at(route.provider)) {
      EXPECT_TRUE(tracker.Requests()[0].Has(h.Name)) << h.Name;
      EXPECT_FALSE(moved.Has(h.Name)) << h.Name;
    }
    for (const auto& h : moved.Header) EXPECT_THAT(h.Value, Not(HasSubstr(kToken))) << h.Name;
  }
}

TEST(Connectors, ASlowTrackerEndsWithTheContext) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.provider);
    FakeTracker fake;
    fake.On(route.method, route.target, Answer::Fail(Fault::Slow, 3s));
    auto [ctx, cancel] = base::WithTimeout(Context(), 100ms);
    const auto start = std::chrono::steady_clock::now();
    auto found = Search(ctx, fake.ConfigFor(route.provider, route.query, "", route.base_path));
    cancel();
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(base::Is(found.error(), base::ErrDeadlineExceeded())) << found.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(Connectors, PublicBasesAndTheirTrimming) {
  struct Case {
    std::string (*base)(const Config&);
    std::string configured, want;
  };
  const std::vector<Case> cases = {
      {asanaBase, "", "https://app.asana.com/api/1.0"},
      {asanaBase, "https://a.example/api/1.0/", "https://a.example/api/1.0/"},
      {clickupBase, "", "https://api.clickup.com/api/v2"},
      {clickupBase, "https://c.example//", "https://c.example//"},
      {ghBase, "", "https://api.github.com"},
      {ghBase, "https://ghe.example/api/v3//", "https://ghe.example/api/v3"},
      {glBase, "", "https://gitlab.com/api/v4"},
      {glBase, "https://gl.example/api/v4/", "https://gl.example/api/v4"},
      {linearEndpoint, "", "https://api.linear.app/graphql"},
      {linearEndpoint, "https://l.example/graphql/", "https://l.example/graphql/"},
      {azBase, "https://dev.example/org///", "https://dev.example/org"},
      {azBase, "", ""},
      {bzBase, "https://bz.example/", "https://bz.example"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.BaseURL = c.configured;
    EXPECT_EQ(c.base(cfg), c.want) << c.configured;
  }
}

}  // namespace
}  // namespace zk::tracker
