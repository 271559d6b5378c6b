/*
 * Runs the connectors against a scripted fake tracker and compares both what they send and what
 * they return. Tables hold the expectations: one lists whole exchanges per operation, one lists
 * calls that must fail before anything is sent, and one gives the first search request of each
 * connector for answers that any tracker can give. Each row gets its own fake, whose answers are
 * registered before the call and whose recorded requests are read after it. The rest covers
 * credentials across redirects and in error texts, deadlines, and the base addresses. A new
 * connector needs a row in the header table and, in the order of Supported(), one in the route
 * table.
 */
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
using testing::FakeTracker;
using testing::Fault;
using ::testing::HasSubstr;
using testing::kEmail;
using testing::kToken;
using ::testing::Not;

// Selects which of the three public calls a table row makes: Search, AddComment or SetStatus.
enum class Op { Search, Comment, Status };

// The headers every request of a connector carries for its credentials.
const std::map<std::string, httpc::Headers>& authHeaders() {
  // clang-format off
  static const std::map<std::string, httpc::Headers> m = {
      {"asana", {{"Authorization", std::string("Bearer ") + kToken}}},
      {"azuredevops", {{"Authorization", "Basic " + base::Base64Encode(std::string(":") + kToken)}}},
      {"bugzilla", {{"X-BUGZILLA-API-KEY", kToken}}},
      {"clickup", {{"Authorization", kToken}}},
      {"github", {{"Authorization", std::string("Bearer ") + kToken}, {"X-GitHub-Api-Version", "2022-11-28"}}},
      {"gitlab", {{"PRIVATE-TOKEN", kToken}}},
      {"jira", {{"Authorization", "Basic " + base::Base64Encode(std::string(kEmail) + ":" + kToken)}}},
      {"linear", {{"Authorization", kToken}}},
      {"monday", {{"Authorization", kToken}, {"API-Version", "2024-01"}}},
      {"notion", {{"Authorization", std::string("Bearer ") + kToken}, {"Notion-Version", "2022-06-28"}}},
      {"redmine", {{"X-Redmine-API-Key", kToken}}},
      {"servicenow", {{"Authorization", "Basic " + base::Base64Encode(std::string(kEmail) + ":" + kToken)}}},
      {"shortcut", {{"Shortcut-Token", kToken}}},
      {"teamwork", {{"Authorization", "Basic " + base::Base64Encode(std::string(kToken) + ":x")}}},
      {"trello", {}},  // key and token go in the query
      {"wrike", {{"Authorization", std::string("Bearer ") + kToken}}},
      {"youtrack", {{"Authorization", std::string("Bearer ") + kToken}}},
      {"zendesk", {{"Authorization", "Basic " + base::Base64Encode(std::string(kEmail) + "/token:" + kToken)}}},
  };
  // clang-format on
  return m;
}

// One request the connector must make, paired with the answer it gets back. The request half is
// compared after the call, while the answer half is registered before it.
struct Exchange {
  // The target is path plus query exactly as sent, so escaping and parameter order count. An empty
  // body means that neither a body nor a Content-Type may be sent.
  std::string method, target, body;  // what must be sent
  Answer answer;
  // Only the Azure DevOps status row overrides this, because it sends a JSON Patch document.
  std::string content_type = "application/json";  // when a body is sent
};

// One call and everything it must cause. Rows are filled by position, so a member added anywhere
// but at the end shifts the values of every row.
struct Case {
  std::string what;
  // base_path is joined to the fake's address to form the configured base, so a row can show what
  // a trailing slash does: "/org/" leads to "/org/Proj/...", while Asana's "/api/1.0/" leads to
  // "/api/1.0//tasks".
  std::string provider, query, label, base_path;
  Op op;
  // Both stay empty in search rows, which read neither of them.
  std::string id, arg;  // item id; comment text or status name
  // In the order in which they must be sent. The list is complete: a request beyond it fails the
  // row just as a missing one does.
  std::vector<Exchange> exchanges;
  // Stays empty for comments, status changes and failing searches, and is compared for those rows
  // too.
  std::vector<Item> want_items;
  // Empty means that the call must succeed. Otherwise the whole message has to match, not just a
  // part of it.
  std::string want_err;  // "{URL}" stands for the fake's address
};

// A 2xx answer with an empty object. Several search rows use it to show that a missing list member
// means no items and not an error.
Answer ok() { return Answer::JSON(200, "{}"); }
// Takes the body by value so that it can be moved into the answer.
Answer json200(std::string body) { return Answer::JSON(200, std::move(body)); }

// Wraps GraphQL text in the JSON body expected on the wire. It uses the tracker's own jsonObject
// and jsonBody, so it cannot show an error in their escaping; the Linear search by label spells
// out its escaped body by hand for that purpose.
std::string gql(std::string_view text) {
  return jsonBody(jsonObject({{"query", json::Value::String(std::string(text))}}));
}

// "IN PROGRESS" differs in case from the "In Progress" that the row asks for, so choosing id 5
// shows that Jira transition names are matched without regard to case. "Shipped" matches neither
// entry and must end in an error after the GET.
const std::string kTransitions = R"({"transitions":[{"id":"4","name":"To Do"},{"id":"5","name":"IN PROGRESS"}]})";
// The exact query for board 123. The row that configures the board as " 123 " expects the same
// text, which shows that the id is trimmed before it is placed in the query.
const std::string kMondaySearch =
    R"(query { boards(ids: 123) { items_page(limit: 100) { items { id name column_values(ids: ["status"]) { text } } } } })";
// Two statuses share the name "Done", and the expected update carries status_id 3, so the first
// one wins. The lower-case "done" must find nothing. Shortcut differs on duplicates: there the
// last one listed wins.
const std::string kRedmineStatuses =
    R"({"issue_statuses":[{"id":1,"name":"New"},{"id":3,"name":"Done"},{"id":5,"name":"Done"}]})";
