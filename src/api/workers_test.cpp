/*
 * Drives the worker and endpoint routes of a test server and checks status codes, reply bodies,
 * log lines and stored rows. A test sets its options, makes its tokens, calls Start() and hands
 * Run() tables of requests. The requests of a test share one store, so a later step depends on
 * what earlier ones registered, claimed or revoked, and reordering them changes the expected
 * answers. WorkerID() turns a worker's name into the id that paths need, and Column() checks a
 * stored value beneath the API. Much of what is checked is which token may act for which worker.
 */
#include "store/fleet/workers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "api/testserver_test.h"
#include "store/access/tokens.h"
#include "store/claim/claim.h"
#include "store/fleet/endpoints.h"
#include "store/sqlite.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

// One request of a scenario and what it must answer.
struct Step {
  // The tables fill these by position, so the order of the fields is part of every brace list
  // below. An empty token goes with the tests that leave authentication off.
  std::string name, method, target, token, body;
  int status;
  std::string body_has;  // "" = not checked
};

// Builds on the server fixture, whose options_, store_, ctx_ and dir_ the tests use directly.
// State can therefore be prepared or inspected through the store without going through a route.
class FleetTest : public ServerTest {
 protected:
  // Sends the steps strictly in order. A mismatch is reported without stopping, so the remaining
  // steps still run, and one early failure can make later steps fail as well. Read the first
  // reported name first.
  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      Reply r = Send(s.method, s.target, s.token, s.body);
      // The reply body is printed on a mismatch because it carries the server's reason for an
      // unexpected status.
      EXPECT_EQ(r.status, s.status) << s.name << ": " << r.body;
      if (!s.body_has.empty()) {
        EXPECT_THAT(r.body, HasSubstr(s.body_has)) << s.name;
      }
    }
  }

  // The lookup has two layers: the outer value is missing when the query failed, the inner one
  // when no worker has that name. Both are tested before the dereference. EXPECT is used because
  // ASSERT cannot return from a function that yields a value, so a failed lookup is recorded and
  // an empty id goes back to the caller.
  std::string WorkerID(const std::string& name) {
    auto w = zk::store::GetWorkerByName(*store_, ctx_, name);
    EXPECT_TRUE(w && *w) << name;
    return w && *w ? (*w)->ID : "";
  }

  // Opens a second connection to the database file and returns the first column of the first row
  // as text, which is why numbers are compared as strings below, such as "0" for a count. The SQL
  // runs as given, so it should select one column and match one row.
  std::string Column(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(sql);
    EXPECT_TRUE(row.has_value()) << sql;
    return row ? row->Text(0) : "";
  }
};

