#include "jira/jira.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "base/format.h"
#include "httpc/fakeserver_test.h"

namespace zk::jira {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kAuth = "Basic " + base::Base64Encode("me@example.com:tok");

Client clientFor(const FakeServer& server) { return New(server.URL() + "//", "me@example.com", "tok"); }

TEST(JiraClient, SearchSendsTheJQLAndReadsIssuesLeniently) {
  FakeServer server;
  server.On("POST", "/rest/api/3/search", Answer::JSON(200, R"({"startAt":0,"issues":[
              {"key":"PROJ-1","fields":{"summary":"Crash","status":{"name":"To Do","id":"1"}}},
              {"KEY":"PROJ-2","Fields":{"Summary":"Slow","STATUS":{"Name":"Done"}},"extra":true}]})"));
  auto issues = clientFor(server).Search(Context(), R"(project = "P" AND labels = x)");
  ASSERT_TRUE(issues.has_value()) << issues.error().Message();
  ASSERT_EQ(issues->size(), 2u);
  EXPECT_EQ((*issues)[0].Key, "PROJ-1");
  EXPECT_EQ((*issues)[0].Summary, "Crash");
  EXPECT_EQ((*issues)[0].Status, "To Do");
  EXPECT_EQ((*issues)[1].Key, "PROJ-2");
  EXPECT_EQ((*issues)[1].Status, "Done");

  auto got = server.Requests().at(0);
  EXPECT_EQ(got.Body, R"({"fields":["summary","status"],"jql":"project = \"P\" AND labels = x"})");
  EXPECT_EQ(got.Get("Authorization"), kAuth);
  EXPECT_EQ(got.Get("Accept"), "application/json");
  EXPECT_EQ(got.Get("Content-Type"), "application/json");
}

TEST(JiraClient, CommentIsOneParagraphOfOneTextNode) {
  FakeServer server;
  server.On("POST", "/rest/api/3/issue/PROJ-7/comment", Answer::Text(201));
  ASSERT_TRUE(clientFor(server).AddComment(Context(), "PROJ-7", "line one\nline \"two\"").has_value());
  EXPECT_EQ(server.Requests().at(0).Body,
            R"({"body":{"content":[{"content":[{"text":"line one\nline \"two\"","type":"text"}],"type":"paragraph"}],)"
            R"("type":"doc","version":1}})");
}

TEST(JiraClient, TransitionByNameComparesOnlyASCIICase) {
  const std::string transitions = R"({"transitions":[
      {"id":"11","name":"To Do"},{"id":"21","name":"IN PROGRESS"},{"id":"22","name":"In progress"},
      {"id":"31","name":"ÄRGER"}]})";
  struct Case {
    std::string name;
    std::string want_id;  // "" when no transition applies
    std::string want_err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"In Progress", "22", ""},  // two names lower-case alike: the later wins
      {"to do", "11", ""},
      {"Done", "", R"(jira: no transition "Done" available on PROJ-1)"},
      {"ärger", "", R"(jira: no transition "ärger" available on PROJ-1)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeServer server;
    server.On("GET", "/rest/api/3/issue/PROJ-1/transitions", Answer::JSON(200, transitions));
    server.On("POST", "/rest/api/3/issue/PROJ-1/transitions", Answer::Text(204));
    auto r = clientFor(server).TransitionByName(Context(), "PROJ-1", c.name);
    auto reqs = server.Requests();
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      ASSERT_EQ(reqs.size(), 2u) << c.name;
      EXPECT_EQ(reqs[0].Method, "GET");
      EXPECT_FALSE(reqs[0].Has("Content-Type"));
      EXPECT_EQ(reqs[1].Method, "POST");
      EXPECT_EQ(reqs[1].Body, R"({"transition":{"id":")" + c.want_id + R"("}})") << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want_err);
      ASSERT_EQ(reqs.size(), 1u) << c.name;  // the lookup, and no POST
      EXPECT_EQ(reqs[0].Method, "GET");
    }
  }
}

TEST(JiraClient, FailuresNameThePathNeverTheHostOrCredentials) {
  FakeServer server;
  const std::string body(300, 'e');
  server.On("GET", "/rest/api/3/issue/PROJ-1/transitions", Answer::Text(404, body));
  server.On("POST", "/rest/api/3/search", Answer::JSON(200, "not json"));
  server.On("GET", "/rest/api/3/issue/PROJ-2/transitions", Answer::JSON(200, R"({"transitions":{}})"));
  server.On("POST", "/rest/api/3/issue/PROJ-3/comment", Answer::Text(200, ""));
  Client client = clientFor(server);

  auto missing = client.Transitions(Context(), "PROJ-1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "jira GET /rest/api/3/issue/PROJ-1/transitions: status 404: " + body.substr(0, 200));

  auto search = client.Search(Context(), "");
  ASSERT_FALSE(search.has_value());
  EXPECT_THAT(search.error().Message(), StartsWith("jira: decode search: invalid character"));

  auto transitions = client.Transitions(Context(), "PROJ-2");
  ASSERT_FALSE(transitions.has_value());
  EXPECT_THAT(transitions.error().Message(), StartsWith("jira: decode transitions: json: cannot unmarshal object"));

  // A comment's answer is not read.
  EXPECT_TRUE(client.AddComment(Context(), "PROJ-3", "x").has_value());

  const std::string closed = "http://me:secret@127.0.0.1:" + std::to_string(httpc::testing::ClosedPort()) + "/?token=t";
  auto refused = New(closed, "me@example.com", "tok").Search(Context(), "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("connection refused"));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("secret")));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("me@")));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("token")));
}

TEST(JiraClient, IssueKeysAreOnePathSegment) {
  FakeServer server;
  server.On("POST", "/rest/api/3/issue/a%2Fb%3Fx/comment", Answer::Text(201));
  ASSERT_TRUE(clientFor(server).AddComment(Context(), "a/b?x", "hi").has_value());
  EXPECT_EQ(server.Requests().at(0).Target, "/rest/api/3/issue/a%2Fb%3Fx/comment");
  for (std::string key : {".", ".."}) {
    auto r = clientFor(server).TransitionByName(Context(), key, "Done");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "jira: issue key " + base::Quote(key) + " is not a path segment; nothing was sent");
  }
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace zk::jira
