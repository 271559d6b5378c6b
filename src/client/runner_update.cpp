// The runner routes a seat updates its own executable from.
#include "base/file.h"
#include "base/format.h"
#include "base/scope.h"
#include "client/client.h"
#include "client/client_internal.h"
#include "httpc/download.h"
#include "wire/update.h"

namespace zk::client {

// Callers can test for this fixed error without knowing the status; RunnerStatusError matches it
// through IsTarget below when its code is 404.
ZK_FIXED_ERROR(ErrRunnerBuildNotPublished, "runner build not published")

std::string RunnerStatusError::Message() const {
  // Without a detail the text names only the status, so that the message does not end in a bare
  // colon.
  if (Detail.empty()) return base::Sprintf("%s: unexpected status %d", What, Code);
  return base::Sprintf("%s: %d: %s", What, Code, Detail);
}

// Only a 404 counts as an unpublished build. The error keeps its own status and detail, so a 403
// or 500 remains a plain refusal.
bool RunnerStatusError::IsTarget(const Error& target) const {
  return target == ErrRunnerBuildNotPublished() && Code == 404;
}

Error RunnerBinaryRefused(int status, std::string_view detail) {
  if (detail.empty()) return base::Errorf("download runner binary: unexpected status %d", status);
  return base::Errorf("download runner binary: %d: %s", status, detail);
}

// Serves both version routes, with what naming the route in every error. Failures are told apart
// in order: a request that could not be built, a refusal, which becomes a RunnerStatusError, and
// anything else.
Result<RunnerBuild> Client::runnerVersionAt(const base::Context& ctx, const std::string& path, std::string_view what) {
  auto answer = doTask(
      ctx, "", [&] { return NewRequest("GET", path); }, Expecting(200));
  if (!answer) {
    if (const Error* cause = buildCause(answer.error())) {
      return base::Fail(base::Errorf("new %s request: %w", what, *cause));
    }
    if (const auto* refused = base::As<httpc::StatusError>(answer.error())) {
      return base::Fail(
          base::MakeError<RunnerStatusError>(std::string(what), refused->Status(), DetailOf(refused->Snippet())));
    }
    return base::Fail(base::Errorf("do %s: %w", what, answer.error()));
  }
  auto body = decodeBody<wire::BinaryManifest>(*answer);
  if (!body) return base::Fail(base::Errorf("decode %s response: %w", what, body.error()));
  return RunnerBuild{.Version = body->Version, .SHA256 = body->SHA256};
}

Result<RunnerBuild> Client::RunnerVersion(const base::Context& ctx) {
  return runnerVersionAt(ctx, "/runner/version", "runner version");
}

// The build number goes into the path as it is, so 12 asks for /runner/v/12/version.
Result<RunnerBuild> Client::RunnerPinnedVersion(const base::Context& ctx, int64_t build) {
  return runnerVersionAt(ctx, "/runner/v/" + std::to_string(build) + "/version", "runner pinned version");
}

// Fetches the executable to dest, giving the expected digest to the download.
Result<> Client::DownloadRunnerBinary(const base::Context& ctx, int64_t pin, const std::string& dest,
                                      const std::string& want_sha) {
  // A pin of 0 or less means no pin and takes the current binary.
  const std::string path = pin > 0 ? "/runner/v/" + std::to_string(pin) + "/binary" : "/runner/binary";
  auto req = NewRequest("GET", path);
  if (!req) return base::Fail(base::Errorf("new runner binary request: %w", req.error()));
  // This route does not go through doTask, so the path check and the authorization are done here,
  // before the request is moved away.
  if (Error unsafe = CheckRoutePath(*req)) return base::Fail(base::Errorf("new runner binary request: %w", unsafe));
  authWith(*req, "");
  auto [bounded, cancel] = base::WithTimeout(ctx, kRunnerDownloadTimeout);
  // Cancels on every return below, which releases the timeout as soon as the download ends.
  const base::ScopeGuard stop([&cancel] { cancel(); });
  auto got = httpc::DownloadToFile(bounded, binaryHC_, std::move(*req), dest, "",
                                   {.DigestHeader = "", .WantSHA256 = want_sha, .Mode = 0755, .Call = Expecting(200)});
  if (got) return {};
  if (const auto* refused = base::As<httpc::StatusError>(got.error())) {
    return base::Fail(RunnerBinaryRefused(refused->Status(), DetailOf(refused->Snippet())));
  }
  // Asked before the file errors, so that a wrong digest is reported as such.
  if (base::As<httpc::DigestMismatchError>(got.error()) != nullptr) {
    return base::Fail(base::Errorf("download runner binary: %w", got.error()));
  }
  if (const auto* file = base::As<base::PathError>(got.error())) {
    // A failed open means the file could not be created; other file operations failed while the
    // body was being copied.
    if (file->Op == "open") return base::Fail(base::Errorf("create runner binary file: %w", got.error()));
    return base::Fail(base::Errorf("copy runner binary body: %w", got.error()));
  }
  return base::Fail(base::Errorf("do runner binary: %w", got.error()));
}

}  // namespace zk::client
