/*
 * Runs the failure watch against a real store through the WatchStore adapter. Tests write failed
 * tasks, call Tick, and compare three things: the messages sent, the log and the JSON file of
 * failures already seen. That file is the state that survives a restart, so building a second
 * watch on the same path stands for one. Delivery goes to a recording sender, or to the store
 * itself when no sender is set.
 */
#include "coord/watch_store.h"

#include <sys/stat.h>

#include "base/file.h"
#include "coord/fixture_test.h"
#include "watch/failwatch.h"
#include "wire/messages.h"

namespace zk::coord {
namespace {

using ::testing::HasSubstr;

// Records what it is asked to send and refuses the tasks it is told to.
class RecordingSender final : public wire::EscalationSender {
 public:
  std::vector<wire::Message> sent;
  std::set<std::string> refuse;  // task ids

  // A refusal matches "task ID:" with the colon, so refusing t-1 would not also refuse t-10.
  // Refused messages are not recorded, so sent holds just what was delivered.
  Result<std::string> SendMessage(const base::Context&, const wire::Message& msg) override {
    for (const auto& id : refuse) {
      if (msg.Body.find("task " + id + ":") != std::string::npos) return base::Fail(base::NewError("mailbox full"));
    }
    sent.push_back(msg);
    return "m" + std::to_string(sent.size());
  }
};

class FailWatchTest : public testing::ReactorTest {
 protected:
  void SetUp() override {
    // The base must run first: the store and the directory used below come from it.
    ReactorTest::SetUp();
    adapter_ = std::make_unique<WatchStore>(*st_);
    path_ = dir_ + "/failwatch.json";
  }
  void Failed(const std::string& id, const std::string& result, const std::string& project = "default") {
    // Listed in the order written.
    Row(id, "failed");
    // The rising created time gives each task its own place in the listing. The texts go into SQL
    // literals as they are, so a single quote in them would break the statement.
    SQL("UPDATE tasks SET result_ref = '" + result + "', project = '" + project +
        "', created = " + std::to_string(kNow + written_++) + " WHERE id = '" + id + "'");
  }
  watch::FailWatch Watch(std::shared_ptr<wire::EscalationSender> sender) {
    // Each call loads the seen set from the same path, so calling it again in a test acts as a
    // restart.
    auto fw = watch::NewFailWatch(*adapter_, path_);
    EXPECT_TRUE(fw.has_value()) << fw.error().Message();
    fw->SetSender(std::move(sender));
    return std::move(*fw);
  }
  std::string SeenFile() { return base::ReadFile(path_).value_or("<none>"); }

  std::unique_ptr<WatchStore> adapter_;
  int written_ = 0;
  std::string path_;
};

// Of the five failures three count as operational. "segfault" names no such cause, and t-work does
// not count although its text contains "context deadline exceeded", because the run hit its
// iteration limit.
TEST_F(FailWatchTest, FirstStartMarksWhatIsRecordedThenEscalatesWhatComesLater) {
  Failed("t-a", "anthropic: context deadline exceeded");
  Failed("t-b", "dial tcp 10.0.0.1:443: connect: connection refused");
  Failed("t-c", "fetch origin/main failed");
  Failed("t-work", "hit max iterations (context deadline exceeded)");
  Failed("t-odd", "segfault");
  auto sender = std::make_shared<RecordingSender>();
  auto fw = Watch(sender);

  auto marked = fw.SuppressRecordedFailuresOnce(ctx_);
  ASSERT_TRUE(marked.has_value()) << marked.error().Message();
  EXPECT_EQ(*marked, 3);
  EXPECT_EQ(SeenFile(),
            R"({"seen":{"t-a:provider timeout":0,"t-b:provider connection lost":0,"t-c:git fetch failed":0},)"
            R"("forget":0})");
  // Only once: the file exists now.
  EXPECT_EQ(fw.SuppressRecordedFailuresOnce(ctx_).value_or(-1), 0);
  // The three marked failures are still in the store, but their keys are in the seen set, so
  // nothing is sent.
  ASSERT_TRUE(fw.Tick(ctx_).has_value());
  EXPECT_TRUE(sender->sent.empty());

  Failed("t-new", "Post \"https://api\": status 500", "proj");
  ASSERT_TRUE(fw.Tick(ctx_).has_value());
  ASSERT_EQ(sender->sent.size(), 1u);
  const wire::Message& m = sender->sent[0];
  EXPECT_EQ(m.ID, "");
  EXPECT_EQ(m.Project, "proj");
  EXPECT_EQ(m.Sender, "failwatch");
  EXPECT_EQ(m.Recipient, "lead");
  EXPECT_EQ(m.Kind, "escalation");
  EXPECT_EQ(m.Body,
            "Operational failure on task t-new: provider server error\n\n" + wire::SystemSenderNote("failwatch"));
  EXPECT_THAT(SeenFile(), HasSubstr(R"("t-new:provider server error":0)"));

  // A restart loads the set and sends nothing twice; the same task failing
  // for another cause is a new escalation.
  auto again = Watch(sender);
  ASSERT_TRUE(again.Tick(ctx_).has_value());
  EXPECT_EQ(sender->sent.size(), 1u);
  // The key joins task and cause, so the new result gives "t-new:provider credit exhausted", which
  // the set does not hold yet.
  SQL("UPDATE tasks SET result_ref = 'credit balance is too low' WHERE id = 't-new'");
  ASSERT_TRUE(again.Tick(ctx_).has_value());
  ASSERT_EQ(sender->sent.size(), 2u);
  EXPECT_THAT(sender->sent[1].Body, HasSubstr("task t-new: provider credit exhausted"));
}

// Even an empty set must be written: the file's existence is what stops a later call from marking
// newer failures as already known.
TEST_F(FailWatchTest, FirstStartWithoutFailuresStillWritesTheBoundary) {
  auto fw = Watch(nullptr);
  EXPECT_EQ(fw.SuppressRecordedFailuresOnce(ctx_).value_or(-1), 0);
  EXPECT_EQ(SeenFile(), R"({"seen":{},"forget":0})");
  struct stat sb {};
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
}

// One delivery succeeds, one is refused by the sender and one has no project. Only the first may
// enter the seen set; the others must stay out of it to be tried again.
TEST_F(FailWatchTest, UndeliveredEscalationsAreRetriedNextTick) {
  auto sender = std::make_shared<RecordingSender>();
  sender->refuse = {"t-2"};
  auto fw = Watch(sender);
  Failed("t-1", "client.timeout exceeded");
  Failed("t-2", "context deadline exceeded");
  Failed("t-orphan", "context deadline exceeded", "");

  // The second round must match the first exactly: t-1 is not sent again, and both failures are
  // reported afresh.
  for (int tick = 0; tick < 2; ++tick) {
    auto err = fw.Tick(ctx_);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().Message(),
              "failwatch: 2 escalation(s) undelivered: escalate task t-2 (provider timeout): mailbox full\n"
              "escalate task t-orphan (provider timeout): no project to address");
    EXPECT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(SeenFile(), R"({"seen":{"t-1:provider timeout":0},"forget":0})");
  }
  const std::string each_tick =
      "failwatch: send escalation for t-2: mailbox full\n"
      "failwatch: task t-orphan failed operationally (provider timeout) but has no project to escalate to; not "
      "delivered, will retry\n";
  EXPECT_EQ(TakeLog(), each_tick + each_tick);

