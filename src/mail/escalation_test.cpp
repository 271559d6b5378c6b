/*
 * Checks how failwatch escalations are routed to mail or kept on the store. The fixture writes a
 * mail.env under home_, wireFailwatchEscalations loads it and, when it accepts the account, puts a
 * sender into the slot; messages given to that sender then end in the recording transport or in
 * the roster store, where the tests count them. Two table tests cover the role and recipient
 * lookups on their own, and the last test runs a real watch against a server that never answers.
 * The fixture redirects the process-wide log and an environment variable, so SetUp must come
 * before any wiring and TearDown must undo the redirection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/log.h"
#include "httpc/mailserver_test.h"
#include "mail/env_test.h"
#include "mail/escalation_internal.h"
#include "watch/failwatch.h"

namespace zk::mail {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Goes into each mail.env written here and is then searched for in the captured log, so it has to
// be a string that no ordinary log line would contain.
constexpr const char* kEscalationPassword = "pw-never-in-a-log-3c1";

// Stands in for the watch: a null sender after wiring means nothing was installed, and the tests
// send through whatever was.
class Slot final : public wire::EscalationSenderSlot {
 public:
  void SetSender(std::shared_ptr<wire::EscalationSender> s) override { sender = std::move(s); }
  std::shared_ptr<wire::EscalationSender> sender;
};

// The mail side of the routing. Its "mail-" identifiers differ from the store's "stored-" ones, so
// the returned identifier alone tells which way a message went.
class Recorder final : public wire::EscalationSender {
 public:
  base::Result<std::string> SendMessage(const base::Context&, const wire::Message& m) override {
    sent.push_back(m);
    // The size is read after the push, so the first message gets "mail-1".
    return std::string("mail-") + std::to_string(sent.size());
  }
  std::vector<wire::Message> sent;
};

// Serves both as the roster that recipients are resolved against and as the place where messages
// without a mailbox stay. Setting list_error makes the roster lookup fail while the stored
// messages remain countable.
class RosterStore final : public wire::EscalationStore {
 public:
  base::Result<std::vector<wire::Worker>> ListWorkers(const base::Context&) override {
    if (list_error) return base::Fail(list_error);
    return workers;
  }
  base::Result<std::string> SendMessage(const base::Context&, const wire::Message& m) override {
    stored.push_back(m);
    return std::string("stored-") + std::to_string(stored.size());
  }
  std::vector<wire::Worker> workers;
  std::vector<wire::Message> stored;
  base::Error list_error;
};

// An empty role leaves the "role" key out of the metadata altogether rather than storing an empty
// value. The heartbeat matters where several workers hold one role.
wire::Worker roleWorker(std::string name, std::string role, std::string status = "idle", int64_t heartbeat = 100) {
  wire::Worker w;
  w.Name = std::move(name);
  w.Status = std::move(status);
  w.LastHeartbeat = heartbeat;
  if (!role.empty()) w.Metadata["role"] = std::move(role);
  return w;
}

class WiringTest : public testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // The path is built from home_, so this has to follow the base class's SetUp.
    setenv("ZELTO_CONFIG_DIR", (home_ + "/cfg").c_str(), 1);
    base::SetLogOutput(&log_);
    // The tests compare whole log texts for equality, which a timestamp would break.
    base::SetLogTimestamps(false);
  }
  void TearDown() override {
    // The log holds a pointer to log_, which is destroyed with the fixture, so it must be taken
    // back here.
    base::SetLogOutput(nullptr);
    base::SetLogTimestamps(true);
    EnvTest::TearDown();
  }
  void MailEnv(const std::string& address, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write,
               const std::string& extra = "") {
    Write("cfg/mail.env",
          "MAIL_ADDRESS=" + address + "\nMAIL_PASS=" + kEscalationPassword +
              "\nMAIL_SMTP=127.0.0.1:2525\nMAIL_IMAP=127.0.0.1:1143\n" + extra,
          mode);
  }
  // Empties the buffer as well, so each check sees only what was logged since the one before.
  std::string TakeLog() {
    std::string s = log_.str();
    log_.str("");
    return s;
  }

  std::ostringstream log_;
  Slot slot_;
  RosterStore store_;
  std::shared_ptr<Recorder> mail_ = std::make_shared<Recorder>();
  // Hands out the same recorder at each call, so what an installed sender mails can be read back
  // through mail_. It captures this and must not outlive the fixture.
  transportConstructor make_ = [this] { return mail_; };
};

// A seat without a usable sentinel account is a normal outcome: the call succeeds with false,
// leaves the slot empty and explains itself in the log. Just the last setup, with the right
// address and mode, yields true.
TEST_F(WiringTest, OnlyTheSentinelAccountInstallsTheSender) {
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string log;  // the whole log
  };
  // The cases go from no file at all, through files the loader refuses, to files that load but
  // name another account. "Sentinel@" shows that the account name is compared with its case.
  std::vector<Case> cases{
      {"missing", [] {}, "email escalation is not configured (optional); the coordinator runs without it\n"},
      {"0644", [&] { MailEnv("sentinel@example.test", owner_only | fs::perms::group_read | fs::perms::others_read); },
       "failwatch not wired (escalations over mail are off): mail.env refused: " + home_ +
           "/cfg/mail.env has mode 0644; it holds a password and must be 0600\n"},
      {"unknown key", [&] { MailEnv("sentinel@example.test", owner_only, "MAIL_TOKEN=tok-secret\n"); },
       "failwatch not wired (escalations over mail are off): mail.env refused: " + home_ +
           "/cfg/mail.env:5: unknown key (accepted: MAIL_ADDRESS, MAIL_USER, MAIL_PASS, MAIL_SMTP, MAIL_IMAP)\n"},
      {"capital S", [&] { MailEnv("Sentinel@example.test"); },
       "failwatch not wired (escalations over mail are off): this seat's mail.env is not the sentinel@ account\n"},
      {"another name", [&] { MailEnv("lead@example.test"); },
       "failwatch not wired (escalations over mail are off): this seat's mail.env is not the sentinel@ account\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so that "missing" really has none and each other case
    // starts afresh; removing a file that does not exist is no error.
    fs::remove(home_ + "/cfg/mail.env");
    c.setup();
    auto installed = wireFailwatchEscalations(&slot_, &store_, LoadMailConfig, make_);
    ASSERT_TRUE(installed) << installed.error().Message();
    // The result holds a value, checked above, and that value is false: not installed, yet not
    // failed.
    EXPECT_FALSE(*installed);
    EXPECT_EQ(slot_.sender, nullptr);
    std::string log = TakeLog();
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(log.find(kEscalationPassword), std::string::npos);
    // The unknown-key case puts this value in the file; the message may list the accepted keys but
    // must not echo the refused line.
    EXPECT_EQ(log.find("tok-secret"), std::string::npos);
  }

  MailEnv("sentinel@example.test");
  auto installed = wireFailwatchEscalations(&slot_, &store_, LoadMailConfig, make_);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_TRUE(*installed);
  ASSERT_NE(slot_.sender, nullptr);
  // A successful wiring says nothing.
  EXPECT_EQ(TakeLog(), "");
}

// Missing arguments, a failing config source and a constructor without a transport are errors,
// unlike an unsuitable mail.env, which gives false.
TEST_F(WiringTest, ErrorsOnlyForWhatTheCallerGotWrong) {
  MailEnv("sentinel@example.test");
  auto r = wireFailwatchEscalations(nullptr, &store_, LoadMailConfig, make_);
  EXPECT_EQ(r.error().Message(), "wire failwatch escalations: no failwatch");
  r = wireFailwatchEscalations(&slot_, nullptr, LoadMailConfig, make_);
  EXPECT_EQ(r.error().Message(), "wire failwatch escalations: no roster to resolve recipients against");

  // An error of the test's own, to show that the wiring adds its prefix but keeps the cause, so
  // that base::Is still finds it.
  base::Error odd = base::NewError("config source broke");
  r = wireFailwatchEscalations(
      &slot_, &store_, [&] { return base::Result<MailConfig>(base::Fail(odd)); }, make_);
  EXPECT_EQ(r.error().Message(), "wire failwatch escalations: config source broke");
  EXPECT_TRUE(base::Is(r.error(), odd));

  // Two ways of having no transport: a null pointer, and a non-null sender object wrapped around a
  // null function. A plain pointer check would catch only the first.
  for (transportConstructor nil :
       std::vector<transportConstructor>{[] { return std::shared_ptr<wire::EscalationSender>(); },
                                         [] { return std::make_shared<wire::EscalationSenderFunc>(nullptr); }}) {
    r = wireFailwatchEscalations(&slot_, &store_, LoadMailConfig, nil);
    EXPECT_EQ(r.error().Message(),
              "wire failwatch escalations: the transport constructor returned no transport; escalations stay on the "
              "store rather than being routed into a nil sender that would panic on the first tick");
  }
  // None of the failed calls above may have left a sender behind.
  EXPECT_EQ(slot_.sender, nullptr);
}

// Maps a role to its mailbox name, with an empty result for a role that has none. The match minds
// case, so "Lead" fails, and "support-" needs a valid name after the dash: "support-db" passes,
// "support-" and "support-a b" do not.
TEST(MailboxRoleTest, Table) {
  // clang-format off
  struct Case { std::string role, want; } cases[] = {
      {"lead", "lead"}, {"sentinel", "sentinel"}, {"detector", "detector"}, {"zelto", "zelto"},
      {"support-db", "support-db"}, {"support-", ""}, {"support-a b", ""}, {"Lead", ""},
      {"planner", ""}, {"", ""},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(mailboxRoleFor(c.role), c.want) << c.role;
}

// A recipient may be a worker's name, a role, or "name:role". For "host1:monitor" the named worker
// is offline, so the answer is m2, the other monitor; "r1:reviewer" keeps r1, which is working.
// "all" passes through without a role.
TEST(ResolveAgainstRosterTest, Table) {
  std::vector<wire::Worker> roster{
      roleWorker("a-lead", "lead", "offline", 300), roleWorker("b-lead", "lead", "idle", 200),
      roleWorker("lead", "coder", "idle", 100),     roleWorker("host1:monitor", "monitor", "offline", 50),
      roleWorker("m2", "monitor", "working", 60),   roleWorker("r1", "reviewer", "working", 10),
  };
  // clang-format off
  struct Case { std::string recipient, holder, role, err; } cases[] = {
      {"lead",          "lead",   "coder",   ""},  // a worker named so wins over the role
      {"reviewer",      "r1",     "reviewer", ""},
      {"all",           "all",    "",        ""},
      {"r1:reviewer",   "r1",     "reviewer", ""},
      {"host1:monitor", "m2",     "monitor", ""},  // offline under that name: the role's holder
      {"x:planner",     "", "", "escalation to \"x:planner\": role unheld"},
      {"planner",       "", "", "escalation to \"planner\": role unheld — no registered worker holds that role, so there is no address to send it to"},
      {"a:b:c",         "", "", "escalation: malformed address"},
      {"",              "", "", "escalation: malformed address"},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto got = resolveAgainstRoster(roster, c.recipient);
    // An empty err marks a case that must resolve; the others are compared by their full message.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.recipient << ": " << got.error().Message();
      EXPECT_EQ(got->Holder, c.holder) << c.recipient;
      EXPECT_EQ(got->Role, c.role) << c.recipient;
    } else {
      ASSERT_FALSE(got) << c.recipient;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // The role's holder is the newest heartbeat, offline or not.
  std::vector<wire::Worker> leads{roleWorker("a-lead", "lead", "offline", 300),
                                  roleWorker("b-lead", "lead", "idle", 200)};
  // Heartbeat 300 beats 200, although b-lead is idle and a-lead offline.
  EXPECT_EQ(resolveAgainstRoster(leads, "lead")->Holder, "a-lead");
  EXPECT_TRUE(base::Is(resolveAgainstRoster(leads, "planner").error(), wire::ErrRoleUnheld()));
  EXPECT_TRUE(base::Is(resolveAgainstRoster(leads, "a:b:c").error(), wire::ErrMalformedAddress()));
}

// One installed sender serves both routes and chooses by the resolved role, not by how the
// recipient is spelled: "lead-ish" looks like a lead but holds "planner", which has no mailbox.
TEST_F(WiringTest, MailboxRolesAreMailedTheRestStayOnTheStore) {
  store_.workers = {roleWorker("seat-lead", "lead"), roleWorker("lead-ish", "planner"),
                    roleWorker("helpdesk", "support-db")};
  MailEnv("sentinel@example.test");
  ASSERT_TRUE(*wireFailwatchEscalations(&slot_, &store_, LoadMailConfig, make_));
  auto ctx = base::Context::Background();
  wire::Message m;
  m.Sender = "failwatch";
  m.Project = "alpha";
  m.Kind = "escalation";
  m.Body = "Operational failure on task t1: provider timeout";

  m.Recipient = "lead";
  EXPECT_EQ(*slot_.sender->SendMessage(ctx, m), "mail-1");
  m.Recipient = "support-db";
  EXPECT_EQ(*slot_.sender->SendMessage(ctx, m), "mail-2");
  ASSERT_EQ(mail_->sent.size(), 2u);
  // The mail keeps the role as its recipient, not "seat-lead", the worker that holds it.
  EXPECT_EQ(mail_->sent[0].Recipient, "lead");
  EXPECT_EQ(mail_->sent[0].Project, "alpha");
  EXPECT_EQ(mail_->sent[1].Recipient, "support-db");

  m.Recipient = "lead-ish";
  // Three sends give three stored records, but the comparison below allows a single log line, so
  // the notice must not be repeated for each message.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*slot_.sender->SendMessage(ctx, m), "stored-" + std::to_string(i + 1));
  ASSERT_EQ(store_.stored.size(), 3u);
  EXPECT_EQ(store_.stored[0].Recipient, "lead-ish");
  EXPECT_EQ(TakeLog(),
            "failwatch: \"lead-ish\" holds the role \"planner\", which has no mail account; escalations addressed to "
            "it stay on the store\n");

  // Neither a worker's name nor a held role, so the send fails instead of falling back to the
  // store.
  m.Recipient = "manager";
  auto r = slot_.sender->SendMessage(ctx, m);
  EXPECT_TRUE(base::Is(r.error(), wire::ErrRoleUnheld()));
  // Set after the wiring and still effective, which shows that the roster is read when a message
  // is sent, not once at installation.
  store_.list_error = base::NewError("database is locked");
  r = slot_.sender->SendMessage(ctx, m);
  EXPECT_EQ(r.error().Message(), "escalation: resolve \"manager\": database is locked");
  // Neither failed send may have left a message on either side.
  EXPECT_EQ(mail_->sent.size(), 2u);
  EXPECT_EQ(store_.stored.size(), 3u);
}

using httpc::testing::SilentListener;

// Reports the same failed tasks whenever asked, so the first tick already has something to
// escalate.
class TaskList final : public watch::FailWatchStore {
 public:
  base::Result<std::vector<wire::Task>> FailedTasks(const base::Context&) override { return tasks; }
  base::Result<std::string> SendMessage(const base::Context&, const wire::Message&) override {
    return std::string("stored");
  }
  std::vector<wire::Task> tasks;
};

// Cancelling the watch must interrupt a mail in progress instead of waiting for the mail library's
// own timeout.
TEST_F(WiringTest, TheWatchStopsPromptlyWhileAMailHangsAtTheServer) {
  using namespace std::chrono_literals;
  SilentListener silent;
  // Written directly because MailEnv fixes the server addresses, while here both must point at the
  // listener.
  Write("cfg/mail.env",
        "MAIL_ADDRESS=sentinel@example.test\nMAIL_PASS=" + std::string(kEscalationPassword) +
            "\nMAIL_SMTP=" + silent.Address() + "\nMAIL_IMAP=" + silent.Address() + "\n",
        fs::perms::owner_read | fs::perms::owner_write);
  store_.workers = {roleWorker("seat-lead", "lead")};
  TaskList failed;
  wire::Task t;
  t.ID = "t1";
  t.Status = "failed";
  t.Project = "alpha";
  t.ResultRef = "context deadline exceeded";
  failed.tasks = {t};
  auto fw = watch::NewFailWatch(failed, home_ + "/failwatch.json");
  ASSERT_TRUE(fw) << fw.error().Message();
  // This entry point takes neither loader nor constructor, so the recorder is not involved and a
  // real connection is made.
  auto installed = WireFailwatchEscalations(&*fw, &store_);
  ASSERT_TRUE(installed && *installed);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err;
  std::chrono::steady_clock::time_point returned;
  // The thread gets its own copy of the context and the rest by reference. err and returned are
  // written there without a lock and may be read only after join, which orders the accesses.
  std::thread runner([&, ctx = ctx] {
    if (auto ran = fw->Run(ctx, 20ms); !ran) err = ran.error();
    returned = std::chrono::steady_clock::now();
  });
  // The first tick's mail is waiting for a greeting.
  EXPECT_TRUE(silent.WaitForConnection(60s));
  // Taken before cancel, so the measured span covers the whole reaction.
  const auto cancelled = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  // libcurl would wait 30 s for the greeting; 10 s is far beyond what a
  // loaded machine takes to act on the cancel.
  EXPECT_LT(returned - cancelled, 10s);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.Message();
  EXPECT_EQ(TakeLog().find(kEscalationPassword), std::string::npos);
}

}  // namespace
}  // namespace zk::mail
