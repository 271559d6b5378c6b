// The web-app shell in a real browser: Debian's chromium, headless, driven
// over its DevTools pipe against an in-process coordinator. Skipped when
// chromium is not installed (scripts/install-deps installs it).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api/testserver_test.h"
#include "base/clock.h"
#include "httpd/browser_test.h"
#include "store/access/accounts.h"
#include "store/access/tokens.h"
#include "store/claim/claim.h"
#include "store/fleet/workers.h"
#include "store/settings.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using httpd::testing::Cdp;
using httpd::testing::ChromiumOnPath;
using httpd::testing::HeadlessChromium;

class BrowserTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    chromium_ = ChromiumOnPath();
    if (chromium_.empty()) GTEST_SKIP() << "api: chromium is not on PATH (scripts/install-deps installs it)";
    ServerTest::SetUp();
  }

  // Navigates the page and waits for its load event; the navigation's
  // error text ("" when it loaded).
  std::string Open(const std::string& url) {
    browser_.ForgetEvents();
    Cdp nav = browser_.Call("Page.navigate", {{"url", url}}, session_);
    if (nav.contains("errorText")) return nav["errorText"];
    EXPECT_TRUE(browser_.WaitEvent("Page.loadEventFired", session_)) << url;
    return "";
  }

  // Hands the page a session's secret as the sign-in would (an HttpOnly,
  // strict cookie) and opens the app with it.
  void OpenAppSignedIn(const std::string& base, const std::string& secret) {
    Cdp set = browser_.Call(
        "Network.setCookie",
        {{"name", "zelto_session"}, {"value", secret}, {"url", base}, {"httpOnly", true}, {"sameSite", "Strict"}},
        session_);
    ASSERT_EQ(set.value("success", true), true);
    ASSERT_EQ(Open(base + "/app"), "");
  }

  // The page beats by itself until TearDown stops serving, after the test
  // body has ended; a beat sent now shows that what it reaches (the store's
  // clock among it) still lives then.
  void TearDown() override {
    if (beating_) {
      EXPECT_EQ(
          browser_.Evaluate(session_, "beat().then(()=>document.getElementById('keep-alive-failed').textContent)"), "");
    }
    ServerTest::TearDown();
  }

  std::string chromium_;
  HeadlessChromium browser_;
  std::string session_;
  // The store's clock for a test that moves it: a page's beats read it up
  // to TearDown, so it cannot live in the test body.
  base::FakeClock clock_{base::SystemClock().NowUnix()};
  bool beating_ = false;  // the page beats for its person's worker
};

const char kAppTitle[] = "ZeltoKorva \u2014 my work";

TEST_F(BrowserTest, TheAppInstallsSignsInAndOpensOffline) {
  options_.AuthEnabled = true;
  auto account = zk::store::CreateAccount(*store_, ctx_, "ann", "a long password 1", "Ann", "user", "");
  ASSERT_TRUE(account.has_value()) << account.error().Message();
  Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);

  ASSERT_EQ(browser_.Launch(chromium_), "");
  Cdp targets = browser_.Call("Target.getTargets");
  std::string page;
  for (const auto& t : targets["targetInfos"]) {
    if (t["type"] == "page") page = t["targetId"];
  }
  ASSERT_FALSE(page.empty()) << targets.dump() << browser_.Log();
  session_ = browser_.Call("Target.attachToTarget", {{"targetId", page}, {"flatten", true}})["sessionId"];
  ASSERT_FALSE(session_.empty());
  browser_.Call("Page.enable", Cdp::object(), session_);
  browser_.Call("Runtime.enable", Cdp::object(), session_);

  // Sign in through the page's form; while this build has no login route,
  // through a session the store issues, as the route would.
  ASSERT_EQ(Open(base + "/app"), "");
  const bool form_login = testing::RawRequest(port_, "POST", "/login", {{"Content-Type", "application/json"}},
                                              R"({"username":"ann","password":"a long password 1"})")
                              .status == 200;
  if (form_login) {
    browser_.ForgetEvents();
    browser_.Evaluate(session_,
                      "document.querySelector('input[name=username]').value='ann';"
                      "document.querySelector('input[name=password]').value='a long password 1';"
                      "document.querySelector('form').requestSubmit();true");
    ASSERT_TRUE(browser_.WaitEvent("Page.loadEventFired", session_));
  } else {
    auto session = zk::store::CreateSessionToken(*store_, ctx_, *account, 3600);
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    ASSERT_NO_FATAL_FAILURE(OpenAppSignedIn(base, session->Secret));
  }
  EXPECT_EQ(browser_.Evaluate(session_, "document.title"), kAppTitle);
  EXPECT_EQ(browser_.Evaluate(session_, "document.body.innerText.includes('My tasks')"), true)
      << browser_.Evaluate(session_, "document.body.innerText");
  EXPECT_EQ(browser_.Evaluate(session_, "document.cookie.includes('zelto_session')"), false);

  // The service worker controls the whole site once it is active.
  Cdp worker = browser_.Evaluate(session_, R"((async () => {
    const reg = await navigator.serviceWorker.ready;
    const sw = reg.active;
    if (sw.state !== 'activated') {
      await new Promise((done) => sw.addEventListener('statechange', () => { if (sw.state === 'activated') done(); }));
    }
    return {scope: reg.scope, state: sw.state};
  })())");
  EXPECT_EQ(worker, Cdp({{"scope", base + "/"}, {"state", "activated"}}));
  Cdp cached = browser_.Evaluate(session_, R"((async () => {
    const names = await caches.keys();
    const keys = await (await caches.open('zelto-v1')).keys();
    return {names, urls: keys.map((r) => new URL(r.url).pathname)};
  })())");
  EXPECT_EQ(cached, Cdp::parse(R"({"names":["zelto-v1"],
      "urls":["/app","/manifest.webmanifest","/icon-192.png","/icon-512.png"]})"));

  Cdp manifest = browser_.Call("Page.getAppManifest", Cdp::object(), session_);
  EXPECT_EQ(manifest.value("url", ""), base + "/manifest.webmanifest");
  EXPECT_EQ(manifest.value("errors", Cdp::array()), Cdp::array()) << manifest.dump();

  Cdp sizes = browser_.Evaluate(session_, R"((async () => {
    const out = {};
    for (const src of ['/icon-192.png', '/icon-512.png', '/apple-touch-icon.png', '/icon.svg']) {
      const img = new Image();
      img.src = src;
      await img.decode();
      out[src] = [img.naturalWidth, img.naturalHeight];
    }
    return out;
  })())");
  EXPECT_EQ(sizes["/icon-192.png"], Cdp({192, 192}));
  EXPECT_EQ(sizes["/icon-512.png"], Cdp({512, 512}));
  EXPECT_EQ(sizes["/apple-touch-icon.png"], Cdp({180, 180}));
  EXPECT_GT(sizes["/icon.svg"][0].get<int>(), 0);

  // A navigation the coordinator answers is its answer, not the shell.
  ASSERT_EQ(Open(base + "/sso/login"), "");
  EXPECT_NE(browser_.Evaluate(session_, "document.title"), kAppTitle)
      << browser_.Evaluate(session_, "document.documentElement.outerHTML");
  EXPECT_EQ(browser_.Evaluate(session_, "document.body.innerText.includes('My tasks')"), false);

  // With the coordinator gone, /app still opens: from the cache.
  StopServing();
  ASSERT_EQ(Open(base + "/app"), "");
  EXPECT_EQ(browser_.Evaluate(session_, "document.title"), kAppTitle);
}

