// The operator commands' renderers and checks fed with records, and model
// discovery against a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "base/format.h"
#include "cli/admin/admin.h"
#include "cli/admin/admin_internal.h"
#include "httpc/fakeserver_test.h"

namespace zk::cli {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;
using ::testing::HasSubstr;

// Turns an RFC 3339 text into a clock time by way of seconds since the Unix epoch. The parse
// result is dereferenced unchecked, so it is meant for well-formed literals only.
std::chrono::system_clock::time_point admAt(std::string_view rfc3339) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(*base::ParseRFC3339(rfc3339)));
}

// Five classes have exit codes of their own, 3 to 7; the rest give 1. "Stale" and "stale " are in
// the table to show that neither case nor a trailing blank is forgiven, and "ok" to show that it
// is no special class either.
TEST(AdminBackup, ClassesMapToExitCodesByExactCompare) {
  const std::pair<std::string, int> cases[] = {
      {"exists", 3}, {"unverified", 4}, {"dir", 5},   {"write", 6},  {"stale", 7},
      {"error", 1},  {"", 1},           {"Stale", 1}, {"stale ", 1}, {"ok", 1},
  };
  for (const auto& [cls, code] : cases) EXPECT_EQ(backupExitCode(cls), code) << cls;
}

// The rows pin the order in which the conditions are tested, not just the texts. Several set
// fields that contradict the status, and the expected line tells which one wins.
TEST(AdminBackup, UpdateLinesInTheirOrder) {
  // Rows are filled by position: the status, three flags (available, frozen, updated) and a
  // message. Reordering the fields of the wire type would change what the rows mean without a
  // compile error.
  struct Case {
    wire::UpdateCheckResult r;
    std::string line;
  };
  const std::string withheld =
      "update available, but WITHHELD: updates are frozen on this coordinator (restart it without --freeze-updates "
      "to apply)";
  const std::string updating = "updating now: the coordinator is downloading the new build and will re-exec into it";
  // The rows with a single flag matter as much as the combined one. Available alone still reads
  // "already up to date", and frozen alone leaves "held" as it is, so withholding by flags takes
  // both. An unlisted status falls through to "NOT updated" with the status and message, and an
  // empty message leaves the colon and blank at the end.
  const Case cases[] = {
      {{"withheld", false, false, false, ""}, withheld},
      {{"up-to-date", true, true, true, ""}, withheld},  // available and frozen beat everything
      {{"updating", false, false, false, ""}, updating},
      {{"up-to-date", false, false, true, ""}, updating},  // updated is tested before up-to-date
      {{"", false, false, false, ""}, "already up to date"},
      {{"up-to-date", true, false, false, "x"}, "already up to date"},
      {{"held", false, true, false, "pinned at 5"}, "NOT updated (held): pinned at 5"},
      {{"pin-not-published", false, false, false, ""}, "NOT updated (pin-not-published): "},
  };
  // The status is printed on failure, but two rows share an empty one and three share
  // "up-to-date", so the compared line is needed to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(updateCheckLine(c.r), c.line) << c.r.Status;
}