// The steps build on one seat, wa. Its role is sent as " worker " and stored trimmed, so sending
// "worker" next is no change and passes with a runner token. Going from "worker" to "lead" is a
// change, refused for the runner and accepted for the admin.
TEST_F(FleetTest, RegistrationGatesMetadataKindsAndCapabilities) {
  options_.AuthEnabled = true;
  auto runner = NamedToken("wa", "runner");
  std::string admin = Token("admin");
  Start();
  // Declared after Start() and before the requests, so the text checked below includes what those
  // requests log.
  testing::LogCapture log;
  Run({
      {"blank name", "POST", "/workers/register", runner.Secret, R"({"name":"  "})", 400,
       "a worker name is required: got \"  \"."},
      {"no body", "POST", "/workers/register", runner.Secret, "", 400, "EOF"},
      {"first registration", "POST", "/workers/register", runner.Secret,
       R"({"name":"wa","capabilities":["can-execute"],"metadata":{"role":" worker "}})", 200,
       R"("metadata":{"role":"worker"},"maxTier":0)"},
      {"same role again", "POST", "/workers/register", runner.Secret, R"({"name":"wa","metadata":{"role":"worker"}})",
       200, ""},
      {"another role", "POST", "/workers/register", runner.Secret, R"({"name":"wa","metadata":{"role":"lead"}})", 403,
       "changing role on a registered worker requires an admin token\n"},
      {"an admin changes it", "POST", "/workers/register", admin, R"({"name":"wa","metadata":{"role":"lead"}})", 200,
       R"("role":"lead")"},
      {"no metadata keeps the stored map", "POST", "/workers/register", runner.Secret, R"({"name":"wa"})", 200,
       R"("metadata":{})"},
      {"a new session seat", "POST", "/workers/register", runner.Secret,
       R"({"name":"s1","metadata":{"kind":"session"}})", 403, "refusing to create worker \"s1\" as a session seat"},
      {"a privileged capability", "POST", "/workers/register", runner.Secret,
       R"({"name":"wb","capabilities":["can-land"]})", 403, "refusing to register privileged capability can-land"},
  });
  // Both outcomes of a role change leave a log line: the runner's attempt is the REFUSED one, the
  // admin's the ALLOWED one.
  EXPECT_THAT(log.Text(), HasSubstr("worker metadata: REFUSED a change to [role] on worker"));
  EXPECT_THAT(log.Text(), HasSubstr("worker metadata: ALLOWED a change to [role] on worker"));
  // The log names the token by its ID, while the requests themselves carry its Secret.
  EXPECT_THAT(log.Text(),
              HasSubstr("worker register: REFUSED kind=session for NEW worker \"s1\" by token " + runner.ID));
  EXPECT_THAT(log.Text(), HasSubstr("worker register: REFUSED privileged capabilities [can-land] for worker \"wb\""));
  // The refused change came after the seat was registered: only the
  // metadata was refused.
  auto w = zk::store::GetWorker(*store_, ctx_, WorkerID("wa"));
  // Fatal, since the next line dereferences the result.
  ASSERT_TRUE(w.has_value());
  // The runner's last registration of wa sent no metadata and was answered with an empty map, yet
  // the role the admin set is still stored. The reply echoes the request here, not the row.
  EXPECT_EQ(w->Metadata.at("role"), "lead");
}

