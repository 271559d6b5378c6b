// The seat commands as seats run them: each seat with its own
// configuration directory and its own session-capable token, against this
// build's coordinator; ages, failures and wake rows are seeded into its
// database with the sqlite3 program.
#include <time.h>

#include "base/host.h"
#include "base/json.h"
#include "base/text.h"
#include "httpc/httpc.h"
#include "program_test.h"

namespace {

using namespace zelto_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Base for the tests in which seats run the program. Each test gets its own instance, so SetUp
// brings up the base fixture and then a coordinator before each body runs. Workers reads the
// roster with the administrator's token, so a test can inspect any seat's entry, not just its own.
class SeatProgram : public SeatsProgram {
 protected:
  void SetUp() override {
    SeatsProgram::SetUp();
    StartCoordinator();
  }
  // The registered worker id, from "registered session <name> as worker <id>".
  std::string Register(const seat& s, std::vector<std::string> args) {
    // Callers pass only the flags; the two subcommand words go in front of them here.
    args.insert(args.begin(), {"session", "register"});
    run r = Run(args, s.env);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string marker = " as worker ";
    const size_t at = r.out.find(marker);
    // The checks here don't stop the test. If registration fails, the caller goes on with an empty
    // id, and later comparisons against that id fail as well.
    if (at == std::string::npos) return "";
    std::string id = r.out.substr(at + marker.size());
    return id.substr(0, id.find('\n'));
  }
  zk::base::json::Value Workers() {
    auto a = coord_->Raw("GET", "/workers", admin_);
    EXPECT_EQ(a.Status, 200);
    auto v = zk::base::json::Parse(a.Body);
    return v ? *v : zk::base::json::Value();
  }
  // The result points into list, so list must outlive it. Assigning a new roster to the same
  // variable ends the use of pointers found in the old one, which is why the lookup is repeated
  // after each fetch.
  const zk::base::json::Value* WorkerNamed(const zk::base::json::Value& list, const std::string& name) {
    for (const auto& w : list.Items) {
      const auto* n = w.Find("name");
      if (n != nullptr && n->Text == name) return &w;
    }
    return nullptr;
  }
};

// Tells three cases apart in one string: a missing key (or a null v), a JSON null, and a value's
// text. Accepting a null v lets callers pass the result of Find straight in, so a missing metadata
// object fails a comparison instead of crashing.
std::string metaField(const zk::base::json::Value* v, const char* key) {
  const auto* f = v == nullptr ? nullptr : v->Find(key);
  return f == nullptr ? "<absent>" : f->IsNull() ? "<null>" : f->Text;
}

TEST_F(SeatProgram, RegisterHeartbeatAndRoster) {
  // The configuration starts with only a project. Registration has to add its own keys beside that
  // one, which the checks on cfg below rely on.
  seat s1 = Seat("s1", R"({"project":"web"})");
  run r = Run({"session", "register", "--name", "s1", "--role", "coder", "--caps", "can-execute", "--meta",
               "kind=session", "--max-tier", "100"},
              s1.env);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_THAT(r.out, StartsWith("registered session s1 as worker "));
  // Cuts the fixed prefix and the final newline. The prefix is 32 characters, so output ending in
  // "worker abc\n" is 36 long and 36 - 1 - 32 leaves the 3 characters of "abc".
  const std::string id1 = r.out.substr(std::string("registered session s1 as worker ").size(),
                                       r.out.size() - 1 - std::string("registered session s1 as worker ").size());
  const std::string cfg = fileText(s1.dir + "/config.json");
  EXPECT_THAT(cfg, HasSubstr("\"worker\":\"" + id1 + "\""));
  EXPECT_THAT(cfg, HasSubstr("\"workerName\":\"s1\""));
  EXPECT_THAT(cfg, HasSubstr("\"project\":\"web\""));
  EXPECT_THAT(cfg, HasSubstr("\"token\":\"" + s1.token + "\""));  // the environment's token is kept

  // This keeps the newline that the program prints, so the metadata comparison below adds one to
  // its own side.
  const std::string version = Run({"--version"}, s1.env).out;
  auto workers = Workers();
  const auto* w1 = WorkerNamed(workers, "s1");
  ASSERT_NE(w1, nullptr);
  EXPECT_EQ(metaField(w1, "id"), id1);
  // Numbers are compared through Text, as the digits that stood in the JSON, hence "100" in
  // quotes.
  EXPECT_EQ(w1->Find("maxTier")->Text, "100");
  EXPECT_THAT(zk::base::json::Marshal(*w1->Find("capabilities")).value_or(""), "[\"can-execute\"]");
  const auto* meta = w1->Find("metadata");
  EXPECT_EQ(metaField(meta, "updateBinary"), "zelto");
  EXPECT_EQ(metaField(meta, "role"), "coder");
  // No --host was given for s1, so the machine's own name is expected. The second seat passes
  // --host and gets that value instead.
  EXPECT_EQ(metaField(meta, "host"), zk::base::Hostname().value_or(""));
  EXPECT_EQ(metaField(meta, "version") + "\n", version);
  EXPECT_EQ(metaField(meta, "kind"), "session");
  // Only presence is checked for these two keys; even a null would pass, since metaField gives
  // "<null>" for it.
  EXPECT_NE(metaField(meta, "updatePin"), "<absent>");
  EXPECT_NE(metaField(meta, "updateSource"), "<absent>");

  // -meta may replace a filled key; a pair without "=" adds nothing.
  seat s2 = Seat("s2");
  // The host value has a space in it on purpose for the roster further down: columns there must be
  // cut by position, because splitting on blanks would tear "box 2" in two.
  const std::string id2 = Register(s2, {"--name", "s2", "--host", "box 2", "--meta", "version=x,novalue", "--caps", "",
                                        "--pipelines", "code,docs", "--role", "reviewer"});
  workers = Workers();
  const auto* w2 = WorkerNamed(workers, "s2");
  ASSERT_NE(w2, nullptr);
  EXPECT_EQ(metaField(w2->Find("metadata"), "version"), "x");
  EXPECT_EQ(metaField(w2->Find("metadata"), "novalue"), "<absent>");
  EXPECT_EQ(zk::base::json::Marshal(*w2->Find("pipelines")).value_or(""), R"(["code","docs"])");
  // An empty --caps may come back as null or as an empty list; both mean no capabilities and both
  // are accepted.
  EXPECT_TRUE(w2->Find("capabilities")->IsNull() || w2->Find("capabilities")->Items.empty());
  EXPECT_EQ(w2->Find("maxTier")->Text, "0");

  // A name unlike the configured one: refused before anything is sent.
  zk::httpc::testing::FakeServer listening;
  // A copy of s1's environment aimed at a fake server that records requests. The real coordinator
  // would not show whether the refusal came before or after sending; an empty request list does.
  auto elsewhere = s1.env;
  elsewhere["ZELTO_COORDINATOR"] = listening.URL();
  r = Run({"session", "register", "--name", "s3"}, elsewhere);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "zelto session: refused: your session is s1 but --name is s3; registering does not grant a capability to "
            "another seat, it adopts that seat's identity\n");
  EXPECT_TRUE(listening.Requests().empty());
  // The whole file is compared with the copy taken after the first registration, so a refused
  // rename must not rewrite a single byte.
  EXPECT_EQ(fileText(s1.dir + "/config.json"), cfg);

