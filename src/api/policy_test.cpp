/*
 * Tests the policy, deny-list and playbook endpoints through a test server, mostly by comparing
 * whole response bodies. The policy tests write through the API and then read the result back, so
 * their tables depend on order. The playbook tests put lesson files in a temporary directory and
 * point PlaybookDir at it before Start(), then rewrite files between requests to show that the
 * corpus is read afresh.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/testserver_test.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;
using pjson = nlohmann::json;

class PolicyRouteTest : public testing::ServerTest {
 protected:
  // Exceptions are switched off, so a body that is not JSON gives a discarded value and the
  // expectations fail instead of the test throwing.
  static pjson JSON(const Reply& r) { return pjson::parse(r.body, nullptr, false); }
};

// Refused policies come first, then two accepted ones, whose rows the reads and the deletion below
// depend on.
TEST_F(PolicyRouteTest, ProjectPolicyIsSetReadAndDeleted) {
  Start();
  struct Case {
    std::string what, body;
    int status;
    std::string want;
  };
  // The accepted body without a project also carries an unknown field, "extra", which is ignored
  // and not refused.
  const Case cases[] = {
      {"strict with no commands", R"({"project":"p","commandMode":"strict","allowedCommands":[]})", 400,
       "set project policy: strict mode with an empty allowlist would refuse every command for project \"p\" \u2014 "
       "pass --allow-command, or leave the mode permissive\n"},
      {"a mode in the wrong case", R"({"project":"p","commandMode":"STRICT","allowedCommands":["make"]})", 400,
       "set project policy: unknown command mode \"STRICT\" (want \"strict\" or empty for permissive)\n"},
      {"not JSON", "{", 400, "unexpected EOF\n"},
      {"no project is the default one", R"({"localOnly":true,"extra":1})", 200,
       R"({"project":"default","localOnly":true})"
       "\n"},
      {"strict with commands", R"({"project":"p","commandMode":"strict","allowedCommands":["make test"]})", 200,
       R"({"project":"p","localOnly":false})"
       "\n"},
  };
  for (const Case& c : cases) {
    Reply r = Send("POST", "/policy", "", c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.want) << c.what;
  }

  // configured separates a stored policy from none: p and none both read localOnly=false, but just
  // p has a row.
  const std::pair<std::string, std::string> reads[] = {
      {"/policy", R"({"project":"default","configured":true,"localOnly":true})"},
      {"/policy?project=p", R"({"project":"p","configured":true,"localOnly":false})"},
      {"/policy?project=none", R"({"project":"none","configured":false,"localOnly":false})"},
  };
  for (const auto& [target, want] : reads) {
    Reply r = Do("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, want + "\n") << target;
  }

  // The second round deletes a policy that is already gone and must still get 204 with an empty
  // body.
  for (int i = 0; i < 2; ++i) {
    Reply d = Send("DELETE", "/policy?project=p", "", "");
    EXPECT_EQ(d.status, 204) << i;
    EXPECT_EQ(d.body, "");
  }
  EXPECT_EQ(Do("GET", "/policy?project=p").body, R"({"project":"p","configured":false,"localOnly":false})"
                                                 "\n");
}

// The runner's answer has the same shape with or without a row: no command restriction is an empty
// mode and a null list, not [].
TEST_F(PolicyRouteTest, RunnerPolicyIsPermissiveWithoutARow) {
  Start();
  ASSERT_EQ(
      Send("POST", "/policy", "", R"({"project":"p","commandMode":"strict","allowedCommands":["make test"]})").status,
      200);
  // This project has a row, but one that sets no command mode, so its runner view must equal that
  // of project x, which has no row.
  ASSERT_EQ(Send("POST", "/policy", "", R"({"project":"open","localOnly":true})").status, 200);
  const std::pair<std::string, std::string> cases[] = {
      {"/runner/policy?project=p", R"({"commandMode":"strict","allowedCommands":["make test"]})"},
      {"/runner/policy?project=x", R"({"commandMode":"","allowedCommands":null})"},
      {"/runner/policy", R"({"commandMode":"","allowedCommands":null})"},
      {"/runner/policy?project=open", R"({"commandMode":"","allowedCommands":null})"},
  };
  for (const auto& [target, want] : cases) {
    Reply r = Do("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, want + "\n") << target;
  }
}

TEST_F(PolicyRouteTest, DenyListIsNormalisedOnce) {
  Start();
  EXPECT_EQ(Do("GET", "/land-policy/deny-identity").body, R"({"project":"default","denied":[]})"
                                                          "\n");
  struct Step {
    std::string method, target, body;
    int status;
    std::string want;
  };
  const Step steps[] = {
      {"POST", "/land-policy/deny-identity", R"({"email":"  Bot@Example.COM "})", 200,
       R"({"project":"default","added":true})"},
      {"POST", "/land-policy/deny-identity", R"({"project":"default","email":"bot@example.com"})", 200,
       R"({"project":"default","added":true})"},
      {"POST", "/land-policy/deny-identity", R"({"email":" Nobody "})", 400,
       "deny-list: \" Nobody \" is not an email address"},
      {"POST", "/land-policy/deny-identity", R"({"email":""})", 400, "deny-list: an email is required"},
      {"GET", "/land-policy/deny-identity", "", 200, R"({"project":"default","denied":["bot@example.com"]})"},
      {"DELETE", "/land-policy/deny-identity?email=ghost@example.com", "", 200,
       R"({"project":"default","removed":true})"},
      {"GET", "/land-policy/deny-identity?project=default", "", 200,
       R"({"project":"default","denied":["bot@example.com"]})"},
      {"DELETE", "/land-policy/deny-identity?email=BOT@example.com", "", 200,
       R"({"project":"default","removed":true})"},
      {"GET", "/land-policy/deny-identity", "", 200, R"({"project":"default","denied":[]})"},
  };
  // The steps share one database and must run in order, since each GET checks what the steps
  // before it left.
  for (const Step& s : steps) {
    Reply r = Send(s.method, s.target, "", s.body);
    EXPECT_EQ(r.status, s.status) << s.method << " " << s.target << " " << s.body;
    EXPECT_EQ(r.body, s.want + "\n") << s.method << " " << s.target << " " << s.body;
  }
}

// Three lessons: a large one and a smaller one for Go tasks, one for Rust.
class PlaybookRouteTest : public PolicyRouteTest {
 protected:
  // Seeds the files and one task but does not call Start(), so each test can still choose
  // PlaybookDir.
  void SetUp() override {
    PolicyRouteTest::SetUp();
    lessons_ = dir_ + "/lessons";
    Write("a-large.md", "# Large\n\n<!-- zelto-tags: go, stage:execute -->\n\n" + std::string(3000, 'x') + "\n");
    Write("b-small.md", "# Small\n\n<!-- zelto-tags: go -->\n\n" + std::string(500, 'y') + "\n");
    Write("c-rust.md", "# Rust\n\n<!-- zelto-tags: rust -->\n\nbody\n");
    zk::wire::Task t = testing::NewTask("brief");
    // "language:go" on the task matches lessons tagged plain "go"; the Rust lesson stays
    // unmatched.
    t.Tags = {"language:go"};
    auto id = zk::store::CreateTask(*store_, ctx_, t);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    task_ = *id;
  }
  // Writing a name again replaces the lesson. The stream is a temporary that closes at the end of
  // the statement, so the text is on disk before the next request reads it. Binary mode keeps the
  // byte count the same on each platform.
  void Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(lessons_);
    std::ofstream(lessons_ + "/" + name, std::ios::binary) << text;
  }
  Reply Get(const std::string& query) { return Do("GET", "/tasks/" + task_ + "/playbook" + query); }

  std::string lessons_;
  std::string task_;
};

// The lessons exist on disk, but PlaybookDir was not set; the option decides, not the files.
TEST_F(PlaybookRouteTest, NotConfiguredWithoutADirectory) {
  Start();
  Reply r = Get("?stage=execute");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "playbook retrieval is not configured on this coordinator: no playbook directory is set\n");
}

// Bad sizes fail at two points: "ten" and "1.5" do not parse as whole numbers, while -1 parses and
// is then refused as a cap.
TEST_F(PlaybookRouteTest, Refusals) {
  options_.PlaybookDir = lessons_;
  Start();
  struct Case {
    std::string what, target;
    int status;
    std::string want;  // what the answer begins with
  };
  const Case cases[] = {
      {"no such task", "/tasks/nope/playbook?stage=execute", 404, "no such task \"nope\"\n"},
      {"no stage", "/tasks/" + task_ + "/playbook", 400, "no stage given: a retrieval is for a stage ("},
      {"letters for a size", "/tasks/" + task_ + "/playbook?stage=execute&max-bytes=ten", 400,
       "max-bytes \"ten\" is not a number\n"},
      {"a fraction for a size", "/tasks/" + task_ + "/playbook?stage=execute&max-bytes=1.5", 400,
       "max-bytes \"1.5\" is not a number\n"},
      {"a negative size", "/tasks/" + task_ + "/playbook?stage=execute&max-bytes=-1", 400,
       "max bytes is -1: a negative cap is not a cap\n"},
      {"an unknown role", "/tasks/" + task_ + "/playbook?stage=execute&role=lead", 400,
       "no standing checklist for role \"lead\""},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Compares the beginning only, because some messages go on, such as the list of stages after
    // the opening bracket.
    EXPECT_THAT(r.body, StartsWith(c.want)) << c.what;
  }
}

// The task and the stage are both valid here, so the 500 comes from the directory alone.
TEST_F(PlaybookRouteTest, ACorpusThatDoesNotLoadFailsEveryRetrieval) {
  const std::string missing = dir_ + "/no-such-dir";
  options_.PlaybookDir = missing;
  Start();
  Reply r = Get("?stage=execute");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, StartsWith("the playbook corpus at " + missing + " does not load:\n"));
}

// The cap is 1000 bytes and the first lesson holds over 3000, yet it is returned whole, so a small
// cap does not lead to an empty answer. The second match is then left out and counted: matched 2,
// entries 1, omitted_count 1.
TEST_F(PlaybookRouteTest, SelectsWithinTheCapKeepingAnOversizedFirstLesson) {
  options_.PlaybookDir = lessons_;
  Start();
  // The plus sign has to be escaped, since a bare one in a query string commonly decodes to a
  // space.
  Reply r = Get("?stage=execute&max-bytes=%2B1000");  // "+1000" reads as 1000
  ASSERT_EQ(r.status, 200) << r.body;
  pjson got = JSON(r);
  ASSERT_EQ(got["entries"].size(), 1u) << r.body;
  EXPECT_EQ(got["entries"][0]["path"], "a-large.md");
  EXPECT_EQ(got["matched"], 2);
  EXPECT_EQ(got["truncated"], true);
  EXPECT_EQ(got["omitted_count"], 1);
  // The omitted lesson has a 500-character body plus its heading and tag line, so its size must
  // exceed 500.
  EXPECT_GT(got["omitted_bytes"].get<int64_t>(), 500);
  EXPECT_EQ(got["max_bytes"], 1000);
  EXPECT_EQ(got["stage"], "execute");
  // All three files are scanned, the Rust one included, though two match.
  EXPECT_EQ(got["scanned"], 3);
  // With no role asked for, the checklist is an empty array and not null.
  EXPECT_TRUE(got["checklist"].is_array() && got["checklist"].empty()) << r.body;

  // The corpus is read on each request: a lesson written now shows at once.
  Write("a-first.md", "# First\n\n<!-- zelto-tags: go -->\n\nshort\n");
  // The stage is now review, which drops the large lesson because of its stage:execute tag. The
  // other two Go lessons come back in file name order, and without max-bytes the cap reads 65536.
  got = JSON(Get("?stage=review"));
  std::vector<std::string> paths;
  for (const auto& e : got["entries"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"a-first.md", "b-small.md"}));
  EXPECT_EQ(got["max_bytes"], 65536);

  // After this edit and the removal below no lesson fits a Go task at review: one is tied to
  // execute and the others are for Haskell and Rust. Finding nothing is still a 200, with empty
  // arrays.
  Write("b-small.md", "# Small\n\n<!-- zelto-tags: haskell -->\n\nnow for another language\n");
  std::filesystem::remove(lessons_ + "/a-first.md");
  r = Get("?stage=review");
  ASSERT_EQ(r.status, 200) << r.body;
  got = JSON(r);
  EXPECT_TRUE(got["entries"].is_array() && got["entries"].empty()) << r.body;
  EXPECT_TRUE(got["checklist"].is_array() && got["checklist"].empty()) << r.body;
}

}  // namespace
}  // namespace zk::api
