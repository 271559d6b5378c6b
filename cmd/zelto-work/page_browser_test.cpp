// The control page in a real browser (Debian's chromium, headless): its
// buttons start and stop the in-process runner, a failed start is an alert,
// and a form or script of another loopback origin changes nothing. Skipped
// when chromium is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "httpd/browser_test.h"
#include "httpd/server.h"
#include "work_internal.h"

namespace zk::workprog {
namespace {

using httpd::testing::Cdp;
using ::testing::HasSubstr;

// Runs that last until stopped; New refuses while refuse is set.
struct browserSeats {
  seatOps Ops() {
    return {.New = [this](const seat::Config&) -> base::Result<std::shared_ptr<runner::Runner>> {
              if (refuse.load()) return base::Fail(base::NewError("runner config: no session transport"));
              return std::shared_ptr<runner::Runner>();
            },
            .Run = [this](runner::Runner&, const base::Context& ctx) -> base::Result<> {
              ++started;
              while (!ctx.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return base::Fail(ctx.Err());
            }};
  }
  std::atomic<bool> refuse{false};
  std::atomic<int> started{0};
};

// One request the page answered.
struct pageHit {
  std::string method, path, origin;
  bool token = false;
  int status = 0;
};

class PageInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = httpd::testing::ChromiumOnPath();
    if (chromium_.empty()) GTEST_SKIP() << "zelto-work: chromium is not on PATH (scripts/install-deps installs it)";
    base::SetLogOutput(&log_);
    seat::Config cfg;
    cfg.Coordinator = "http://coord.invalid:7080";
    cfg.Name = "box";
    manager_ = std::make_unique<workerManager>(cfg, base::Context::Background(), group_, seats_.Ops());
    const int port = page_server_.Listen("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    page_url_ = "http://127.0.0.1:" + std::to_string(port);
    page_ = std::make_unique<controlPage>(*manager_, cfg, pageHosts("127.0.0.1:0", port), "the-page-token",
                                          ownerOnly(port, ::geteuid()));
    page_server_.Handle([this](httpd::Request& q, httpd::Response& a) {
      page_->Serve(q, a);
      std::lock_guard l(mu_);
      hits_.push_back({q.Method, q.Target, q.Header("Origin"), !q.Header("X-Zelto-Control-Token").empty(), a.Status});
    });
    page_server_.Start();
    ASSERT_EQ(browser_.Launch(chromium_), "");
    session_ = browser_.AttachFirstPage();
    ASSERT_FALSE(session_.empty());
  }
  void TearDown() override {
    browser_.Stop();
    other_server_.Stop();
    page_server_.Stop();
    if (manager_) manager_->Stop();
    group_.Stop();
    base::SetLogOutput(nullptr);
  }
  std::vector<pageHit> Hits() {
    std::lock_guard l(mu_);
    return hits_;
  }
  std::string Text() {
    Cdp t = browser_.Evaluate(session_, "document.body.innerText");
    return t.is_string() ? t.get<std::string>() : t.dump();
  }
  // Clicks the page's one button and waits for the reload that follows.
  void ClickAndReload(const std::string& button) {
    browser_.ForgetEvents();
    browser_.Evaluate(session_, "document.querySelector('button." + button + "').click(); true");
    ASSERT_TRUE(browser_.WaitEvent("Page.loadEventFired", session_)) << button;
  }

