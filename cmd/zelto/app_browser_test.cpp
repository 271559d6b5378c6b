// /app in a real browser (Debian's chromium, headless) against this build's
// coordinator, its advice followed to the letter with this build's zelto:
// each command the page shows is run as it stands, by whom the page says.
// Skipped when chromium is not installed (scripts/install-deps installs it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "httpc/httpc.h"
#include "httpd/browser_test.h"
#include "program_test.h"

namespace zelto_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zk::httpd::testing::Cdp;

class AppInBrowser : public SeatsProgram {
 protected:
  void SetUp() override {
    chromium_ = zk::httpd::testing::ChromiumOnPath();
    if (chromium_.empty()) GTEST_SKIP() << "chromium is not on PATH (scripts/install-deps installs it)";
    SeatsProgram::SetUp();
  }

  void OpenBrowser() {
    ASSERT_EQ(browser_.Launch(chromium_), "");
    page_ = browser_.AttachFirstPage();
    ASSERT_FALSE(page_.empty()) << browser_.Log();
    ASSERT_EQ(browser_.Navigate(page_, coord_->URL() + "/app"), "");
  }

  Cdp Eval(const std::string& script) { return browser_.Evaluate(page_, script); }
  std::string Shown() { return Eval("document.body.innerText").get<std::string>(); }
  // Every command the page shows, each the whole text of a block of its own.
  std::vector<std::string> Commands() {
    return Eval("[...document.querySelectorAll('pre')].map((p) => p.textContent)").get<std::vector<std::string>>();
  }

  // Does what the script starts, which ends in the page loading anew.
  void AndReload(const std::string& script) {
    browser_.ForgetEvents();
    Eval(script + ";true");
    ASSERT_TRUE(browser_.WaitEvent("Page.loadEventFired", page_)) << Shown();
  }
  void Reload() { AndReload("location.reload()"); }
  void SignIn(int form, const std::string& user, const std::string& password) {
    AndReload("const f=document.forms[" + std::to_string(form) + "];f.username.value=" + Quote(user) +
              ";f.password.value=" + Quote(password) + ";f.requestSubmit()");
  }
  static std::string Quote(const std::string& s) { return zk::base::json::Marshal(s).value_or("\"\""); }

  // A person's home and what zelto finds in it: no token and no
  // coordinator until the page's lines put them there.
  std::map<std::string, std::string> PersonEnv(const std::string& name) {
    const std::string home = Home(name);
    return {{"HOME", home}, {"ZELTO_CONFIG_DIR", home + "/.zelto"}, {"TZ", "UTC"}};
  }
  std::map<std::string, std::string> AdminEnv() {
    const std::string home = Home("admin");
    return {{"HOME", home},
            {"ZELTO_CONFIG_DIR", home + "/.zelto"},
            {"ZELTO_COORDINATOR", coord_->URL()},
            {"ZELTO_TOKEN", admin_},
            {"TZ", "UTC"}};
  }

  // The line as a shell runs it, with this build's zelto first on PATH.
  run Line(const std::string& line, std::map<std::string, std::string> env, const std::string& stdin_text = "") {
    zk::base::RunOptions o;
    o.Argv = {"/bin/bash", "-c", line};
    o.InheritEnv = false;
    env["PATH"] = std::filesystem::path(ZK_ZELTO_BIN).parent_path().string() + ":/usr/bin:/bin";
    for (const auto& [k, v] : env) o.Env.push_back(k + "=" + v);
    o.StdinText = stdin_text;
    o.Timeout = std::chrono::seconds(60);
    auto r = zk::base::RunProgram(o);
    if (!r) {
      ADD_FAILURE() << line << ": " << r.error().Message();
      return {};
    }
    EXPECT_EQ(r->ExitCode, 0) << line << "\n" << r->Stdout << r->Stderr;
    return {r->ExitCode, r->Stdout, r->Stderr};
  }
  // The secret the administrator's token line shows once.
  static std::string SecretShown(const run& r) {
    const size_t at = r.out.find("secret: ");
    if (at == std::string::npos) return "";
    return r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
  }