// Parameters stand in name order with commas escaped as %2C. A search condition adds
// sysparm_query, which sorts after these and so can simply be appended by the row.
const std::string kSnParams =
    "sysparm_display_value=true&sysparm_fields=sys_id%2Cshort_description%2Cstate&sysparm_limit=100";
// Two workflows share a name; the one listed last stands.
const std::string kShortcutWorkflows =
    R"([{"id":500,"states":[{"id":1,"name":"Todo"},{"id":2,"name":"Done"}]},{"id":501,"states":[{"id":3,"name":"Done"}]}])";
// The key is the configured email, with its @ escaped as %40, and the token follows. Parameters
// are sent in name order: idList sorts before key, so that row puts it in front of this text, but
// text sorts between key and token, so the comment row has to write the pair out.
const std::string kTrelloCreds = "key=me%40example.com&token=tok-s3cret";
// The commas and parentheses of the field list go out unescaped, whereas the value of the query
// parameter that follows is escaped: "project: ZK" becomes "project%3A+ZK".
const std::string kYtFields = "fields=idReadable,summary,customFields(name,value(name))";

// The full request table, grouped by provider. Rows that look alike often differ in the one input
// under test: GitHub keeps "open" but turns "Open" into "closed", and Asana completes on "Done"
// but reopens on "DONE". A two-step row shows how data moves between requests: for Azure DevOps
// the first answer holds ids 12 and 7, the second target must then contain "ids=12,7", and its
// answer supplies the titles and states of the two expected items. Members unknown to a connector
// are mixed into the answers to show that they are skipped.
std::vector<Case> cases() {
  // clang-format off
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

      // monday
      {"monday search, boards in order", "monday", " 123 ", "ignored", "/v2", Op::Search, "", "",
       {{"POST", "/v2", gql(kMondaySearch),
         json200(R"({"data":{"boards":[
                       {"items_page":{"cursor":"c","items":[{"id":"1","name":"One","column_values":[{"text":"Working on it"}]},
                                                            {"id":"2","name":"No columns","column_values":[]}]}},
                       {"items_page":{"items":[{"id":"3","name":"Null text","column_values":[{"text":null}]}]}}]},
                     "account_id":9})")}},
       {{"1", "One", "Working on it"}, {"2", "No columns", ""}, {"3", "Null text", ""}}, ""},
      {"monday null data is no items", "monday", "123", "", "/v2", Op::Search, "", "",
       {{"POST", "/v2", gql(kMondaySearch), json200(R"({"data":null})")}}, {}, ""},
      {"monday answer without data fails", "monday", "123", "", "/v2", Op::Search, "", "",
       {{"POST", "/v2", gql(kMondaySearch), json200("{}")}}, {}, "unexpected end of JSON input"},
      {"monday errors win over data", "monday", "123", "", "/v2", Op::Search, "", "",
       {{"POST", "/v2", gql(kMondaySearch),
         json200(R"({"data":{"boards":[]},"errors":[{"message":"first"},{"message":"second"}]})")}},
       {}, "monday: first"},
      {"monday error status", "monday", "123", "", "/v2", Op::Search, "", "",
       {{"POST", "/v2", gql(kMondaySearch), Answer::Text(500, std::string(1000, 'm'))}}, {},
       "monday: status 500: " + std::string(200, 'm')},
      {"monday comment", "monday", "", "", "/v2/", Op::Comment, "77", "said \"hi\"",
       {{"POST", "/v2/", gql(R"(mutation { create_update(item_id: 77, body: "said \"hi\"") { id } })"),
         json200(R"({"data":{"create_update":{"id":"5"}}})")}},
       {}, ""},
      {"monday status on the trimmed board", "monday", "\t123 ", "", "/v2", Op::Status, "77", "Done \"now\"",
       {{"POST", "/v2",
         gql(R"(mutation { change_simple_column_value(item_id: 77, board_id: 123, column_id: "status", value: "Done \"now\"") { id } })"),
         json200(R"({"data":{}})")}},
       {}, ""},

      // notion
      {"notion search reads titles and Status", "notion", " db 1 ", "ignored", "/v1/", Op::Search, "", "",
       {{"POST", "/v1/databases/%20db%201%20/query", "{}",
         json200(R"({"object":"list","results":[
            {"id":"p1","properties":{"Name":{"type":"title","title":[{"plain_text":"Fix "},{"plain_text":"the "},{"plain_text":"bug"}]},
                                     "Status":{"type":"status","status":{"name":"In progress"}}}},
            {"id":"p2","properties":{"Task":{"type":"title","title":[]},"Status":{"type":"select","select":{"name":"Backlog"}}}},
            {"id":"p3","properties":{"Name":{"type":"title","title":[{"plain_text":"Lower"}]},"status":{"type":"status","status":{"name":"Done"}}}},
            {"id":"p4","properties":{"Status":{"type":"status","status":null,"select":{"name":"Fallback"}}}}],
          "has_more":true})")}},
       {{"p1", "Fix the bug", "In progress"}, {"p2", "", "Backlog"}, {"p3", "Lower", ""}, {"p4", "", "Fallback"}}, ""},
      {"notion comment", "notion", "", "", "/v1", Op::Comment, "p1", "hi",
       {{"POST", "/v1/comments", R"({"parent":{"page_id":"p1"},"rich_text":[{"text":{"content":"hi"}}]})", ok()}}, {},
       ""},
      {"notion status", "notion", "", "", "/v1", Op::Status, "p1", "Done",
       {{"PATCH", "/v1/pages/p1", R"({"properties":{"Status":{"status":{"name":"Done"}}}})", ok()}}, {}, ""},

      // redmine
      {"redmine search with raw label", "redmine", "web", "tracker_id=2&assigned_to_id=me", "/rm/", Op::Search, "", "",
       {{"GET", "/rm/issues.json?project_id=web&status_id=open&tracker_id=2&assigned_to_id=me", "",
         json200(R"({"issues":[{"id":7,"subject":"Seven","status":{"id":1,"name":"New"}}],"total_count":1})")}},
       {{"7", "Seven", "New"}}, ""},
      {"redmine search without label", "redmine", "web", "", "/rm", Op::Search, "", "",
       {{"GET", "/rm/issues.json?project_id=web&status_id=open", "", ok()}}, {}, ""},
      {"redmine comment", "redmine", "", "", "/rm", Op::Comment, "7", "hi",
       {{"PUT", "/rm/issues/7.json", R"({"issue":{"notes":"hi"}})", Answer::Text(204)}}, {}, ""},
      {"redmine status takes the first of the name", "redmine", "", "", "/rm/", Op::Status, "7", "Done",
       {{"GET", "/rm/issue_statuses.json", "", json200(kRedmineStatuses)},
        {"PUT", "/rm/issues/7.json", R"({"issue":{"status_id":3}})", Answer::Text(204)}},
       {}, ""},
      {"redmine status names are exact", "redmine", "", "", "/rm", Op::Status, "7", "done",
       {{"GET", "/rm/issue_statuses.json", "", json200(kRedmineStatuses)}}, {},
       R"(redmine: no issue status named "done")"},

      // servicenow
      {"servicenow search of the incident table", "servicenow", "  ", "", "/sn/", Op::Search, "", "",
       {{"GET", "/sn/api/now/table/incident?" + kSnParams, "",
         json200(R"({"result":[{"sys_id":"a1","short_description":"Printer","state":"New","number":"INC1"}]})")}},
       {{"a1", "Printer", "New"}}, ""},
      {"servicenow search with an encoded query", "servicenow", " problem ", "active=true^priority=1", "/sn",
       Op::Search, "", "",
       {{"GET", "/sn/api/now/table/problem?" + kSnParams + "&sysparm_query=active%3Dtrue%5Epriority%3D1", "",
         json200(R"({"result":[]})")}},
       {}, ""},
      {"servicenow failure names the relative path", "servicenow", "", "", "/sn", Op::Search, "", "",
       {{"GET", "/sn/api/now/table/incident?" + kSnParams, "", Answer::Text(404, "no table")}}, {},
       "servicenow: GET /api/now/table/incident?" + kSnParams + ": status 404: no table"},
      {"servicenow comment", "servicenow", "", "", "/sn", Op::Comment, "a1", "hi",
       {{"PATCH", "/sn/api/now/table/incident/a1", R"({"comments":"hi"})", ok()}}, {}, ""},
      {"servicenow status", "servicenow", "change_request", "", "/sn", Op::Status, "a1", "Closed",
       {{"PATCH", "/sn/api/now/table/change_request/a1", R"({"state":"Closed"})", ok()}}, {}, ""},

      // shortcut
      {"shortcut search names states", "shortcut", "42", "ignored", "/api/v3/", Op::Search, "", "",
       {{"GET", "/api/v3/workflows", "", json200(kShortcutWorkflows)},
        {"GET", "/api/v3/projects/42/stories", "",
         json200(R"([{"id":10,"name":"Ten","workflow_state_id":1},{"id":11,"name":"Eleven","workflow_state_id":3},
                     {"id":12,"name":"Lost","workflow_state_id":99}])")}},
       {{"10", "Ten", "Todo"}, {"11", "Eleven", "Done"}, {"12", "Lost", ""}}, ""},
      {"shortcut states failing stop the search", "shortcut", "42", "", "/api/v3", Op::Search, "", "",
       {{"GET", "/api/v3/workflows", "", Answer::Text(500, "no")}}, {},
       "GET {URL}/api/v3/workflows: status 500: no"},
      {"shortcut comment", "shortcut", "", "", "/api/v3", Op::Comment, "10", "hi",
       {{"POST", "/api/v3/stories/10/comments", R"({"text":"hi"})", Answer::Text(201)}}, {}, ""},
      {"shortcut status takes the last of the name", "shortcut", "", "", "/api/v3", Op::Status, "10", "Done",
       {{"GET", "/api/v3/workflows", "", json200(kShortcutWorkflows)},
        {"PUT", "/api/v3/stories/10", R"({"workflow_state_id":3})", ok()}},
       {}, ""},
      {"shortcut status names are exact", "shortcut", "", "", "/api/v3", Op::Status, "10", "done",
       {{"GET", "/api/v3/workflows", "", json200(kShortcutWorkflows)}}, {},
       R"(shortcut: no workflow state named "done")"},

      // teamwork
      {"teamwork search, ids as numbers or text", "teamwork", "7", "ignored", "/tw/", Op::Search, "", "",
       {{"GET", "/tw/projects/7/tasks.json", "",
         json200(R"({"STATUS":"OK","todo-items":[{"id":42,"content":"Number","status":"new"},
                                                 {"id":"42","content":"Text","status":"completed"}]})")}},
       {{"42", "Number", "new"}, {"42", "Text", "completed"}}, ""},
      {"teamwork comment", "teamwork", "", "", "/tw", Op::Comment, "42", "hi",
       {{"POST", "/tw/tasks/42/comments.json", R"({"comment":{"body":"hi"}})", Answer::Text(201)}}, {}, ""},
      {"teamwork Done completes", "teamwork", "", "", "/tw", Op::Status, "42", "Done",
       {{"PUT", "/tw/tasks/42/complete.json", "", ok()}}, {}, ""},
      {"teamwork COMPLETE completes", "teamwork", "", "", "/tw", Op::Status, "42", "COMPLETE",
       {{"PUT", "/tw/tasks/42/complete.json", "", ok()}}, {}, ""},
      {"teamwork completed completes", "teamwork", "", "", "/tw", Op::Status, "42", "completed",
       {{"PUT", "/tw/tasks/42/complete.json", "", ok()}}, {}, ""},
      {"teamwork start reopens", "teamwork", "", "", "/tw", Op::Status, "42", "In Progress",
       {{"PUT", "/tw/tasks/42/uncomplete.json", "", ok()}}, {}, ""},
      {"teamwork empty status reopens", "teamwork", "", "", "/tw", Op::Status, "42", "",
       {{"PUT", "/tw/tasks/42/uncomplete.json", "", ok()}}, {}, ""},

      // trello: the key and token ride in the query, parameters in name order
      {"trello search", "trello", "L1", "ignored", "/1/", Op::Search, "", "",
       {{"GET", "/1/lists/L1/cards?" + kTrelloCreds, "",
         json200(R"([{"id":"c1","name":"Card","idList":"L1","closed":false}])")}},
       {{"c1", "Card", "L1"}}, ""},
      {"trello comment text escaped", "trello", "", "", "/1", Op::Comment, "c1", "a b & c=d",
       {{"POST", "/1/cards/c1/actions/comments?key=me%40example.com&text=a+b+%26+c%3Dd&token=tok-s3cret", "", ok()}},
       {}, ""},
      {"trello status moves to a list", "trello", "", "", "/1", Op::Status, "c1", "L 2",
       {{"PUT", "/1/cards/c1?idList=L+2&" + kTrelloCreds, "", ok()}}, {}, ""},

      // wrike
      {"wrike search", "wrike", "F1", "ignored", "/api/v4/", Op::Search, "", "",
       {{"GET", "/api/v4/folders/F1/tasks", "",
         json200(R"({"kind":"tasks","data":[{"id":"T1","title":"Task","status":"Active"}]})")}},
       {{"T1", "Task", "Active"}}, ""},
      {"wrike comment", "wrike", "", "", "/api/v4", Op::Comment, "T1", "hi",
       {{"POST", "/api/v4/tasks/T1/comments", R"({"text":"hi"})", ok()}}, {}, ""},
      {"wrike status", "wrike", "", "", "/api/v4", Op::Status, "T1", "Completed",
       {{"PUT", "/api/v4/tasks/T1", R"({"status":"Completed"})", ok()}}, {}, ""},

      // youtrack
      {"youtrack search by label, State read exactly", "youtrack", "", "#Unresolved tag: zk", "/yt/", Op::Search, "",
       "",
       {{"GET", "/yt/api/issues?" + kYtFields + "&query=%23Unresolved+tag%3A+zk", "",
         json200(R"([{"idReadable":"ZK-1","summary":"Object","customFields":[{"name":"Priority","value":{"name":"High"}},
                                                                            {"name":"State","value":{"name":"Open"}}]},
                     {"idReadable":"ZK-2","summary":"Null","customFields":[{"name":"State","value":null}]},
                     {"idReadable":"ZK-3","summary":"Other case","customFields":[{"name":"state","value":{"name":"Open"}}]},
                     {"idReadable":"ZK-4","summary":"Text value","customFields":[{"name":"State","value":"Open"}]}])")}},
       {{"ZK-1", "Object", "Open"}, {"ZK-2", "Null", ""}, {"ZK-3", "Other case", ""}, {"ZK-4", "Text value", ""}}, ""},
      {"youtrack query wins over label", "youtrack", "project: ZK", "ignored", "/yt", Op::Search, "", "",
       {{"GET", "/yt/api/issues?" + kYtFields + "&query=project%3A+ZK", "", json200("[]")}}, {}, ""},
      {"youtrack empty search text", "youtrack", "", "", "/yt", Op::Search, "", "",
       {{"GET", "/yt/api/issues?" + kYtFields + "&query=", "", json200("[]")}}, {}, ""},
      {"youtrack comment", "youtrack", "", "", "/yt", Op::Comment, "ZK-1", "hi",
       {{"POST", "/yt/api/issues/ZK-1/comments?fields=id", R"({"text":"hi"})", ok()}}, {}, ""},
      {"youtrack status is a command", "youtrack", "", "", "/yt", Op::Status, "ZK-1", "In Progress",
       {{"POST", "/yt/api/commands", R"({"issues":[{"idReadable":"ZK-1"}],"query":"State In Progress"})", ok()}}, {},
       ""},

      // zendesk
      {"zendesk search of tickets alone", "zendesk", "ignored", "", "/", Op::Search, "", "",
       {{"GET", "/api/v2/search.json?query=type%3Aticket", "",
         json200(R"({"results":[{"id":9,"subject":"Help","status":"open","result_type":"ticket"}],"count":1})")}},
       {{"9", "Help", "open"}}, ""},
      {"zendesk search with a condition", "zendesk", "", "status<solved tags:zk", "", Op::Search, "", "",
       {{"GET", "/api/v2/search.json?query=type%3Aticket+status%3Csolved+tags%3Azk", "", ok()}}, {}, ""},
      {"zendesk comment is private", "zendesk", "", "", "", Op::Comment, "9", "hi",
       {{"PUT", "/api/v2/tickets/9.json", R"({"ticket":{"comment":{"body":"hi","public":false}}})", ok()}}, {}, ""},
      {"zendesk status", "zendesk", "", "", "", Op::Status, "9", "solved",
       {{"PUT", "/api/v2/tickets/9.json", R"({"ticket":{"status":"solved"}})", ok()}}, {}, ""},
  };
  // clang-format on
}

