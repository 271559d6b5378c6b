/*
 * Runs the start and stop steps inside the test process, on a database in a temporary folder and a
 * free local port. StartServing takes the steps in the order they need, and the tests then end the
 * process in different ways and compare the thread count with the one taken before. Other tests
 * run single steps, or parse flags without a process.
 */
#include "process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "base/log.h"
#include "coordinator_run_test.h"
#include "testlog_test.h"

namespace zk::coordinator {
namespace {

using ::testing::HasSubstr;

// Threads of this process. The one deadline timer of the process, which
// lives to its end, is started first so that it is counted in both.
int tasksOfThisProcess() {
  (void)base::WithTimeout(base::Context(), std::chrono::hours(1)).Cancel;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    // Skips "." and "..", so each entry left is one thread: ".", "..", "41" and "42" count as 2.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

using testing::CapturedLog;

// No mail sender: the failure watch does not start.
const escalationWiring kNoMail = [](watch::FailWatch&, coord::WatchStore&) { return base::Result<bool>(false); };

// Gives each test a folder and a process of its own. The process is held by pointer because its
// threads and hooks keep references to it, so it must not move.
class ProcessSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkprocess-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so dir_ is copied from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    p_ = New();
  }
  void TearDown() override {
    // The process goes first: its threads are joined and its store let go while the files still
    // exist.
    p_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Each call gives a process on the same database and port, which lets a test set two of them
  // against one lock.
  std::unique_ptr<coordinatorProcess> New() {
    auto p = std::make_unique<coordinatorProcess>();
    p->flags.db = dir_ + "/zelto.db";
    p->flags.addr = "127.0.0.1:" + std::to_string(port_);
    p->flags.rate_limit = 1200;
    return p;
  }
  // Every step up to serving.
  void StartServing() {
    startSignalWatch(*p_);
    ASSERT_TRUE(openDatabase(*p_));
    configureServer(*p_);
    // The empty answers keep variables set on the test machine from changing the result.
    ASSERT_TRUE(configureUpdates(*p_, [](const std::string&) { return std::string(); }));
    makeServer(*p_);
    ASSERT_TRUE(checkPipelines(*p_));
    startBackground(*p_, kNoMail);
    ASSERT_TRUE(listen(*p_));
    // Returns before its thread is serving, hence the wait below; without it a test could stop a
    // server that had not begun.
    startServing(*p_);
    while (!p_->http.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string dir_;
  int port_ = testing::freePort();
  std::unique_ptr<coordinatorProcess> p_;
};

TEST_F(ProcessSteps, OpenDatabaseLocksItAndPreparesTheStore) {
  CapturedLog log;
  ASSERT_TRUE(openDatabase(*p_));
  ASSERT_NE(p_->st, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/blobs"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/secret.key"));
  // One joined string, so it checks the order of the three lines as well as their text.
  EXPECT_THAT(log.Text(), HasSubstr("database: " + dir_ + "/zelto.db (created new)\nfile store: " + dir_ +
                                    "/blobs\nsecrets-at-rest: encrypted (key " + dir_ + "/secret.key)\n"));

  // The lock refuses a second holder even within one process, so the pid in the message is this
  // test's own. The null store shows that the refusal came before the open.
  auto second = New();
  auto opened = openDatabase(*second);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(),
            "database " + dir_ + "/zelto.db: another coordinator holds it (pid " + std::to_string(getpid()) + ")");
  EXPECT_EQ(second->st, nullptr);
}

TEST_F(ProcessSteps, UpdateSettingsComeFromTheFlagElseTheEnvironment) {
  ASSERT_TRUE(openDatabase(*p_));
  const std::map<std::string, std::string> env = {{"ZELTO_COORDINATOR_UPDATE_PIN", "7"},
                                                  {"ZELTO_COORDINATOR_DOWNGRADE_SAME_SCHEMA", "7"}};
  auto getenv = [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  ASSERT_TRUE(configureUpdates(*p_, getenv));
  EXPECT_EQ(p_->update_opts.Pin, 7);
  EXPECT_EQ(p_->update_opts.DowngradeSameSchema, 7);
  EXPECT_EQ(p_->server_options.UpdatePin, 7);
  EXPECT_FALSE(p_->server_options.UpdateOpts) << "no channel, no update route";
  EXPECT_TRUE(p_->update_opts.BeforeReplace);
  EXPECT_TRUE(p_->update_opts.OnCheck);

  // The variable still says 7, so a pin of 5 shows that the flag wins. The second call writes over
  // what the first one set.
  p_->flags.update_pin = "5";
  // configureUpdates only stores the URL and checks nothing, so no server has to answer there.
  p_->flags.update_url = "http://127.0.0.1:1/update";
  ASSERT_TRUE(configureUpdates(*p_, getenv));
  EXPECT_EQ(p_->update_opts.Pin, 5);
  ASSERT_TRUE(p_->server_options.UpdateOpts);
  EXPECT_EQ(p_->server_options.UpdateOpts->BaseURL, "http://127.0.0.1:1/update");

  // Not a number, so the step fails and puts its "update: " prefix before the reason.
  p_->flags.update_pin = "five";
  auto configured = configureUpdates(*p_, getenv);
  ASSERT_FALSE(configured.has_value());
  const base::Error err = configured.error();
  EXPECT_TRUE(err.Message().starts_with("update: ")) << err.Message();
}

// Whatever ends the process's context, everything stops, and only a stop
// nothing asked for is an error.
TEST_F(ProcessSteps, ATakeOverStopsEverythingAndLeavesNoThread) {
  // Counted before the first step, so a thread that outlives the stop shows as a difference.
  const int before = tasksOfThisProcess();
  CapturedLog log;
  StartServing();
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(30));
  auto res = client.Get("/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  requestTakeOver(*p_);
  requestTakeOver(*p_);  // an update that lands twice stops once
  waitForStop(*p_);
  // Succeeds because the take-over counts as asking for the stop. finish is not called here: with
  // the request noted, it would exec over the test program.
  EXPECT_TRUE(stopAll(*p_));
  EXPECT_TRUE(p_->take_over.Requested());
  // p_ still exists, so it is stopAll that joined the threads and not the destructor.
  EXPECT_EQ(tasksOfThisProcess(), before);
  const std::string text = log.Text();
  const std::string line = "self-update: stopping to restart into the installed build\n";
  // Searching from the front and from the back lands on the same place unless the line was logged
  // twice.
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

TEST_F(ProcessSteps, ServingThatEndsByItselfEndsTheProcessWithAnError) {
  const int before = tasksOfThisProcess();
  CapturedLog log;
  StartServing();
  // Stops the HTTP server directly, with no signal and no take-over noted. The serving thread then
  // cancels the context, which releases waitForStop.
  p_->http.Stop();
  waitForStop(*p_);
  auto stopped = stopAll(*p_);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "http: Server closed");
  EXPECT_EQ(tasksOfThisProcess(), before);
  // finish closes the store and returns 0 even though stopAll gave an error; that error is the
  // caller's to report.
  EXPECT_EQ(finish(*p_), 0);
  EXPECT_THAT(log.Text(), HasSubstr("zelto-coordinator: stopped\n"));
}

// Each group of flags is defined: one flag of each, and the ends.
TEST(CoordinatorFlags, ParseIntoTheirFieldsOrEndTheProgram) {
  std::vector<std::string> args = {"zelto-coordinator", "-db",        "x.db",  "-update-interval", "2h",
                                   "-update-now",       "-tags-file", "t.json"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change while it is in use.
  for (std::string& a : args) argv.push_back(a.data());
  Flags f;
  // nullopt means carry on; a number is the status to exit with, as the loop below shows.
  EXPECT_EQ(parseFlags(static_cast<int>(argv.size()), argv.data(), f), std::nullopt);
  EXPECT_EQ(f.db, "x.db");
  EXPECT_EQ(f.update_interval, std::chrono::hours(2));
  EXPECT_TRUE(f.update_now);
  EXPECT_EQ(f.tags_file, "t.json");
  // Neither this flag nor the rate limit was given, so these are the defaults.
  EXPECT_EQ(f.addr, ":7000");
  EXPECT_EQ(f.rate_limit, 1200);

  for (const auto& [arg, code] : std::vector<std::pair<std::string, int>>{{"-help", 0}, {"-no-such-flag", 2}}) {
    std::vector<std::string> one = {"zelto-coordinator", arg};
    std::vector<char*> one_argv = {one[0].data(), one[1].data()};
    Flags g;
    EXPECT_EQ(parseFlags(2, one_argv.data(), g), code) << arg;
  }
}

}  // namespace
}  // namespace zk::coordinator