// Compares whole outputs for three kinds of record: one with a billing window, one with only the
// month-to-date figure, and one with neither. Which optional fields are filled decides the form,
// so the records leave the others unset.
TEST(AdminBudget, ShowRendersEveryFigureItIsGiven) {
  BudgetInfo windowed;
  windowed.Configured = true;
  windowed.Project = "p";
  windowed.MonthlyLimit = 100;
  windowed.AlertPct = 75;
  windowed.HardStop = true;
  // Chosen to show the rounding: 12.345 dollars is printed as $12.35, and the 12.3 percent below
  // as 12%.
  windowed.WindowSpend = 12.345;
  windowed.WindowPctUsed = 12.3;
  windowed.WindowUnattributed = 1.5;
  // Only the day is printed from the start, and the empty end becomes a question mark, which gives
  // [2026-03-01 .. ?].
  windowed.WindowFrom = "2026-03-01T00:00:00Z";
  windowed.WindowTo = "";
  // With HardStop set, the expected text says the hard stop evaluates this calendar-month figure.
  // The bare record has a gate figure but no hard stop, and its text speaks of alerts instead.
  windowed.GateSpendCalendarMonth = 20;
  windowed.GatePctCalendarMonth = 20;

  // A record with a month-to-date sum but neither a window nor a gate figure. It must be read as
  // coming from an older coordinator and bring the advice to update it.
  BudgetInfo legacy;
  legacy.Project = "p";
  legacy.MonthlyLimit = 5;
  legacy.SpentMTD = 2;
  legacy.AlertPct = 80;
  // A zero, unlike the 1.5 above, prints no unattributed line.
  legacy.WindowUnattributed = 0;

  // Copied from legacy so that the two differ only in the next two assignments.
  BudgetInfo bare = legacy;
  // Taking this figure away moves the record from the older-coordinator text to "not measured".
  // Setting it to 0 would not do the same, since a zero is still a reported figure.
  bare.SpentMTD.reset();
  bare.GateSpendCalendarMonth = 1;  // no percentage: none printed

  const std::pair<BudgetInfo, std::string> cases[] = {
      {windowed,
       "budget (p)\n"
       "  monthly limit: $100.00\n"
       "  this cycle:    $12.35  (12% used)  [2026-03-01 .. ?]\n"
       "                 + $1.50 unattributed in the same window (no pool rule matched it)\n"
       "  gate uses:     $20.00  (20% used)  calendar month — the hard stop still evaluates\n"
       "                 this figure until #543 slice 8\n"
       "  alert at:      75%\n"
       "  enforcement:   HARD-STOP at limit\n"},
      {legacy,
       "budget (p)\n"
       "  monthly limit: $5.00\n"
       "  calendar month:$2.00   (this coordinator predates #543 slice 6 and\n"
       "                          reports no pool-cycle figure; update it to see one)\n"
       "  alert at:      80%\n"
       "  enforcement:   alert only\n"},
      {bare,
       "budget (p)\n"
       "  monthly limit: $5.00\n"
       "  this cycle:    not measured (no USD pool cap with a current window;\n"
       "                 set one with `zelto budget pool set`)\n"
       "  gate uses:     $1.00  calendar month — alerts are driven by\n"
       "                 this figure until #543 slice 8\n"
       "  alert at:      80%\n"
       "  enforcement:   alert only\n"},
  };
  // A fresh stream for each record keeps one output from running into the next.
  for (const auto& [info, want] : cases) {
    std::ostringstream out;
    renderBudgetShow(out, info);
    EXPECT_EQ(out.str(), want);
  }
}

// Makes a pool that has no Spend, the state in which a reason has to be given. Unit, window kind
// and anchor vary because the reason is picked from them; an anchor of 0 stands for none set.
wire::BudgetPool admPool(std::string unit, std::string kind, int64_t anchor) {
  wire::BudgetPool p;
  p.Pool = "api_credit";
  p.Cap = 0;
  p.Unit = std::move(unit);
  p.WindowKind = std::move(kind);
  p.Anchor = anchor;
  p.AlertPct = 80;
  p.HardStop = true;
  return p;
}