// Follows one worker, wa, through its binding: registered by the first token, defended against the
// second, used by an admin and by a task token, and finally taken over once the first token is
// revoked.
TEST_F(FleetTest, ATokenActsOnlyForTheWorkersItRegistered) {
  options_.AuthEnabled = true;
  // Needed for the later step in which a task token releases the task.
  options_.TaskTokens = true;
  auto first = NamedToken("wa", "runner");
  auto second = NamedToken("wa2", "runner");
  std::string admin = Token("admin");
  Start();
  Run({{"register", "POST", "/workers/register", first.Secret, R"({"name":"wa"})", 200, ""},
       {"a token may register many workers", "POST", "/workers/register", first.Secret, R"({"name":"wa-b"})", 200,
        ""}});
  const std::string wa = WorkerID("wa");
  // The binding is recorded as the token's ID, the same value that the 409 message below shows.
  EXPECT_EQ(Column("SELECT registered_token FROM workers WHERE name = 'wa'"), first.ID);
  auto task = zk::store::CreateTask(*store_, ctx_, testing::NewTask("b"));
  ASSERT_TRUE(task.has_value());
  // The claim is made in the store so that wa holds a task before the requests start. The fail
  // request names no worker in its path or query, and its refusal still names wa, so the worker
  // has to come from this claim.
  ASSERT_TRUE(zk::store::ClaimTaskAsWithTier(*store_, ctx_, *task, wa, 0).has_value());

  testing::LogCapture log;
  // One text serves five routes: heartbeat, metadata, next, release and fail must all refuse in
  // the same words.
  const std::string refused = "worker " + wa +
                              " is registered under another token; a token acts only for the "
                              "workers it registered (an admin acts for any)\n";
  // Registering a taken name answers 409, while acting for the worker answers 403. An id that
  // matches no worker still gets 404 instead of the binding refusal. The last three steps show
  // that the owner and an admin pass where the second token did not.
  Run({
      {"re-register under another live token", "POST", "/workers/register", second.Secret, R"({"name":"wa"})", 409,
       "worker \"wa\" is registered under another live token (" + first.ID +
           "); re-register with that token, or have an admin revoke it or delete the worker\n"},
      {"heartbeat", "POST", "/workers/" + wa + "/heartbeat", second.Secret, R"({"status":"idle"})", 403, refused},
      {"metadata", "PUT", "/workers/" + wa + "/metadata", second.Secret, "{}", 403, refused},
      {"next", "GET", "/next?worker=" + wa, second.Secret, "", 403, refused},
      {"release", "POST", "/tasks/" + *task + "/release?worker=" + wa, second.Secret, "", 403, refused},
      {"fail its task", "POST", "/tasks/" + *task + "/fail", second.Secret, R"({"reason":"x"})", 403, refused},
      {"an unknown worker keeps its answer", "POST", "/workers/nope/heartbeat", second.Secret, "{}", 404, ""},
      {"its own token", "POST", "/workers/" + wa + "/heartbeat", first.Secret, R"({"status":"idle"})", 204, ""},
      {"an admin", "POST", "/workers/" + wa + "/heartbeat", admin, R"({"status":"idle"})", 204, ""},
      {"an admin re-registers", "POST", "/workers/register", admin, R"({"name":"wa"})", 200, ""},
  });
  EXPECT_THAT(log.Text(), HasSubstr("worker register: REFUSED re-registration of worker \"wa\""));
  // The refusal is logged with its route, so a refused claim can be told from a refused heartbeat.
  EXPECT_THAT(log.Text(), HasSubstr("worker binding: REFUSED GET /next for worker " + wa));
  // An admin's re-registration keeps the binding.
  EXPECT_EQ(Column("SELECT registered_token FROM workers WHERE name = 'wa'"), first.ID);

  // A task token of the worker acts for it.
  auto task_token = zk::store::CreateTaskToken(*store_, ctx_, *task, wa);
  ASSERT_TRUE(task_token.has_value());
  // This is the same release request that the second token was refused above. The task token is
  // bound to this task and to wa, so it passes. It also frees the task for the claim made at the
  // end of the test.
  Run({{"task token of the worker", "POST", "/tasks/" + *task + "/release?worker=" + wa, *task_token, "", 204, ""}});

  // Once the recorded token is revoked, another token takes the seat over.
  ASSERT_TRUE(zk::store::RevokeToken(*store_, ctx_, first.ID).has_value());
  // The same registration answered 409 while the first token was live. The GET /next after it
  // expects 200, not 204, because the released task is there to be handed over.
  Run({{"rebound", "POST", "/workers/register", second.Secret, R"({"name":"wa"})", 200, ""},
       {"the new token acts", "GET", "/next?worker=" + wa, second.Secret, "", 200, ""}});
  // The takeover rewrites the stored binding, so from here wa belongs to the second token.
  EXPECT_EQ(Column("SELECT registered_token FROM workers WHERE name = 'wa'"), second.ID);
}

// A worker row registered under no token (from before tokens were recorded)
// is taken by the first runner's seat token that acts for it, and from then
// on acts for that token alone.
TEST_F(FleetTest, AWorkerRegisteredUnderNoTokenGoesToTheFirstRunner) {
  options_.AuthEnabled = true;
  auto first = NamedToken("first", "runner");
  auto second = NamedToken("second", "runner");
  std::string user = Token("user");
  {
    // The row is inserted by SQL, because a worker without a recorded token is the starting point
    // here. The enclosing block closes this connection before the server starts.
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(
        d.Exec("INSERT INTO workers (id, name, status, registered_token) VALUES ('wu', 'u', 'idle', '')").has_value());
  }
  Start();
  testing::LogCapture log;
  const std::string heartbeat = "/workers/wu/heartbeat", idle = R"({"status":"idle"})";
  // Pairs a request with the binding expected right after it, so that a refused request is also
  // shown to leave the binding as it was.
  struct Row {
    Step step;
    std::string bound;  // the worker's token after the step
  };
  // The order matters. The user token comes first to show that a caller lacking the runner role is
  // refused and binds nothing. The first runner's heartbeat then binds the worker, and after that
  // the second runner is refused on both heartbeat and claim. The final 204 means the claim was
  // allowed but there was no work.
  const std::vector<Row> rows = {
      {{"a user token", "POST", heartbeat, user, idle, 403, "requires role runner"}, ""},
      {{"the first runner binds it", "POST", heartbeat, first.Secret, idle, 204, ""}, first.ID},
      {{"a second runner is refused", "POST", heartbeat, second.Secret, idle, 403,
        "worker wu is registered under another token"},
       first.ID},
      {{"nor may it claim for it", "GET", "/next?worker=wu", second.Secret, "", 403, "registered under another token"},
       first.ID},
      {{"the first acts again", "GET", "/next?worker=wu", first.Secret, "", 204, ""}, first.ID},
  };
  for (const Row& row : rows) {
    // One step per call, so the stored token can be read between requests.
    Run({row.step});
    EXPECT_EQ(Column("SELECT registered_token FROM workers WHERE id = 'wu'"), row.bound) << row.step.name;
  }
  // Taking over an unbound worker leaves a log line naming both the worker and the token that got
  // it.
  EXPECT_THAT(log.Text(),
              HasSubstr("worker binding: worker wu, registered under no token, bound to token " + first.ID));
}