// Fills in the fake's address, which is known only once the fake exists and so cannot stand in the
// table.
std::string replaceURL(std::string s, const std::string& url) {
  // Replaces the first occurrence only; 5 is the length of "{URL}". A text without the placeholder
  // comes back unchanged.
  if (auto at = s.find("{URL}"); at != std::string::npos) s.replace(at, 5, url);
  return s;
}

// Plays every row of cases() through the public functions, then checks result, items and requests
// in that order. The requests are compared for failing rows too, which is how the table shows that
// a connector stops after a lookup that found nothing.
TEST(Connectors, SendExactlyTheirRequests) {
  for (const auto& c : cases()) {
    // Puts the row's name into the message of any failure below, since the assertions are shared
    // by the whole table.
    SCOPED_TRACE(c.what);
    // A new fake for each row keeps recorded requests and registered answers from leaking into the
    // next one.
    FakeTracker fake;
    // Some rows register the same method and target twice, such as the two POSTs to /graphql of
    // the Linear status change. They rely on the answers being given in the order registered: the
    // id "s1" from the first must turn up in the second request.
    for (const auto& e : c.exchanges) fake.On(e.method, e.target, e.answer);
    const Config cfg = fake.ConfigFor(c.provider, c.query, c.label, c.base_path);
    std::vector<Item> items;
    // Starts out as success, so a search that works needs no assignment here and all three
    // operations share the checks that follow.
    Result<> r;
    switch (c.op) {
      case Op::Search: {
        // Search returns items where the other two return nothing, so its outcome is split: items
        // on success, the bare error in r on failure.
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
    // The ASSERT forms leave the whole test, so after such a failure the remaining rows do not
    // run. The trace names the row where it stopped.
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), replaceURL(c.want_err, fake.URL()));
    }
    // Has to be fatal, because the loop below indexes both lists by the same position.
    ASSERT_EQ(items.size(), c.want_items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      // Compared by position, so the connector must keep the order of the tracker's answer; the
      // Monday row with two boards depends on this.
      EXPECT_EQ(items[i].ID, c.want_items[i].ID);
      EXPECT_EQ(items[i].Title, c.want_items[i].Title);
      EXPECT_EQ(items[i].Status, c.want_items[i].Status);
    }
    auto got = fake.Requests();
    // Guards the indexing below and also catches extra requests. For Jira's "Shipped" the count
    // must be 1: the transitions are read and no POST follows.
    ASSERT_EQ(got.size(), c.exchanges.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Exchange& want = c.exchanges[i];
      EXPECT_EQ(got[i].Method, want.method);
      EXPECT_EQ(got[i].Target, want.target);
      // Compared as text and not as parsed JSON, so member order and spacing are part of the
      // expectation. Jira's search body, for example, must have "fields" before "jql".
      EXPECT_EQ(got[i].Body, want.body);
      // Monday's requests must carry no Accept header, while the other connectors ask for JSON.
      EXPECT_EQ(got[i].Get("Accept"), c.provider == "monday" ? "" : "application/json");
      // A request without a body must not name a content type, as with the PUT that completes a
      // Teamwork task.
      EXPECT_EQ(got[i].Get("Content-Type"), want.body.empty() ? "" : want.content_type);
      // Uses at(), so a provider absent from the header table throws here and is not passed over.
      // Trello's entry is an empty list: its credentials are part of the target, which was
      // compared above.
      for (const auto& h : authHeaders().at(c.provider)) EXPECT_EQ(got[i].Get(h.Name), h.Value) << h.Name;
    }
  }
}