// The rows follow the order of the checks. The first pool also lacks an anchor, yet its unit is
// named as the reason, so the unit is tested before the anchor. The last pool has nothing wrong
// that the client can see, which leaves the coordinator's log as the place to look.
TEST(AdminBudget, NotMeasuredReasons) {
  // A fixed time keeps the window calculation independent of the day the test runs.
  const auto now = admAt("2026-03-15T12:00:00Z");
  const int64_t anchor = *base::ParseRFC3339("2026-03-01T00:00:00Z");
  struct Case {
    wire::BudgetPool pool;
    std::string want;
  };
  const Case cases[] = {
      {admPool("proxy_usd_at_list", "billing_cycle", 0),
       "a proxy_usd_at_list figure is derived from token sums, not from the ledger — the pricing step is #543 "
       "slice 7"},
      {admPool("usd", "billing_cycle", 0),
       "this pool has no anchor, so its billing cycle has no phase — set one with `zelto budget pool set --pool <p> "
       "--anchor YYYY-MM-DD` (and its other fields)"},
      {admPool("usd", "monthly", anchor),
       "its monthly window could not be computed: unknown window kind \"monthly\" (want \"weekly\" or "
       "\"billing_cycle\")"},
      {admPool("usd", "billing_cycle", anchor), "the coordinator could not read it — see the coordinator log"},
  };
  for (const auto& c : cases) EXPECT_EQ(notMeasuredReason(c.pool, now), c.want) << c.pool.Unit << c.pool.WindowKind;
}

// Puts three pools into one output: measured with a cap, measured without one, and not measured.
// This also checks the separation, an empty line between pools and none after the last.
TEST(AdminBudget, PoolsRenderSpendOrTheReasonThereIsNone) {
  const auto now = admAt("2026-03-15T12:00:00Z");
  wire::BudgetPool measured = admPool("usd", "billing_cycle", *base::ParseRFC3339("2026-03-01T00:00:00Z"));
  measured.Cap = 50;
  // The values are given by position: window start and end, then 12.5 spent and 0.25 unattributed,
  // then their row counts 3 and 1. Against the cap of 50 the spend gives 12.5 / 50 = 25%.
  measured.Spend = wire::PoolSpendSummary{"api_credit",
                                          "",
                                          *base::ParseRFC3339("2026-03-01T00:00:00Z"),
                                          *base::ParseRFC3339("2026-04-01T00:00:00Z"),
                                          12.5,
                                          0.25,
                                          3,
                                          1};
  wire::BudgetPool uncapped = measured;
  uncapped.Pool = "subscription";
  // A cap of 0 has no percentage, so the line must say "n/a (no cap)" instead of dividing by zero.
  uncapped.Cap = 0;
  uncapped.HardStop = false;
  // Has no Spend, so a reason replaces the cycle and spend lines. Its anchor of 0 is still
  // printed, as the epoch date 1970-01-01.
  wire::BudgetPool derived = admPool("proxy_usd_at_list", "weekly", 0);
  std::ostringstream out;
  renderBudgetPools(out, {measured, uncapped, derived}, now);
  EXPECT_EQ(out.str(),
            "budget pool (api_credit)\n"
            "  cap:           50.00 usd\n"
            "  window:        billing_cycle\n"
            "  anchor:        2026-03-01T00:00:00Z\n"
            "  alert at:      80%\n"
            "  enforcement:   HARD-STOP at cap\n"
            "  current cycle: 2026-03-01 .. 2026-04-01\n"
            "  spent:         12.50 usd of 50.00  (25%, 3 rows)\n"
            "  unattributed:  0.25 usd  (1 rows) — spend no mapping could assign; `zelto budget attribution` lists "
            "the endpoints to map\n"
            "\n"
            "budget pool (subscription)\n"
            "  cap:           0.00 usd\n"
            "  window:        billing_cycle\n"
            "  anchor:        2026-03-01T00:00:00Z\n"
            "  alert at:      80%\n"
            "  enforcement:   alert only\n"
            "  current cycle: 2026-03-01 .. 2026-04-01\n"
            "  spent:         12.50 usd of 0.00  (n/a (no cap), 3 rows)\n"
            "  unattributed:  0.25 usd  (1 rows) — spend no mapping could assign; `zelto budget attribution` lists "
            "the endpoints to map\n"
            "\n"
            "budget pool (api_credit)\n"
            "  cap:           0.00 proxy_usd_at_list\n"
            "  window:        weekly\n"
            "  anchor:        1970-01-01T00:00:00Z\n"
            "  alert at:      80%\n"
            "  enforcement:   HARD-STOP at cap\n"
            "  spend:         not measured: a proxy_usd_at_list figure is derived from token sums, not from the "
            "ledger — the pricing step is #543 slice 7\n");
}

