// Random mutations of good documents: Load and ParseCheckGate must refuse or
// accept without crashing, and whatever Load accepts must survive being
// written out and read again unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/json.h"
#include "config/check_gate.h"
#include "config/definition.h"
#include "zk_testdata.h"

namespace zk::config {
namespace {

// clang-format off
const char* const kDictionary[] = {
    "\"stages\"", "\"Stages\"", "\"gates\"", "\"with\"", "\"With\"", "\"kind\"", "\"KIND\"", "\"\\u212aind\"",
    "\"items\"", "\"caps\"", "\"Caps\"", "\"toolchains\"", "\"timeout_s\"", "\"pre-review-checks\"", "\"review\"",
    "\"execute\"", "\"scope\"", "\"land\"", "\"brief\"", "null", "true", "[]", "{}", "-1", "0", "604801", "1.5",
    "1e999", "99999999999999999999", "\"\\u200b\"", "\"\\ud800\"", "\xff", ",", ":", "[", "]", "{", "}", "\"",
    "\"fan_out\"", "\"child_template\"", "\"on_failure\"", "\"work_ladder\"", "\"operational\"", "\"required_caps\"",
};
// clang-format on

std::string mutate(std::string s, std::mt19937& rng) {
  // One to four edits are stacked on the same text, so a later round can damage what an earlier
  // one inserted or copied.
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    // The position may equal the size, which lets the insertions below append at the very end. The
    // cases that need an existing byte have to guard against that value themselves.
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:  // replace a byte
        // With ten bytes the position can be 10, and the clamp turns it into 9, the last valid
        // index.
        if (!s.empty()) s[std::min(pos, s.size() - 1)] = static_cast<char>(rng() % 256);
        break;
      case 1: {  // delete a span
        size_t n = 1 + rng() % 8;
        // erase cuts the count down to what is left, so a span of 8 starting three bytes before
        // the end removes three.
        if (pos < s.size()) s.erase(pos, n);
        break;
      }
      case 2: {  // duplicate a span
        // Leaving here uses up the round and avoids taking a remainder by zero on the next line.
        if (s.empty()) break;
        size_t from = rng() % s.size();
        size_t n = 1 + rng() % 40;
        // substr returns its own copy, so the source span may overlap the insertion point.
        s.insert(pos, s.substr(from, n));
        break;
      }
      // Draws 3 and 4 both land here, so tokens go in about twice as often as any other single
      // edit is chosen.
      default:  // insert a token
        s.insert(pos, kDictionary[rng() % std::size(kDictionary)]);
        break;
    }
  }
  return s;
}

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& d : DefaultDefinitions()) out.push_back(base::json::Marshal(d).value());
  out.push_back(
      R"({"name":"g","stages":[{"name":"brief"},{"name":"execute","runs_on_execute_host":true,)"
      R"("execute_config":{"max_iters":3},"checks":[{"kind":"lint","with":{"x":[1,{"y":null}]}}]},)"
      R"({"name":"review","gates":[{"kind":"pre-review-checks","with":{"caps":["can-check"],"check_wait_s":60,)"
      R"("toolchains":["go"],"items":[{"kind":"fmt","command":"gofmt -l ."},{"kind":"test","command":"go test",)"
      R"("timeout_s":300,"required":false},{"kind":"make","target":"lint"}]}}]},{"name":"land","land_config":)"
      R"({"min_approvers":1,"allowed_landers":["ann"]},"gates":[{"kind":"auto-land","with":{"max_lines":200}}]}],)"
      R"("parent_lands":true,"on_failure":{"work_ladder":[{"action":"rebrief","brief":"fresh"},)"
      R"({"action":"handoff","to":"role:lead"}],"operational":{"action":"retry","max":2,"backoff":"none"}},)"
      R"("fail_when":["passed=false"],"decompose_on_fail":"plan-execute"})");
  return out;
}

// Checks the properties on one input; returns false when one fails.
void checkOne(const std::string& doc) {
  auto got = Load(doc);
  if (got) {
    EXPECT_FALSE(Validate(*got)) << doc;
    std::string written = base::json::Marshal(*got).value();
    auto again = Load(written);
    ASSERT_TRUE(again.has_value()) << doc << "\n" << written << "\n" << again.error().Message();
    // The two written texts are compared, not the input, because writing may normalise the
    // document, for example by dropping a null required_caps.
    EXPECT_EQ(base::json::Marshal(*again).value(), written) << doc;
  } else {
    EXPECT_FALSE(got.error().Message().empty());
  }
  // The same text as a gate's block.
  GateDef gate{.Kind = "pre-review-checks"};
  if (base::json::Unmarshal(doc, gate.With)) {
    auto parsed = ParseCheckGate(gate);
    if (parsed) {
      EXPECT_FALSE(CheckIDs(*parsed).empty());
      EXPECT_LE(Budget(*parsed).count(), kMaxCheckSeconds) << doc;
    }
  }
}

TEST(DefinitionFuzzTest, RandomMutations) {
  // A fixed seed makes each run try the same inputs. The draws use plain remainders because the
  // standard fixes this engine's output but not that of its distributions.
  std::mt19937 rng(20240611);
  auto base = seeds();
  const std::string gateBlock =
      R"({"caps":["a"],"budget_s":0,"toolchains":["go","rust"],"items":[{"kind":"build","command":"b"},)"
      R"({"kind":"make","target":"t","timeout_s":5},{"kind":"secrets","required":true}]})";
  base.push_back(gateBlock);
  for (int i = 0; i < 30000; ++i) {
    // Every input starts from an unmodified seed, since mutate works on its own copy of the
    // string.
    const std::string& seed = base[rng() % base.size()];
    std::string doc = mutate(seed, rng);
    SCOPED_TRACE(doc);
    checkOne(doc);
    // A failed ASSERT inside checkOne returns from checkOne alone, so the loop has to ask for it
    // here. Failed EXPECTs let the run go on.
    if (HasFatalFailure()) return;
  }
}

TEST(DefinitionFuzzTest, KeptInputs) {
  std::filesystem::path dir = std::filesystem::path(ZK_TESTDATA_DIR) / "definition_fuzz";
  // Without this test a missing directory would surface as an exception from the iterator instead
  // of a plain failure.
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Binary mode keeps kept inputs byte for byte, including line endings and bytes that are not
    // valid UTF-8.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    SCOPED_TRACE(entry.path().string());
    checkOne(text.str());
  }
}

}  // namespace
}  // namespace zk::config