// Bad configuration or a bad item id must be reported before anything reaches the tracker. The
// rows cover missing queries and bases, ids that are not usable as one path segment, and Monday
// ids that are not plain digits.
TEST(Connectors, RefuseBeforeAnyRequest) {
  // A reduced form of Case: there is no exchange to describe, because none may take place.
  struct Refusal {
    // The base_path "{none}" asks for an empty base address. An empty base_path does not, since it
    // still yields the fake's own address.
    std::string provider, query, base_path;
    Op op;
    // The whole expected message. It needs no placeholder for the address, as these errors arise
    // before an address is used.
    std::string id, want;
  };
  // Shared by the rows that give only an owner, only a repository name, a repository of blanks,
  // and nothing but blanks.
  const std::string no_repo = "github: query must be owner/repo";
  // clang-format off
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
      {"monday", " \t", "", Op::Search, "", "monday: query must be the board id"},
      // Ids go bare into GraphQL text: digits only.
      {"monday", "12 or 1", "", Op::Search, "", "monday: query must be the board id"},
      {"monday", "", "", Op::Status, "7", "monday: query must be the board id"},
      {"monday", "12", "", Op::Comment, "7) { id } x(", R"(monday: item id "7) { id } x(" is not a number)"},
      {"monday", "12", "", Op::Status, " 7", R"(monday: item id " 7" is not a number)"},
      {"notion", "", "", Op::Search, "", "notion: query must be the database id"},
      {"notion", "..", "", Op::Search, "", R"(notion: query ".." is not a path segment; nothing was sent)"},
      {"notion", "", "", Op::Status, ".", R"(notion: item id "." is not a path segment; nothing was sent)"},
      {"redmine", "", "/rm", Op::Search, "", "redmine: baseUrl and query (project id) required"},
      {"redmine", "web", "{none}", Op::Search, "", "redmine: baseUrl and query (project id) required"},
      {"redmine", "", "", Op::Status, "..", R"(redmine: item id ".." is not a path segment; nothing was sent)"},
      {"servicenow", " .. ", "", Op::Search, "", R"(servicenow: query ".." is not a path segment; nothing was sent)"},
      {"servicenow", "", "", Op::Comment, ".", R"(servicenow: item id "." is not a path segment; nothing was sent)"},
      {"shortcut", "", "", Op::Search, "", "shortcut: query must be the project id"},
      {"shortcut", ".", "", Op::Search, "", R"(shortcut: query "." is not a path segment; nothing was sent)"},
      {"shortcut", "", "", Op::Status, "..", R"(shortcut: item id ".." is not a path segment; nothing was sent)"},
      {"teamwork", "", "/tw", Op::Search, "", "teamwork: baseUrl and query (project id) required"},
      {"teamwork", "7", "{none}", Op::Search, "", "teamwork: baseUrl and query (project id) required"},
      {"teamwork", "", "", Op::Status, ".", R"(teamwork: item id "." is not a path segment; nothing was sent)"},
      {"trello", "", "", Op::Search, "", "trello: query must be the list id"},
      {"trello", "", "", Op::Comment, "..", R"(trello: item id ".." is not a path segment; nothing was sent)"},
      {"wrike", "", "", Op::Search, "", "wrike: query must be the folder id"},
      {"wrike", "", "", Op::Status, "..", R"(wrike: item id ".." is not a path segment; nothing was sent)"},
      {"youtrack", "project: ZK", "{none}", Op::Search, "", "youtrack: baseUrl required"},
      {"youtrack", "", "", Op::Comment, ".", R"(youtrack: item id "." is not a path segment; nothing was sent)"},
      {"zendesk", "", "{none}", Op::Search, "", "zendesk: baseUrl (https://<sub>.zendesk.com) required"},
      {"zendesk", "", "", Op::Status, "..", R"(zendesk: item id ".." is not a path segment; nothing was sent)"},
  };
  // clang-format on
  for (const auto& c : refusals) {
    // These rows have no name, so provider and expected message together identify the one that
    // failed.
    SCOPED_TRACE(c.provider + " " + c.want);
    // No answers are registered: a connector that did send something would be noticed through the
    // recorded requests.
    FakeTracker fake;
    Config cfg = fake.ConfigFor(c.provider, c.query, "", c.base_path);
    // Done after ConfigFor, which fills in the address of the fake. This is the only way a row
    // gets to test the "baseUrl required" messages.
    if (c.base_path == "{none}") cfg.BaseURL.clear();
    // Begins as success and stays so if a search is wrongly accepted, in which case the
    // ASSERT_FALSE below reports it.
    Result<> r;
    if (c.op == Op::Search) {
      auto found = Search(Context(), cfg);
      if (!found) r = base::Fail(found.error());
    } else if (c.op == Op::Comment) {
      // The comment text and the status name below are fixed and unremarkable, so a refusal can
      // only come from the query, the base or the id of the row.
      r = AddComment(Context(), cfg, c.id, "x");
    } else {
      r = SetStatus(Context(), cfg, c.id, "Done");
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    // The right message alone is not enough: a connector could send first and complain later. An
    // empty record shows that the check came before the request.
    EXPECT_TRUE(fake.Requests().empty());
  }
}