// Renders the same report twice, first with no unmapped endpoints and then with two, since that
// list decides how the report ends.
TEST(AdminBudget, AttributionRendersEveryPoolAndTheUnmapped) {
  wire::PoolAttributionReport r;
  r.From = *base::ParseRFC3339("2026-03-01T00:00:00Z");
  r.To = *base::ParseRFC3339("2026-04-01T00:00:00Z");
  // The output goes through a fixed set of pools, not through this map. "subscription" and "none"
  // are absent here and still get a line with zeros, while "other" is present and gets none.
  r.ByPool = {{"api_credit", 1234.5}, {"other", 9}};
  r.RowsByPool = {{"api_credit", 7}};
  r.UnattributedUSD = 2;
  r.UnattributedRows = 1;
  // The residue is a part of the unattributed sum, not an addition to it: $0.50 of the $2.00.
  r.ResidueUSD = 0.5;
  r.ResidueRows = 1;
  std::ostringstream mapped;
  renderPoolAttribution(mapped, r);
  // The heading writes the range as [from, to), so the end itself is outside it and a report for
  // the next month can start there without counting a row twice.
  EXPECT_EQ(mapped.str(),
            "pool attribution for [2026-03-01T00:00:00Z, 2026-04-01T00:00:00Z)\n"
            "  subscription   $      0.00  (0 rows)\n"
            "  api_credit     $   1234.50  (7 rows)\n"
            "  none           $      0.00  (0 rows)\n"
            "  unattributed   $      2.00  (1 rows)   ⚠ no rule could assign these\n"
            "  of which residue $0.50 (1 rows) — NEITHER an endpoint nor a model, so no mapping can ever resolve "
            "them\n"
            "  every endpoint is mapped\n");
  // Filling the list replaces the "every endpoint is mapped" line with one ready-made command per
  // endpoint.
  r.NullPoolEndpoints = wire::StrList{"e1", "e2"};
  std::ostringstream unmapped;
  renderPoolAttribution(unmapped, r);
  // Only the endpoint section is compared, since the lines above it were checked in full by the
  // first rendering.
  EXPECT_THAT(unmapped.str(),
              HasSubstr("  ENDPOINTS WITH NO POOL (2) — their rows are unattributed until mapped:\n"
                        "    e1   ⇒ zelto budget endpoint-pool set e1 <subscription|api_credit|none>\n"
                        "    e2   ⇒ zelto budget endpoint-pool set e2 <subscription|api_credit|none>\n"));
}

// A day is accepted only as YYYY-MM-DD with a date that exists, and becomes midnight UTC. The leap
// day shows the calendar check: 2024-02-29 passes and 2025-02-29 is refused.
TEST(AdminBudget, AnchorDatesAreStrict) {
  EXPECT_EQ(*parseDayUTC("2026-03-01"), *base::ParseRFC3339("2026-03-01T00:00:00Z"));
  EXPECT_EQ(*parseDayUTC("2024-02-29"), *base::ParseRFC3339("2024-02-29T00:00:00Z"));
  // The messages follow the wording of Go's time parser, where "2006-01-02" is the reference
  // layout. They separate a bad shape from a bad value: "2026-3-1" can't be read at all from "3-1"
  // on, while "2026-13-01" is read and then found out of range.
  const std::pair<std::string, std::string> refused[] = {
      {"2026-02-30", "parsing time \"2026-02-30\": day out of range"},
      {"2025-02-29", "parsing time \"2025-02-29\": day out of range"},
      {"2026-13-01", "parsing time \"2026-13-01\": month out of range"},
      {"2026-3-1", "parsing time \"2026-3-1\" as \"2006-01-02\": cannot parse \"3-1\" as \"01\""},
      {"2026-03-01T00:00:00Z", "parsing time \"2026-03-01T00:00:00Z\": extra text: \"T00:00:00Z\""},
      {"", "parsing time \"\" as \"2006-01-02\": cannot parse \"\" as \"2006\""},
  };
  for (const auto& [text, want] : refused) {
    auto got = parseDayUTC(text);
    // Stops the test when a text is accepted by mistake, because the next line asks for an error
    // that would not be there.
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), want);
  }
}