// Taken with the page's own Take button, a task stays its person's past
// the stale interval for as long as the page is open: the page beats for
// the person's worker by itself. The store's clock is the test's, moved
// past the interval; the wait is for the page's next beat after the move.
TEST_F(BrowserTest, TheOpenPageKeepsWhatItsPersonTook) {
  ASSERT_NO_FATAL_FAILURE(UseStoreOn(clock_));
  options_.AuthEnabled = true;
  auto account = zk::store::CreateAccount(*store_, ctx_, "ann", "a long password 1", "Ann", "user", "");
  ASSERT_TRUE(account.has_value()) << account.error().Message();
  auto session = zk::store::CreateSessionToken(*store_, ctx_, *account, 3600);
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  // A short interval, so that the page beats every second.
  zk::wire::EnrollProfile profile;
  profile.WorkerStaleTTLSec = 3;
  ASSERT_TRUE(zk::store::SetEnrollProfile(*store_, ctx_, profile).has_value());
  auto task = zk::store::CreateTask(*store_, ctx_, testing::NewTask("hold me"));
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  const std::string admin = Token("admin");
  Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_EQ(Send("POST", "/workers/register", admin, R"({"name":"ann","metadata":{"role":""}})").status, 200);
  auto ann = zk::store::GetWorkerByName(*store_, ctx_, "ann");
  ASSERT_TRUE(ann && *ann);
  const std::string id = (*ann)->ID;

  ASSERT_EQ(browser_.Launch(chromium_), "");
  session_ = browser_.AttachFirstPage();
  ASSERT_FALSE(session_.empty());
  browser_.Call("Network.enable", Cdp::object(), session_);
  ASSERT_NO_FATAL_FAILURE(OpenAppSignedIn(base, session->Secret));
  beating_ = true;
  browser_.ForgetEvents();
  browser_.Evaluate(session_, "document.querySelector('button[onclick*=\"/claim\"]').click();true");
  ASSERT_TRUE(browser_.WaitEvent("Page.loadEventFired", session_));
  auto holder = [&] {
    auto t = zk::store::GetTask(*store_, ctx_, *task);
    return t ? t->Status + "/" + t->AssignedWorker : t.error().Message();
  };
  ASSERT_EQ(holder(), "claimed/" + id) << browser_.Evaluate(session_, "document.body.innerText");

  clock_.Advance(std::chrono::seconds(10));
  const int64_t moved = clock_.NowUnix();
  bool beaten = false;
  for (int beats = 0; beats < 20 && !beaten; ++beats) {
    std::optional<Cdp> got;
    do {
      got = browser_.NextEvent("Network.responseReceived", session_);
    } while (got && !(*got)["response"].value("url", "").ends_with("/heartbeat"));
    ASSERT_TRUE(got.has_value()) << "the page stopped beating\n" << browser_.Log();
    EXPECT_EQ((*got)["response"].value("status", 0), 204);
    auto w = zk::store::GetWorker(*store_, ctx_, id);
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    beaten = w->LastHeartbeat >= moved;
  }
  ASSERT_TRUE(beaten);
  EXPECT_TRUE(zk::store::ReleaseStaleClaims(*store_, ctx_, 3).Value.empty());
  EXPECT_EQ(holder(), "claimed/" + id);
  EXPECT_EQ(browser_.Evaluate(session_, "document.getElementById('keep-alive-failed').textContent"), "");
}

}  // namespace
}  // namespace zk::api