// Where each connector's search goes, for the answers every tracker can give.
struct Route {
  // The first request a search makes with this configuration. Most rows leave base_path empty, so
  // their targets begin at the root of the fake; Linear and Monday name their endpoint path in it.
  std::string provider, query, base_path, method, target;
  // Only the Shortcut row sets this, as its search reads the workflows and then the stories. Azure
  // DevOps also has a second request, but an empty first answer gives it no ids to ask for.
  std::string then = {};        // a further GET the search makes when the first answer is usable
  // Set for Jira, Monday and ServiceNow, which treat an empty body as a decoding error.
  std::string empty_err = {};   // what an empty 2xx gives; "" for no items
  // Set for the same three connectors, which word their status errors themselves.
  std::string status_err = {};  // what a 503 "down" gives; "" for the frame's text
};
// One row per connector, in the order of Supported(). The tests that follow loop over this table,
// so a connector with a row here is covered by each of them without further code.
const std::vector<Route>& routes() {
  // clang-format off
  static const std::vector<Route> r = {
      {"asana", "1", "", "GET", "/tasks?project=1&opt_fields=name,completed&limit=100"},
      {"azuredevops", "P", "", "POST", "/P/_apis/wit/wiql?api-version=7.0"},
      {"bugzilla", "W", "", "GET", "/rest/bug?product=W"},
      {"clickup", "9", "", "GET", "/list/9/task"},
      {"github", "o/r", "", "GET", "/repos/o/r/issues?per_page=100&state=open"},
      {"gitlab", "42", "", "GET", "/projects/42/issues?per_page=100&state=opened"},
      // The Jira client and the exchanges of monday and ServiceNow always
      // decode, and speak of their own failures.
      {"jira", "", "", "POST", "/rest/api/3/search", "", "jira: decode search: unexpected end of JSON input",
       "jira POST /rest/api/3/search: status 503: down"},
      {"linear", "", "/graphql", "POST", "/graphql"},
      {"monday", "1", "/v2", "POST", "/v2", "", "monday: decode: unexpected end of JSON input",
       "monday: status 503: down"},
      {"notion", "D", "", "POST", "/databases/D/query"},
      {"redmine", "P", "", "GET", "/issues.json?project_id=P&status_id=open"},
      {"servicenow", "", "", "GET", "/api/now/table/incident?" + kSnParams, "",
       "servicenow: decode: unexpected end of JSON input",
       "servicenow: GET /api/now/table/incident?" + kSnParams + ": status 503: down"},
      {"shortcut", "P", "", "GET", "/workflows", "/projects/P/stories"},
      {"teamwork", "P", "", "GET", "/projects/P/tasks.json"},
      {"trello", "L", "", "GET", "/lists/L/cards?" + kTrelloCreds},
      {"wrike", "F", "", "GET", "/folders/F/tasks"},
      {"youtrack", "", "", "GET", "/api/issues?" + kYtFields + "&query="},
      {"zendesk", "", "", "GET", "/api/v2/search.json?query=type%3Aticket"},
  };
  // clang-format on
  return r;
}

