/*
 * Drives the roadmap endpoints over HTTP against a running test server and checks both the answers
 * and the rows left in its database. The fixture creates one roadmap per test, and its helpers
 * add, move and list items through the same routes, while two others go straight to the SQLite
 * file for what the API does not show or cannot set. The tests build up state as they go, so later
 * expectations rest on the steps before them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/testserver_test.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;
using rjson = nlohmann::json;

class RoadmapRouteTest : public testing::ServerTest {
 protected:
  // The server has to be started before the first request. Every test begins with the roadmap "Q1"
  // in project "p", whose id the helpers put into their paths.
  void SetUp() override {
    ServerTest::SetUp();
    Start();
    Reply r = Send("POST", "/roadmaps", "", R"({"project":"p","title":"Q1"})");
    ASSERT_EQ(r.status, 200) << r.body;
    roadmap_ = rjson::parse(r.body)["id"];
  }
  // Opens its own connection to the server's database file and returns the first column of the
  // first row. "(no row)" also stands for a failed query, so a wrong statement shows up as a
  // mismatch.
  std::string Text(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(sql);
    return row ? row->Text(0) : "(no row)";
  }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  void Exec(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec(sql, {}).has_value()) << sql;
  }
  // The extra text is spliced in after the title and so must start with a comma: Add("a",
  // R"(,"priority":5)") sends {"title":"a","priority":5}. Nothing is escaped, so titles must not
  // contain quotes.
  std::string Add(const std::string& title, const std::string& extra = "") {
    Reply r = Send("POST", "/roadmaps/" + roadmap_ + "/items", "", R"({"title":")" + title + "\"" + extra + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return rjson::parse(r.body, nullptr, false).value("id", "");
  }
  // Each item's title and position, in listed order.
  std::vector<std::pair<std::string, int64_t>> Order() {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& it : rjson::parse(Do("GET", "/roadmaps/" + roadmap_ + "/items").body)) {
      out.emplace_back(it["title"], it["position"]);
    }
    return out;
  }
  // An empty after sends {} with no afterId, which asks for the first place. The reply is returned
  // unchecked, as some callers expect a refusal.
  Reply Move(const std::string& id, const std::string& after) {
    return Send("POST", "/roadmaps/items/" + id + "/move", "",
                after.empty() ? "{}" : R"({"afterId":")" + after + "\"}");
  }

  std::string roadmap_;
};

TEST_F(RoadmapRouteTest, Roadmaps) {
  Reply other = Send("POST", "/roadmaps", "", R"({"project":"p","title":"Q2"})");
  ASSERT_EQ(other.status, 200);
  // Fixed creation times make the listing's order certain and let the rows below compare the JSON
  // text, created included.
  Exec("UPDATE roadmaps SET created = 1 WHERE id = '" + roadmap_ + "'");
  Exec("UPDATE roadmaps SET created = 2 WHERE id <> '" + roadmap_ + "'");
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // what the answer begins with
  };
  const Case cases[] = {
      {"POST", "/roadmaps", R"({"title":"no project"})", 400, "project is required\n"},
      {"POST", "/roadmaps", "{", 400, "unexpected EOF\n"},
      {"GET", "/roadmaps", "", 400, "project is required\n"},
      {"GET", "/roadmaps?project=none", "", 200, "[]\n"},
      {"GET", "/roadmaps?project=p", "", 200,
       R"([{"id":")" + roadmap_ + R"(","project":"p","title":"Q1","created":1},)"},
      {"GET", "/roadmaps/" + roadmap_, "", 200,
       R"({"id":")" + roadmap_ + R"(","project":"p","title":"Q1","created":1})"},
      {"GET", "/roadmaps/nope", "", 404, "roadmap not found\n"},
      {"DELETE", "/roadmaps/nope", "", 404, "remove roadmap \"nope\"\n"},
  };
  // Only the start of a body is compared, so the listing row can pin Q1 as the first entry and
  // leave out the generated id of the second.
  for (const Case& c : cases) {
    Reply r = Send(c.method, c.target, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_THAT(r.body, StartsWith(c.want)) << c.method << " " << c.target;
  }

  Add("one");
  Add("two");
  EXPECT_EQ(Send("DELETE", "/roadmaps/" + roadmap_, "", "").status, 204);
  // Asked of the table itself, because the items of a removed roadmap should be gone and not
  // merely out of reach.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM roadmap_items WHERE roadmap_id = '" + roadmap_ + "'"), "0");
  EXPECT_EQ(Do("GET", "/roadmaps/" + roadmap_).status, 404);
}

TEST_F(RoadmapRouteTest, ItemsTakeTheirDefaultsAndMoveWithARenumber) {
  const std::string first = Add("first");
  const std::string second = Add("second", R"(,"priority":5,"status":"in_progress")");
  const std::string third = Add("third");
  // The first item was added with a title alone, so it shows the defaults: priority 3, status
  // planned and no task. The pipeline is left out of the JSON altogether while no slice is set.
  const rjson one = rjson::parse(Do("GET", "/roadmaps/" + roadmap_ + "/items").body)[0];
  EXPECT_EQ(one["priority"], 3);
  EXPECT_EQ(one["status"], "planned");
  EXPECT_EQ(one["taskId"], "");
  EXPECT_FALSE(one.contains("pipeline")) << one;
  const rjson two = rjson::parse(Do("GET", "/roadmaps/" + roadmap_ + "/items").body)[1];
  EXPECT_EQ(two["priority"], 5);
  EXPECT_EQ(two["status"], "in_progress");
  Reply untitled = Send("POST", "/roadmaps/" + roadmap_ + "/items", "", R"({"intent":"x"})");
  EXPECT_EQ(untitled.status, 400);
  EXPECT_EQ(untitled.body, "title is required\n");
  using Order_ = std::vector<std::pair<std::string, int64_t>>;
  // New items go to the end in steps of 1000, which leaves room to place others between them
  // without touching their neighbours.
  EXPECT_EQ(Order(), (Order_{{"first", 1000}, {"second", 2000}, {"third", 3000}}));

  // Moving to the front takes the first position less one step, 1000 - 1000 = 0, and the other
  // items keep theirs.
  ASSERT_EQ(Move(third, "").status, 204);
  EXPECT_EQ(Order(), (Order_{{"third", 0}, {"first", 1000}, {"second", 2000}}));
  // Between two neighbours the item takes the midpoint, (1000 + 2000) / 2 = 1500.
  ASSERT_EQ(Move(third, first).status, 204);
  EXPECT_EQ(Order(), (Order_{{"first", 1000}, {"third", 1500}, {"second", 2000}}));

  // No integer left between first and its neighbour: the roadmap is
  // renumbered and the item lands in the middle of the new gap.
  Exec("UPDATE roadmap_items SET position = 1001 WHERE id = '" + third + "'");
  // The gap runs from 1000 to 1001, so no midpoint is free. After renumbering, first is at 1000
  // and third at 2000, and second takes 1500.
  ASSERT_EQ(Move(second, first).status, 204);
  EXPECT_EQ(Order(), (Order_{{"first", 1000}, {"second", 1500}, {"third", 2000}}));

  Reply r = Send("POST", "/roadmaps", "", R"({"project":"p","title":"other"})");
  const std::string elsewhere = rjson::parse(r.body)["id"];
  r = Send("POST", "/roadmaps/" + elsewhere + "/items", "", R"({"title":"far"})");
  const std::string far = rjson::parse(r.body)["id"];
  // The moves are made while this array is being filled. An unknown item and an unknown afterId
  // get different wording, and an empty body is refused because the move route always reads one.
  const std::pair<std::string, std::string> refused[] = {
      {Move(first, far).body, "after item belongs to a different roadmap\n"},
      {Move("nope", first).body, "move roadmap item \"nope\": "},
      {Move(first, "nope").body, "move roadmap item after \"nope\": "},
      {Send("POST", "/roadmaps/items/" + first + "/move", "", "").body, "EOF\n"},
  };
  for (const auto& [body, want] : refused) EXPECT_THAT(body, StartsWith(want));
  EXPECT_EQ(Move("nope", "").status, 400);
  // The same order as before the refused moves, so none of them changed a position on its way to
  // failing.
  EXPECT_EQ(Order(), (Order_{{"first", 1000}, {"second", 1500}, {"third", 2000}}));
}

TEST_F(RoadmapRouteTest, UpdatesAndRemovals) {
  const std::string item = Add("item");
  struct Case {
    std::string target, body;
    int status;
    std::string want;  // what the answer begins with
  };
  // The first two rows change nothing and get 204 even for an unknown id, as the store is never
  // asked. With a real change the same id is a 400 and not a 404, because the update route names
  // no missing row.
  const Case cases[] = {
      {"/roadmaps/items/nope", "{}", 204, ""},
      {"/roadmaps/items/nope", R"({"priority":0,"taskIdClear":false})", 204, ""},
      {"/roadmaps/items/nope", R"({"title":"x"})", 400, "update roadmap item \"nope\": "},
      {"/roadmaps/items/" + item, R"({"status":"anything at all","priority":7,"taskId":"t9"})", 204, ""},
  };
  for (const Case& c : cases) {
    Reply r = Send("PATCH", c.target, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_THAT(r.body, StartsWith(c.want)) << c.target << " " << c.body;
  }
  rjson got = rjson::parse(Do("GET", "/roadmaps/" + roadmap_ + "/items").body)[0];
  // The update takes any text as a status; there is no fixed list of them.
  EXPECT_EQ(got["status"], "anything at all");
  EXPECT_EQ(got["priority"], 7);
  EXPECT_EQ(got["taskId"], "t9");
  // When a new task id and the clearing flag come together, clearing wins. The title was not sent
  // and must survive.
  EXPECT_EQ(Send("PATCH", "/roadmaps/items/" + item, "", R"({"taskId":"t10","taskIdClear":true})").status, 204);
  got = rjson::parse(Do("GET", "/roadmaps/" + roadmap_ + "/items").body)[0];
  EXPECT_EQ(got["taskId"], "");
  EXPECT_EQ(got["title"], "item");

  EXPECT_EQ(Send("DELETE", "/roadmaps/items/" + item, "", "").status, 204);
  // The second removal finds no row. The answer keeps the store's words about what was being
  // removed and drops the part about the empty result.
  Reply again = Send("DELETE", "/roadmaps/items/" + item, "", "");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "remove roadmap item \"" + item + "\"\n");
}

TEST_F(RoadmapRouteTest, SlicesAreReplacedWholeOrNotAtAll) {
  const std::string item = Add("item");
  const std::string dep = Add("dependency");
  // The item now depends on dep. The cycle case below relies on this: making dep depend on the
  // item would close the loop.
  const std::string good = R"({"pipeline":"solo","difficulty":40,"deps":[")" + dep + R"("],"files":["a.go"]})";
  Reply r = Send("PUT", "/roadmaps/items/" + item + "/slice", "", good);
  ASSERT_EQ(r.status, 200) << r.body;
  rjson got = rjson::parse(r.body);
  EXPECT_EQ(got["id"], item);
  EXPECT_EQ(got["pipeline"], "solo");
  EXPECT_EQ(got["difficulty"], 40);
  EXPECT_EQ(got["deps"], rjson({dep}));

  struct Case {
    std::string what, target, body, want;
  };
  const Case refused[] = {
      {"strict without a difficulty", "/roadmaps/items/" + item + "/slice", R"({"pipeline":"solo","strict":true})",
       "strict"},
      {"an unknown pipeline", "/roadmaps/items/" + item + "/slice", R"({"pipeline":"nowhere"})",
       "unknown pipeline \"nowhere\""},
      {"a cycle", "/roadmaps/items/" + dep + "/slice", R"({"pipeline":"solo","deps":[")" + item + R"("]})", "cycle"},
      {"no such item", "/roadmaps/items/nope/slice", R"({"pipeline":"solo"})", "no such roadmap item \"nope\""},
      {"not JSON", "/roadmaps/items/" + item + "/slice", "[", "unexpected EOF"},
  };
  for (const Case& c : refused) {
    Reply bad = Send("PUT", c.target, "", c.body);
    EXPECT_EQ(bad.status, 400) << c.what;
    EXPECT_THAT(bad.body, HasSubstr(c.want)) << c.what << ": " << bad.body;
  }
  // After five refusals the item still has the slice from the first PUT. The strict flag must be
  // absent, which shows that a refused slice is not stored in part.
  got = rjson::parse(Do("GET", "/roadmaps/" + roadmap_ + "/items").body)[0];
  EXPECT_EQ(got["pipeline"], "solo");
  EXPECT_EQ(got["difficulty"], 40);
  EXPECT_FALSE(got.contains("strict"));
}

TEST_F(RoadmapRouteTest, StartingAnItemCreatesItsTaskOnce) {
  const std::string item = Add("ship it");
  // An empty body is fine for this route, so the 400 comes from the item having no pipeline yet.
  Reply none = Send("POST", "/roadmaps/items/" + item + "/task", "", "");
  EXPECT_EQ(none.status, 400) << "an item without a pipeline";
  ASSERT_EQ(Send("PUT", "/roadmaps/items/" + item + "/slice", "", R"({"pipeline":"solo"})").status, 200);
  Reply garbled = Send("POST", "/roadmaps/items/" + item + "/task", "", "not json");
  EXPECT_EQ(garbled.status, 400);
  // Covers both failed starts above: neither may leave a task behind.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM tasks"), "0");

  // Eight requests race to start one item. All of them must be told the same task id, whichever
  // gets there first.
  constexpr int kStarts = 8;
  std::vector<std::string> ids(kStarts);
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      // Half declare a body with capabilities, half send none (length 0).
      Reply r = Send("POST", "/roadmaps/items/" + item + "/task", "", i % 2 ? R"({"requiredCaps":["has-gpu"]})" : "");
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed; the joins come before anything is read.
      if (r.status == 200) ids[i] = rjson::parse(r.body, nullptr, false).value("taskId", "");
    });
  }
  for (auto& t : starts) t.join();
  // A failed start leaves an empty id, which would count as a second value next to a real one. If
  // all of them failed the set would still have one entry, hence the check that ids[0] is not
  // empty.
  const std::set<std::string> distinct(ids.begin(), ids.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_FALSE(ids[0].empty());
  EXPECT_EQ(Text("SELECT COUNT(*) FROM tasks"), "1");
  EXPECT_EQ(Text("SELECT task_id FROM roadmap_items WHERE id = '" + item + "'"), ids[0]);

  // A later start with other capabilities still gets the first task's id: the call can be
  // repeated, and the new capabilities do not make a second task.
  Reply again = Send("POST", "/roadmaps/items/" + item + "/task", "", R"({"requiredCaps":["frontier"]})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"taskId":")" + ids[0] + "\"}\n");
}

TEST_F(RoadmapRouteTest, StartingPassesTheRequiredCapabilities) {
  const std::string item = Add("needs a gpu");
  ASSERT_EQ(Send("PUT", "/roadmaps/items/" + item + "/slice", "", R"({"pipeline":"solo"})").status, 200);
  // The name has to match a known capability exactly, so "gpu" is refused where "has-gpu" is
  // accepted. The item is not used up by the refusal, as the next start succeeds.
  Reply unknown = Send("POST", "/roadmaps/items/" + item + "/task", "", R"({"requiredCaps":["gpu"]})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_THAT(unknown.body, HasSubstr("unknown capability: \"gpu\""));
  Reply r = Send("POST", "/roadmaps/items/" + item + "/task", "", R"({"requiredCaps":["has-gpu"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = rjson::parse(r.body)["taskId"];
  // The column holds the list as JSON text, so the comparison is with the whole array and not with
  // a bare name.
  EXPECT_EQ(Text("SELECT required_caps FROM tasks WHERE id = '" + id + "'"), R"(["has-gpu"])");
}

}  // namespace
}  // namespace zk::api
