/*
 * Checks what the runner posts to the coordinator's /ledger and /diag routes. Most tests build a
 * seat with known endpoint ids and prices, call the record methods directly and read the posted
 * JSON back in order of arrival. The last one runs whole tasks against fake Ollama servers, so
 * that model choice, fallback and billing are tested together. Posts pile up within a test, so a
 * test with several steps remembers where each step's rows begin.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runner/fallback_internal.h"
#include "runner/fixture_test.h"

namespace zk::runner::ledger_tests {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::RunnerTest;

// Gives the tests a seat with fixed prices, readers for the rows it posted, and a way to fake
// which endpoints served.
class LedgerTest : public RunnerTest {
 protected:
  // A seat of three endpoints registered as e1, e2 and e3, priced 3/15,
  // 1/2 and 0/0; the frontier reference rates 3 and 15.
  std::shared_ptr<Runner> Seat() {
    seat::Config cfg = BaseConfig();
    cfg.Endpoints.front().CostInPerMtok = 3;
    cfg.Endpoints.front().CostOutPerMtok = 15;
    cfg.Endpoints.front().Provider = "openai-compatible";
    // The copies keep the 3/15 prices in the config, while the prices registered below differ for
    // e2 and e3. A row's cost therefore shows which of the two sources was used.
    cfg.Endpoints.push_back(cfg.Endpoints.front());
    cfg.Endpoints.push_back(cfg.Endpoints.front());
    cfg.FrontierRefInPerMtok = 3;
    cfg.FrontierRefOutPerMtok = 15;
    auto r = Make(cfg);
    r->id.setEndpointIDForTest("e1");
    r->id.setEndpointIDsForTest({"e1", "e2", "e3"});
    r->models.setEndpointCostsForTest({{"e1", {3, 15, false}}, {"e2", {1, 2, true}}, {"e3", {0, 0, true}}});
    // "blank" has a record with an empty id, which must be treated like no record at all.
    r->models.setModelEndpointIDForTest({{"detected", "e3"}, {"blank", ""}});
    return r;
  }

  std::vector<json> Rows() const {
    std::vector<json> out;
    // Returns all ledger posts so far, not just those of the latest call.
    for (const auto& rec : coord_.To("POST", "/ledger")) out.push_back(json::parse(rec.Body));
    return out;
  }
  // endpoint, tokens in, tokens out of each row.
  // (from the from-th row on).
  std::vector<std::tuple<std::string, int64_t, int64_t>> Split(size_t from = 0) const {
    std::vector<std::tuple<std::string, int64_t, int64_t>> out;
    const auto rows = Rows();
    // Pass the row count taken before a call as from, and only that call's rows come back.
    for (size_t i = from; i < rows.size(); ++i) {
      out.emplace_back(rows[i]["endpointId"], rows[i]["tokensIn"], rows[i]["tokensOut"]);
    }
    return out;
  }

  // A fallback wrapper over the seat's endpoints that served as given.
  static std::shared_ptr<fallbackProvider> Served(Runner& r, const std::vector<servedUsage>& served) {
    auto fb = std::make_shared<fallbackProvider>(r.models, "", r.models.provider(), r.id.cfg().Endpoints);
    for (const auto& s : served) {
      // Records one entry per call but puts the tokens on the first, so the totals match the given
      // numbers however many calls there are. With calls at 0 nothing is recorded.
      for (int64_t i = 0; i < s.calls; ++i) {
        fb->recordServed(s.index, i == 0 ? s.tokensIn : 0, i == 0 ? s.tokensOut : 0);
      }
    }
    return fb;
  }
};

TEST_F(LedgerTest, ARowIsPricedByItsEndpointAndTheFrontierRates) {
  coord_.Accepts("POST", "/ledger");
  auto r = Seat();
  // No endpoint is named, so the row goes to e1: 3 for the input and 7.5 for the output make 10.5.
  r->records.ledgerTokens(base::Context(), "t1", "", 1000000, 500000, "draft");
  // A row without tokens is still posted, and e2's record marks it as local.
  r->records.ledgerTokens(base::Context(), "t1", "e2", 0, 0, "review");
  // Not registered: the first endpoint's rates, and no word on locality.
  r->records.ledgerTokens(base::Context(), "t1", "unknown", 1000000, 0, "execute");
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  // The whole object is compared, so a field added to the row has to be added here too. The
  // frontier figure is 8.07 and not 10.5 although its rates are also 3 and 15, so it is no plain
  // product of counts and rates.
  EXPECT_EQ(rows[0], json::parse(R"({"id":0,"taskId":"t1","endpointId":"e1","stage":"draft","tokensIn":1000000,
              "tokensOut":500000,"cacheReadTokens":0,"cacheWriteTokens":0,"model":"","cost":10.5,
              "frontierEquivCost":8.07,"ts":0,"local":false})"));
  EXPECT_EQ(rows[0]["frontierEquivCost"].get<double>(), wire::FrontierEquivCost(1000000, 500000, 3, 15));
  EXPECT_EQ(rows[1]["local"], true);
  EXPECT_EQ(rows[1]["cost"], 0.0);
  EXPECT_EQ(rows[2]["endpointId"], "unknown");
  EXPECT_EQ(rows[2]["cost"], 3.0);
  // An unknown locality is left out of the JSON, which is different from sending false.
  EXPECT_FALSE(rows[2].contains("local"));
}

TEST_F(LedgerTest, AFailedPostIsLoggedOnly) {
  auto r = Seat();
  // The call below must come back normally; the refusal shows up in the log and nowhere else.
  coord_.Refuses("POST", "/ledger", 500, "database is locked");
  r->records.ledgerTokens(base::Context(), "t1", "e1", 1, 1, "draft");
  EXPECT_THAT(Log(), HasSubstr("ledger for t1: POST /ledger: 500: database is locked"));
}

TEST_F(LedgerTest, ServedRowsFollowTheEndpointsThatAnswered) {
  using Split3 = std::vector<std::tuple<std::string, int64_t, int64_t>>;
  coord_.Accepts("POST", "/ledger");
  auto r = Seat();

  // Two endpoints, and the stage counted more than they served.
  auto two = Served(*r, {{0, 100, 10, 1}, {1, 50, 5, 1}});
  r->records.ledgerServed(base::Context(), "t1", two.get(), "", 200, 15, "execute");
  // The endpoints served 150 of the 200 input tokens and all 15 output tokens, so a third row
  // books 50/0 on e1, where the empty model name resolves.
  EXPECT_EQ(Split(), (Split3{{"e1", 100, 10}, {"e2", 50, 5}, {"e1", 50, 0}}));
  EXPECT_THAT(Log(), HasSubstr("ledger for t1: execute served 150/15 tokens across 2 endpoints but the stage counted "
                               "200/15"));

  // One endpoint: its row carries the stage's totals.
  size_t one_from = Rows().size();
  // The fallback wrapper sits inside a tool wrapper here and must still be found. Its own count of
  // 7/7 gives way to the stage's 40/9, yet the row goes to e2, the endpoint that answered.
  auto one = std::make_shared<fallbackToolProvider>(Served(*r, {{1, 7, 7, 2}}));
  r->records.ledgerServed(base::Context(), "t2", one.get(), "detected", 40, 9, "review");
  EXPECT_EQ(Split(one_from), (Split3{{"e2", 40, 9}}));

  // Index 0 is the asked endpoint of the model; an index without an id is
  // billed there too.
  size_t odd_from = Rows().size();
  // Index 7 lies beyond the three registered ids. The model resolves to e3, so both rows land
  // there, and 10 + 20 and 1 + 2 match the stage's 30/3, which is why no difference is logged.
  auto odd = Served(*r, {{0, 10, 1, 1}, {7, 20, 2, 1}});
  // The first step already logged a difference, so the absence check below must look only at what
  // comes after this mark.
  const size_t mark = Log().size();
  r->records.ledgerServed(base::Context(), "t3", odd.get(), "detected", 30, 3, "draft");
  EXPECT_EQ(Split(odd_from), (Split3{{"e3", 10, 1}, {"e3", 20, 2}}));
  EXPECT_THAT(LogSince(mark),
              HasSubstr("ledger for t3: endpoint 7 served draft but has no registered id; billing the asked endpoint"));
  EXPECT_THAT(LogSince(mark), ::testing::Not(HasSubstr("but the stage counted")));

  // No wrapper, or nothing served: one row for the asked endpoint.
  size_t plain_from = Rows().size();
  r->records.ledgerServed(base::Context(), "t4", r->models.provider().get(), "blank", 5, 6, "draft");
  // The temporary wrapper lives until the end of this statement, so the raw pointer stays valid
  // for the call.
  r->records.ledgerServed(base::Context(), "t4", Served(*r, {}).get(), "", 0, 0, "draft");
  EXPECT_EQ(Split(plain_from), (Split3{{"e1", 5, 6}, {"e1", 0, 0}}));
}

TEST_F(LedgerTest, ServingEndpointIDs) {
  auto r = Seat();
  struct Case {
    std::string model;
    int64_t index;
    std::string want;
  };
  // Only index 0 looks at the model name. Index 3 is the first past the end, and it gives an empty
  // id just as -1 does.
  const std::vector<Case> cases = {
      {"", 0, "e1"}, {"detected", 0, "e3"}, {"blank", 0, "e1"}, {"", 1, "e2"}, {"", 2, "e3"}, {"", 3, ""}, {"", -1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(r->models.servingEndpointID(c.model, c.index), c.want) << c.model << c.index;
}

TEST_F(LedgerTest, DiagnosticRows) {
  seat::Config cfg = BaseConfig();
  cfg.Name = "seat-7";
  auto r = Make(cfg);
  // Answers for a route are used in the order they were scripted: four accepted rows, then the
  // refusal that the fifth post meets.
  for (int i = 0; i < 4; ++i) coord_.Accepts("POST", "/diag");
  coord_.Refuses("POST", "/diag", 400, "bad row");
  wire::Task t;
  t.ID = "t1";
  t.Type = "execute";
  t.Project = "p";
  r->records.emitDiagOK(base::Context(), t, "m", 1500, 10, 2, "execute");
  r->records.emitDiagFail(base::Context(), t, "m", 20, "provider", "down");
  r->records.emitReviewOK(base::Context(), t, "m", 30, 3, 1);
  r->records.emitReviewFail(base::Context(), t, "m", 40, "config", "no branch");
  std::vector<json> rows;
  for (const auto& rec : coord_.To("POST", "/diag")) rows.push_back(json::parse(rec.Body));
  ASSERT_EQ(rows.size(), 4u);
  // Spells out the complete object, so a field that is missing, extra or misnamed fails the
  // comparison.
  auto row = [](std::string level, std::string event, std::string stage, int64_t dur, int64_t in, int64_t out,
                std::string cls, std::string detail) {
    return json{{"id", 0},
                {"ts", 0},
                {"level", level},
                {"component", ""},
                {"event", event},
                {"taskId", "t1"},
                {"taskType", "execute"},
                {"project", "p"},
                {"worker", "seat-7"},
                {"model", "m"},
                {"stage", stage},
                {"durMs", dur},
                {"tokensIn", in},
                {"tokensOut", out},
                {"errClass", cls},
                {"detail", detail}};
  };
  EXPECT_EQ(rows[0], row("info", "execute_ok", "execute", 1500, 10, 2, "", ""));
  // The failure emitters take no token counts, so both counts are sent as 0.
  EXPECT_EQ(rows[1], row("error", "execute_fail", "execute", 20, 0, 0, "provider", "down"));
  EXPECT_EQ(rows[2], row("info", "review_ok", "review", 30, 3, 1, "", ""));
  EXPECT_EQ(rows[3], row("error", "review_fail", "review", 40, 0, 0, "config", "no branch"));

  // The fifth post is the refused one, and like a refused ledger row it only leaves a log line.
  r->records.emitDiagOK(base::Context(), t, "m", 1, 1, 1, "execute");
  EXPECT_THAT(Log(), HasSubstr("append diag: POST /diag: 400: bad row"));
}

// An inference task run end to end on seats of one or two fake Ollama
// servers: the rows the ledger gets name the endpoint that answered and
// carry its rates.
TEST_F(LedgerTest, EachSeatBillsTheEndpointThatServed) {
  using llm::testing::OllamaFake;
  // One expected ledger row; cost is in the same unit as the rates, so 1,000,000 tokens in at 3
  // make 3.
  struct Row {
    std::string endpoint;
    int64_t in, out;
    double cost;
  };
  struct Case {
    std::string name;
    bool two;  // a second endpoint B beside A
    std::string modelA, modelB;
    std::string pin;  // the task's model= ref
    bool detected;    // pin is a model detection found on B, registered as e9
    client::testing::Answer a, b;
    std::vector<Row> rows;
    bool fails;
  };
  const auto ok = [](int in, int out) { return OllamaFake::Generated("answer", in, out); };
  // The fallback pair relies on this 503: A fails, B answers, and only B's row is expected.
  const auto down = client::testing::Answer::Text(503, "overloaded");
  // A refusal by the one endpoint that has the model fails the task, but a row with zero tokens is
  // still booked to that endpoint.
  const auto refused = client::testing::Answer::Text(400, "no such model");
  // A is priced 3/15 per million tokens, B 1/2, the detected record 5/5.
  // clang-format off
  const std::vector<Case> cases = {
      {"one endpoint", false, "qwen:7b", "", "", false, ok(1000000, 100000), {},
       {{"e1", 1000000, 100000, 4.5}}, false},
      {"model on 0 of 2", true, "qwen:7b", "llama:8b", "qwen:7b", false, ok(1000000, 0), {},
       {{"e1", 1000000, 0, 3}}, false},
      {"model on 1 of 2", true, "qwen:7b", "llama:8b", "llama:8b", false, {}, ok(1000000, 1000000),
       {{"e2", 1000000, 1000000, 3}}, false},
      {"model on 1 of 2, refused", true, "qwen:7b", "llama:8b", "llama:8b", false, {}, refused,
       {{"e2", 0, 0, 0}}, true},
      {"model on both", true, "llama:8b", "llama:8b", "llama:8b", false, ok(2000000, 0), {},
       {{"e1", 2000000, 0, 6}}, false},
      {"model on both, in other letters", true, "llama:8b", "llama:8b", "LLAMA:8b", false, ok(1000000, 0), {},
       {{"e1", 1000000, 0, 3}}, false},
      {"model on 1 of 2, in other letters", true, "qwen:7b", "llama:8b", "LLAMA:8b", false, {}, ok(1000000, 0),
       {{"e2", 1000000, 0, 1}}, false},
      {"detected on 1", true, "qwen:7b", "llama:8b", "phi:3", true, {}, ok(1000000, 1000000),
       {{"e9", 1000000, 1000000, 10}}, false},
      {"fallback pair", true, "qwen:7b", "llama:8b", "", false, down, ok(3000000, 0),
       {{"e2", 3000000, 0, 3}}, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh coordinator for each case keeps the posts of earlier cases out of the counts below.
    client::testing::FakeCoordinator coord;
    coord.Accepts("POST", "/tasks/t1/complete");
    coord.Accepts("POST", "/tasks/t1/fail");
    coord.Accepts("POST", "/ledger");
    // The case has no playbook to offer, and the run is expected to carry on without one.
    coord.Refuses("GET", "/tasks/t1/playbook?stage=execute", 404, "none");
    OllamaFake a, b;
    // An answer left as {} in the table has status 200 and an empty body. It is not installed, so
    // that server keeps the fake's own behaviour.
    if (c.a.Status != 200 || !c.a.Body.empty()) a.On(OllamaFake::kGenerate, c.a);
    if (c.b.Status != 200 || !c.b.Body.empty()) b.On(OllamaFake::kGenerate, c.b);

    seat::Config cfg = BaseConfig();
    cfg.Coordinator = coord.URL();
    cfg.Endpoints.front().BaseURL = a.BaseURL();
    cfg.Endpoints.front().Model = c.modelA;
    cfg.Endpoints.front().CostInPerMtok = 3;
    cfg.Endpoints.front().CostOutPerMtok = 15;
    std::vector<std::string> ids = {"e1"};
    if (c.two) {
      // A copy and not a reference, because push_back may move the vector's elements.
      seat::EndpointConfig e = cfg.Endpoints.front();
      e.BaseURL = b.BaseURL();
      e.Model = c.modelB;
      e.CostInPerMtok = 1;
      e.CostOutPerMtok = 2;
      cfg.Endpoints.push_back(e);
      ids.push_back("e2");
    }
    auto r = Make(cfg);
    ASSERT_NE(r, nullptr);
    r->id.setWorkerID("w1");
    r->id.setEndpointIDForTest("e1");
    // The ids stand in the same order as the configured endpoints, since an endpoint's index is
    // used to find its id.
    r->id.setEndpointIDsForTest(ids);
    r->models.setEndpointCostsForTest({{"e1", {3, 15, false}}, {"e2", {1, 2, false}}});
    if (c.detected) {
      r->models.setAvailModelsForTest({"qwen:7b", "llama:8b", c.pin});
      // Endpoints[1] is B, so a case with detected set also needs two set.
      r->models.setDetectedByForTest(c.pin, cfg.Endpoints[1]);
      r->models.setModelEndpointIDForTest(c.pin, "e9");
      // At 5/5 a million tokens each way cost 10. B's own rates would give 3, so the cost shows
      // that the detected record was billed and not e2.
      r->models.setEndpointCost("e9", {5, 5, false});
    }
    wire::Task t;
    t.ID = "t1";
    t.Type = "draft";
    t.Brief = "answer";
    // Without a pin the task names no model, and the choice is left to the seat.
    if (!c.pin.empty()) t.ContextRefs = {"model=" + c.pin};
    r->stages.handle(base::Context(), t);

    // Each run must end in exactly one report, either a failure or a completion.
    EXPECT_EQ(coord.To("POST", "/tasks/t1/fail").size(), c.fails ? 1u : 0u);
    EXPECT_EQ(coord.To("POST", "/tasks/t1/complete").size(), c.fails ? 0u : 1u);
    const auto posted = coord.To("POST", "/ledger");
    // Stops the test before the loop indexes c.rows, which must be as long as the posted list.
    ASSERT_EQ(posted.size(), c.rows.size());
    for (size_t i = 0; i < posted.size(); ++i) {
      const json row = json::parse(posted[i].Body);
      EXPECT_EQ(row["endpointId"], c.rows[i].endpoint);
      EXPECT_EQ(row["stage"], "draft");
      EXPECT_EQ(row["tokensIn"], c.rows[i].in);
      EXPECT_EQ(row["tokensOut"], c.rows[i].out);
      // The cost comes from floating-point division and sums, as in 3 + 0.1 * 15 = 4.5, so it is
      // compared with a small tolerance.
      EXPECT_DOUBLE_EQ(row["cost"].get<double>(), c.rows[i].cost);
    }
  }
}

}  // namespace
}  // namespace zk::runner::ledger_tests