  std::string Task(const std::string& brief) {
    auto added = coord_->Raw("POST", "/tasks", admin_, R"({"brief":)" + Quote(brief) + "}");
    EXPECT_EQ(added.Status, 200) << added.Body;
    auto v = zk::base::json::Parse(added.Body);
    const auto* id = v ? v->Find("id") : nullptr;
    return id ? id->Text : "";
  }
  std::string Status(const std::string& task) {
    return SQL("SELECT status || ' ' || COALESCE(result_ref, '') FROM tasks WHERE id = '" + task + "';");
  }
  std::string Cookie(const std::string& user, const std::string& password) {
    auto req = zk::httpc::NewRequest("POST", coord_->URL() + "/login",
                                     R"({"username":)" + Quote(user) + R"(,"password":)" + Quote(password) + "}");
    if (!req) return "";
    req->Header.push_back({"Content-Type", "application/json"});
    auto resp = zk::httpc::SharedClient(std::chrono::seconds(30)).Do(zk::base::Context::Background(), *req);
    if (!resp || resp->Status != 200) return "";
    const std::string set = resp->Get("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
  int Finish(const std::string& task, const std::string& cookie, const std::string& token) {
    auto req = zk::httpc::NewRequest("POST", coord_->URL() + "/tasks/" + task + "/complete",
                                     R"({"resultRef":"done by someone else"})");
    if (!req) return 0;
    req->Header.push_back({"Content-Type", "application/json"});
    req->Header.push_back({"Origin", coord_->URL()});
    if (!cookie.empty()) req->Header.push_back({"Cookie", cookie});
    if (!token.empty()) req->Header.push_back({"Authorization", "Bearer " + token});
    auto resp = zk::httpc::SharedClient(std::chrono::seconds(30)).Do(zk::base::Context::Background(), *req);
    return resp ? resp->Status : 0;
  }

  std::string chromium_;
  zk::httpd::testing::HeadlessChromium browser_;
  std::string page_;
};

// The README's keep-alive line, which the page shows as it is.
std::string heartbeatLine() {
  std::string line = readmeBlock("keep-alive");
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// A user an administrator made signs in, has the administrator run the
// line the page gives them, runs their own two lines, then Takes and
// presses Done on the page: the task is done, as theirs. Meanwhile nobody
// else finishes it: not another signed-in person, nor a user token of the
// person's name.
TEST_F(AppInBrowser, APersonAnAdministratorMadeTakesAndFinishesATask) {
  ASSERT_NO_FATAL_FAILURE(StartCoordinator());
  for (const char* who : {"ann", "bob"}) {
    ASSERT_EQ(coord_
                  ->Raw("POST", "/accounts", admin_,
                        R"({"username":")" + std::string(who) + R"(","password":"a long password 1","role":"user"})")
                  .Status,
              200);
  }
  const std::string task = Task("finish me on the page");
  ASSERT_NO_FATAL_FAILURE(OpenBrowser());
  ASSERT_NO_FATAL_FAILURE(SignIn(0, "ann", "a long password 1"));

  const std::vector<std::string> advice = Commands();
  ASSERT_EQ(advice, (std::vector<std::string>{"zelto token create --role runner --session --name ann",
                                              "zelto init --coordinator " + coord_->URL() + " --token -",
                                              "zelto session register --name ann", heartbeatLine()}))
      << Shown();
  const std::string secret = SecretShown(Line(advice[0], AdminEnv()));
  ASSERT_FALSE(secret.empty());
  const auto ann = PersonEnv("ann");
  Line(advice[1], ann, secret + "\n");
  Line(advice[2], ann);

  ASSERT_NO_FATAL_FAILURE(Reload());
  EXPECT_THAT(Shown(), HasSubstr("This page keeps it alive while it is open"));
  ASSERT_NO_FATAL_FAILURE(AndReload("document.querySelector('button[onclick*=\"/claim\"]').click()"));
  EXPECT_THAT(Shown(), HasSubstr("My tasks (1)"));
  EXPECT_THAT(Status(task), ::testing::StartsWith("claimed "));

  const std::string bob = Cookie("bob", "a long password 1");
  ASSERT_FALSE(bob.empty());
  EXPECT_EQ(Finish(task, bob, ""), 403);
  EXPECT_EQ(Finish(task, "", coord_->MintToken("ann", "user")), 403);
  EXPECT_THAT(Status(task), ::testing::StartsWith("claimed "));

  ASSERT_NO_FATAL_FAILURE(AndReload("document.querySelector('button[onclick*=\"/complete\"]').click()"));
  EXPECT_THAT(Shown(), HasSubstr("My tasks (0)"));
  EXPECT_EQ(Status(task), "done done by ann\n");
}

// A sign-up's page says what it cannot do and what needs an administrator,
// and each way it gives works: with a token the administrator mints, the
// person takes and finishes from the command line (the page offers no Take
// or Done, and does not pretend to keep the worker alive); with an account
// the administrator makes in its place, the page works.
TEST_F(AppInBrowser, ASignUpIsToldWhatItCannotDoAndEachWayOnWorks) {
  ASSERT_NO_FATAL_FAILURE(StartCoordinator({"-allow-signup"}));
  const std::string first = Task("take me from the command line");
  ASSERT_NO_FATAL_FAILURE(OpenBrowser());
  ASSERT_NO_FATAL_FAILURE(SignIn(1, "sue", "a long password 1"));
  EXPECT_THAT(Shown(), HasSubstr("Your account \u201csue\u201d was not made by an administrator, so its name is one "
                                 "you chose and this page takes, finishes and keeps alive no worker for it"));
  const std::vector<std::string> advice = Commands();
  ASSERT_EQ(advice, (std::vector<std::string>{"zelto account rm sue", "zelto account create sue --password -",
                                              "zelto token create --role runner --session --name sue",
                                              "zelto init --coordinator " + coord_->URL() + " --token -",
                                              "zelto session register --name sue", "zelto task claim <task id>",
                                              "zelto task done <task id>", heartbeatLine()}))
      << Shown();

  const auto admin = AdminEnv();
  const std::string secret = SecretShown(Line(advice[2], admin));
  ASSERT_FALSE(secret.empty());
  const auto sue = PersonEnv("sue");
  Line(advice[3], sue, secret + "\n");
  Line(advice[4], sue);

  ASSERT_NO_FATAL_FAILURE(Reload());
  EXPECT_EQ(Eval("typeof seat"), "undefined") << "the page beats for a worker it cannot keep alive";
  EXPECT_THAT(Shown(), Not(HasSubstr("This page keeps it alive")));
  EXPECT_THAT(Shown(), HasSubstr("Up for grabs (1)"));
  EXPECT_EQ(Eval("document.querySelectorAll('button[onclick*=\"/claim\"]').length"), 0) << Shown();
  auto with_task = [&](std::string line, const std::string& id) { return line.replace(line.find("<task id>"), 9, id); };
  Line(with_task(advice[5], first), sue);
  ASSERT_NO_FATAL_FAILURE(Reload());
  EXPECT_THAT(Shown(), HasSubstr("My tasks (1)"));
  EXPECT_EQ(Eval("document.querySelectorAll('button[onclick*=\"/complete\"]').length"), 0) << Shown();
  Line(with_task(advice[6], first), sue);
  EXPECT_THAT(Status(first), ::testing::StartsWith("done "));

  // The other way: an account the administrator makes in place of hers.
  const std::string second = Task("take me on the page");
  Line(advice[0], admin);
  Line(advice[1], admin, "a new long password 2\n");
  ASSERT_NO_FATAL_FAILURE(Reload());
  ASSERT_NO_FATAL_FAILURE(SignIn(0, "sue", "a new long password 2"));
  EXPECT_THAT(Shown(), Not(HasSubstr("was not made by an administrator")));
  EXPECT_EQ(Eval("typeof seat"), "string");
  ASSERT_NO_FATAL_FAILURE(AndReload("document.querySelector('button[onclick*=\"/claim\"]').click()"));
  ASSERT_NO_FATAL_FAILURE(AndReload("document.querySelector('button[onclick*=\"/complete\"]').click()"));
  EXPECT_EQ(Status(second), "done done by sue\n");
}

// A page gone stale: its Take of a task another person took meanwhile, and
// its Done of a task no longer the person's, each say what happened in a
// sentence on the page reloaded to show the task as it now is, once.
TEST_F(AppInBrowser, AStaleTakeOrDoneSaysWhatHappenedAndShowsTheTaskAsItIs) {
  ASSERT_NO_FATAL_FAILURE(StartCoordinator());
  ASSERT_EQ(
      coord_->Raw("POST", "/accounts", admin_, R"({"username":"ann","password":"a long password 1","role":"user"})")
          .Status,
      200);
  for (const char* name : {"ann", "bob"}) {
    ASSERT_EQ(coord_->Raw("POST", "/workers/register", admin_, R"({"name":")" + std::string(name) + R"("})").Status,
              200);
  }
  const std::string task = Task("wanted by two");
  ASSERT_NO_FATAL_FAILURE(OpenBrowser());
  ASSERT_NO_FATAL_FAILURE(SignIn(0, "ann", "a long password 1"));
  EXPECT_THAT(Shown(), HasSubstr("Up for grabs (1)"));

  auto by_bob = coord_->Raw("POST", "/tasks/" + task + "/claim", admin_, R"({"worker":"bob"})");
  ASSERT_EQ(by_bob.Status, 204) << by_bob.Body;
  ASSERT_NO_FATAL_FAILURE(AndReload("document.querySelector('button[onclick*=\"/claim\"]').click()"));
  std::string shown = Shown();
  EXPECT_THAT(shown, HasSubstr("Someone else took this task before you; the page now shows it as it is."));
  EXPECT_THAT(shown, HasSubstr("Up for grabs (0)"));
  EXPECT_THAT(shown, Not(HasSubstr("Failed")));
  EXPECT_THAT(shown, Not(HasSubstr("{")));
  const std::string bob_id = SQL("SELECT id FROM workers WHERE name = 'bob';");
  EXPECT_EQ(SQL("SELECT status || ' ' || assigned_worker FROM tasks WHERE id = '" + task + "';"), "claimed " + bob_id);
  ASSERT_NO_FATAL_FAILURE(Reload());
  EXPECT_THAT(Shown(), Not(HasSubstr("Someone else took this task")));

  // Taken on the page, then let go by an administrator: Done says so.
  const std::string second = Task("let go meanwhile");
  ASSERT_NO_FATAL_FAILURE(Reload());
  ASSERT_NO_FATAL_FAILURE(AndReload("document.querySelector('button[onclick*=\"/claim\"]').click()"));
  EXPECT_THAT(Shown(), HasSubstr("My tasks (1)"));
  const std::string ann_id = SQL("SELECT id FROM workers WHERE name = 'ann';");
  ASSERT_EQ(
      coord_->Raw("POST", "/tasks/" + second + "/release?worker=" + ann_id.substr(0, ann_id.find('\n')), admin_).Status,
      204);
  ASSERT_NO_FATAL_FAILURE(AndReload("document.querySelector('button[onclick*=\"/complete\"]').click()"));
  shown = Shown();
  EXPECT_THAT(shown, HasSubstr("This task is no longer yours: it is queued now; the page now shows it as it is."));
  EXPECT_THAT(shown, HasSubstr("My tasks (0)"));
  EXPECT_EQ(Status(second), "queued \n");
}

}  // namespace
}  // namespace zelto_testing