// Keeps the route table complete. Without this check a new connector could be missing from the
// table and the loops over it would still pass.
TEST(Connectors, EverySearchIsRouted) {
  std::vector<std::string> routed;
  for (const auto& route : routes()) routed.push_back(route.provider);
  // Compares whole vectors, so a missing, doubled or misplaced row fails as well as an unknown
  // name.
  EXPECT_EQ(routed, Supported());
}

// A 200 with no body at all must be read as an empty list, except by the connectors whose rows
// give an error text for it.
TEST(Connectors, AnEmptyAnswerIsNoItems) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.provider);
    FakeTracker fake;
    fake.On(route.method, route.target, Answer::Text(200, ""));
    // Shortcut goes on after an empty list of workflows, so its second request needs an answer as
    // well.
    if (!route.then.empty()) fake.On("GET", route.then, Answer::Text(200, ""));
    auto found = Search(Context(), fake.ConfigFor(route.provider, route.query, "", route.base_path));
    // For these rows the error is the expected outcome, and continue skips the success checks that
    // would otherwise fail.
    if (!route.empty_err.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().Message(), route.empty_err);
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_TRUE(found->empty());
    // Shortcut must have made two requests and the others one. For Azure DevOps the single request
    // shows that no lookup is sent with an empty id list.
    EXPECT_EQ(fake.Requests().size(), route.then.empty() ? 1u : 2u);
  }
}