// Covers two small helpers. The finite check puts the flag's name into its message, so one
// function serves different flags; the secret helper reads the stream only when the value is "-".
TEST(AdminChecks, NonFiniteNumbersAndSecretsFromStdin) {
  EXPECT_TRUE(requireFinite("--cap", 0));
  EXPECT_EQ(requireFinite("--cap", std::nan("")).error().Message(), "--cap \"NaN\" is not a finite number");
  EXPECT_EQ(requireFinite("--limit", std::numeric_limits<double>::infinity()).error().Message(),
            "--limit \"+Inf\" is not a finite number");
  // Only the line ending is removed, both the carriage return and the line feed. The leading and
  // inner blanks belong to the secret, and the second line is not used.
  std::istringstream crlf(" tok en\r\nsecond line\n");
  EXPECT_EQ(*secretFromFlag("-", crlf), " tok en");
  std::istringstream empty;
  // No input gives an empty secret and no error; ssoSet sends that on as "keep the stored one".
  EXPECT_EQ(*secretFromFlag("-", empty), "");
  // The stream holds "x", so a helper that read it for a literal or an empty value would return
  // that instead of the expected text.
  std::istringstream untouched("x\n");
  EXPECT_EQ(*secretFromFlag("literal", untouched), "literal");
  EXPECT_EQ(*secretFromFlag("", untouched), "");
}

// Checks the preset table and the building of the models address. Names come back in alphabetical
// order, which also fixes the list in the error message, and the lookup is case-sensitive: "VLLM"
// is unknown.
TEST(AdminEndpoint, PresetsAndModelURLs) {
  EXPECT_EQ(PresetNames(), (std::vector<std::string>{"llamacpp", "lmstudio", "vllm"}));
  auto vllm = ResolvePreset("vllm");
  ASSERT_TRUE(vllm);
  EXPECT_EQ(vllm->Provider, "openai-compatible");
  // The default URL and the API path are kept apart in a preset; joined, they give the base
  // address.
  EXPECT_EQ(vllm->DefaultURL + vllm->APIPath, "http://localhost:8000/v1");
  EXPECT_EQ(vllm->DefaultTier, 45);
  EXPECT_EQ(ResolvePreset("VLLM").error().Message(), "unknown preset \"VLLM\" (valid: llamacpp, lmstudio, vllm)");
  // All five spellings must end at one address. Slashes at the end are dropped and an existing /v1
  // is not doubled, even with extra slashes before or after it.
  for (const char* a : {"http://localhost:8080/v1", "http://localhost:8080/", "http://localhost:8080",
                        "http://localhost:8080/v1//", "http://localhost:8080//v1"}) {
    EXPECT_EQ(modelsURL(a), "http://localhost:8080/v1/models") << a;
  }
  // A last segment that merely begins with v1 is not the version part, so /v1 is still appended.
  EXPECT_EQ(modelsURL("http://h/api/v1x"), "http://h/api/v1x/v1/models");
}