// Covers the two ways a registered worker is updated: replacing its metadata and sending a
// heartbeat.
TEST_F(FleetTest, MetadataAndHeartbeat) {
  options_.AuthEnabled = true;
  auto runner = NamedToken("wa", "runner");
  Start();
  // Setting a kind is allowed at first registration with a runner token; it is changing it
  // afterwards that needs an admin.
  Run({{"register", "POST", "/workers/register", runner.Secret, R"({"name":"wa","metadata":{"kind":"agent"}})", 200,
        ""}});
  const std::string wa = WorkerID("wa");
  // The PUT replaces the whole map, so a body without kind would remove it and counts as a change
  // to it. A runner therefore has to send kind back unchanged along with its new keys. A heartbeat
  // may state the name it expects, and a mismatch with the row answers 409.
  Run({
      {"an omitted gated key is a change", "PUT", "/workers/" + wa + "/metadata", runner.Secret, R"({"x":"1"})", 403,
       "changing kind on a registered worker requires an admin token"},
      {"kept kind", "PUT", "/workers/" + wa + "/metadata", runner.Secret, R"({"kind":"agent","x":"1"})", 204, ""},
      {"not an object of text", "PUT", "/workers/" + wa + "/metadata", runner.Secret, R"({"x":1})", 400,
       "cannot unmarshal number"},
      {"tier set", "POST", "/workers/" + wa + "/heartbeat", runner.Secret, R"({"status":"busy","maxTier":45})", 204,
       ""},
      {"tier absent", "POST", "/workers/" + wa + "/heartbeat", runner.Secret, R"({"status":"idle"})", 204, ""},
      {"tier null", "POST", "/workers/" + wa + "/heartbeat", runner.Secret, R"({"status":"idle","maxTier":null})", 204,
       ""},
      {"another seat's name", "POST", "/workers/" + wa + "/heartbeat", runner.Secret, R"({"expectedName":"wb"})", 409,
       "worker name mismatch: this worker id does not belong to your session (configured id=" + wa +
           ", row name=\"wa\", expected=\"wb\")\n"},
  });
  auto w = zk::store::GetWorker(*store_, ctx_, wa);
  ASSERT_TRUE(w.has_value());
  // The first heartbeat stored 45. The next two, one without maxTier and one with null, must leave
  // it alone instead of resetting it to 0.
  EXPECT_EQ(w->MaxTier, 45);
  // Comes from the accepted PUT; the later body with a number for x was rejected and stored
  // nothing.
  EXPECT_EQ(w->Metadata.at("x"), "1");
  Reply list = Send("GET", "/workers", runner.Secret, "");
  EXPECT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr(R"("name":"wa")"));
}