// A failing status must be reported without the user information of the base address and without
// the token. Only the first request is registered, since nothing may follow a failure.
TEST(Connectors, ErrorStatusesShowNoHostSecretsOrQuery) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.provider);
    FakeTracker fake;
    fake.On(route.method, route.target, Answer::Text(503, "down"));
    Config cfg = fake.ConfigFor(route.provider, route.query, "", route.base_path);
    // Inserts a user and password into the fake's address: 7 is the length of the "http" scheme
    // with its colon and two slashes, and the rest is host and port. The expected text is built
    // from the plain address, so a message that repeats "user:pw@" fails.
    cfg.BaseURL = "http://user:pw@" + cfg.BaseURL.substr(7);
    auto found = Search(Context(), cfg);
    ASSERT_FALSE(found.has_value());
    // Cuts the query off the target, turning Trello's into "/lists/L/cards". Where there is no
    // "?", find gives npos and the whole target is kept.
    const std::string path = route.target.substr(0, route.target.find('?'));
    // Without a text of its own, a row expects method, address, path and status: for ClickUp
    // "GET", the fake's address, then "/list/9/task: status 503: down". The ServiceNow text
    // instead holds the relative path with its query, which carries no credentials.
    const std::string want =
        !route.status_err.empty() ? route.status_err : route.method + " " + fake.URL() + path + ": status 503: down";
    EXPECT_EQ(found.error().Message(), want);
    // Already implied by an exact match, but it still names the leak when the message above
    // differs, and it matters most for Trello, whose token is in the query.
    EXPECT_THAT(found.error().Message(), Not(HasSubstr(kToken)));
    EXPECT_EQ(fake.Requests().size(), 1u);  // nothing more after a failure
  }
}

// A redirect to another origin is followed, but the credential headers must not go along. One fake
// plays the tracker and a second one the place it redirects to.
TEST(Connectors, CredentialsStayWithTheTrackersOrigin) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.provider);
    FakeTracker tracker;
    FakeTracker elsewhere;
    // Status 307 keeps the method, so a POST arrives as a POST. That is why the second fake
    // registers the landing path under the route's own method.
    tracker.On(route.method, route.target, Answer::Redirect(307, elsewhere.URL() + "/landing"));
    elsewhere.On(route.method, "/landing", Answer::JSON(200, "{}"));
    (void)Search(Context(), tracker.ConfigFor(route.provider, route.query, "", route.base_path));
    // Both counts are fatal because the first recorded request of each fake is read below. They
    // also show that the redirect was really followed, without which the header checks would mean
    // nothing.
    ASSERT_EQ(tracker.Requests().size(), 1u);
    ASSERT_EQ(elsewhere.Requests().size(), 1u);
    const auto moved = elsewhere.Requests()[0];
    // The header table also lists version headers such as Notion-Version, so those must be dropped
    // on the way as well.
    for (const auto& h : authHeaders().at(route.provider)) {
      // Confirms that the header was sent to the tracker in the first place; otherwise its absence
      // after the redirect would prove nothing.
      EXPECT_TRUE(tracker.Requests()[0].Has(h.Name)) << h.Name;
      EXPECT_FALSE(moved.Has(h.Name)) << h.Name;
    }
    // Looks for the token under any other header name, for example in a Referer that repeats
    // Trello's query. It finds the token only in plain form; Basic credentials are encoded and are
    // covered by the check on header names above.
    for (const auto& h : moved.Header) EXPECT_THAT(h.Value, Not(HasSubstr(kToken))) << h.Name;
    EXPECT_THAT(moved.Target, Not(HasSubstr(kToken)));
  }
}

// The deadline of the context must end a search that is still waiting for its answer, for each
// connector.
TEST(Connectors, ASlowTrackerEndsWithTheContext) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.provider);
    FakeTracker fake;
    // The 3 s delay is far longer than the 100 ms deadline, so the answer cannot arrive in time.
    fake.On(route.method, route.target, Answer::Fail(Fault::Slow, 3s));
    auto [ctx, cancel] = base::WithTimeout(Context(), 100ms);
    // A steady clock, so an adjustment of the system time during the test cannot distort the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    auto found = Search(ctx, fake.ConfigFor(route.provider, route.query, "", route.base_path));
    // Releases the context as soon as the search is back; the error examined below is already held
    // in found.
    cancel();
    ASSERT_FALSE(found.has_value());
    // Tests the cause with Is and not by message, because the connectors word their errors
    // differently.
    EXPECT_TRUE(base::Is(found.error(), base::ErrDeadlineExceeded())) << found.error().Message();
    // The bound lies between the two times: a search that waited for the tracker would need at
    // least 3 s, while 2 s leaves ample room above 100 ms on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

