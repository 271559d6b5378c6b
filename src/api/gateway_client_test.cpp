// The official OpenAI client (npm openai@6, run by node) against the
// gateway of an in-process coordinator with authentication on: a whole and
// a streamed completion and the model listing. Skipped when node or the
// package is not installed (scripts/install-deps installs both).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "api/fakemodel_test.h"
#include "api/testserver_test.h"
#include "base/process.h"
#include "base/text.h"
#include "store/events.h"
#include "store/fleet/endpoints.h"

namespace zk::api {
namespace {

// A bound against a client that hangs, not a measurement.
constexpr std::chrono::seconds kClientPatience{60};

// The script reports through its exit: one JSON object on stdout when every call worked, or the
// error on stderr and exit code 1. withResponse gives access to the headers beside the parsed
// body. The optional chaining on choices[0] matters because the gateway sets include_usage on
// streamed requests, and the chunk that carries the usage may have an empty choices list.
constexpr const char* kClientScript = R"(
const { OpenAI } = require('openai');
const client = new OpenAI({ apiKey: process.env.ZK_KEY, baseURL: process.env.ZK_BASE + '/v1' });
(async () => {
  const whole = await client.chat.completions
    .create({ model: 'whole-a', messages: [{ role: 'user', content: 'hi' }] })
    .withResponse();
  const stream = await client.chat.completions.create({
    model: 'sse-a', messages: [{ role: 'user', content: 'hi' }], stream: true,
  });
  let streamed = '';
  for await (const chunk of stream) streamed += chunk.choices[0]?.delta?.content ?? '';
  const ids = [];
  for await (const m of await client.models.list()) ids.push(m.id);
  console.log(JSON.stringify({
    whole: whole.data.choices[0].message.content,
    routed: whole.response.headers.get('x-zelto-routed-model'),
    usage: whole.data.usage,
    streamed,
    ids,
  }));
})().catch((e) => { console.error(String(e)); process.exit(1); });
)";

class GatewayClientTest : public testing::ServerTest {};

TEST_F(GatewayClientTest, TheOfficialClientTalksToTheGateway) {
  // A script outside the global module directory does not find packages there by itself, so this
  // path is also handed to node as NODE_PATH below.
  auto root = base::RunProgram({.Argv = {"npm", "root", "-g"}, .Timeout = kClientPatience});
  if (!root || !root->Ok()) GTEST_SKIP() << "npm is not installed";
  const std::string node_path = base::TrimSpace(root->Stdout);
  if (!std::filesystem::exists(std::filesystem::path(node_path) / "openai" / "package.json")) {
    GTEST_SKIP() << "the npm package openai is not installed under " << node_path;
  }

  testing::FakeModel fake;
  options_.AuthEnabled = true;
  Start();
  for (const char* model : {"whole-a", "sse-a"}) {
    zk::wire::Endpoint e;
    e.Provider = "ollama";
    // gatewayPool keeps only an http or https address whose host is not loopback, unspecified or
    // under localhost. With any other address here both completions would end in 503. WorkerID
    // stays unset, so the rule for runners' endpoints does not apply although authentication is
    // on.
    e.Address = fake.URL();
    // Both endpoints share one address, so the exact model name alone decides which one
    // routeChatEndpoint returns.
    e.Model = model;
    ASSERT_TRUE(zk::store::AddEndpoint(*store_, ctx_, e).has_value());
  }
  const std::string script = dir_ + "/client.js";
  std::ofstream(script) << kClientScript;
  auto run = base::RunProgram({.Argv = {"node", script},
                               .Env = {"NODE_PATH=" + node_path, "ZK_KEY=" + Token("user"),
                                       "ZK_BASE=http://127.0.0.1:" + std::to_string(port_)},
                               .Timeout = kClientPatience});
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_TRUE(run->Ok()) << run->Stderr << run->Stdout;
  auto got = nlohmann::json::parse(run->Stdout);
  EXPECT_EQ(got["whole"], "hello from the fleet");
  EXPECT_EQ(got["routed"], "whole-a");
  EXPECT_EQ(got["usage"]["prompt_tokens"], 11);
  EXPECT_EQ(got["streamed"], "hello world");
  const std::vector<std::string> ids = got["ids"];
  // Three aliases and two distinct models make five.
  ASSERT_EQ(ids.size(), 5u) << got["ids"];
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
            (std::vector<std::string>{"auto", "zelto-smart", "zelto-fast"}));
  // Compared as a set, so the order in which the store lists the two endpoints does not matter.
  EXPECT_EQ(std::set<std::string>(ids.begin() + 3, ids.end()), (std::set<std::string>{"whole-a", "sse-a"}));

  auto rows = zk::store::LedgerForTask(*store_, ctx_, "");
  ASSERT_TRUE(rows.has_value());
  // One row for each completion: the handler books the whole answer itself, the relay books the
  // streamed one once when it ends. Listing models books nothing.
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.Stage, "api-chat");
    // The same counts on both rows show that parseUsageLine picked the streamed usage out of a
    // data line.
    EXPECT_EQ(row.TokensIn, 11);
    EXPECT_EQ(row.TokensOut, 7);
  }
  // The client sends its key as a bearer Authorization header to the gateway; upstreamRequest
  // builds a new request and adds only Content-Type, so the key must not show up here.
  for (const auto& seen : fake.Requests()) EXPECT_EQ(seen.Header.count("Authorization"), 0u);
}

}  // namespace
}  // namespace zk::api