  sender->refuse.clear();
  // t-2 now gets through, but the task without a project still fails, so the tick as a whole
  // returns an error.
  auto ticked = fw.Tick(ctx_);
  ASSERT_FALSE(ticked.has_value());
  EXPECT_THAT(ticked.error().Message(), HasSubstr("failwatch: 1 escalation(s) undelivered"));
  ASSERT_EQ(sender->sent.size(), 2u);
  EXPECT_THAT(sender->sent[1].Body, HasSubstr("task t-2:"));
  EXPECT_THAT(SeenFile(), HasSubstr(R"("t-2:provider timeout":0)"));
}

// With no sender installed (or an empty one) the store's own message
// operation carries the escalation to whoever holds lead.
TEST_F(FailWatchTest, WithoutASenderTheStoreDelivers) {
  // The wrapper is a non-null pointer around no function, so a check of the pointer alone would
  // take it for a working sender.
  auto fw = Watch(std::make_shared<wire::EscalationSenderFunc>(nullptr));
  Failed("t-1", "context deadline exceeded");
  auto err = fw.Tick(ctx_);
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().Message(),
              HasSubstr("failwatch: 1 escalation(s) undelivered: escalate task t-1 (provider timeout)"));
  EXPECT_THAT(err.error().Message(), HasSubstr("role unheld"));
  // The failed send leaves no message row behind, so the retry below yields exactly one.
  EXPECT_EQ(Scalar("SELECT count(*) FROM messages"), "0");

  SQL("INSERT INTO workers (id, name, capabilities, status, last_heartbeat, metadata) VALUES ('w1', 'seat-lead', "
      "'[]', 'idle', " +
      std::to_string(kNow) + ", '{\"role\":\"lead\"}')");
  err = fw.Tick(ctx_);
  ASSERT_TRUE(err.has_value()) << err.error().Message();
  // The watch addresses the role "lead"; the stored recipient is the name of the worker holding
  // it.
  EXPECT_EQ(Scalar("SELECT sender || '>' || recipient || ' ' || kind FROM messages"), "failwatch>seat-lead escalation");

  // The same roster the mail transport resolves "lead" against.
  auto roster = adapter_->ListWorkers(ctx_);
  ASSERT_TRUE(roster.has_value()) << roster.error().Message();
  ASSERT_EQ(roster->size(), 1u);
  EXPECT_EQ((*roster)[0].Name, "seat-lead");
  EXPECT_EQ((*roster)[0].Metadata.at("role"), "lead");
}

TEST_F(FailWatchTest, AnUnreadableSeenSetStopsTheWatch) {
  // The JSON is cut off on purpose. Starting with an empty set instead would escalate old failures
  // again.
  ASSERT_TRUE(base::WriteFileMode(path_, "{\"seen\":", 0644).has_value());
  auto fw = watch::NewFailWatch(*adapter_, path_);
  ASSERT_FALSE(fw.has_value());
  EXPECT_THAT(fw.error().Message(),
              ::testing::StartsWith("failwatch load state: watch: parse state \"" + path_ + "\": "));
}

}  // namespace
}  // namespace zk::coord