// Trello's key and token ride in the query string of every request.
TEST(Connectors, TrelloFailuresShowNeitherKeyNorToken) {
  // Uses a key and a token of its own, distinct from the shared test values, so both can be looked
  // for separately in every message.
  FakeTracker fake;
  // The registered targets contain both secrets, because that is how Trello is called. A connector
  // that left one out would not match them and would give a different error.
  fake.On("GET", "/lists/L/cards?key=k3y-trello&token=t0k-trello", Answer::Text(401, "invalid key"));
  fake.On("PUT", "/cards/C?idList=L2&key=k3y-trello&token=t0k-trello", Answer::Text(401, "unauthorized card"));
  // The 60 s delay goes well beyond the 5 s deadline of the call, so that call ends by timeout.
  fake.On("POST", "/cards/C/actions/comments?key=k3y-trello&text=hi&token=t0k-trello", Answer::Fail(Fault::Slow, 60s));
  // Builds the configuration by hand in place of ConfigFor, since the email has to be the Trello
  // key here. Only the base address varies between the two uses.
  auto with = [](std::string base) {
    Config cfg;
    cfg.Provider = "trello";
    cfg.BaseURL = std::move(base);
    cfg.Email = "k3y-trello";
    cfg.Token = "t0k-trello";
    cfg.Query = "L";
    return cfg;
  };
  const Config live = with(fake.URL());
  // Points at a local port on which nothing listens, so the connection itself fails and its error
  // message can be examined too.
  const Config refused = with("http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort()));

  // Collects one message from each kind of failure: a refused search, a refused update, a timeout
  // and a failed connection. They are checked together at the end.
  std::vector<std::string> texts;
  auto search = Search(Context(), live);
  ASSERT_FALSE(search.has_value());
  // The address and path are shown but the query is cut off entirely, which is what keeps both
  // secrets out.
  EXPECT_EQ(search.error().Message(), "GET " + fake.URL() + "/lists/L/cards: status 401: invalid key");
  texts.push_back(search.error().Message());
  // The status is a list id for Trello, so "L2" is sent as idList.
  auto status = SetStatus(Context(), live, "C", "L2");
  ASSERT_FALSE(status.has_value());
  texts.push_back(status.error().Message());
  // Long enough for the request to reach the fake on a busy machine.
  auto [ctx, cancel] = base::WithTimeout(Context(), 5s);
  // Comments put their text into the query next to the secrets, so a timeout message that quoted
  // the request would expose all three.
  auto slow = AddComment(ctx, live, "C", "hi");
  cancel();
  ASSERT_FALSE(slow.has_value());
  // Makes sure that the message comes from the timeout and not from some earlier failure, which
  // would leave that path untested.
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded()));
  texts.push_back(slow.error().Message());
  // The configuration differs from the live one in its address alone, so the same request is
  // attempted and its target again holds key and token.
  auto unreachable = Search(Context(), refused);
  ASSERT_FALSE(unreachable.has_value());
  texts.push_back(unreachable.error().Message());

  // Searches for the key and the token one at a time, so a message that hid only one of them would
  // still fail.
  for (const auto& text : texts) {
    EXPECT_THAT(text, Not(HasSubstr("k3y-trello")));
    EXPECT_THAT(text, Not(HasSubstr("t0k-trello")));
  }
  // Search, status change and comment reached the fake, and the last search went to the closed
  // port. The count also confirms that the slow comment was really under way when its deadline
  // passed.
  EXPECT_EQ(fake.Requests().size(), 3u);
}

// Checks the base functions directly, without a request. Asana, ClickUp, Linear and Monday keep a
// configured address as it is, while the other connectors strip its trailing slashes.
TEST(Connectors, PublicBasesAndTheirTrimming) {
  // Hides the outer Case within this test.
  struct Case {
    // A plain function pointer is enough, because each base function takes just the configuration
    // and returns a string.
    std::string (*base)(const Config&);
    std::string configured, want;
  };
  // clang-format off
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
      {mondayEndpoint, "", "https://api.monday.com/v2"},
      {mondayEndpoint, "https://m.example/v2/", "https://m.example/v2/"},
      {notionBase, "", "https://api.notion.com/v1"},
      {notionBase, "https://n.example/v1//", "https://n.example/v1"},
      {redmineBase, "https://rm.example/", "https://rm.example"},
      {redmineBase, "", ""},
      {shortcutBase, "", "https://api.app.shortcut.com/api/v3"},
      {shortcutBase, "https://s.example/api/v3/", "https://s.example/api/v3"},
      {teamworkBase, "https://tw.example//", "https://tw.example"},
      {teamworkBase, "", ""},
      {trelloBase, "", "https://api.trello.com/1"},
      {trelloBase, "https://t.example/1/", "https://t.example/1"},
      {wrikeBase, "", "https://www.wrike.com/api/v4"},
      {wrikeBase, "https://w.example/api/v4/", "https://w.example/api/v4"},
      {ytBase, "https://yt.example/", "https://yt.example"},
      {ytBase, "", ""},
      {zdBase, "https://acme.zendesk.example/", "https://acme.zendesk.example"},
      {zdBase, "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    Config cfg;
    // Only the address is set, since the base functions need nothing else. An empty one selects
    // the public address where a connector has one and stays empty for those that must be
    // configured, such as Redmine.
    cfg.BaseURL = c.configured;
    // A failure prints the configured address, which together with the expected one identifies the
    // row.
    EXPECT_EQ(c.base(cfg), c.want) << c.configured;
  }
}

}  // namespace
}  // namespace zk::tracker
