// The fixed floor of sensitive-path rules. Its order is part of its meaning:
// matches are reported in floor order.
#include <string>
#include <utility>
#include <vector>

#include "config/sensitive_internal.h"

namespace zk::config {
namespace {

// Holds the built-in table of path patterns that mark a change as sensitive and flattens it into
// one list of sensitiveRule values. Area rows spell out category, pattern and reason; role tables
// name a role once for several patterns; dependency rows get their category later.
// buildSensitiveFloor joins them as areas, auth roles, security roles, landing roles,
// dependencies, and sensitiveFloorV1 keeps the result for the life of the process. Moving a row or
// a block changes both the order of reported matches and the positions the tests check.
struct areaRow {
  const char* category;
  const char* pattern;
  const char* why;
};

// These names appear verbatim as rule categories, and kAuth is also joined with ": " to prefix
// role categories. Keep colons out of them, since the tests take the text before the first colon
// as the group.
constexpr char kSchema[] = "database schema or migrations";
constexpr char kAuth[] = "auth, credentials or security";
constexpr char kRelease[] = "the release or update channel";
constexpr char kPublic[] = "public CLI or API behaviour";
constexpr char kDependency[] = "dependency or build files";

const std::vector<areaRow>& sensitiveAreaFloor() {
  // clang-format off
  static const std::vector<areaRow> rows = {
      {kSchema, "**/*.sql", "every schema and migration file, wherever it lives"},
      {kSchema, "**/*schema*", "a schema definition, named as one"},
      {kSchema, "deploy/*schema*.sql", "the schema that is deployed"},
      {kSchema, "**/*migrat*", "a migration, named as one"},
      {kSchema, "internal/store/db.go", "the migration runner itself"},
      {kAuth, "**/*auth*", "authentication and authorisation"},
      {kAuth, "**/*token*", "how tokens are issued and checked"},
      {kAuth, "**/*credential*", "how credentials are handled"},
      {kAuth, "**/*password*", "how passwords are handled"},
      {kAuth, "**/*secret*", "how secrets are handled"},
      {kAuth, "**/*crypto*", "cryptography"},
      {kAuth, "internal/directory/**", "the authz decision point"},
      {kRelease, "**/*selfupdate*", "the self-update client"},
      {kRelease, "**/*release*", "how releases are cut"},
      {kRelease, "internal/selfupdate/**", "the self-update package"},
      {kRelease, "**/*publish*", "how builds are published"},
      {kRelease, "deploy/**", "what is deployed is what runs"},
      {kRelease, "scripts/**", "scripts that build, install or release"},
      {kRelease, "tooling/role-wake/**", "the role-wake payload every seat runs"},
      {kRelease, "tooling/session-start/**", "the session-start hook every seat runs"},
      {kRelease, "**/*payload*", "a payload shipped to seats"},
      {kRelease, "internal/version/**", "the build identity"},
      {kRelease, "deploy", "a deploy directory, wherever it sits"},
      {kRelease, "install*.sh", "an install script"},
      {kPublic, "internal/api/**", "the HTTP surface, including the land handler"},
      {kPublic, "internal/cli/**", "the command table and every verb's flags"},
      {kPublic, "cmd/*/main.go", "a program's entry point"},
      {kPublic, "cmd/zelto/**", "the operators' command line"},
  };
  // clang-format on
  return rows;
}

using roleTable = std::vector<std::pair<const char*, std::vector<const char*>>>;

// Identity roles, in order.
const roleTable& authRoleFloor() {
  // clang-format off
  static const roleTable roles = {
      {"login and password verification",
       {"internal/store/accounts.go", "**/*account*", "**/*login*", "**/*bcrypt*"}},
      {"federated identity: SSO, SAML and OIDC",
       {"**/sso.go", "internal/store/sso.go", "internal/store/saml.go", "**/*saml*", "**/*oidc*",
        "**/*openid*"}},
      {"who is refused an identity",
       {"internal/store/identitydenylist.go", "**/*identity*", "**/*denylist*"}},
  };
  // clang-format on
  return roles;
}

// Security roles, in order.
const roleTable& securityRoleFloor() {
  // clang-format off
  static const roleTable roles = {
      {"what a task is allowed to run",
       {"internal/store/policy.go", "internal/executor/restrictions.go", "internal/executor/tools.go",
        "internal/executor/workspace.go", "**/*restrict*", "**/*forbidden*", "**/*sandbox*"}},
      {"the audit trail and its proofs",
       {"internal/store/audit.go", "**/*audit*", "internal/record/**", "**/*merkle*", "**/*proof*"}},
      {"key material, sealed mail and the egress fence",
       {"**/*sealed*", "**/*egress*", "**/*fence*", "**/*apikey*", "**/*api_key*", "**/*keyring*",
        "**/*privkey*"}},
      {"backup and restore", {"internal/store/backup.go", "**/*backup*"}},
      {"code that sends a credential off this host",
       {"internal/llm/**", "internal/runner/**", "internal/notify/**", "internal/tracker/**",
        "internal/jira/**", "**/*webhook*"}},
      {"code that stores a credential and can read it back",
       {"internal/store/*crypt*", "internal/store/*tracker*", "internal/store/*notify*",
        "internal/store/*integration*", "internal/store/*settings*", "**/*encrypt*", "**/*decrypt*"}},
      {"code that chooses where a credential is sent", {"internal/coord/*sync*"}},
      {"code that reads a credential from this host's environment",
       {"internal/executor/benchmark_core.go"}},
  };
  // clang-format on
  return roles;
}

// Landing roles, in order.
const roleTable& landingRoleFloor() {
  // clang-format off
  static const roleTable roles = {
      {"the auto-land decision",
       {"**/*sensitive*", "**/*autoland*", "**/*landpolicy*", "internal/config/testdata/**",
        "**/*landable*", "internal/config/**"}},
      {"the merge", {"internal/forge/**"}},
      {"the reviewed-sha pin", {"**/*reviewedsha*", "internal/store/reviewedsha.go"}},
      {"the land handler", {"internal/api/**"}},
      {"the pipeline and gate definitions, and their store",
       {"internal/config/pipeline.go", "internal/store/pipelineconfig.go",
        "internal/store/pipeline_store.go", "internal/coord/pipelinedef.go"}},
      {"the approval",
       {"internal/coord/reactor.go", "internal/store/result_ref.go", "internal/store/integrations.go",
        "internal/store/store.go", "internal/runner/execute.go", "internal/runner/review_grounding.go",
        "**/*grounding*", "internal/review/**", "**/*attest*", "**/*verdict*", "**/*approv*"}},
      {"who may land, review or claim",
       {"internal/store/settings.go", "internal/store/pipelinescope.go", "**/*pipelinescope*",
        "**/*capabilit*", "internal/store/claim.go", "**/*claim*", "internal/wakeconverge/**"}},
  };
  // clang-format on
  return roles;
}

// Pairs of pattern and reason; buildSensitiveFloor adds kDependency to each. Plain file names also
// match below the root, so "go.mod" covers sub/go.mod. These 18 rows close the floor at positions
// 109 to 126, and the tests expect "scripts/release*" to stay last.
const std::vector<std::pair<const char*, const char*>>& dependencyAndBuildFloor() {
  // clang-format off
  static const std::vector<std::pair<const char*, const char*>> rows = {
      {"go.mod", "the module's dependencies"},
      {"go.sum", "the pinned checksums of those dependencies"},
      {"go.work", "the workspace's modules"},
      {"vendor/**", "vendored dependency code"},
      {"Cargo.toml", "a Rust manifest"},
      {"Cargo.lock", "pinned Rust dependencies"},
      {"package.json", "a Node manifest"},
      {"package-lock.json", "pinned Node dependencies"},
      {"yarn.lock", "pinned Node dependencies"},
      {"pnpm-lock.yaml", "pinned Node dependencies"},
      {"requirements*.txt", "Python dependencies"},
      {"pyproject.toml", "a Python manifest"},
      {"Makefile", "the build itself"},
      {".forgejo/**", "CI definitions"},
      {".github/**", "CI definitions"},
      {".gitea/**", "CI definitions"},
      {"Dockerfile*", "a container build"},
      {"scripts/release*", "the release script"},
  };
  // clang-format on
  return rows;
}

// Expands each role into one rule per pattern, appended in table order, with category and reason
// shared by the whole role. The login role has four patterns, so it yields four rules whose reason
// is "it is login and password verification". A role with an empty pattern list would add nothing.
void appendRoles(std::vector<sensitiveRule>& out, const roleTable& roles, const std::string& category_prefix,
                 const std::string& why_prefix, const std::string& why_suffix) {
  for (const auto& [role, patterns] : roles) {
    for (const char* pattern : patterns) {
      // The pieces are joined with nothing between them, so the prefixes and the suffix must bring
      // their own spaces and punctuation.
      out.push_back({category_prefix + role, pattern, why_prefix + role + why_suffix});
    }
  }
}

}  // namespace

// Builds a fresh copy on each call, 127 rules in all: 28 area rows, 13 auth, 36 security, 32
// landing and 18 dependency rules. The strings are copied out of the tables, so the result does
// not depend on them afterwards.
std::vector<sensitiveRule> buildSensitiveFloor() {
  std::vector<sensitiveRule> floor;
  for (const areaRow& row : sensitiveAreaFloor()) floor.push_back({row.category, row.pattern, row.why});
  // Auth and security roles both go under kAuth, so that group holds 7 area rows plus 13 and 36
  // role rules. The array is wrapped in std::string because two character arrays cannot be added.
  appendRoles(floor, authRoleFloor(), std::string(kAuth) + ": ", "it is ", "");
  appendRoles(floor, securityRoleFloor(), std::string(kAuth) + ": ", "it is ", "");
  // This category has no area rows and exists only through these roles. The reason reads, for
  // example, "changing the merge changes every land after it".
  appendRoles(floor, landingRoleFloor(), "the landing path: ", "changing ", " changes every land after it");
  for (const auto& [pattern, why] : dependencyAndBuildFloor()) floor.push_back({kDependency, pattern, why});
  return floor;
}

// The first call builds the list, and C++ makes that initialisation safe when several threads
// arrive together. Callers share one immutable vector, so references to its rules stay valid until
// the program's statics are destroyed.
const std::vector<sensitiveRule>& sensitiveFloorV1() {
  static const std::vector<sensitiveRule> floor = buildSensitiveFloor();
  return floor;
}

}  // namespace zk::config