// A seat's tier counts from its registration: a new reviewer claims work
// above tier 0 at once instead of after its first heartbeat, and a
// registration without a tier (an older runner) leaves the stored one.
TEST_F(FleetTest, RegistrationCarriesTheTier) {
  Start();
  // The lambda is called on the spot to build a task with two fields changed. With complexity 65
  // and a strict tier, a seat at tier 0 gets nothing from GET /next and a seat at 70 gets the
  // task.
  auto task = zk::store::CreateTask(*store_, ctx_, [] {
    zk::wire::Task t = testing::NewTask("review the change");
    t.Complexity = 65;
    t.TierStrict = true;
    return t;
  }());
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  struct Case {
    std::string name, body;
    int64_t tier;      // stored afterwards
    bool claims_task;  // whether GET /next then hands over the tier-65 task
  };
  // The cases share one task and must run in this order. The seat "old" stays at tier 0 and leaves
  // the task unclaimed, so "rv" at 70 can take it. The remaining two register "rv" again: without
  // a tier the stored 70 stays, and with 40 it drops to 40, so a lower value is accepted too.
  const std::vector<Case> cases = {
      {"new seat without a tier", R"({"name":"old","capabilities":["can-review"]})", 0, false},
      {"new seat with its tier", R"({"name":"rv","capabilities":["can-review"],"maxTier":70})", 70, true},
      {"re-registered without one", R"({"name":"rv","capabilities":["can-review"]})", 70, false},
      {"re-registered with a lower one", R"({"name":"rv","capabilities":["can-review"],"maxTier":40})", 40, false},
  };
  for (const Case& c : cases) {
    Reply reg = Send("POST", "/workers/register", "", c.body);
    ASSERT_EQ(reg.status, 200) << c.name << ": " << reg.body;
    // Cuts the name out of the JSON. The opening {"name":" is 9 characters long, so the name
    // starts at index 9 and runs to the next quote: for "old" that quote is at 12, giving a length
    // of 3. Each body must therefore begin with the name, without spaces.
    const std::string name = c.body.substr(9, c.body.find('"', 9) - 9);
    auto w = zk::store::GetWorkerByName(*store_, ctx_, name);
    ASSERT_TRUE(w && *w) << c.name;
    EXPECT_EQ((*w)->MaxTier, c.tier) << c.name;
    if (c.name == "re-registered without one") continue;  // the task is claimed by now
    Reply next = Send("GET", "/next?worker=" + (*w)->ID, "", "");
    // 204 is the answer when there is no task for the seat, so it tells a tier that is too low
    // from a failed request.
    EXPECT_EQ(next.status, c.claims_task ? 200 : 204) << c.name << ": " << next.body;
    if (c.claims_task) {
      // Checks that the task handed over is the one created above, by its id.
      EXPECT_THAT(next.body, HasSubstr(*task)) << c.name;
    }
  }
}

// Leaves AuthEnabled unset and sends empty tokens. Two things otherwise refused to a runner pass
// here: changing a role, and offering an endpoint for some other worker.
TEST_F(FleetTest, WithAuthenticationOffEveryCallerIsAdmin) {
  Start();
  Run({{"register", "POST", "/workers/register", "", R"({"name":"wa","metadata":{"role":"worker"}})", 200, ""}});
  const std::string wa = WorkerID("wa");
  // No worker with the id "other" is registered in this test, and the endpoint keeps that id as
  // sent.
  Run({{"gated change", "PUT", "/workers/" + wa + "/metadata", "", R"({"role":"lead"})", 204, ""},
       {"endpoint as given", "POST", "/endpoints", "", R"({"provider":"ollama","model":"m","workerId":"other"})", 200,
        R"("workerId":"other")"}});
}

