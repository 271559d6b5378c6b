// Every route function of the client against this build's coordinator, in
// an order that leaves a recognisable trail: project "cliharness" holding
// the task "cli harness task", the fact cli-harness=ok, the job
// "cli-harness-job", the seat "cli-harness-seat" heartbeated and the
// message "cli harness hello" sent to it, opened and acknowledged. With
// ZK_CLI_HARNESS_DIR set, zelto.db stays there to be read afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/format.h"
#include "cli/client.h"
#include "cli/client_internal.h"
#include "cli/routes_accounts.h"
#include "cli/routes_budget.h"
#include "cli/routes_integrations.h"
#include "cli/routes_pipelines.h"
#include "cli/routes_policy.h"
#include "cli/routes_projects.h"
#include "cli/routes_reports.h"
#include "cli/routes_roadmaps.h"
#include "cli/routes_seat.h"
#include "cli/routes_tasks.h"
#include "cli/routes_workers.h"
#include "cli/seat/seat_internal.h"
#include "client/realcoord_test.h"
#include "mail/env_test.h"

namespace zk::cli {
namespace {

// The one context that Routes hands to its client calls. The row lambdas reach it by reference,
// and at namespace scope it outlives them.
const base::Context harnessRouteCtx;

// What a row wants: success, the not-found error, a coordinator that has
// not built the route yet (or has since), or a text the error holds.
const std::string kWantOK;
// A marker, not text to look for: runRows compares want with the markers by equality before it
// falls back to a substring search. A row's expected error text must therefore differ from each
// marker, or it would pick the wrong check.
const std::string kWantNotFound = "<not found>";
// Lets a row pass whether or not the coordinator has the route: either no error, or an error whose
// text holds ": 501: not implemented yet". Other failures, such as a 400 or a 503, still fail the
// row.
const std::string kWantOKOr501 = "<ok or 501>";

// One call and the outcome it should have. Rows are written as aggregates, so a row with just a
// name and a lambda gets want from the default below and expects success.
struct routeRow {
  std::string name;
  // Returns an error that tests false on success. A lambda that also checks the answer reports a
  // wrong one through mismatch, so runRows has a single kind of failure to judge.
  std::function<base::Error()> call;
  // A row that leaves this out must succeed. Otherwise it is one of the two markers above or a
  // piece of the expected error message.
  std::string want = kWantOK;
};

// Drops the value of a Result and keeps the outcome: a success becomes an empty error, a failure
// its own error. The two overloads let a row wrap a call without caring which of the two answer
// types it returns.
template <class T>
base::Error errOf(const Result<T>& r) {
  return r ? base::Error() : r.error();
}
// The same for answers that carry a value beside their error. Such an answer is judged by its Err
// member, which is why rows that read one test got.Err where others test got itself.
template <class T>
base::Error errOf(const base::WithError<T>& r) {
  return r.Err;
}
// Turns a wrong answer to a successful call into an error, so that a row expecting success fails
// with the reason: mismatch("jobs") reads "answer: jobs".
base::Error mismatch(const std::string& what) { return base::NewError("answer: " + what); }

// Runs the rows strictly in the order given, since later ones use ids stored by earlier ones. The
// checks are EXPECT and not ASSERT, so a failed row doesn't stop the rest; when a create row
// fails, the rows that need its id fail after it, and the first failure is the one to look at.
void runRows(const std::vector<routeRow>& rows) {
  for (const auto& row : rows) {
    // Names the row in failures raised while call runs too, not just in the checks below, which
    // add the name themselves.
    SCOPED_TRACE(row.name);
    const base::Error err = row.call();
    // Message is asked for only when there is an error; a success leaves the text empty, and the
    // substring check at the end relies on that.
    const std::string text = err ? err.Message() : "";
    if (row.want == kWantOK) {
      EXPECT_FALSE(err) << row.name << ": " << text;
    } else if (row.want == kWantNotFound) {
      // Judged by the error's identity through base::Is and not by its wording, so the message may
      // change without breaking these rows. A call that succeeds fails here and prints "no error".
      EXPECT_TRUE(base::Is(err, ErrNotFound())) << row.name << ": " << (err ? text : "no error");
    } else if (row.want == kWantOKOr501) {
      // The 501 is recognised by text, with the status and the wording together, so a 501 with
      // some other message does not pass.
      EXPECT_TRUE(!err || text.find(": 501: not implemented yet") != std::string::npos) << row.name << ": " << text;
    } else {
      // An unexpected success fails here as well: its text is empty, and an empty text can't
      // contain the wanted piece. For example, "409: land refused" needs both the status and the
      // start of the message to be in the error.
      EXPECT_THAT(text, ::testing::HasSubstr(row.want)) << row.name;
    }
  }
}

// Adds the environment a seat needs to the mail tests' fixture: no update pin and a configuration
// directory under the test's own home, so the settings of the machine running the test don't leak
// into the calls.
class CliClientHarness : public mail::testing::EnvTest {
 protected:
  // The base SetUp has to come first, because the lines after it build on its home_ and saved_.
  void SetUp() override {
    EnvTest::SetUp();
    for (const char* name : {"ZELTO_UPDATE_PIN"}) {
      const char* v = getenv(name);
      // The value is copied into a string before unsetenv, since the pointer from getenv may not
      // survive a change to the environment. An unset variable is recorded as nullopt, which keeps
      // it apart from one that is set but empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    // No config.json, no pin: the seat reports pin 0.
    setenv("ZELTO_CONFIG_DIR", (home_ + "/seat").c_str(), 1);
  }
};

// Starts a coordinator, builds the whole table of rows and then runs it. The table is one long
// story and not a set of independent cases: create rows store ids in the locals below, later rows
// use them, and several list checks count on nothing else having been added yet. Insert or move a
// row only after checking what the rows after it expect to find.
TEST_F(CliClientHarness, Routes) {
  // Declared before the client and the rows, so it is destroyed after them and is still there for
  // each call. The argument is the name of an environment variable, not a path.
  client::testing::RealCoordinator coord("ZK_CLI_HARNESS_DIR");
  Client c(coord.URL(), coord.AdminToken());
  const base::Context& ctx = harnessRouteCtx;
  const std::string P = "cliharness";
  const std::string seat = "cli-harness-seat";
  // Ids filled in while the rows run. The lambdas capture them by reference and so read the value
  // at the time of the call; capturing by copy would freeze them at empty, because the table is
  // built before any row has run.
  std::string T, T2, W, W2, E, C, R, F, M, RM, I, A, TokenID;
  const std::string local = home_ + "/harness.txt";
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the upload row reads the file.
  std::ofstream(local) << "harness bytes";

  std::vector<routeRow> rows = {
      // Projects.
      {"POST /projects",
       [&] {
         auto body = jsonObject([&](base::json::ObjectWriter& o) { o.Field("name", P); });
         return errOf(doJSON(c, ctx, "POST", "/projects", &body, kNoAnswer, 204));
       }},
      {"ListProjects",
       [&] {
         auto got = ListProjects(c, ctx);
         if (!got) return got.error();
         for (const auto& p : *got) {
           // Looks for the project by name instead of expecting a list of one, so other projects
           // in the coordinator don't disturb the row.
           if (p.Name == P) return base::Error();
         }
         return mismatch("no project " + P);
       }},
      {"SetProjectConfig",
       [&] {
         // Names under .invalid are reserved and never resolve, so the address can be stored and
         // read back but leads to no real repository.
         return errOf(SetProjectConfig(c, ctx, P, "https://example.invalid/r.git", "main", "make test", std::nullopt));
       }},
      {"GetProjectConfig",
       [&] {
         auto got = GetProjectConfig(c, ctx, P);
         if (!got) return got.error();
         return got->RepoURL == "https://example.invalid/r.git" && got->BaseRef == "main" ? base::Error()
                                                                                          : mismatch(got->RepoURL);
       }},
      {"GetProjectDelivery", [&] { return errOf(GetProjectDelivery(c, ctx, P)); }},
      {"SetProtocol", [&] { return errOf(SetProtocol(c, ctx, P, "be kind to the reviewer")); }},
      {"GetProtocol",
       [&] {
         auto got = GetProtocol(c, ctx, P);
         if (!got) return got.error();
         return *got == "be kind to the reviewer" ? base::Error() : mismatch(*got);
       }},
      {"RetireProject unknown", [&] { return errOf(RetireProject(c, ctx, "no-such-project")); }, kWantNotFound},
      {"POST /projects old",
       [&] {
         // A second project, "cliharness-old", goes through the whole life cycle: deleting it
         // while active is refused, then it is retired, reactivated, retired again and at last
         // deleted. The main project can't be used for this, because nearly all the later rows
         // work inside it.
         auto body = jsonObject([&](base::json::ObjectWriter& o) { o.Field("name", P + "-old"); });
         return errOf(doJSON(c, ctx, "POST", "/projects", &body, kNoAnswer, 204));
       }},
      {"DeleteProject active", [&] { return errOf(DeleteProject(c, ctx, P + "-old")); },
       "project must be retired before it can be deleted"},
      {"RetireProject", [&] { return errOf(RetireProject(c, ctx, P + "-old")); }},
      {"ReactivateProject", [&] { return errOf(ReactivateProject(c, ctx, P + "-old")); }},
      {"RetireProject again", [&] { return errOf(RetireProject(c, ctx, P + "-old")); }},
      {"DeleteProject", [&] { return errOf(DeleteProject(c, ctx, P + "-old")); }},

      // Workers.
      {"RegisterWorkerScoped",
       [&] {
         auto got = RegisterWorkerScoped(c, ctx, seat, {"can-execute"}, {},
                                         {{"role", "cli-harness"}, {"host", "harness-host"}});
         // Stored only on success. The id in W and the name in seat are not interchangeable: the
         // claim rows further down take W, while claiming a task and the message rows take the
         // name.
         if (got) W = *got;
         return errOf(got);
       }},
      {"Heartbeat", [&] { return errOf(Heartbeat(c, ctx, W, "idle", std::nullopt, "")); }},
      {"Heartbeat with tier and name", [&] { return errOf(Heartbeat(c, ctx, W, "idle", 2, seat)); }},
      {"Heartbeat of another name", [&] { return errOf(Heartbeat(c, ctx, W, "idle", std::nullopt, "not-me")); },
       "409: worker name mismatch"},
      {"ListWorkers",
       [&] {
         auto got = ListWorkers(c, ctx);
         if (!got) return got.error();
         for (const auto& w : *got) {
           // Found by id, then checked by name. This also shows that the heartbeat refused just
           // before, sent under "not-me", did not rename the worker.
           if (w.ID == W) return w.Name == seat ? base::Error() : mismatch(w.Name);
         }
         return mismatch("no worker " + W);
       }},
      {"resolveSessionName",
       [&] {
         auto got = resolveSessionName(ctx, c, W);
         if (!got) return got.error();
         return *got == seat ? base::Error() : mismatch(*got);
       }},
      {"RegisterWorkerScoped throwaway",
       [&] {
         // A worker made only to be deleted, since the main seat must stay registered for the
         // endpoint, claim and message rows.
         auto got = RegisterWorkerScoped(c, ctx, "cli-harness-throwaway", {}, {}, {});
         if (got) W2 = *got;
         return errOf(got);
       }},
      {"DeleteWorker", [&] { return errOf(DeleteWorker(c, ctx, W2)); }},
      {"DeleteWorker unknown", [&] { return errOf(DeleteWorker(c, ctx, "no-such-worker")); }, kWantNotFound},
      {"AddEndpoint",
       [&] {
         wire::Endpoint ep;
         ep.Provider = "ollama";
         // A loopback address, so a connection made to it would stay on this machine. The endpoint
         // belongs to W, so the seat must be registered before this row.
         ep.Address = "http://127.0.0.1:9";
         ep.Model = "cli-harness-model";
         ep.CapabilityTier = 1;
         ep.WorkerID = W;
         auto got = AddEndpoint(c, ctx, ep);
         if (got) E = *got;
         return errOf(got);
       }},
      {"ListEndpoints",
       [&] {
         auto got = ListEndpoints(c, ctx);
         if (!got) return got.error();
         for (const auto& e : *got) {
           if (e.ID == E) return base::Error();
         }
         return mismatch("no endpoint " + E);
       }},
      {"SetEndpointHosted", [&] { return errOf(SetEndpointHosted(c, ctx, E, true)); }},
      {"ClearEndpointHosted", [&] { return errOf(ClearEndpointHosted(c, ctx, E)); }},
      {"DeleteEndpoint", [&] { return errOf(DeleteEndpoint(c, ctx, E)); }},
      {"DeleteEndpoint unknown", [&] { return errOf(DeleteEndpoint(c, ctx, "no-such-endpoint")); }, kWantNotFound},
      {"SetModelCapability", [&] { return errOf(SetModelCapability(c, ctx, "cli-harness-model", 0.5)); }, kWantOKOr501},
      {"ListModelCapability", [&] { return errOf(ListModelCapability(c, ctx)); }, kWantOKOr501},
      {"RunnerVersion", [&] { return errOf(RunnerVersion(c, ctx)); }, kWantNotFound},
      {"GetEnrollProfile", [&] { return errOf(GetEnrollProfile(c, ctx)); }},
      {"PUT /enroll",
       [&] {
         // Reads the current profile and writes the same one back, so the PUT is tried with a body
         // the coordinator itself produced and the enrolment settings keep their content.
         auto got = GetEnrollProfile(c, ctx);
         if (!got) return got.error();
         return errOf(doJSON(c, ctx, "PUT", "/enroll", &*got, kNoAnswer, 204));
       }},

      // Tasks.
      {"CreateTask",
       [&] {
         wire::Task t;
         t.Brief = "cli harness task";
         t.Project = P;
         // Set so that the GetTask row has a list to compare: it must come back with exactly this
         // one entry.
         t.ContextRefs = {"target:cli-harness"};
         auto got = CreateTask(c, ctx, t);
         if (got) T = *got;
         return errOf(got);
       }},
      {"ListTasks",
       [&] {
         auto got = ListTasks(c, ctx, "", P);
         if (!got) return got.error();
         // Expects exactly one task, which holds only because "cli harness claimed" and the task
         // made from the roadmap item are created later. A row that adds a task to this project
         // must go below this one.
         return got->size() == 1 && (*got)[0].ID == T ? base::Error() : mismatch("not just " + T);
       }},
      {"GetTask",
       [&] {
         auto got = GetTask(c, ctx, T);
         if (!got) return got.error();
         return got->ContextRefs == std::vector<std::string>{"target:cli-harness"} ? base::Error()
                                                                                   : mismatch("context refs");
       }},
      {"GetTask unknown", [&] { return errOf(GetTask(c, ctx, "no-such-task")); }, "task no-such-task not found"},
      {"WouldClaim",
       [&] {
         auto got = WouldClaim(c, ctx, T, seat);
         if (!got) return got.error();
         // Asked with the seat's name, the claim would be allowed. The next row asks the same with
         // the worker's id and must be told that it is not registered, so this route goes by name.
         return got->OK ? base::Error() : mismatch(got->Reason);
       }},
      {"WouldClaim by id", [&] { return errOf(WouldClaim(c, ctx, T, W)); }, "is not registered"},
      {"SetTaskProject", [&] { return errOf(SetTaskProject(c, ctx, T, P)); }},
      {"TaskPlaybook", [&] { return errOf(TaskPlaybook(c, ctx, T, "execute", "", 0)); },
       "not found: playbook retrieval is not configured"},
      {"ListPipelines", [&] { return errOf(ListPipelines(c, ctx, "active")); }},
      {"ListPipelines without a status", [&] { return errOf(ListPipelines(c, ctx, "")); },
       "400: status query parameter is required"},
      {"PipelineByTaskID", [&] { return errOf(PipelineByTaskID(c, ctx, T)); }, kWantNotFound},
      {"CancelPipeline", [&] { return errOf(CancelPipeline(c, ctx, T)); }},
      {"RevalidateTask", [&] { return errOf(RevalidateTask(c, ctx, T)); }, kWantNotFound},
      {"ApproveForLand", [&] { return errOf(ApproveForLand(c, ctx, T, "0123456789abcdef0123456789abcdef01234567")); },
       kWantNotFound},
      {"RecoverStalled", [&] { return errOf(RecoverStalled(c, ctx, T, true)); }, kWantNotFound},
      {"RepairResultRef", [&] { return errOf(RepairResultRef(c, ctx, T, "ref", "harness", "cli")); },
       "422: refusing to repair"},
      {"ConditionHeads", [&] { return errOf(ConditionHeads(c, ctx, T)); }},
      {"RecordConditionHead",
       [&] { return errOf(RecordConditionHead(c, ctx, T, "aaaa", "bbbb", 1, "1 file changed")); },
       "400: record condition head on"},
      {"LandTask", [&] { return errOf(LandTask(c, ctx, T, "", "", "", false, false)); }, "409: land refused"},
      {"CreateTask claimed",
       [&] {
         // A second task for the steps that change its state: it is claimed by the seat, a review
         // with the short id "abc" is refused, and then it is completed. The first task is kept
         // out of this because the file rows still attach to it and the trail should show it.
         wire::Task t;
         t.Brief = "cli harness claimed";
         t.Project = P;
         auto got = CreateTask(c, ctx, t);
         if (got) T2 = *got;
         return errOf(got);
       }},
      {"ClaimTask", [&] { return errOf(ClaimTask(c, ctx, T2, seat)); }},
      {"ReviewTaskWithSHA", [&] { return errOf(ReviewTaskWithSHA(c, ctx, T2, "approve", "abc", "none")); },
       "400: reviewedSha must be a full 40-character commit id"},
      {"CompleteTask", [&] { return errOf(CompleteTask(c, ctx, T2, "done", "none")); }},
      {"Cost", [&] { return errOf(Cost(c, ctx, 0)); }},
      {"Runs", [&] { return errOf(Runs(c, ctx, P, "", 0)); }},
      {"Stats", [&] { return errOf(Stats(c, ctx, 0, "", "")); }, kWantOKOr501},

      // Files.
      {"UploadInlineFile",
       [&] {
         // Uploads the file written at the start of the test and ties it to the first task. The id
         // in F serves the metadata, listing and download rows.
         auto got = c.UploadInlineFile(ctx, T, "harness.txt", "input", local, "");
         if (got) F = got->ID;
         return errOf(got);
       }},
      {"GetFileMeta",
       [&] {
         auto got = GetFileMeta(c, ctx, F);
         if (got.Err) return got.Err;
         return got.Value.Name == "harness.txt" ? base::Error() : mismatch(got.Value.Name);
       }},
      {"GetFileMeta unknown", [&] { return errOf(GetFileMeta(c, ctx, "no-such-file")); }, kWantNotFound},
      {"ListTaskFiles",
       [&] {
         auto got = ListTaskFiles(c, ctx, T);
         if (!got) return got.error();
         return got->size() == 1 && (*got)[0].ID == F ? base::Error() : mismatch("files");
       }},
      {"DownloadFile",
       [&] {
         std::ostringstream out;
         auto got = c.DownloadFile(ctx, F, out);
         if (!got) return got.error();
         // Closes the round trip: the downloaded bytes must equal the 13 written to the local
         // file, "harness bytes", and not merely arrive without an error.
         return out.str() == "harness bytes" ? base::Error() : mismatch(out.str());
       }},
      {"DownloadFile unknown",
       [&] {
         std::ostringstream out;
         return errOf(c.DownloadFile(ctx, "no-such-file", out));
       },
       kWantNotFound},
      {"DownloadRunnerBinary",
       [&] {
         std::ostringstream out;
         return errOf(c.DownloadRunnerBinary(ctx, out));
       },
       "download runner binary: 404: runner binary not configured"},
      {"GetCheckReport unknown", [&] { return errOf(GetCheckReport(c, ctx, "no-such-report")); }, kWantNotFound},
      {"GetCheckLog unknown", [&] { return errOf(GetCheckLog(c, ctx, "no-such-log")); }, kWantNotFound},

      // Seat coordination.
      {"CreateClaim",
       [&] {
         wire::Claim cl;
         cl.Project = P;
         // The worker's id, not its name; ReleaseClaim must give the same id along with the
         // claim's own.
         cl.Worker = W;
         cl.Paths = {"src/cli"};
         cl.Branch = "cli-harness";
         cl.Note = "harness";
         auto got = CreateClaim(c, ctx, cl);
         if (got) C = *got;
         return errOf(got);
       }},
      {"ListClaims",
       [&] {
         auto got = ListClaims(c, ctx, P);
         if (!got) return got.error();
         // Has to run before ReleaseClaim, while the claim is still held.
         return got->size() == 1 && (*got)[0].ID == C ? base::Error() : mismatch("claims");
       }},
      {"ReleaseClaim", [&] { return errOf(ReleaseClaim(c, ctx, C, W)); }},
      {"POST /jobs",
       [&] {
         wire::Job j;
         j.Name = "cli-harness-job";
         j.Project = P;
         // The same host that ListJobs filters by in the next row, where exactly this one job must
         // come back.
         j.Host = "harness-host";
         j.Schedule = "daily";
         j.Status = "ok";
         return errOf(doJSON(c, ctx, "POST", "/jobs", &j, kNoAnswer, 204));
       }},
      {"ListJobs",
       [&] {
         auto got = ListJobs(c, ctx, "harness-host", "");
         if (!got) return got.error();
         return got->size() == 1 && (*got)[0].Name == "cli-harness-job" ? base::Error() : mismatch("jobs");
       }},
      {"DeleteJob unknown", [&] { return errOf(DeleteJob(c, ctx, "no-such-job")); }, kWantNotFound},
      {"SetFact", [&] { return errOf(SetFact(c, ctx, P, "cli-harness", "ok")); }},
      {"GetFact",
       [&] {
         auto got = GetFact(c, ctx, P, "cli-harness");
         if (!got) return got.error();
         return *got == "ok" ? base::Error() : mismatch(*got);
       }},
      {"GetFact unknown", [&] { return errOf(GetFact(c, ctx, P, "no-such-fact")); }, kWantNotFound},
      {"ListFacts",
       [&] {
         auto got = ListFacts(c, ctx, P);
         if (!got) return got.error();
         // One fact in all, though the row before asked for "no-such-fact": a failed lookup must
         // not leave an entry behind.
         return got->size() == 1 ? base::Error() : mismatch("facts");
       }},
      {"ListWakes", [&] { return errOf(ListWakes(c, ctx, "", 0, 0, 10)); }},

      // Dispatch and land policy.
      {"GetFrontier", [&] { return errOf(GetFrontier(c, ctx)); }},
      {"SetFrontier", [&] { return errOf(SetFrontier(c, ctx, "auto")); }},
      {"GetLandCapability", [&] { return errOf(GetLandCapability(c, ctx)); }},
      {"SetLandCapability", [&] { return errOf(SetLandCapability(c, ctx, "can-land")); }},
      {"GetPolicy", [&] { return errOf(GetPolicy(c, ctx, P)); }},
      {"SetPolicy",
       [&] {
         wire::ProjectPolicy p;
         p.Project = P;
         // The policy is set only to be deleted by the next row, so the project doesn't carry it
         // into the rest of the test.
         p.LocalOnly = true;
         return errOf(SetPolicy(c, ctx, p));
       }},
      {"DeletePolicy", [&] { return errOf(DeletePolicy(c, ctx, P)); }},
      {"GetLandPolicy", [&] { return errOf(GetLandPolicy(c, ctx, P)); }},
      {"SetLandPolicy",
       [&] {
         wire::LandPolicy p;
         p.Project = P;
         p.MinApprovers = 1;
         return errOf(SetLandPolicy(c, ctx, p));
       }},
      {"SetLandEffect", [&] { return errOf(SetLandEffect(c, ctx, P, "manual")); }},
      {"DeleteLandPolicy", [&] { return errOf(DeleteLandPolicy(c, ctx, P)); }},
      {"AddDeniedIdentity", [&] { return errOf(AddDeniedIdentity(c, ctx, P, "bot@example.com")); }},
      {"DeniedIdentities",
       [&] {
         auto got = DeniedIdentities(c, ctx, P);
         if (!got) return got.error();
         // Compares the whole list, so a leftover or doubled address would fail as well as a
         // missing one.
         return *got == std::vector<std::string>{"bot@example.com"} ? base::Error() : mismatch("denied");
       }},
      {"RemoveDeniedIdentity", [&] { return errOf(RemoveDeniedIdentity(c, ctx, P, "bot@example.com")); }},

      // Budgets.
      {"GetBudget", [&] { return errOf(GetBudget(c, ctx, P)); }, kWantOKOr501},
      {"SetBudget",
       [&] {
         wire::Budget b;
         b.Project = P;
         b.MonthlyLimit = 10;
         return errOf(SetBudget(c, ctx, b));
       },
       kWantOKOr501},
      {"DeleteBudget", [&] { return errOf(DeleteBudget(c, ctx, P)); }, kWantOKOr501},
      {"GetBudgetPools", [&] { return errOf(GetBudgetPools(c, ctx, "")); }, kWantOKOr501},
      {"SetBudgetPool",
       [&] {
         wire::BudgetPool p;
         // The pool that the model mapping rows refer to afterwards. The endpoint rows name it too
         // but must be refused, because they use an endpoint that does not exist.
         p.Pool = "api_credit";
         p.Cap = 100;
         p.Unit = "usd";
         p.WindowKind = "weekly";
         return errOf(SetBudgetPool(c, ctx, p));
       },
       kWantOKOr501},
      {"SetEndpointPool", [&] { return errOf(SetEndpointPool(c, ctx, "no-such-endpoint", "api_credit")); },
       ": 400: no endpoint \"no-such-endpoint\" (nothing was mapped"},
      {"SetModelPool", [&] { return errOf(SetModelPool(c, ctx, "cli-harness-model", "api_credit")); }, kWantOKOr501},
      {"ClearEndpointPool", [&] { return errOf(ClearEndpointPool(c, ctx, "no-such-endpoint")); },
       ": 400: no endpoint \"no-such-endpoint\" (nothing was cleared)"},
      {"ClearModelPool", [&] { return errOf(ClearModelPool(c, ctx, "cli-harness-model")); }, kWantOKOr501},
      {"PoolAttribution", [&] { return errOf(PoolAttribution(c, ctx, "", "")); }, kWantOKOr501},

      // Integrations.
      {"GetTracker", [&] { return errOf(GetTracker(c, ctx, P)); }},
      {"SetTracker",
       [&] {
         wire::TrackerConfig t;
         t.Project = P;
         t.Provider = "jira";
         t.BaseURL = "https://jira.example.invalid";
         t.Email = "bot@example.com";
         t.Token = "secret";
         return errOf(SetTracker(c, ctx, t));
       }},
      {"DeleteTracker", [&] { return errOf(DeleteTracker(c, ctx, P)); }},
      {"GetNotify", [&] { return errOf(GetNotify(c, ctx, P)); }},
      {"SetNotify",
       [&] {
         wire::NotifyTarget n;
         n.Project = P;
         n.Target = "webhook";
         // Loopback again, so the test notification sent by the next row goes nowhere outside this
         // machine.
         n.URL = "http://127.0.0.1:9/hook";
         return errOf(SetNotify(c, ctx, n));
       }},
      {"TestNotify",
       [&] {
         auto got = TestNotify(c, ctx, P);
         if (!got) return got.error();
         // One webhook is configured at this point, so "sent" must read as 1. The row therefore
         // belongs between SetNotify and DeleteNotify. A mismatch prints the whole answer, not
         // just the count.
         return GoValueText(got->Find("sent")) == "1" ? base::Error() : mismatch(GoValueText(&*got));
       }},
      {"DeleteNotify", [&] { return errOf(DeleteNotify(c, ctx, P, "webhook")); }},
      {"SetForge", [&] { return errOf(SetForge(c, ctx, P, "github", "", "octo/repo", "secret", std::nullopt)); }},
      {"GetForge",
       [&] {
         auto got = GetForge(c, ctx, P);
         if (got.Err) return got.Err;
         // Must match the repository given to SetForge, and so has to run before DeleteForge.
         return GoValueText(got.Value.Find("repo")) == "octo/repo" ? base::Error() : mismatch(GoValueText(&got.Value));
       }},
      {"CheckForgeToken", [&] { return errOf(CheckForgeToken(c, ctx, P)); }},
      {"DeleteForge", [&] { return errOf(DeleteForge(c, ctx, P)); }},
      {"SetForgeDefault",
       [&] { return errOf(SetForgeDefault(c, ctx, "github", "https://github.com", "octo", "secret")); }},
      {"GET /integrations/forge/default",
       [&] {
         base::json::Value v;
         return errOf(doJSON(c, ctx, "GET", "/integrations/forge/default", kNoBody, &v, 200));
       }},
      {"SetGitHub", [&] { return errOf(SetGitHub(c, ctx, P, "octo/repo", "secret")); }},
      {"GetGitHub", [&] { return errOf(GetGitHub(c, ctx, P)); }},

      // Accounts, tokens and sign-on.
      {"CreateAccount",
       [&] {
         auto got = CreateAccount(c, ctx, "cliharness-user", "correct horse battery", "CLI Harness", "user", P);
         // The id is what the disable, role and delete rows need, while ListAccounts finds the
         // account by its username.
         if (got) A = got->ID;
         return errOf(got);
       }},
      {"ListAccounts",
       [&] {
         auto got = ListAccounts(c, ctx);
         if (!got) return got.error();
         for (const auto& a : *got) {
           if (a.Username == "cliharness-user") return base::Error();
         }
         return mismatch("no account");
       }},
      {"SetAccountDisabled", [&] { return errOf(SetAccountDisabled(c, ctx, A, true)); }},
      {"SetAccountRole", [&] { return errOf(SetAccountRole(c, ctx, A, "admin")); }},
      {"DeleteAccount", [&] { return errOf(DeleteAccount(c, ctx, A)); }},
      {"CreateToken",
       [&] {
         auto got = CreateToken(c, ctx, "cli-harness-token", "runner", "", {});
         if (got) TokenID = got->ID;
         // A token without its secret would still count as a success in errOf, so this is checked
         // on its own. Testing got first keeps a failed call from being dereferenced; its error is
         // returned below.
         if (got && got->Secret.empty()) return mismatch("no secret");
         return errOf(got);
       }},
      {"GET /tokens",
       [&] {
         std::vector<wire::TokenInfo> out;
         return errOf(doJSON(c, ctx, "GET", "/tokens", kNoBody, &out, 200));
       }},
      {"GrantTokenCaps", [&] { return errOf(GrantTokenCaps(c, ctx, TokenID, "", {"can-land"})); }},
      {"PATCH /tokens/{id}",
       [&] {
         auto body = jsonObject([](base::json::ObjectWriter& o) { o.Field("session", true); });
         return errOf(doJSON(c, ctx, "PATCH", "/tokens/" + client::Segment(TokenID), &body, kNoAnswer, 200));
       }},
      {"DELETE /tokens/{id}",
       [&] { return errOf(doJSON(c, ctx, "DELETE", "/tokens/" + TokenID, kNoBody, kNoAnswer, 204)); }},
      {"GetSSO", [&] { return errOf(GetSSO(c, ctx)); }},
      {"SetSSO",
       [&] {
         wire::SSOConfig s;
         s.Issuer = "https://idp.example.invalid";
         s.ClientID = "zk";
         s.ClientSecret = "secret";
         // Taken from the running coordinator, so the callback points at the address this test is
         // really using.
         s.RedirectURL = coord.URL() + "/sso/callback";
         return errOf(SetSSO(c, ctx, s));
       }},
      {"GetSAML", [&] { return errOf(GetSAML(c, ctx)); }, kWantOKOr501},
      {"SetSAML",
       [&] {
         wire::SAMLConfig s;
         return errOf(SetSAML(c, ctx, s));
       },
       kWantOKOr501},

      // Pipeline definitions.
      {"ListPipelineDefinitions",
       [&] {
         auto got = ListPipelineDefinitions(c, ctx);
         if (!got) return got.error();
         // No row before this one adds a definition, so the coordinator must bring some of its
         // own. "solo" has to be among them, as the rows below fetch and copy it.
         return got->empty() ? mismatch("no definitions") : base::Error();
       }},
      {"GetPipelineDefinition", [&] { return errOf(GetPipelineDefinition(c, ctx, "solo")); }},
      {"GetPipelineDefinition unknown", [&] { return errOf(GetPipelineDefinition(c, ctx, "no-such-pipeline")); },
       kWantNotFound},
      {"ValidatePipelineDefinition",
       [&] {
         auto solo = GetPipelineDefinition(c, ctx, "solo");
         if (!solo) return solo.error();
         // Copies a definition the coordinator already accepts and changes just the name, so the
         // check is of a complete, valid definition without spelling one out here.
         config::Definition d = solo->Definition;
         d.Name = "cli-harness-pipeline";
         return errOf(ValidatePipelineDefinition(c, ctx, d));
       }},
      {"SetPipelineDefinition",
       [&] {
         // The same renamed copy that passed validation is refused when stored, because storing
         // also asks whether the registered workers can carry it out. The refusal is the expected
         // result, and the delete that follows must succeed all the same.
         auto solo = GetPipelineDefinition(c, ctx, "solo");
         if (!solo) return solo.error();
         config::Definition d = solo->Definition;
         d.Name = "cli-harness-pipeline";
         return errOf(SetPipelineDefinition(c, ctx, d));
       },
       "is not satisfiable by the registered fleet"},
      {"DeletePipelineDefinition", [&] { return errOf(DeletePipelineDefinition(c, ctx, "cli-harness-pipeline")); }},

      // Reports, audit, diagnostics, version and update.
      {"CreateReport",
       [&] {
         wire::Report r;
         r.Kind = "bug";
         r.Title = "cli harness bug";
         r.Project = P;
         auto got = CreateReport(c, ctx, r);
         // Kept for SetReportStatus, which moves this report to "triaged".
         if (got) R = *got;
         return errOf(got);
       }},
      {"ListReports", [&] { return errOf(ListReports(c, ctx, "bug", "", P)); }},
      {"SetReportStatus", [&] { return errOf(SetReportStatus(c, ctx, R, "triaged")); }},
      {"ListAudit", [&] { return errOf(ListAudit(c, ctx, 5)); }},
      {"AuditVerify", [&] { return errOf(AuditVerify(c, ctx)); }},
      {"ListDiag", [&] { return errOf(ListDiag(c, ctx, "", "", 0, 5)); }},
      {"CoordinatorUpdateInfo", [&] { return errOf(CoordinatorUpdateInfo(c, ctx)); }},
      {"UpdateCheck", [&] { return errOf(UpdateCheck(c, ctx)); }, "503: {\"error\":\"self-update is not configured\"}"},
      {"BackupStatus before any", [&] { return errOf(c.BackupStatus(ctx, std::chrono::hours(24))); },
       "backup: newest backup is stale"},
      {"POST /backup",
       [&] {
         // The middle of three steps: before it the status must be an error saying the newest
         // backup is stale, and after it the same question with the same 24 hours must succeed. An
         // earlier backup in the test would break the first step.
         auto got = c.backupCall(ctx, "POST", "/backup");
         if (got.Err) return got.Err;
         return got.Value.Class == "ok" && !got.Value.Path.empty() ? base::Error() : mismatch(got.Value.Class);
       }},
      {"BackupStatus", [&] { return errOf(c.BackupStatus(ctx, std::chrono::hours(24))); }},

      // Roadmaps.
      {"CreateRoadmap",
       [&] {
         auto got = CreateRoadmap(c, ctx, P, "cli harness roadmap");
         if (got) RM = got->ID;
         return errOf(got);
       }},
      {"ListRoadmaps", [&] { return errOf(ListRoadmaps(c, ctx, P)); }},
      {"AddRoadmapItem",
       [&] {
         auto got = AddRoadmapItem(c, ctx, RM, "cli harness item", "prove the routes", 2);
         if (got) I = got->ID;
         return errOf(got);
       }},
      {"ListRoadmapItems", [&] { return errOf(ListRoadmapItems(c, ctx, RM)); }},
      {"SetRoadmapItemSlice",
       [&] {
         wire::Slice s;
         // Names the pipeline the coordinator supplies, not "cli-harness-pipeline", which was
         // refused and deleted above.
         s.Pipeline = "solo";
         s.Files = {"src/cli"};
         return errOf(SetRoadmapItemSlice(c, ctx, I, s));
       }},
      {"CreateTaskFromRoadmapItem", [&] { return errOf(CreateTaskFromRoadmapItem(c, ctx, I, {})); }},

      // Messages: sent to the seat, opened, put back, read and acknowledged.
      {"SendMessage",
       [&] {
         wire::Message m;
         m.Project = P;
         m.Sender = seat;
         // The seat writes to itself, so one registered worker is enough to play both sides: the
         // same name sends, opens, reads and acknowledges.
         m.Recipient = seat;
         m.Body = "cli harness hello";
         mail::SentMessage sent = c.SendMessage(ctx, m);
         // Taken without looking at the error first, unlike the other ids; the error is still
         // returned and judged by runRows.
         M = sent.ID;
         return sent.Err;
       }},
      {"Inbox",
       [&] {
         auto got = c.Inbox(ctx, P, seat, true);
         if (!got) return got.error();
         // This is the only message sent in the test, so the inbox must hold exactly one, and it
         // is checked before the message is opened.
         return got->size() == 1 && (*got)[0].ID == M ? base::Error() : mismatch("inbox");
       }},
      {"OpenMessage",
       [&] {
         auto got = c.OpenMessage(ctx, M, seat);
         if (!got) return got.error();
         return got->Body == "cli harness hello" ? base::Error() : mismatch(got->Body);
       }},
      {"OpenMessage unknown", [&] { return errOf(c.OpenMessage(ctx, "no-such-message", seat)); }, kWantNotFound},
      {"UnreadMessage", [&] { return errOf(c.UnreadMessage(ctx, M, seat)); }},
      {"MarkReadMessage", [&] { return errOf(c.MarkReadMessage(ctx, M, seat)); }},
      {"AckMessage", [&] { return errOf(c.AckMessage(ctx, M, seat)); }},
      {"MessageStatus",
       [&] {
         auto got = c.MessageStatus(ctx, M, seat);
         if (!got) return got.error();
         // Tests that deliveries are present before counting them. One recipient means one
         // delivery, and front below relies on there being at least one.
         if (!got->Deliveries || got->Deliveries->size() != 1) return mismatch("deliveries");
         const auto& d = got->Deliveries->front();
         // The message was put back as unread after it was opened, so this checks the state after
         // the later read and acknowledge steps. Both times must be above zero; a 0 in either
         // fails the row.
         return d.ReadAt > 0 && d.AckedAt > 0 ? base::Error() : mismatch("not read and acknowledged");
       }},
  };
  // Nothing in the table has run until now; building it only stored the lambdas. They hold
  // references to the locals above, so the rows must be run before this function returns.
  runRows(rows);
}

}  // namespace
}  // namespace zk::cli