// Runs both discovery functions against a local server under several base paths, one for each kind
// of answer: usable, error status, not JSON and too large. At the end it tries a port where
// nothing listens.
TEST(AdminEndpoint, DiscoveryReadsTheServersAnswers) {
  const base::Context ctx;
  // 32 MiB over loopback takes a loaded machine longer than an operator's
  // deadline; what is checked here is the answers, not the deadline.
  setDiscoveryTimeoutForTest(std::chrono::minutes(2));
  // The timeout is shared state outside this test. Resetting it in a destructor also covers the
  // early return of the ASSERT below, so tests that run later get the normal deadline back.
  struct restore {
    ~restore() { setDiscoveryTimeoutForTest(kDiscoveryTimeout); }
  } restored;
  FakeServer srv;
  // The entry with an empty id has to be skipped without losing the ones after it, and the extra
  // owned_by field must do no harm.
  srv.On("GET", "/v1/models", Answer::JSON(200, R"({"data":[{"id":""},{"id":"a","owned_by":"x"},{"id":"b"}]})"));
  srv.On("GET", "/api/tags", Answer::JSON(200, R"({"models":[{"name":"m:7b","size":1},{"name":""}]})"));
  srv.On("GET", "/bad/v1/models", Answer::Text(500, "boom"));
  srv.On("GET", "/bad/api/tags", Answer::Text(404));
  srv.On("GET", "/junk/v1/models", Answer::Text(200, "not json"));
  srv.On("GET", "/junk/api/tags", Answer::Text(200, "not json"));
  // Past httpc's body cap: refused, not cut and used.
  srv.On("GET", "/huge/v1/models", Answer::Text(200, std::string(httpc::kDefaultMaxBody + 16, ' ')));

  // The base is given with /v1/ at the end, so this also passes through the address clean-up
  // checked in the test above.
  EXPECT_EQ(*DetectOpenAIModels(ctx, srv.URL() + "/v1/"), (std::vector<std::string>{"a", "b"}));
  // An empty name is kept here, unlike the empty id of the OpenAI-style list, so callers of this
  // function have to expect one.
  EXPECT_EQ(*DetectOllamaModels(ctx, srv.URL()), (std::vector<std::string>{"m:7b", ""}));
  // The two functions word their errors differently: this one names the full address, the Ollama
  // one only the path.
  EXPECT_EQ(DetectOpenAIModels(ctx, srv.URL() + "/bad").error().Message(), srv.URL() + "/bad/v1/models: status 500");
  EXPECT_EQ(DetectOllamaModels(ctx, srv.URL() + "/bad").error().Message(), "ollama /api/tags: status 404");
  // Only the start is compared, because the rest is the JSON decoder's own wording.
  EXPECT_THAT(DetectOpenAIModels(ctx, srv.URL() + "/junk").error().Message(),
              ::testing::StartsWith("decode " + srv.URL() + "/junk/v1/models: "));
  EXPECT_THAT(DetectOllamaModels(ctx, srv.URL() + "/junk").error().Message(),
              ::testing::StartsWith("decode /api/tags: "));
  auto huge = DetectOpenAIModels(ctx, srv.URL() + "/huge");
  ASSERT_FALSE(huge);
  // Looks for the cause inside the wrapped error, so the text added around it may change without
  // breaking this check.
  EXPECT_TRUE(base::Is(huge.error(), httpc::ErrBodyTooLarge())) << huge.error().Message();
  // Goes over the requests recorded so far, failed ones included: discovery sends no credentials
  // to the server it asks.
  for (const auto& r : srv.Requests()) EXPECT_FALSE(r.Has("Authorization")) << r.Target;

  // With no listener on the port the connection is refused at once, so this part does not depend
  // on the timeout. Both messages must name the address that was tried along with the cause.
  const std::string closed = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  EXPECT_EQ(DetectOllamaModels(ctx, closed).error().Message(),
            "reach ollama at " + closed + ": Get \"" + closed + "/api/tags\": connection refused");
  EXPECT_EQ(DetectOpenAIModels(ctx, closed).error().Message(),
            "reach " + closed + "/v1/models: Get \"" + closed + "/v1/models\": connection refused");
}

}  // namespace
}  // namespace zk::cli
