/*
 * Checks how the stall sweep judges a pipeline and what it writes once it finds one stalled. Tasks
 * and pipelines are placed in the store in the wanted state; the table of verdicts then asks
 * classifyPipeline directly, while the other tests run a whole tick and read back the parent, the
 * pipeline, the events and the log. A pipeline source with an extra three-rung template lets the
 * verdicts cover retries beyond a single attempt.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coord/fixture_test.h"
#include "store/events.h"

namespace zk::coord {
namespace {

using ::testing::HasSubstr;

// Shipped definitions plus "ladder3", a draft-and-review pipeline with a
// work ladder of three rungs.
class ladderSource final : public PipelineSource {
 public:
  // Other names go to the shipped definitions. The ladder template is a changed copy of
  // draft-review, so its stages stay the same and just the number of attempts differs.
  Result<std::optional<config::Definition>> Definition(const base::Context&, std::string_view name) override {
    if (name != "ladder3") return config::ForTemplate(name);
    config::Definition d = *config::ForTemplate("draft-review");
    d.Name = "ladder3";
    // Three rungs mean that attempts 0 to 2 leave one to climb and attempt 3 leaves none.
    d.OnFailure->WorkLadder = std::vector<config::Rung>(3, config::Rung{.Action = "retry"});
    return std::optional<config::Definition>(d);
  }
};

class SweepTest : public testing::ReactorTest {
 protected:
  // The base set-up has to come first, as the source is installed on the reactor it prepares.
  void SetUp() override {
    ReactorTest::SetUp();
    reactor_->SetPipelineSource(std::make_shared<ladderSource>());
  }
  // Classifies without running a tick, so no earlier step can move the rows before they are
  // judged. A missing pipeline gives unknown rather than a dereference of an empty result.
  sweepState Verdict(const std::string& parent) {
    auto p = store::PipelineFor(*st_, ctx_, parent);
    EXPECT_TRUE(p.has_value());
    return p ? classifyPipeline(*reactor_, ctx_, *p).state : sweepState::unknown;
  }
};

// Each row is one store state and its expected verdict. An empty template name behaves as a single
// stage with one attempt: a failed draft is pending at attempts 0 and stalled at attempts 1.
TEST_F(SweepTest, Verdicts) {
  struct Case {
    const char* what;
    std::string tmpl;
    std::string draft_status;  // "" for no draft id, "gone" for an id without a row
    std::string review_status;
    std::vector<std::string> subtask_statuses;
    int attempts;
    sweepState want;
    // clang-format off
  } cases[] = {
      {"claimed draft", "solo", "claimed", "", {}, 0, sweepState::live},
      {"done draft", "", "done", "", {}, 0, sweepState::pendingResolution},
      {"failed draft, attempt left", "", "failed", "", {}, 0, sweepState::pendingResolution},
      {"failed draft, none left", "", "failed", "", {}, 1, sweepState::stalled},
      {"ladder of 3, attempt 2", "ladder3", "failed", "", {}, 2, sweepState::pendingResolution},
      {"ladder of 3, attempt 3", "ladder3", "failed", "", {}, 3, sweepState::stalled},
      {"done review", "solo", "done", "done", {}, 0, sweepState::pendingResolution},
      {"failed review", "solo", "done", "failed", {}, 0, sweepState::stalled},
      {"nothing at all", "solo", "", "", {}, 0, sweepState::stalled},
      {"draft row deleted", "solo", "gone", "", {}, 0, sweepState::stalled},
      {"plan done, no subtasks", "plan-execute", "done", "", {}, 0, sweepState::pendingResolution},
      {"a subtask queued", "plan-execute", "done", "", {"done", "queued"}, 0, sweepState::live},
      {"subtasks all done", "plan-execute", "done", "", {"done", "done"}, 0, sweepState::pendingResolution},
      {"a subtask without a row", "plan-execute", "done", "", {"done", "gone"}, 0, sweepState::stalled},
      {"shared chain, first failed", "plan-execute-shared", "done", "", {"failed", "blocked"}, 0, sweepState::live},
      {"shared chain, failed after done", "plan-execute-shared", "done", "", {"done", "failed"}, 0,
       sweepState::pendingResolution},
  };
  // clang-format on
  int n = 0;
  for (const auto& c : cases) {
    // A parent id per case keeps the stage ids apart, as the cases share one store.
    const std::string parent = "p" + std::to_string(++n);
    auto stage = [&](const std::string& suffix, const std::string& status) -> std::string {
      if (status.empty()) return "";
      const std::string id = parent + suffix;
      // For "gone" the id is still handed to the pipeline but no row is written, so the lookup
      // finds nothing, as after a deletion.
      if (status != "gone") Row(id, status);
      return id;
    };
    const std::string draft = stage("d", c.draft_status);
    const std::string review = stage("r", c.review_status);
    std::string subtasks = "[";
    for (size_t i = 0; i < c.subtask_statuses.size(); ++i) {
      // Builds the JSON list the pipeline row stores; the twelfth case gets ["p12s0","p12s1"].
      subtasks += (i ? ",\"" : "\"") + stage("s" + std::to_string(i), c.subtask_statuses[i]) + "\"";
    }
    subtasks += "]";
    Pipe(parent, c.tmpl, draft, review, subtasks, c.attempts);
    EXPECT_EQ(Verdict(parent), c.want) << c.what;
  }
}

TEST_F(SweepTest, AStalledPipelineFailsItsParent) {
  Row("p", "blocked", "solo");
  // A pipeline without a draft has no stage to name, so the reason is the bare marker.
  Pipe("p", "solo", "");
  ASSERT_TRUE(Tick().has_value());
  EXPECT_EQ(TakeLog(), "sweep p: state=stalled\npipeline stalled: failing p (no live stage remaining)\n");
  wire::Task parent = Get("p");
  EXPECT_EQ(parent.Status, "failed");
  EXPECT_EQ(parent.ResultRef, "pipeline stalled: no stage left to run");
  EXPECT_EQ(PipelineStatus("p"), "failed");
  // The failure event carries the same text as the parent's result.
  EXPECT_EQ(Scalar("SELECT data FROM events WHERE kind = 'task.failed' AND task_id = 'p'"),
            "pipeline stalled: no stage left to run");
}

// The parent's result begins with the stage that ended and why; the stalled
// marker, which stall recovery looks for, comes last.
TEST_F(SweepTest, AStalledParentSaysWhichStageEndedAndWhy) {
  struct Case {
    const char* what;
    std::string draft_status, draft_ref, review_status, want;
  };
  const std::string marker = "pipeline stalled: no stage left to run";
  // 400 characters, of which the expected result keeps 300 and an ellipsis.
  const std::string long_why(400, 'x');
  // clang-format off
  const std::vector<Case> cases = {
      {"a cancelled draft", "cancelled", "cancelled by operator\n\nno longer needed", "",
       "draft cancelled: cancelled by operator; " + marker},
      {"a cancelled review", "done", "branch=b committed=true passed=true", "cancelled",
       "review cancelled; " + marker},
      {"a long reason", "cancelled", long_why, "", "draft cancelled: " + long_why.substr(0, 300) + "…; " + marker},
  };
  // clang-format on
  int n = 0;
  // The cases cover three shapes of reason: a multi-line one is cut to its first line, a stage
  // without a result gives just its status, and a long one is shortened. In the second case the
  // draft is done, so its own result is not quoted.
  for (const Case& c : cases) {
    const std::string parent = "s" + std::to_string(++n);
    Row(parent, "blocked", "draft-review");
    Row(parent + "d", c.draft_status);
    SQL("UPDATE tasks SET result_ref = '" + c.draft_ref + "' WHERE id = '" + parent + "d'");
    std::string review;
    if (!c.review_status.empty()) {
      review = parent + "r";
      Row(review, c.review_status);
    }
    Pipe(parent, "draft-review", parent + "d", review, "[]", 5);
  }
  ASSERT_TRUE(Tick().has_value());
  // Counting starts over so that the names match the parents made above; a single tick swept all
  // three.
  n = 0;
  for (const Case& c : cases) {
    const std::string parent = "s" + std::to_string(++n);
    wire::Task t = Get(parent);
    EXPECT_EQ(t.Status, "failed") << c.what;
    EXPECT_EQ(t.ResultRef, c.want) << c.what;
  }
}

// An already-ended parent keeps its state and its first reason; only the
// pipeline is marked failed.
TEST_F(SweepTest, AnEndedParentKeepsItsState) {
  // Neither pipeline has a stage, so both read as stalled; the parents differ only in how they
  // ended.
  for (const char* status : {"failed", "done"}) {
    const std::string parent = std::string("p-") + status;
    Row(parent, status);
    SQL("UPDATE tasks SET result_ref = 'first reason' WHERE id = '" + parent + "'");
    Pipe(parent, "solo", "");
  }
  ASSERT_TRUE(Tick().has_value());
  const std::string log = TakeLog();
  for (const char* status : {"failed", "done"}) {
    const std::string parent = std::string("p-") + status;
    wire::Task t = Get(parent);
    EXPECT_EQ(t.Status, status);
    EXPECT_EQ(t.ResultRef, "first reason");
    EXPECT_EQ(PipelineStatus(parent), "failed");
    // The refusal to fail an ended task is logged and does not stop the pipeline from being
    // closed.
    EXPECT_THAT(log, HasSubstr("pipeline stalled: parent " + parent + " not marked failed (fail task \"" + parent +
                               "\": task is already in a terminal state); marking the pipeline failed anyway\n"));
  }
  // A refused failure must leave no event either, or readers of events would see the task end
  // twice.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM events WHERE kind = 'task.failed'"), "0");
}

TEST_F(SweepTest, ALiveDraftIsLoggedAndLeftAlone) {
  Row("p", "blocked", "solo");
  Row("d", "claimed");
  Pipe("p", "solo", "d");
  ASSERT_TRUE(Tick().has_value());
  // The exact match also proves that no stall line follows the verdict.
  EXPECT_EQ(TakeLog(), "sweep p: state=live\n");
  EXPECT_EQ(PipelineStatus("p"), "active");
  // 7 is no state of the enum and reaches the default arm.
  EXPECT_EQ(sweepStateText(static_cast<sweepState>(7)), "unknown");
}

}  // namespace
}  // namespace zk::coord