// Walks endpoints through their life: registration and its limits, prices, the hosted and
// available switches, and deletion.
TEST_F(FleetTest, Endpoints) {
  options_.AuthEnabled = true;
  auto seat = NamedToken("wa", "runner");
  // No worker is named "nobody" and this token registers none, so it has no worker to link an
  // endpoint to.
  auto stranger = NamedToken("nobody", "runner");
  std::string admin = Token("admin");
  Start();
  Run({{"register wa", "POST", "/workers/register", seat.Secret, R"({"name":"wa"})", 200, ""},
       {"register wb", "POST", "/workers/register", admin, R"({"name":"wb"})", 200, ""}});
  const std::string wa = WorkerID("wa"), wb = WorkerID("wb");
  // A runner that leaves out workerId gets its own worker filled in, and naming that worker gives
  // the same link. Naming wb is refused for the runner and accepted for the admin. A negative rate
  // is refused with the field and value in the message.
  Run({
      {"linked to the caller", "POST", "/endpoints", seat.Secret, R"({"provider":"ollama","model":"m1"})", 200,
       R"("workerId":")" + wa + "\""},
      {"naming the caller", "POST", "/endpoints", seat.Secret,
       R"({"provider":"ollama","model":"m2","workerId":")" + wa + "\"}", 200, ""},
      {"another worker", "POST", "/endpoints", seat.Secret,
       R"({"provider":"ollama","model":"m3","workerId":")" + wb + "\"}", 403,
       "an endpoint may only be registered for the calling worker\n"},
      {"a token naming no worker", "POST", "/endpoints", stranger.Secret, R"({"provider":"ollama","model":"m4"})", 403,
       "this token does not identify a worker"},
      {"an admin for any worker", "POST", "/endpoints", admin,
       R"({"provider":"ollama","model":"m5","workerId":")" + wb + "\"}", 200, ""},
      {"a negative rate", "POST", "/endpoints", seat.Secret, R"({"provider":"x","model":"m6","costInPerMtok":-1})", 400,
       "endpoint rate is negative or not a finite number: costInPerMtok = -1"},
  });
  // null is unpriced, 0 is free: both read back as sent.
  Reply priced = Send("POST", "/endpoints", seat.Secret,
                      R"({"provider":"vllm","model":"p","costInPerMtok":null,"costOutPerMtok":0})");
  ASSERT_EQ(priced.status, 200) << priced.body;
  // The expected text runs from the model through both prices without a gap, so the prices are
  // matched to this endpoint and not to another one in the list.
  EXPECT_THAT(Send("GET", "/endpoints", seat.Secret, "").body,
              HasSubstr(R"("model":"p","costInPerMtok":null,"costOutPerMtok":0,)"));
  // The same endpoint twice keeps its id.
  Reply a = Send("POST", "/endpoints", seat.Secret, R"({"provider":"ollama","model":"m1"})");
  // A price is added to a body that otherwise matches the one before it, and the reply must still
  // be identical: the price does not take part in deciding whether two registrations are the same
  // endpoint.
  Reply b = Send("POST", "/endpoints", seat.Secret, R"({"provider":"ollama","model":"m1","costInPerMtok":0})");
  EXPECT_EQ(a.body, b.body);
  // The reply opens with {"id":" which is 7 characters, and the id fills the next 16.
  std::string id = a.body.substr(7, 16);
  // hosted has three states: true, false and unset. Unsetting goes through DELETE, so a missing or
  // null flag in the POST is refused instead of being read as unset. An unknown id is an error for
  // hosted but a quiet 204 for available. Deleting the worker leaves its endpoint listed, which is
  // why the endpoint gets its own delete afterwards.
  Run({
      {"hosted without a flag", "POST", "/endpoints/" + id + "/hosted", admin, "{}", 400,
       "body must set \"hosted\" to true or false (DELETE this route to unset it)\n"},
      {"hosted null", "POST", "/endpoints/" + id + "/hosted", admin, R"({"hosted":null})", 400, ""},
      {"hosted", "POST", "/endpoints/" + id + "/hosted", admin, R"({"hosted":true})", 200,
       "{\"endpointId\":\"" + id + "\",\"hosted\":true}\n"},
      {"hosted unknown", "POST", "/endpoints/nope/hosted", admin, R"({"hosted":false})", 400,
       "no endpoint \"nope\" (nothing was changed; `zelto endpoints` lists the ids)"},
      {"unset", "DELETE", "/endpoints/" + id + "/hosted", admin, "", 200,
       "{\"endpointId\":\"" + id + "\",\"hosted\":null}\n"},
      {"available of an unknown id", "POST", "/endpoints/nope/available", seat.Secret, R"({"available":false})", 204,
       ""},
      {"available of its own", "POST", "/endpoints/" + id + "/available", seat.Secret, R"({"available":false})", 204,
       ""},
      {"available of another's", "POST", "/endpoints/" + id + "/available", stranger.Secret, R"({"available":true})",
       403, "is registered under another token"},
      {"delete worker", "DELETE", "/workers/" + wa, admin, "", 204, ""},
      {"delete worker again", "DELETE", "/workers/" + wa, admin, "", 404, "delete worker \"" + wa + "\"\n"},
      {"its endpoints stay", "GET", "/endpoints", seat.Secret, "", 200, "\"id\":\"" + id + "\""},
      {"delete endpoint", "DELETE", "/endpoints/" + id, admin, "", 204, ""},
      {"delete endpoint again", "DELETE", "/endpoints/" + id, admin, "", 404, ""},
  });
}