  std::string chromium_;
  browserSeats seats_;
  base::Group group_;
  std::ostringstream log_;
  std::unique_ptr<workerManager> manager_;
  std::unique_ptr<controlPage> page_;
  std::string page_url_;
  std::mutex mu_;
  std::vector<pageHit> hits_;
  // Last, so gone first: Stop only asks, and a server's destructor waits
  // for handlers that still read what is above.
  httpd::Server page_server_, other_server_;
  httpd::testing::HeadlessChromium browser_;
  std::string session_;
};

TEST_F(PageInBrowser, TheButtonsStartAndStopAndAFailedStartIsAnAlert) {
  ASSERT_EQ(browser_.Navigate(session_, page_url_ + "/"), "");
  EXPECT_THAT(Text(), HasSubstr("○ paused"));

  ClickAndReload("start");
  EXPECT_TRUE(manager_->Running());
  EXPECT_EQ(seats_.started.load(), 1);
  EXPECT_THAT(Text(), HasSubstr("● yes — running as a runner"));
  EXPECT_EQ(browser_.Evaluate(session_, "document.querySelector('button').textContent"), "Stop contributing");

  ClickAndReload("stop");
  EXPECT_FALSE(manager_->Running());
  EXPECT_THAT(Text(), HasSubstr("○ paused"));

  // The refusal's text in an alert, and no reload behind it.
  seats_.refuse = true;
  browser_.ForgetEvents();
  browser_.Evaluate(session_, "document.querySelector('button.start').click(); true");
  auto dialog = browser_.NextEvent("Page.javascriptDialogOpening", session_);
  ASSERT_TRUE(dialog.has_value());
  EXPECT_EQ((*dialog)["type"], "alert");
  EXPECT_EQ((*dialog)["message"], "Failed: 400 create runner: runner config: no session transport\n");
  browser_.Call("Page.handleJavaScriptDialog", {{"accept", true}}, session_);
  EXPECT_FALSE(manager_->Running());
  EXPECT_EQ(seats_.started.load(), 1);

  // Every POST the page took came from itself, with its token.
  for (const auto& h : Hits()) {
    if (h.method != "POST") continue;
    EXPECT_EQ(h.origin, page_url_) << h.path;
    EXPECT_TRUE(h.token) << h.path;
  }
}

TEST_F(PageInBrowser, AnotherOriginsFormAndFetchChangeNothing) {
  // The other site: a form posting to the page, and its scripts' fetches.
  const std::string form = base::Sprintf(R"(<!doctype html><html><body>
<form method="POST" action="%s/start"><input name="go" value="1"></form>
</body></html>)",
                                         page_url_);
  other_server_.Handle([&](httpd::Request&, httpd::Response& a) { a.SetContent(form, "text/html; charset=utf-8"); });
  const int other_port = other_server_.Listen("127.0.0.1", 0);
  ASSERT_GT(other_port, 0);
  other_server_.Start();
  const std::string other = "http://127.0.0.1:" + std::to_string(other_port);

  ASSERT_EQ(browser_.Navigate(session_, other + "/"), "");
  // A script there can neither read the page (and its token) nor send the
  // token header, which needs a preflight the page does not answer; a
  // no-cors POST goes out and is refused.
  Cdp fetched = browser_.Evaluate(session_, base::Sprintf(R"((async () => {
    const out = {};
    try { await (await fetch('%s/')).text(); out.read = 'read'; } catch (e) { out.read = 'blocked'; }
    try {
      await fetch('%s/start', {method: 'POST', headers: {'X-Zelto-Control-Token': 'guess'}});
      out.withToken = 'sent';
    } catch (e) { out.withToken = 'blocked'; }
    const r = await fetch('%s/start', {method: 'POST', mode: 'no-cors'});
    out.noCors = r.type;
    return out;
  })())",
                                                          page_url_, page_url_, page_url_));
  EXPECT_EQ(fetched, Cdp({{"read", "blocked"}, {"withToken", "blocked"}, {"noCors", "opaque"}}));

  // The form's post lands on the page's refusal.
  browser_.ForgetEvents();
  browser_.Evaluate(session_, "document.forms[0].submit(); true");
  ASSERT_TRUE(browser_.WaitEvent("Page.loadEventFired", session_));
  EXPECT_EQ(browser_.Evaluate(session_, "location.href"), page_url_ + "/start");
  EXPECT_EQ(Text(), base::Sprintf("forbidden: cross-origin request (Origin %q)\n", other));

  EXPECT_FALSE(manager_->Running());
  EXPECT_EQ(seats_.started.load(), 0);
  int posts = 0, preflights = 0;
  for (const auto& h : Hits()) {
    if (h.method == "POST") {
      ++posts;
      EXPECT_EQ(h.origin, other) << h.path;
      EXPECT_FALSE(h.token) << h.path;
      EXPECT_EQ(h.status, 403) << h.path;
    } else if (h.method == "OPTIONS") {
      ++preflights;
      EXPECT_EQ(h.status, 405);
    }
  }
  EXPECT_EQ(posts, 2);  // the no-cors fetch and the form
  EXPECT_EQ(preflights, 1);
  EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("contributing compute →")));
}

}  // namespace
}  // namespace zk::workprog
