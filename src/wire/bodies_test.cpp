// The request and answer bodies both sides of a route speak: the exact
// text each shape writes (key order, keys left out, null against []) and
// the record name a body of the wrong kind is refused with.
#include <gtest/gtest.h>

#include "wire/evidence.h"
#include "wire/files.h"
#include "wire/fleet.h"
#include "wire/integrations.h"
#include "wire/pipeline.h"
#include "wire/project.h"
#include "wire/reports.h"
#include "wire/roadmaps.h"
#include "wire/spend.h"
#include "wire/task.h"
#include "wire/tokens.h"
#include "wire/update.h"

namespace zk::wire {
namespace {

// One row of a text table: a label, the encoding result and the exact text expected. The result is
// made while the table is being built, so encoding is over before the first comparison.
struct textCase {
  std::string name;
  base::Result<std::string> got;
  std::string want;
};

// Compares each row byte for byte, so key order and missing keys count as much as values. A row
// that did not encode ends the table there; a mere mismatch is reported and the next row still
// runs.
void expectTexts(const std::vector<textCase>& cases) {
  for (const auto& c : cases) {
    // Has to be an ASSERT, since the next line dereferences got, which needs a value.
    ASSERT_TRUE(c.got) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

// Decodes a JSON array into T and returns the error text. The records tried here are JSON objects,
// so [1] is the wrong kind for them. Should a record accept it, the result is an empty string,
// which cannot equal an expected message, and the test fails.
template <class T>
std::string refused() {
  T record;
  auto r = json::Unmarshal("[1]", record);
  return r ? std::string() : r.error().Message();
}

// Registration shows how an empty field can be written. capabilities and pipelines are there in
// each row, null for nullopt and [] for an empty list. metadata and maxTier drop out when unset,
// yet an empty metadata map that was given is written as {}. Treating unset and empty alike would
// change these texts. In the hosted answer, a cleared mark is null, not a missing key.
TEST(Bodies, FleetTexts) {
  WorkerHeartbeat runner;
  runner.Status = "idle";
  // maxTier is written because it was assigned, whatever its value. The second heartbeat leaves it
  // alone and has no such key.
  runner.MaxTier = 0;
  WorkerHeartbeat seat;
  seat.Status = "working";
  // Assigned empty, so the key appears with an empty text; runner does not assign Version, and its
  // text lacks the key.
  seat.Version = "";
  seat.UpdatePin = "";
  seat.UpdateSource = "";
  seat.ExpectedName = "lead";
  // clang-format off
  expectTexts({
      {"registration, runner: lists null, no metadata",
       json::Marshal(WorkerRegistration{"s", std::nullopt, StrList{}, std::nullopt, std::nullopt}),
       R"({"name":"s","capabilities":null,"pipelines":[]})"},
      {"registration, runner: its tier, which an older coordinator ignores",
       json::Marshal(WorkerRegistration{"s", std::nullopt, std::nullopt, std::nullopt, 70}),
       R"({"name":"s","capabilities":null,"pipelines":null,"maxTier":70})"},
      {"registration, command line: empty metadata still sent",
       json::Marshal(WorkerRegistration{"s", StrList{"a"}, std::nullopt, JSONMap{}, std::nullopt}),
       R"({"name":"s","capabilities":["a"],"pipelines":null,"metadata":{}})"},
      {"heartbeat, runner: a zero tier is sent", json::Marshal(runner), R"({"status":"idle","maxTier":0})"},
      {"heartbeat, command line: empty texts given are sent", json::Marshal(seat),
       R"({"status":"working","version":"","updatePin":"","updateSource":"","expectedName":"lead"})"},
      {"endpoint registered", json::Marshal(EndpointRegistered{"E1", ""}), R"({"id":"E1","workerId":""})"},
      {"availability", json::Marshal(EndpointAvailability{}), R"({"available":false})"},
      {"hosted set", json::Marshal(EndpointHosted{false}), R"({"hosted":false})"},
      {"hosted cleared", json::Marshal(EndpointHostedAnswer{"E1", std::nullopt}),
       R"({"endpointId":"E1","hosted":null})"},
  });
  // clang-format on
}

// The claim answer is the task's own object with taskToken added at its end, not a task nested
// under a key. Model, token and failure class are left out when empty. reviewedSha in a completion
// follows another rule and is left out for nullopt: a draft has no such key, while a review with
// an empty commit sends it as an empty text. The verdict writes its reviewedSha even when empty.
TEST(Bodies, TaskTexts) {
  Task task;
  // Just the id is set, so the other keys show their defaults: empty lists come out as [], not
  // null.
  task.ID = "T1";
  // Stops before the closing brace: one case adds just the brace, the other puts the token in
  // front of it.
  const std::string task_keys =
      R"({"id":"T1","brief":"","type":"","priority":0,"requiredCaps":[],"pipeline":"","status":"",)"
      R"("assignedWorker":"","deps":[],"contextRefs":[],"resultRef":"","created":0,"updated":0,"project":"",)"
      R"("complexity":0,"tierStrict":false)";
  // clang-format off
  expectTexts({
      {"claimed without a token", json::Marshal(ClaimedTask{task, ""}), task_keys + "}"},
      {"claimed with its token", json::Marshal(ClaimedTask{task, "tt"}), task_keys + R"(,"taskToken":"tt"})"},
      {"claim without a model", json::Marshal(TaskClaim{"W1", ""}), R"({"worker":"W1"})"},
      {"completion of a draft", json::Marshal(TaskCompletion{"ref", std::nullopt, "", ""}),
       R"({"resultRef":"ref","lessons":""})"},
      {"completion of a review, an empty commit still sent", json::Marshal(TaskCompletion{"ok", "", "l", "m"}),
       R"({"resultRef":"ok","reviewedSha":"","lessons":"l","model":"m"})"},
      {"verdict", json::Marshal(TaskVerdict{}), R"({"verdict":"","reviewedSha":"","lessons":""})"},
      {"failure without a class", json::Marshal(TaskFailure{"r", ""}), R"({"reason":"r"})"},
      {"project change", json::Marshal(TaskProjectChange{""}), R"({"project":""})"},
      {"repair", json::Marshal(RepairRequest{"a", "b", ""}), R"({"ref":"a","reason":"b","by":""})"},
      {"cancel", json::Marshal(PipelineCancel{true, "queued"}), R"({"cancelled":true,"previous":"queued"})"},
      {"cancel probe", json::Marshal(CancelProbe{false, true}), R"({"cancelled":false,"known":true})"},
      {"revalidation", json::Marshal(Revalidation{"T", "P", "D", "b", true}),
       R"({"task":"T","pipeline":"P","draft":"D","branch":"b","passed":true})"},
  });
  // clang-format on
}

// An embedded report is passed on as raw JSON, yet the blank after its colon is gone from the
// text. Empty logs and heads are written as {} and []. In the land request the last field, false
// here, leaves no key, while force, also false, does. A capability is null when absent and an
// empty text when given as one, so the two requests differ. The report answer spells its keys
// report_id and result_ref, unlike the camel case of the other bodies, and a reader depends on
// that spelling.
TEST(Bodies, EvidenceTexts) {
  // clang-format off
  expectTexts({
      {"check report, logs always sent",
       json::Marshal(CheckReportPost{"w", json::RawMessage{R"({"overall": "pass"})"}, {}}),
       R"({"worker":"w","report":{"overall":"pass"},"logs":{}})"},
      {"check report answer", json::Marshal(CheckReportResult{"R1", "pass", "check=pass"}),
       R"({"report_id":"R1","overall":"pass","result_ref":"check=pass"})"},
      {"condition head", json::Marshal(ConditionHeadPost{"a", "b", 2, ""}),
       R"({"from":"a","head":"b","commits":2,"diffstat":""})"},
      {"condition heads, none recorded", json::Marshal(ConditionHeadsView{"R", "approve", "s", {}, ""}),
       R"({"reviewTask":"R","verdict":"approve","reviewedSha":"s","heads":[],"landingSha":""})"},
      {"land, not automatic", json::Marshal(LandPost{"b", "", false, true, "", false}),
       R"({"branch":"b","base":"","force":false,"squash":true,"headSha":""})"},
      {"landed", json::Marshal(LandAnswer{"merged", "m", "b", "", ""}),
       R"({"result":"merged","merged":"m","branch":"b","mergeError":"","warning":""})"},
      {"approval", json::Marshal(LandApprovalPost{"abc"}), R"({"sha":"abc"})"},
      {"approved", json::Marshal(LandApproval{"P", "ann", "abc", 2}),
       R"({"parent":"P","approver":"ann","sha":"abc","approvals":2})"},
      {"land policy, none stored", json::Marshal(LandPolicyView{"default", false, 0, std::nullopt, ""}),
       R"({"project":"default","configured":false,"minApprovers":0,"allowedLanders":null,"effect":""})"},
      {"land capability, absent", json::Marshal(LandCapabilityPost{}), R"({"capability":null})"},
      {"land capability, off", json::Marshal(LandCapabilityPost{""}), R"({"capability":""})"},
      {"land capability answer", json::Marshal(LandCapability{"can-land"}), R"({"capability":"can-land"})"},
      {"land effect", json::Marshal(LandEffect{"p", "manual"}), R"({"project":"p","effect":"manual"})"},
      {"denied identity", json::Marshal(DeniedIdentity{"p", "a@b"}), R"({"project":"p","email":"a@b"})"},
      {"policy", json::Marshal(PolicyView{"default", false, false}),
       R"({"project":"default","configured":false,"localOnly":false})"},
  });
  // clang-format on
}

// Token creation writes caps in both rows, as null when none are given, but session appears only
// where it was set. In the session post the same key is written even when false. The account body
// keeps its empty displayName and project.
TEST(Bodies, TokenAndAccountTexts) {
  TokenGrantPost by_name;
  // An assigned empty name differs from no name: this grant writes name as an empty text and has
  // no id key, while the grant by id has no name key.
  by_name.Name = "";
  TokenGrantPost by_id;
  by_id.Caps = StrList{"can-land"};
  by_id.ID = "K1";
  // clang-format off
  expectTexts({
      {"token, no caps, no session mark", json::Marshal(TokenCreation{"n", "runner", "", std::nullopt, std::nullopt}),
       R"({"name":"n","role":"runner","project":"","caps":null})"},
      {"session seat token", json::Marshal(TokenCreation{"n", "user", "p", StrList{"a"}, true}),
       R"({"name":"n","role":"user","project":"p","caps":["a"],"session":true})"},
      {"issued", json::Marshal(IssuedToken{"K1", "s"}), R"({"id":"K1","secret":"s"})"},
      {"session mark", json::Marshal(TokenSessionPost{false}), R"({"session":false})"},
      {"session marked", json::Marshal(TokenSessionMark{"K1", true}), R"({"id":"K1","session":true})"},
      {"grant by an empty name", json::Marshal(by_name), R"({"caps":null,"name":""})"},
      {"grant by id", json::Marshal(by_id), R"({"caps":["can-land"],"id":"K1"})"},
      {"account", json::Marshal(AccountCreation{"u", "pw", "", "user", ""}),
       R"({"username":"u","password":"pw","displayName":"","role":"user","project":""})"},
      {"disable", json::Marshal(AccountDisable{true}), R"({"disabled":true})"},
      {"role", json::Marshal(AccountRole{"admin"}), R"({"role":"admin"})"},
  });
  // clang-format on
}

// An endpoint's pool has two empty forms, an empty text and null, and null is what the cleared
// case expects. Writing both alike would lose the difference between them. The pool list, when
// empty, is [] and not null.
TEST(Bodies, BudgetAndCapabilityTexts) {
  // clang-format off
  expectTexts({
      {"no pools", json::Marshal(BudgetPools{}), R"({"pools":[]})"},
      {"endpoint pool", json::Marshal(EndpointPool{"E1", ""}), R"({"endpointId":"E1","pool":""})"},
      {"endpoint pool cleared", json::Marshal(EndpointPool{"E1", std::nullopt}), R"({"endpointId":"E1","pool":null})"},
      {"model pool", json::Marshal(ModelPool{"m", "p"}), R"({"model":"m","pool":"p"})"},
      {"model score", json::Marshal(ModelScore{"m", 0.5}), R"({"model":"m","score":0.5})"},
  });
  // clang-format on
}

// Starting a roadmap item turns on null against []: by the case labels, null stands for the item's
// own caps and [] for no caps at all. A new item drops its empty status but keeps an empty intent
// and a priority of 0. Created and RoadmapItemTask both hold T1 but under different keys, id and
// taskId, so one cannot be read as the other.
TEST(Bodies, ProjectRoadmapAndReportTexts) {
  // clang-format off
  expectTexts({
      {"created", json::Marshal(Created{"T1"}), R"({"id":"T1"})"},
      {"fact value", json::Marshal(FactValue{""}), R"({"value":""})"},
      {"project", json::Marshal(ProjectCreation{"web"}), R"({"name":"web"})"},
      {"protocol", json::Marshal(ProtocolPost{""}), R"({"content":""})"},
      {"report status", json::Marshal(ReportStatus{"done"}), R"({"status":"done"})"},
      {"roadmap", json::Marshal(RoadmapCreation{"p", "t"}), R"({"project":"p","title":"t"})"},
      {"item, planned: no status", json::Marshal(RoadmapItemPost{"t", "", 0, ""}),
       R"({"title":"t","intent":"","priority":0})"},
      {"start, the item's own caps", json::Marshal(RoadmapItemStart{}), R"({"requiredCaps":null})"},
      {"start, no caps", json::Marshal(RoadmapItemStart{StrList{}}), R"({"requiredCaps":[]})"},
      {"started", json::Marshal(RoadmapItemTask{"T1"}), R"({"taskId":"T1"})"},
  });
  // clang-format on
}

// An empty text is dropped in some bodies and kept in others. ForgeTokenHealth leaves out an empty
// reason and otherwise writes it between status and project, and the stored answer ends without
// its last, empty field. The GitHub token is written even when empty. Flags such as wrote, removed
// and derived appear when false, and empty stages and errors are [], so a reader finds those keys
// either way.
TEST(Bodies, IntegrationAndPipelineDefinitionTexts) {
  // clang-format off
  expectTexts({
      {"github settings", json::Marshal(GitHubSettingsPost{"p", "o/r", ""}),
       R"({"project":"p","repo":"o/r","token":""})"},
      {"forge token without a reason", json::Marshal(ForgeTokenHealth{"none", "", "p", false}),
       R"({"status":"none","project":"p","derived":false})"},
      {"forge token with a reason", json::Marshal(ForgeTokenHealth{"bad", "401", "p", true}),
       R"({"status":"bad","reason":"401","project":"p","derived":true})"},
      {"definitions", json::Marshal(PipelineDefList{{PipelineDefSummary{"std", "shipped", {}, true}}}),
       R"({"definitions":[{"name":"std","source":"shipped","stages":[],"parentLands":true}]})"},
      {"stored, dispatchable", json::Marshal(PipelineStored{"x", true, true, ""}),
       R"({"name":"x","stored":true,"dispatchable":true})"},
      {"validated with a warning", json::Marshal(PipelineValidation{"x", true, {}, false, false, "w"}),
       R"({"name":"x","ok":true,"errors":[],"wrote":false,"dispatchable":false,"warning":"w"})"},
      {"removed", json::Marshal(PipelineRemoval{"x", false, true}),
       R"({"name":"x","removed":false,"shippedRestored":true})"},
  });
  // clang-format on
}

// The sign-on views keep empty texts and false flags, and tell of the secret, the metadata XML and
// the key pair by has flags. In the update body the keys stand in alphabetical order, not in the
// order of the initializer, which starts with the version. A pin of 0 and an empty refusal are
// left out, but an empty updateUrl stays.
TEST(Bodies, SignOnAndUpdateTexts) {
  // clang-format off
  expectTexts({
      {"sso", json::Marshal(SSOView{true, false, "i", "c", "r", "user", "", true}),
       R"({"configured":true,"enabled":false,"issuer":"i","clientId":"c","redirectUrl":"r","defaultRole":"user",)"
       R"("defaultProject":"","hasSecret":true})"},
      {"saml", json::Marshal(SAMLView{false, false, "", "", "", false, "", "", false, false}),
       R"({"configured":false,"enabled":false,"spEntityId":"","acsUrl":"","idpMetadataUrl":"",)"
       R"("hasIdpMetadataXml":false,"defaultRole":"","defaultProject":"","allowIdpInitiated":false,"hasKeypair":false})"},
      {"manifest", json::Marshal(BinaryManifest{"ab", "v1"}), R"({"sha256":"ab","version":"v1"})"},
      {"version, no pin, nothing refused", json::Marshal(CoordinatorUpdate{"v", "", 0, ""}),
       R"({"updateUrl":"","version":"v"})"},
      {"version, pinned and refused", json::Marshal(CoordinatorUpdate{"v", "https://u/", 7, "no"}),
       R"({"updatePin":7,"updateRefused":"no","updateUrl":"https://u/","version":"v"})"},
  });
  // clang-format on
}

// A decode error names the record of the code that reads the body, which need not be the wire
// type's name: WorkerRegistration is refused as registrationBody under api. These names are part
// of the message text, so renaming a wire type must leave them as they are. For TaskClaim the
// whole message is: json: cannot unmarshal array into value of type api.(anonymous
// namespace).claimRequest.
TEST(Bodies, DecodeErrorsNameTheReadersRecord) {
  const std::string prefix = "json: cannot unmarshal array into value of type ";
  struct Case {
    // got is the whole message, want just the record name; the prefix is put in front when they
    // are compared. Rows need no label, since want already tells which one failed.
    std::string got, want;
  };
  // clang-format off
  const Case cases[] = {
      {refused<WorkerRegistration>(), "api.(anonymous namespace).registrationBody"},
      {refused<WorkerHeartbeat>(), "api.(anonymous namespace).heartbeatBody"},
      {refused<EndpointAvailability>(), "api.(anonymous namespace).availableBody"},
      {refused<EndpointHosted>(), "api.(anonymous namespace).hostedBody"},
      {refused<EndpointRegistered>(), "client.registeredEndpoint"},
      {refused<ClaimedTask>(), "client.claimAnswer"},
      {refused<TaskClaim>(), "api.(anonymous namespace).claimRequest"},
      {refused<TaskCompletion>(), "api.(anonymous namespace).completionRequest"},
      {refused<TaskVerdict>(), "api.(anonymous namespace).verdictRequest"},
      {refused<TaskFailure>(), "api.(anonymous namespace).failTaskRequest"},
      {refused<TaskProjectChange>(), "api.(anonymous namespace).projectRequest"},
      {refused<RepairRequest>(), "api.(anonymous namespace).repairRequest"},
      {refused<PipelineCancel>(), "cli.CancelResult"},
      {refused<CancelProbe>(), "client.cancelledAnswer"},
      {refused<Revalidation>(), "cli.RevalidateResult"},
      {refused<CheckReportPost>(), "api.(anonymous namespace).checkReportRequest"},
      {refused<CheckReportResult>(), "client.CheckReportResult"},
      {refused<ConditionHeadPost>(), "api.(anonymous namespace).conditionHeadRequest"},
      {refused<ConditionHeadsView>(), "cli.ConditionHeadsView"},
      {refused<LandApprovalPost>(), "api.(anonymous namespace).approvalRequest"},
      {refused<LandApproval>(), "cli.ApproveResult"},
      {refused<LandAnswer>(), "cli.LandResult"},
      {refused<LandPolicyView>(), "cli.LandPolicyInfo"},
      {refused<LandCapabilityPost>(), "api.(anonymous namespace).landCapRequest"},
      {refused<LandCapability>(), "cli.LandCapInfo"},
      {refused<LandEffect>(), "api.(anonymous namespace).effectRequest"},
      {refused<DeniedIdentity>(), "api.(anonymous namespace).denyRequest"},
      {refused<PolicyView>(), "cli.PolicyInfo"},
      {refused<IssuedToken>(), "cli.NewToken"},
      {refused<TokenCreation>(), "api.(anonymous namespace).createBody"},
      {refused<TokenSessionPost>(), "api.(anonymous namespace).sessionBody"},
      {refused<TokenSessionMark>(), "cli.(anonymous namespace).sessionMark"},
      {refused<TokenGrantPost>(), "api.(anonymous namespace).grantBody"},
      {refused<AccountCreation>(), "api.(anonymous namespace).accountBody"},
      {refused<AccountDisable>(), "api.(anonymous namespace).disableBody"},
      {refused<AccountRole>(), "api.(anonymous namespace).roleBody"},
      {refused<BudgetPools>(), "cli.(anonymous namespace).budgetPoolsResponse"},
      {refused<EndpointPool>(), "api.(anonymous namespace).endpointPoolRequest"},
      {refused<ModelPool>(), "api.(anonymous namespace).modelPoolRequest"},
      {refused<ModelScore>(), "api.(anonymous namespace).capabilityRequest"},
      {refused<FactValue>(), "cli.(anonymous namespace).valueAnswer"},
      {refused<ProjectCreation>(), "api.(anonymous namespace).createProjectRequest"},
      {refused<ProtocolPost>(), "api.(anonymous namespace).protocolRequest"},
      {refused<ReportStatus>(), "api.(anonymous namespace).reportStatusBody"},
      {refused<RoadmapCreation>(), "api.(anonymous namespace).createRoadmapRequest"},
      {refused<RoadmapItemPost>(), "api.(anonymous namespace).addItemRequest"},
      {refused<RoadmapItemStart>(), "api.(anonymous namespace).startRequest"},
      {refused<RoadmapItemTask>(), "cli.(anonymous namespace).taskIDAnswer"},
      {refused<GitHubSettingsPost>(), "api.(anonymous namespace).gitHubSettingsBody"},
      {refused<ForgeTokenHealth>(), "cli.ForgeTokenHealth"},
      {refused<PipelineDefList>(), "cli.(anonymous namespace).definitionsAnswer"},
      {refused<PipelineStored>(), "cli.PipelineStored"},
      {refused<PipelineValidation>(), "cli.PipelineValidation"},
      {refused<PipelineRemoval>(), "cli.PipelineRemoval"},
      {refused<SSOView>(), "cli.SSOInfo"},
      {refused<SAMLView>(), "cli.SAMLInfo"},
      {refused<BinaryManifest>(), "client.(anonymous namespace).runnerBuildBody"},
      {refused<CoordinatorUpdate>(), "cli.CoordinatorUpdate"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(c.got, prefix + c.want);
}

}  // namespace
}  // namespace zk::wire