// A runner's model server on this host's loopback, as the README's run-auth
// runner offers it, is not called by the gateway on the runner's word: the
// coordinator says so once for each endpoint, with the line that marks it
// hosted, however often the runner starts and registers it again and
// however often the gateway reads its pool.
TEST_F(FleetTest, AnEndpointTheGatewayRefusesIsLoggedOnce) {
  options_.AuthEnabled = true;
  auto seat = NamedToken("wa", "runner");
  Start();
  Run({{"register wa", "POST", "/workers/register", seat.Secret, R"({"name":"wa"})", 200, ""}});
  testing::LogCapture log;
  // Collects the ids of all registrations. Three rounds over two models make six requests, but
  // re-registering returns the id already given, so two ids remain.
  std::set<std::string> ids;
  for (int start = 0; start < 3; ++start) {
    for (const char* model : {"qwen", "llama"}) {
      Reply r =
          Send("POST", "/endpoints", seat.Secret,
               R"({"provider":"ollama","address":"http://localhost:11434","model":")" + std::string(model) + R"("})");
      ASSERT_EQ(r.status, 200) << r.body;
      ids.insert(r.body.substr(7, 16));
    }
    // Makes the gateway read its pool in each round, so that repeated reads also get the chance to
    // log.
    ASSERT_EQ(Send("GET", "/chat/models", seat.Secret, "").status, 200);
  }
  // Fatal, because the loop below proves nothing about both endpoints unless exactly two ids were
  // collected.
  ASSERT_EQ(ids.size(), 2u);
  const std::string text = log.Text();
  for (const std::string& id : ids) {
    const std::string says = "endpoint " + id + " (http://localhost:11434)";
    // The first search must find the message and the second, started one character further on,
    // must not. Together they show that it was logged exactly once for this id.
    const size_t at = text.find(says);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(says, at + 1), std::string::npos) << text;
    // Cuts the text from the match to the end of its line, so the reason and the command to run
    // must both stand on that line and not on the other endpoint's.
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_THAT(line, HasSubstr("localhost names this host's loopback"));
    EXPECT_THAT(line, HasSubstr("zelto endpoint hosted " + id + " yes"));
  }
}