  // Another seat's token cannot take s1's name.
  seat thief = Seat("thief");
  // The thief has its own directory with no configured name, so the local name check above has
  // nothing to object to. The request goes out and the coordinator itself answers 403, because the
  // token is s2's.
  thief.env["ZELTO_TOKEN"] = s2.token;
  r = Run({"session", "register", "--name", "s1"}, thief.env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("zelto session: register worker: POST /workers/register: 403: "));
  // The configuration may be written only after the coordinator accepts. Otherwise a failed
  // attempt would leave s1's name in the thief's directory.
  EXPECT_FALSE(fs::exists(thief.dir + "/config.json"));

  r = Run({"session", "heartbeat"}, s1.env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  // A configuration pointing at another seat's id keeps nothing alive.
  std::ofstream(thief.dir + "/config.json") << R"({"worker":")" << id2 << R"(","workerName":"s1"})";
  // The id and the name written above disagree: the id is s2's, the name is s1. The stream was a
  // temporary, so the file is flushed and closed before the program starts.
  r = Run({"session", "heartbeat"}, thief.env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zelto session: "));
  EXPECT_EQ(r.out, "");

  // The roster, sliced as the role-wake check slices it; a worker without
  // metadata keeps the columns aligned.
  EXPECT_EQ(coord_->Raw("POST", "/workers/register", admin_, R"({"name":"bare"})").Status, 200);
  // Ages the rows directly instead of waiting. 7200 seconds becomes "2h ago" with status offline,
  // and a heartbeat of 0 is shown as "never".
  SQL("UPDATE workers SET last_heartbeat = strftime('%s','now') - 7200 WHERE name = 's2';"
      "UPDATE workers SET last_heartbeat = 0 WHERE name = 'bare';");
  r = Run({"sessions"}, s1.env);
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string header;
  std::getline(lines, header);
  const std::vector<std::string> words = {"NAME", "ROLE", "HOST", "STATUS", "LAST-SEEN", "MAX-TIER", "CAPS"};
  std::vector<size_t> at;
  // Each column starts where its heading starts, so the offsets come from the header line and hold
  // for whatever widths the program chose.
  for (const auto& w : words) at.push_back(header.find(w));
  // Cuts one line at the header's offsets and trims the padding on the right. A misaligned row
  // would put text in the wrong cell and fail the comparisons below.
  auto cells = [&](const std::string& line) {
    std::vector<std::string> out;
    for (size_t i = 0; i < at.size(); ++i) {
      // The last column has no successor, so it runs to the end of the line; substr clamps the
      // oversized count.
      const size_t end = i + 1 < at.size() ? at[i + 1] : std::string::npos;
      // A line that ends before a column starts gives an empty cell. Without the length test,
      // substr would throw for an offset past the end.
      std::string cell = at[i] < line.size() ? line.substr(at[i], end - at[i]) : "";
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      out.push_back(cell);
    }
    return out;
  };
  std::map<std::string, std::vector<std::string>> rows;
  for (std::string line; std::getline(lines, line);) rows[cells(line).front()] = cells(line);
  const std::string host = zk::base::Hostname().value_or("");
  // The last-seen cell is compared with itself here because it depends on how long the test has
  // run. The next check covers its form.
  EXPECT_EQ(rows["s1"], (std::vector<std::string>{"s1", "coder", host, "idle", rows["s1"][4], "100", "can-execute"}));
  EXPECT_THAT(rows["s1"][4], ::testing::AnyOf("just now", ::testing::EndsWith("s ago")));
  // A max tier of 0 is displayed as "-", and the empty capability list leaves the last cell blank.
  EXPECT_EQ(rows["s2"], (std::vector<std::string>{"s2", "reviewer", "box 2", "offline", "2h ago", "-", ""}));
  EXPECT_EQ(rows["bare"], (std::vector<std::string>{"bare", "", "", "offline", "never", "-", ""}));
}

// The text of page between after and the first until that follows it; ""
// when either is missing.
std::string between(const std::string& page, const std::string& after, const std::string& until) {
  // The search for until begins after the whole of after, so the two never overlap. For "secret:
  // abc\n" with "secret: " and a newline, from is 0 and to is 11, and 11 - 0 - 8 gives the 3
  // characters of "abc".
  const size_t from = page.find(after);
  if (from == std::string::npos) return "";
  const size_t to = page.find(until, from + after.size());
  if (to == std::string::npos) return "";
  return page.substr(from + after.size(), to - from - after.size());
}

// A command line's words, the program's name dropped.
std::vector<std::string> zeltoArgs(const std::string& line) {
  // Splits on whitespace alone and knows nothing of quotes, which is enough while the page's
  // advice has no quoted arguments. Run takes the arguments without the program's name, so that
  // word is checked and then removed.
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  EXPECT_FALSE(words.empty()) << line;
  if (!words.empty()) {
    EXPECT_EQ(words.front(), "zelto") << line;
    words.erase(words.begin());
  }
  return words;
}

// A person with an account and no token, as a new user would: sent
// nowhere by a request without a token, then following /app's advice to
// the letter, the administrator's line and then their own; Take answers
// 204, the advised heartbeat keeps their worker alive, and a claim lost to
// silence shows on the page as released, with why.
TEST_F(SeatProgram, APlainUserFollowsTheAppsAdvice) {
  const std::string url = coord_->URL();
  ASSERT_EQ(coord_
                ->Raw("POST", "/accounts", admin_,
                      R"({"username":"bob","password":"a long password 1","displayName":"Bob","role":"user"})")
                .Status,
            200);
  // Sends a request as the user's browser would: the session cookie instead of a token, and the
  // coordinator's own URL as Origin. If nothing could be sent, the failure is recorded and a
  // default response is returned for the caller's checks.
  auto web = [&](const std::string& method, const std::string& path, const std::string& cookie,
                 const std::string& body) {
    auto req = zk::httpc::NewRequest(method, url + path, body);
    EXPECT_TRUE(req.has_value());
    if (!req) return zk::httpc::Response();
    req->Header.push_back({"Origin", url});
    if (!cookie.empty()) req->Header.push_back({"Cookie", cookie});
    if (!body.empty()) req->Header.push_back({"Content-Type", "application/json"});
    auto resp = zk::httpc::SharedClient(std::chrono::seconds(30)).Do(zk::base::Context::Background(), *req);
    EXPECT_TRUE(resp.has_value()) << method << " " << path;
    return resp ? *resp : zk::httpc::Response();
  };
  auto signed_in = web("POST", "/login", "", R"({"username":"bob","password":"a long password 1"})");
  ASSERT_EQ(signed_in.Status, 200) << signed_in.Body;
  const std::string set_cookie = signed_in.Get("Set-Cookie");
  // Only the name=value pair is sent back, not the attributes. From "zelto_session=abc; Path=/"
  // this keeps "zelto_session=abc"; without a semicolon the whole header is kept.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  ASSERT_THAT(cookie, StartsWith("zelto_session="));
  // The one task in this test. The counts of (1) expected on the page at the end depend on no
  // other being added.
  auto added = coord_->Raw("POST", "/tasks", admin_, R"({"brief":"hold me"})");
  ASSERT_EQ(added.Status, 200) << added.Body;
  auto task = zk::base::json::Parse(added.Body);
  ASSERT_TRUE(task && task->Find("id"));
  const std::string task_id = task->Find("id")->Text;

  // Built by hand because Seat hands out a token, and this user must start without one.
  seat bob;
  bob.home = Home("bob");
  bob.dir = bob.home + "/.zelto";
  bob.env = {{"HOME", bob.home}, {"ZELTO_CONFIG_DIR", bob.dir}, {"ZELTO_COORDINATOR", url}, {"TZ", "UTC"}};
  // Without a token: what a person does, not the administrator's token.
  run r = Run({"board"}, bob.env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("no token was sent: run zelto init --coordinator " + url +
                               " --token - and paste your token when asked (or set ZELTO_TOKEN); without a token, "
                               "ask this coordinator's administrator for one, or sign in at " +
                               url + "/app"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("bootstrap")));
  // From here the address can come only from the configuration that the advised init line writes,
  // so the later commands also prove that it was saved.
  bob.env.erase("ZELTO_COORDINATOR");

  const std::string page = web("GET", "/app", cookie, "").Body;
  const std::string for_admin = between(page, "they hand it to you):</p><pre><code>", "</code></pre>");
  const std::string init_line = between(page, "then reload this page:</p><pre><code>", "</code></pre>");
  // Anchored on the init line and the markup that follows it, so this picks the very next code
  // block and fails if the page puts anything between them.
  const std::string register_line = between(page, init_line + "</code></pre><pre><code>", "</code></pre>");
  ASSERT_EQ(for_admin, "zelto token create --role runner --session --name bob") << page;
  ASSERT_EQ(init_line, "zelto init --coordinator " + url + " --token -") << page;
  ASSERT_EQ(register_line, "zelto session register --name bob") << page;

  seat admin = Seat("admin");
  // Creating a token is the administrator's part of the advice, so this seat's own token is
  // replaced.
  admin.env["ZELTO_TOKEN"] = admin_;
  r = Run(zeltoArgs(for_admin), admin.env);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string secret = between(r.out, "secret: ", "\n");
  ASSERT_FALSE(secret.empty()) << r.out;

  // The secret goes in on standard input, which is where "--token -" reads it, and it is not
  // placed in the environment. The registration that follows has only the token kept in the
  // configuration.
  r = Run(zeltoArgs(init_line), bob.env, secret + "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("✓ token:       role runner, kept in " + bob.dir + "/config.json"));
  EXPECT_THAT(r.out, HasSubstr("skipped: minting a join token, setting the enrollment profile and registering local "
                               "models: each needs an administrator's token"));
  EXPECT_THAT(fileText(bob.dir + "/config.json"), HasSubstr(R"("coordinator":")" + url + "\""));
  r = Run(zeltoArgs(register_line), bob.env);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_THAT(r.out, StartsWith("registered session bob as worker "));

  // The claim is made with the cookie but names the worker bob, so it has to come after the
  // registration that creates that worker.
  auto taken = web("POST", "/tasks/" + task_id + "/claim", cookie, R"({"worker":"bob"})");
  ASSERT_EQ(taken.Status, 204) << taken.Body;

  // The line the page advises for when it is closed keeps the worker
  // heard from.
  const std::string board = web("GET", "/app", cookie, "").Body;
  const std::string keep = between(board, "<div id=\"keep-alive\">", "</div>");
  EXPECT_THAT(keep, HasSubstr("heard from at least every 5 minutes; after a longer silence it goes back to the queue"));
  const std::string loop =
      between(keep, "with the page closed, run this where zelto acts for your worker:</p><pre><code>", "</code></pre>");
  // The page shows the README's block with HTML escaping, so the README text is escaped before
  // comparing. The block ends in a newline that the text cut from the page lacks.
  ASSERT_EQ(loop + "\n", zk::base::HTMLEscape(readmeBlock("keep-alive"))) << board;
  // 250 seconds is still inside the 300 second limit, so the claim survives, yet it is well
  // outside the 60 seconds checked below. Only the heartbeat command can make that check pass.
  SQL("UPDATE workers SET last_heartbeat = strftime('%s','now') - 250 WHERE name = 'bob';");
  r = Run({"session", "heartbeat"}, bob.env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(SQL("SELECT last_heartbeat >= strftime('%s','now') - 60 FROM workers WHERE name = 'bob';"), "1\n");
  EXPECT_EQ(SQL("SELECT status FROM tasks WHERE id = '" + task_id + "';"), "claimed\n");

  // Silent past the interval, the claim goes back to the reactor's queue,
  // and the page says it was released from bob, with why.
  SQL("UPDATE workers SET last_heartbeat = strftime('%s','now') - 400 WHERE name = 'bob';");
  std::string shown;
  // Polls up to 600 times with 100 ms between tries, about a minute in all, and stops as soon as
  // the release shows. The first try doesn't wait. On a timeout the checks below print the last
  // page.
  for (int i = 0; i < 600 && shown.find("Released from you (1)") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reactor ticks each second
    shown = web("GET", "/app", cookie, "").Body;
  }
  EXPECT_THAT(shown, HasSubstr("Released from you (1)"));
  // The greater-than sign is looked for in its escaped form, since this is the raw HTML.
  EXPECT_THAT(shown, HasSubstr(": claiming worker stopped heartbeating (&gt;300s)</td>"));
  EXPECT_THAT(shown, HasSubstr("Up for grabs (1)"));
}

TEST_F(SeatProgram, ClaimsFactsAndJobs) {
  seat a = Seat("a", R"({"project":"web"})");
  seat b = Seat("b", R"({"project":"web"})");
  const std::string ida = Register(a, {"--name", "a"});
  const std::string idb = Register(b, {"--name", "b"});

  // The flag stands between the two paths on purpose: its value must not be counted as a path, and
  // the path after it must not be lost.
  run r = Run({"claim", "src/a.go", "--note", "wip", "src/b.go"}, a.env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("claimed 2 path(s) in web (id "));
  r = Run({"claim", "src/b.go", "src/c.go", "--branch", "feat"}, b.env);
  ASSERT_EQ(r.code, 0) << r.err;
  // Claims are advisory. An overlap on src/b.go prints a warning naming the holder, but the
  // command still succeeds and both paths are recorded. The free path src/c.go gets no warning.
  EXPECT_THAT(r.out, StartsWith("warning: src/b.go already claimed by " + ida + "\nclaimed 2 path(s) in web (id "));
  // The end is found from the right because "path(s)" has a closing parenthesis of its own earlier
  // in the line. The 4 skips "(id ".
  const std::string idb_claim = r.out.substr(r.out.find("(id ") + 4, r.out.rfind(')') - r.out.find("(id ") - 4);
  r = Run({"claim", "src/c.go"}, b.env);  // its own claim: no warning
  EXPECT_THAT(r.out, StartsWith("claimed 1 path(s) in web"));

  // Another project's claims are apart unless --all.
  std::ofstream(a.dir + "/config.json") << R"({"worker":")" << ida << R"(","workerName":"a","project":"api"})";
  // Seat a now works in project api with the same worker id. Both seats hold src/b.go in web, so a
  // missing warning shows that overlaps are looked for within one project.
  r = Run({"claim", "src/b.go"}, a.env);
  EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
  r = Run({"claims"}, a.env);
  // One heading and the single api claim.
  EXPECT_EQ(countLines(r.out, [](const std::string&) { return true; }), 2u) << r.out;
  r = Run({"claims", "x", "--all"}, a.env);
  EXPECT_THAT(r.out, StartsWith("ID"));
  // One heading, a's claim in web, b's two claims in web and a's claim in api. The stray word "x"
  // neither filters the list nor causes an error.
  EXPECT_EQ(countLines(r.out, [](const std::string&) { return true; }), 5u) << r.out;
  EXPECT_THAT(r.out, HasSubstr(idb + "  src/b.go,src/c.go  feat"));
  EXPECT_THAT(r.out, HasSubstr("src/a.go,src/b.go          wip"));

  // A claim can't be released by a seat that doesn't hold it. The holder then succeeds, and the
  // extra word is ignored.
  r = Run({"unclaim", idb_claim}, a.env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zelto unclaim: "));
  r = Run({"unclaim", idb_claim, "extra"}, b.env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "released " + idb_claim + "\n");

  // Facts, in the configured project.
  EXPECT_EQ(Run({"facts"}, b.env).out, "(no facts)\n");
  r = Run({"fact", "set", "db", "postgres 16"}, b.env);
  EXPECT_EQ(r.out, "set db\n");
  EXPECT_EQ(Run({"fact", "get", "db"}, b.env).out, "postgres 16\n");
  r = Run({"fact", "get", "db"}, a.env);  // project api
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("not found"));
  r = Run({"facts"}, b.env);
  EXPECT_THAT(r.out, StartsWith("KEY  VALUE        UPDATED\ndb   postgres 16  "));

  // Jobs: names are unique across projects; removal sends no project.
  EXPECT_EQ(Run({"jobs"}, b.env).out, "(no jobs)\n");
  r = Run({"job", "set", "--name", "backup", "--host", "h1", "--schedule", "@hourly", "--recipe", "run it", "--status",
           "running"},
          b.env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "set job backup\n");
  r = Run({"jobs"}, b.env);
  EXPECT_THAT(r.out, StartsWith("NAME    HOST  SCHEDULE  STATUS   UPDATED"));
  EXPECT_THAT(r.out, HasSubstr("backup  h1    @hourly   running  "));
  EXPECT_THAT(r.out, ::testing::EndsWith("  run it\n"));
  EXPECT_EQ(Run({"jobs"}, a.env).out, "(no jobs)\n");
  EXPECT_THAT(Run({"jobs", "--all"}, a.env).out, HasSubstr("backup"));
  EXPECT_EQ(Run({"jobs", "--all", "--host", "h2"}, a.env).out, "(no jobs)\n");
  // A missing required flag is reported by the command with exit code 1, while an unknown flag,
  // below, is a usage error with code 2.
  r = Run({"job", "set", "--host", "h1"}, b.env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zelto job: --name is required\n");
  r = Run({"jobs", "--bogus"}, b.env);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(Run({"job", "rm", "backup"}, a.env).out, "removed job backup\n");
  // Asked with --all because seat a is in another project, where the job would be hidden even if
  // it still existed.
  EXPECT_EQ(Run({"jobs", "--all"}, a.env).out, "(no jobs)\n");
}

TEST_F(SeatProgram, WakesViewsAndAddresses) {
  seat coder = Seat("coder", R"({"project":"web"})");
  seat lead = Seat("lead");
  ASSERT_EQ(coord_->Raw("POST", "/projects", admin_, R"({"name":"web"})").Status, 204);
  Register(coder, {"--name", "coder-1", "--role", "coder"});
  Register(lead, {"--name", "lead-1", "--role", "lead"});

  // The wake log: nothing writes it, so its rows are seeded.
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  // The rows are 48 hours, 2 hours and 10 minutes old. The window from 24 hours ago to 1 hour ago
  // lets through only the middle one, so each bound has one row to exclude.
  SQL("INSERT INTO wake_log (role, ts, decision, detail) VALUES ('coder', " + std::to_string(now - 2 * 86400) +
      ", 'fired', 'too old'), ('coder', " + std::to_string(now - 7200) + ", 'skipped-busy', 'pane busy'), ('lead', " +
      std::to_string(now - 600) + ", 'fired', 'too new');");
  run r = Run({"wakes", "--since", "24h", "--until", "1h"}, coder.env);
  ASSERT_EQ(r.code, 0) << r.err;
  const time_t mid = static_cast<time_t>(now - 7200);
  struct tm tm {};
  // The expected time is formatted in UTC, whatever zone the machine running the test is in.
  gmtime_r(&mid, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(r.out,
            std::string("TIME            ROLE   DECISION      DETAIL\n") + when + "  coder  skipped-busy  pane busy\n");
  EXPECT_EQ(Run({"wakes", "--role", "nobody"}, coder.env).out,
            "no wake decisions in this window (the query ran and matched nothing)\n");
  // Three rows exist, so a limit of 2 gives two of them plus the heading.
  EXPECT_EQ(countLines(Run({"wakes", "--limit", "2"}, coder.env).out, [](const std::string&) { return true; }), 3u);

  // The board of the coder role: a claimable task, a role-addressed
  // message (delivered to the seat holding the role) and an operational
  // failure.
  auto task = [&](const std::string& brief, const std::string& caps) {
    auto a = coord_->Raw("POST", "/tasks", admin_,
                         R"({"brief":")" + brief + R"(","type":"code","project":"web","requiredCaps":)" + caps + "}");
    EXPECT_EQ(a.Status, 200) << a.Body;
    auto v = zk::base::json::Parse(a.Body);
    return v && v->Find("id") ? v->Find("id")->Text : std::string();
  };
  const std::string mine = task("fix the parser", "[]");
  // The id is dropped because this task must not appear at all; the exact comparison of the board
  // below would fail if it did.
  task("needs a runner", R"(["can-execute"])");  // a capability the role lacks
  const std::string broke = task("timed out", "[]");
  // The failed task's result text is what the board turns into "provider timeout". Moving the
  // other task's creation back two hours is what earns it the [STALE] mark.
  SQL("UPDATE tasks SET status = 'failed', result_ref = 'Post \"http://m/v1/chat\": context deadline exceeded' "
      "WHERE id = '" +
      broke +
      "';"
      "UPDATE tasks SET created = created - 7200 WHERE id = '" +
      mine + "';");
  auto sent =
      coord_->Raw("POST", "/messages", admin_,
                  R"({"sender":"lead-1","recipient":"coder","body":"please look at the parser","project":"web"})");
  ASSERT_EQ(sent.Status, 200) << sent.Body;
  auto msg = zk::base::json::Parse(sent.Body);
  const std::string msg_id = msg && msg->Find("id") ? msg->Find("id")->Text : "";

  r = Run({"myview", "--role", "coder", "--project", "web"}, coder.env);
  ASSERT_EQ(r.code, 0) << r.err;
  // The whole output is compared, so it fixes the order of the sections and also proves that
  // nothing else is listed.
  EXPECT_EQ(r.out, "CLAIMABLE TASKS\n  " + mine + "  fix the parser [STALE]\nUNACKED MESSAGES\n  " + msg_id +
                       "  from lead-1  please look at the parser\nOPERATIONAL FAILURES\n  " + broke +
                       "  provider timeout\n");
  // An unknown role is an error instead of an empty board, and the message lists the roles held by
  // the two registered workers.
  r = Run({"myview", "--role", "qa"}, coder.env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zelto myview: myview: no registered worker holds role \"qa\"; known roles: coder, lead\n");

  // 5400 seconds is 1.5 hours. Since lead-1 is the only holder of the role lead, the role's row
  // goes stale together with the worker's.
  SQL("UPDATE workers SET last_heartbeat = strftime('%s','now') - 5400 WHERE name = 'lead-1';");
  r = Run({"addresses"}, coder.env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("ADDRESS  KIND    STATE\ncoder    role    live "));
  EXPECT_THAT(r.out, HasSubstr("\nlead     role    STALE 1.5h\n"));
  EXPECT_THAT(r.out, HasSubstr("\nlead-1   worker  stale 1.5h\n"));
}

// In help mode the commands that take no flags do nothing and reach no one.
TEST_F(SeatProgram, HelpModeDoesNothing) {
  // The program gets an address that works and a token, so a command that ignored the help flag
  // would have what it needs to send a request, and it would be recorded here.
  zk::httpc::testing::FakeServer listening;
  const std::string home = Home("help");
  // Several rows put real arguments before the flag, as in "unclaim x -h", so help must win even
  // when the command line is otherwise complete.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"sessions", "-h"},
                                                                                    {"session", "heartbeat", "-h"},
                                                                                    {"claims", "--help"},
                                                                                    {"unclaim", "x", "-h"},
                                                                                    {"fact", "set", "k", "v", "-h"},
                                                                                    {"fact", "get", "-h"},
                                                                                    {"facts", "-h"},
                                                                                    {"job", "rm", "x", "-h"},
                                                                                    {"tags", "-h"},
                                                                                    {"session", "register", "-h"},
                                                                                    {"wakes", "-h"},
                                                                                    {"myview", "-h"}}) {
    run r = Run(args, {{"HOME", home}, {"ZELTO_COORDINATOR", listening.URL()}, {"ZELTO_TOKEN", "t"}});
    EXPECT_EQ(r.code, 0) << args.front() << r.err;
    EXPECT_THAT(r.out, StartsWith("Usage:\n")) << args.front();
  }
  EXPECT_TRUE(listening.Requests().empty());
  // Each command ran with this directory as HOME, so anything it wrote there, such as a new
  // configuration, would show up.
  EXPECT_TRUE(entriesOf(home).empty());
}

}  // namespace
