// The single index from pattern to handler; each handler lives in its
// area's file and is declared in that area's _internal.h.
#include "api/accounts_internal.h"
#include "api/audit_internal.h"
#include "api/backup_internal.h"
#include "api/budget_internal.h"
#include "api/completion_internal.h"
#include "api/coordination_internal.h"
#include "api/evidence_internal.h"
#include "api/files_internal.h"
#include "api/gateway_internal.h"
#include "api/install_internal.h"
#include "api/integrations_internal.h"
#include "api/land_internal.h"
#include "api/messages_internal.h"
#include "api/metrics_internal.h"
#include "api/mywork_internal.h"
#include "api/pipeline_config_internal.h"
#include "api/pipelines_internal.h"
#include "api/policy_internal.h"
#include "api/projects_internal.h"
#include "api/pwa_internal.h"
#include "api/repair_internal.h"
#include "api/respond_internal.h"
#include "api/roadmaps_internal.h"
#include "api/routes_internal.h"
#include "api/saml_internal.h"
#include "api/scim_internal.h"
#include "api/sso_internal.h"
#include "api/status_internal.h"
#include "api/tasks_internal.h"
#include "api/tokens_internal.h"
#include "api/update_internal.h"
#include "api/workers_internal.h"

namespace zk::api {

// Reads neither the server nor the request, so the reply is the same 501 whatever the method, path
// or body, and no state is touched.
void notImplemented(Server&, Request&, Response& w) { writeError(w, 501, "not implemented yet"); }

// Each route takes a body of at most kJSONBodyCap unless its entry names a
// cap of its own: routes that store free text, the gateway's, the uploads.
const std::vector<RouteEntry>& routeEntries() {
  // clang-format off
  static const std::vector<RouteEntry> table = {
      {"GET /{$}", statusPage},
      {"GET /status", statusPage},
      {"GET /metrics", metrics},
      {"POST /workers/register", registerWorker, kStoredTextBodyCap},
      {"POST /workers/{id}/heartbeat", workerHeartbeat},
      {"GET /workers", listWorkers},
      {"PUT /workers/{id}/metadata", setWorkerMetadata, kStoredTextBodyCap},
      {"POST /endpoints", addEndpoint},
      {"GET /endpoints", listEndpoints},
      {"DELETE /endpoints/{id}", deleteEndpoint},
      {"POST /endpoints/{id}/available", setEndpointAvailable},
      {"POST /endpoints/{id}/hosted", setEndpointHosted},
      {"DELETE /endpoints/{id}/hosted", clearEndpointHosted},
      {"DELETE /workers/{id}", deleteWorker},
      {"GET /version", coordinatorVersion},
      {"GET /runner/version", runnerVersion},
      {"GET /runner/policy", runnerPolicy},
      {"GET /runner/binary", runnerBinary},
      {"GET /runner/v/{P}/version", runnerPinnedVersion},
      {"GET /runner/v/{P}/binary", runnerPinnedBinary},
      {"GET /update/manifest", updateManifest},
      {"GET /update/binary", updateBinary},
      {"POST /update/check", updateCheck},
      {"GET /update/work/manifest", updateWorkManifest},
      {"GET /update/work/binary", updateWorkBinary},
      {"GET /update/work/v/{P}/manifest", updateWorkPinnedManifest},
      {"GET /update/work/v/{P}/binary", updateWorkPinnedBinary},
      {"GET /update/cli/manifest", updateCLIManifest},
      {"GET /update/cli/binary", updateCLIBinary},
      {"GET /update/cli/v/{P}/manifest", updateCLIPinnedManifest},
      {"GET /update/cli/v/{P}/binary", updateCLIPinnedBinary},
      {"GET /install-work.sh", installWorkScript},
      {"GET /install.sh", installScript},
      {"GET /healthz", healthz},
      {"GET /app", myView},
      {"GET /my", myView},
      {"GET /manifest.webmanifest", manifest},
      {"GET /sw.js", serviceWorkerJS},
      {"GET /icon.svg", iconSVGHandler},
      {"GET /icon-192.png", icon(192)},
      {"GET /icon-512.png", icon(512)},
      {"GET /apple-touch-icon.png", icon(180)},
      {"GET /chat/models", chatModels},
      {"POST /chat", chatStream, kGatewayBodyCap},
      {"POST /v1/chat/completions", chatCompletions, kGatewayBodyCap},
      {"GET /v1/models", openaiModels},
      {"POST /v1/images/generations", imagesGenerations},
      {"POST /models/capability", setModelCapability},
      {"GET /models/capability", listModelCapability},
      {"POST /diag", ingestDiag, kStoredTextBodyCap},
      {"GET /diag", listDiag},
      {"GET /wakes", listWakes},
      {"POST /reports", createReport, kStoredTextBodyCap},
      {"GET /reports", listReports},
      {"POST /reports/{id}/status", setReportStatus},
      {"POST /integrations/forge", setForge},
      {"GET /integrations/forge", getForge},
      {"GET /integrations/forge/check", checkForgeToken},
      {"DELETE /integrations/forge", deleteForge},
      {"POST /integrations/tracker", setTracker},
      {"GET /integrations/tracker", getTracker},
      {"DELETE /integrations/tracker", deleteTracker},
      {"POST /integrations/notify", setNotify},
      {"GET /integrations/notify", getNotify},
      {"DELETE /integrations/notify", deleteNotify},
      {"POST /integrations/notify/test", testNotify},
      {"POST /budget", setBudget},
      {"GET /budget", getBudget},
      {"DELETE /budget", deleteBudget},
      {"POST /budget/pool", setBudgetPool},
      {"GET /budget/pool", getBudgetPool},
      {"POST /budget/endpoint-pool", setEndpointPool},
      {"POST /budget/model-pool", setModelPool},
      {"DELETE /budget/endpoint-pool", clearEndpointPool},
      {"DELETE /budget/model-pool", clearModelPool},
      {"GET /budget/attribution", getPoolAttribution},
      {"POST /policy", setPolicy},
      {"GET /policy", getPolicy},
      {"DELETE /policy", deletePolicy},
      {"POST /land-policy", setLandPolicy},
      {"POST /land-policy/effect", setLandEffect},
      {"GET /land-policy", getLandPolicy},
      {"DELETE /land-policy", deleteLandPolicy},
      {"POST /land-policy/deny-identity", setDeniedIdentity},
      {"GET /land-policy/deny-identity", getDeniedIdentities},
      {"DELETE /land-policy/deny-identity", deleteDeniedIdentity},
      {"GET /pipeline-config", getPipelineConfig},
      {"POST /pipeline-config", setPipelineConfig, kDefinitionBodyCap},
      {"DELETE /pipeline-config", deletePipelineConfig},
      {"POST /pipeline-config/validate", validatePipelineConfig, kDefinitionBodyCap},
      {"POST /integrations/forge/default", setForgeDefault},
      {"GET /integrations/forge/default", getForgeDefault},
      {"POST /integrations/github", setGitHub},
      {"GET /integrations/github", getForge},
      {"POST /tasks/{id}/repair-ref", repairResultRef, kStoredTextBodyCap},
      {"POST /tasks/{id}/recover-stalled", recoverStalled},
      {"POST /tokens", createToken},
      {"GET /tokens", listTokens},
      {"DELETE /tokens/{id}", revokeToken},
      {"PATCH /tokens/{id}", setTokenSession},
      {"POST /tokens/grant", grantTokenCaps},
      {"POST /login", login},
      {"POST /logout", logout},
      {"GET /session", session},
      {"POST /signup", signup},
      {"POST /accounts", createAccount},
      {"GET /accounts", listAccounts},
      {"POST /accounts/{id}/disable", setAccountDisabled},
      {"POST /accounts/{id}/role", setAccountRole},
      {"DELETE /accounts/{id}", deleteAccount},
      {"POST /files", uploadFile, kUncappedBody, false},
      {"POST /files/ref", refFile},
      {"GET /files/{id}", downloadFile},
      {"GET /files/{id}/meta", fileMeta},
      {"GET /tasks/{id}/files", listTaskFiles},
      {"GET /tasks/{id}/playbook", taskPlaybook},
      {"POST /tasks", createTask, kStoredTextBodyCap},
      {"GET /tasks", listTasks},
      {"POST /tasks/{id}/claim", claimTask},
      {"GET /tasks/{id}/would-claim", wouldClaimTask},
      {"POST /tasks/{id}/complete", refuseCheckTask(completeTask), kStoredTextBodyCap},
      {"POST /tasks/{id}/fail", failTask, kStoredTextBodyCap},
      {"GET /next", next},
      {"POST /tasks/{id}/release", releaseTask},
      {"POST /tasks/{id}/project", setTaskProject},
      {"POST /tasks/{id}/land", landTask},
      {"POST /tasks/{id}/approve", approveForLand},
      {"POST /tasks/{id}/cancel", cancelPipeline},
      {"GET /pipelines", listPipelines},
      {"GET /pipelines/by-task/{id}", pipelineByTaskID},
      {"POST /tasks/{id}/revalidate", revalidateTask},
      {"GET /tasks/{id}/cancelled", taskCancelled},
      {"GET /events", events},
      {"POST /ledger", addLedger, kStoredTextBodyCap},
      {"POST /tasks/{id}/review", refuseCheckTask(reviewTask), kStoredTextBodyCap},
      {"GET /tasks/{id}/condition-heads", listConditionHeads},
      {"POST /tasks/{id}/condition-heads", recordConditionHead},
      {"POST /tasks/{id}/check-report", postCheckReport, kCheckReportBodyCap},
      {"GET /check-reports/{id}", getCheckReport},
      {"GET /check-logs/{ref}", getCheckLog},
      {"GET /cost", cost},
      {"GET /runs", runs},
      {"GET /stats", stats},
      {"GET /audit", listAudit},
      {"GET /audit/verify", verifyAudit},
      {"GET /audit/export", exportAudit},
      {"GET /sso/config", getSSO},
      {"POST /sso/config", setSSO},
      {"GET /sso/login", ssoLogin},
      {"GET /sso/callback", ssoCallback},
      {"GET /saml/config", getSAML},
      {"POST /saml/config", setSAML},
      {"GET /saml/metadata", samlMetadata},
      {"GET /saml/login", samlLogin},
      {"POST /saml/acs", samlACS, kSAMLFormMaxBytes, false},
      {"POST /scim/v2/Users", scimCreateUser},
      {"GET /scim/v2/Users", scimListUsers},
      {"GET /scim/v2/Users/{id}", scimGetUser},
      {"PUT /scim/v2/Users/{id}", scimReplaceUser},
      {"PATCH /scim/v2/Users/{id}", scimPatchUser},
      {"DELETE /scim/v2/Users/{id}", scimDeleteUser},
      {"GET /enroll", getEnroll},
      {"PUT /enroll", putEnroll, kStoredTextBodyCap},
      {"POST /projects", createProject},
      {"GET /projects", listProjects},
      {"POST /projects/{name}/retire", retireProject},
      {"POST /projects/{name}/reactivate", reactivateProject},
      {"DELETE /projects/{name}", deleteProject},
      {"POST /projects/{name}/config", setProjectConfig, kStoredTextBodyCap},
      {"GET /projects/{name}/config", getProjectConfig},
      {"POST /roadmaps", createRoadmap, kStoredTextBodyCap},
      {"GET /roadmaps", listRoadmaps},
      {"GET /roadmaps/{id}", getRoadmap},
      {"POST /roadmaps/{id}/items", addRoadmapItem, kStoredTextBodyCap},
      {"GET /roadmaps/{id}/items", listRoadmapItems},
      {"POST /roadmaps/items/{id}/move", moveRoadmapItem},
      {"PATCH /roadmaps/items/{id}", updateRoadmapItem, kStoredTextBodyCap},
      {"DELETE /roadmaps/items/{id}", removeRoadmapItem},
      {"PUT /roadmaps/items/{id}/slice", setRoadmapItemSlice, kStoredTextBodyCap},
      {"POST /roadmaps/items/{id}/task", createTaskFromRoadmapItem},
      {"DELETE /roadmaps/{id}", removeRoadmap},
      {"GET /protocol", getProtocol},
      {"PUT /protocol", setProtocol, kStoredTextBodyCap},
      {"POST /claims", createClaim, kStoredTextBodyCap},
      {"GET /claims", listClaims},
      {"DELETE /claims/{id}", releaseClaim},
      {"POST /messages", sendMessage, kStoredTextBodyCap},
      {"GET /messages", listMessages},
      {"POST /messages/{id}/ack", ackMessage},
      {"POST /messages/{id}/read", markReadMessage},
      {"DELETE /messages/{id}/read", unreadMessage},
      {"POST /messages/{id}/open", openMessage},
      {"GET /messages/{id}/status", messageStatus},
      {"POST /jobs", setJob, kStoredTextBodyCap},
      {"GET /jobs", listJobs},
      {"DELETE /jobs/{name}", deleteJob},
      {"PUT /facts", setFact, kStoredTextBodyCap},
      {"GET /facts", getFacts},
      {"POST /backup", backup},
      {"GET /backup/status", backupStatus},
      {"POST /frontier", setFrontier},
      {"GET /frontier", getFrontier},
      {"POST /land-capability", setLandCapability},
      {"GET /land-capability", getLandCapability},
  };
  // clang-format on
  return table;
}

}  // namespace zk::api