// Separates two ways a token is tied to workers: by its name matching a worker's, and by having
// registered the worker. The join token has the second tie alone, while the token named wa has
// both.
TEST_F(FleetTest, OneTokenRegistersEndpointsForEverySeatItRegistered) {
  options_.AuthEnabled = true;
  // The join token every machine is handed: named apart from the seats.
  auto join = NamedToken("join", "runner");
  auto seat = NamedToken("wa", "runner");
  auto stranger = NamedToken("x", "runner");
  std::string admin = Token("admin");
  Start();
  Run({{"seat s1", "POST", "/workers/register", join.Secret, R"({"name":"s1"})", 200, ""},
       {"seat s2", "POST", "/workers/register", join.Secret, R"({"name":"s2"})", 200, ""},
       {"seat wa", "POST", "/workers/register", seat.Secret, R"({"name":"wa"})", 200, ""},
       {"wa's second seat", "POST", "/workers/register", seat.Secret, R"({"name":"wa-b"})", 200, ""},
       {"another token's seat", "POST", "/workers/register", stranger.Secret, R"({"name":"s3"})", 200, ""}});
  const std::string s1 = WorkerID("s1"), s2 = WorkerID("s2"), s3 = WorkerID("s3"), wab = WorkerID("wa-b");
  // The join token gets this same text whether it names another token's seat or no seat at all.
  const std::string no_worker =
      "this token does not identify a worker, so an endpoint cannot be linked to one; register with the seat's own "
      "token, or as an admin\n";
  testing::LogCapture log;
  // Without a worker of its own name, the join token must state a workerId, and it passes for s1
  // and s2 because it registered them. The wa token is refused for s3 with a different message,
  // since it does identify a worker and is reaching past it. It may still name its second seat,
  // wa-b.
  Run({
      {"for s1", "POST", "/endpoints", join.Secret, R"({"provider":"ollama","model":"m","workerId":")" + s1 + "\"}",
       200, R"("workerId":")" + s1 + "\""},
      {"for s2", "POST", "/endpoints", join.Secret, R"({"provider":"ollama","model":"m","workerId":")" + s2 + "\"}",
       200, R"("workerId":")" + s2 + "\""},
      {"for another token's seat", "POST", "/endpoints", join.Secret,
       R"({"provider":"ollama","model":"m","workerId":")" + s3 + "\"}", 403, no_worker},
      {"for no seat", "POST", "/endpoints", join.Secret, R"({"provider":"ollama","model":"m"})", 403, no_worker},
      {"a seat's token for its second seat", "POST", "/endpoints", seat.Secret,
       R"({"provider":"ollama","model":"m","workerId":")" + wab + "\"}", 200, R"("workerId":")" + wab + "\""},
      {"a seat's token for another token's seat", "POST", "/endpoints", seat.Secret,
       R"({"provider":"ollama","model":"m","workerId":")" + s3 + "\"}", 403,
       "an endpoint may only be registered for the calling worker\n"},
  });
  EXPECT_THAT(log.Text(), HasSubstr("endpoints: refusing registration by \"join\" \u2014 no worker is named \"join\""));
  // The log for a cross-worker attempt names both sides, the caller's worker and the one it aimed
  // at.
  EXPECT_THAT(log.Text(), HasSubstr("endpoints: REFUSED cross-worker registration: caller \"wa\" (worker " +
                                    WorkerID("wa") + ") tried to register an endpoint for worker " + s3));
  // Two tokens tried to offer an endpoint for s3, and neither refusal may leave a row behind.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM endpoints WHERE worker_id = '" + s3 + "'"), "0");

  // Switching an endpoint follows the same binding; one linked to no
  // worker is an admin's.
  const std::string linked = Column("SELECT id FROM endpoints WHERE worker_id = '" + s1 + "'");
  // An admin that gives no workerId gets an endpoint linked to no worker, where a runner would
  // have its own worker filled in.
  Reply unlinked = Send("POST", "/endpoints", admin, R"({"provider":"vllm","model":"shared"})");
  ASSERT_EQ(unlinked.status, 200) << unlinked.body;
  const std::string shared = Column("SELECT id FROM endpoints WHERE model = 'shared'");
  Run({
      {"its own seat's endpoint", "POST", "/endpoints/" + linked + "/available", join.Secret, R"({"available":false})",
       204, ""},
      {"another token's endpoint", "POST", "/endpoints/" + linked + "/available", stranger.Secret,
       R"({"available":true})", 403, "worker " + s1 + " is registered under another token"},
      {"an unlinked endpoint", "POST", "/endpoints/" + shared + "/available", join.Secret, R"({"available":false})",
       403,
       "endpoint " + shared +
           " is linked to no worker; a token acts only for the workers it registered (an admin acts for any)\n"},
      {"an admin switches it", "POST", "/endpoints/" + shared + "/available", admin, R"({"available":false})", 204, ""},
  });
  // The owner switched it off, and the stranger's later attempt to switch it on was refused, so
  // the stored value must still be 0.
  EXPECT_EQ(Column("SELECT available FROM endpoints WHERE id = '" + linked + "'"), "0");
}

}  // namespace
}  // namespace zk::api
