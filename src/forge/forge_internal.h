// Internals of the forge package: the registry's pieces, the decisions the
// providers share, and the one HTTP discipline of every forge call.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "forge/forge.h"
#include "httpc/call.h"
#include "httpc/httpc.h"

namespace zk::forge {

// Trimmed and lower-cased; "" and "gitea" become "forgejo".
std::string normalize(std::string_view name);

// The provider values the registry holds, one per dialect.
const Provider& forgejoProvider();
const Provider& gitHubProvider();
const Provider& gitLabProvider();

// Whether an element of landed equals sha ignoring letter case.
bool has(const LandedSHAs& landed, std::string_view sha);

// The verdict of a squash land whose branch already has a merged request into
// base: "already landed ...; nothing to do" when tip is a recorded landed
// head, else a refusal. Only the recorded heads decide, never the forge's.
Result<std::string> decideSquashReland(std::string_view provider, std::string_view branch, std::string_view base,
                                       std::string_view tip, std::string_view ref, std::string_view landed_as,
                                       const LandedSHAs& landed, bool pinned);

// Sends a compare request a provider built and reads total_commits strictly.
Result<int64_t> compareTotal(const Context& ctx, const httpc::Request& req);
// The strict reading of a raw total_commits value ("" when the key was absent).
Result<int64_t> compareCount(std::string_view raw);

// ---------------------------------------------------------------------------
// The pull request as GitHub and Forgejo answer it, listed or read alone.

// One end of a pull request: its branch and the commit it is at.
struct prRef {
  std::string Ref;
  std::string SHA;
};
template <class Io>
void JSONFields(Io& io, prRef& r) {
  io.Field("ref", r.Ref);
  io.Field("sha", r.SHA);
}

// Each reader uses the fields it needs; merged_at is GitHub's alone.
struct pullRequest {
  int64_t Number = 0;
  std::string HTMLURL;
  std::string Title;
  bool Merged = false;
  std::optional<std::string> MergedAt;
  std::string MergeCommitSHA;
  prRef Head;
  prRef Base;
};
template <class Io>
void JSONFields(Io& io, pullRequest& p) {
  io.Field("number", p.Number);
  io.Field("html_url", p.HTMLURL);
  io.Field("title", p.Title);
  io.Field("merged", p.Merged);
  io.Field("merged_at", p.MergedAt);
  io.Field("merge_commit_sha", p.MergeCommitSHA);
  io.Field("head", p.Head);
  io.Field("base", p.Base);
}

// ---------------------------------------------------------------------------
// Package settings. No flag or stored setting changes them; tests shorten the
// confirm timings.

inline constexpr int64_t maxPRBodyBytes = int64_t{4} << 20;
inline constexpr int64_t maxRawFileBytes = int64_t{4} << 20;
inline constexpr int64_t maxPRFilesBytes = int64_t{1} << 20;
inline constexpr std::chrono::milliseconds kApiTimeout{15'000};

struct landTimings {
  std::chrono::milliseconds mergeTimeout{15'000};   // the Forgejo land's client
  std::chrono::milliseconds confirmWindow{12'000};  // re-reads after a merge lost in transport
  std::chrono::milliseconds confirmInterval{2'000};
};
const landTimings& landSettings();
void setLandTimingsForTest(landTimings t);

// The public GitHub REST API, for a GitHub configuration without a server.
inline constexpr std::string_view kGitHubPublicAPI = "https://api.github.com";

// ---------------------------------------------------------------------------
// Calls

// A fresh client for one provider call: 15 s overall, redirects never followed.
httpc::Client apiClient();
httpc::Client checkClient();

// A forge answered a redirect, which no call follows: "forge answered %d: %s".
class redirectRefusedError : public base::ErrorImpl {
 public:
  redirectRefusedError(int status, std::string reason) : status_(status), reason_(std::move(reason)) {}
  std::string Message() const override;
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

 private:
  int status_;
  std::string reason_;
};

// Sends req: a transport failure comes back as the client reported it, or as
// the bare transportReason phrase when the client's error concerns bytes of
// the forge's answer; a 3xx becomes a redirectRefusedError; any other status
// is the caller's to judge.
Result<httpc::Response> doAPI(const Context& ctx, const httpc::Client& client, const httpc::Request& req);

// "redirect with no location", "redirect with an unparseable location",
// "redirect to the same host" or "redirect off-host".
std::string redirectReason(std::string_view location, const base::URL& request_url);

// Whether a transport failure is about the forge's own bytes (a malformed
// answer or an unparseable redirect), which must reach no log line.
bool leaksForgeBytes(const Error& err);

// A fixed phrase for a transport failure ("timeout", "connection refused",
// "protocol error", "invalid token header", ...).
std::string transportReason(const Error& err);
// The phrase with the failed operation in front: "post: connection refused".
std::string transportPhrase(const Error& err);

// How much of a refused answer a forge error reads, and how much of that it
// quotes: a forge's error page says what went wrong near its start.
inline constexpr size_t kRefusalRead = 512;
inline constexpr size_t kRefusalQuoted = 400;

// "\n\tbody: " and the first bytes of a refused answer (at most
// kRefusalQuoted of the first kRefusalRead, trimmed, "…" when cut); "" when
// the body failed before kRefusalRead bytes.
std::string slurpBody(const httpc::StatusError& refused);

// Nothing when the answer's status is one of want; else "<what>: status
// <code>" and slurpBody, which still holds its httpc::StatusError.
Result<> expectStatus(const httpc::Response& resp, std::string_view what, std::initializer_list<int> want);

// The identity probe of a provider; all empty for an unknown one.
struct identityProbe {
  std::string URL;
  std::string Header;
  std::string Value;
};
identityProbe checkEndpoint(const Config& cfg);

// The server URL without trailing slashes.
std::string serverRoot(const Config& cfg);

// A Repo that goes into a path unescaped must be two segments of letters,
// digits, ".", "-" and "_" (neither "." nor ".."): "forge: repository %q is
// not an owner/name path; nothing was sent".
Result<> checkRepoPath(std::string_view repo);

// A request with the given headers and, when body is not empty, that body.
Result<httpc::Request> newRequest(std::string_view method, std::string_view url, const httpc::Headers& headers,
                                  std::string body = {});

// The first JSON value of a body, read leniently. A body that failed or ran
// past its cap is an error, never a shorter value.
template <class T>
Result<> decodeBody(const httpc::Response& resp, T& out) {
  auto body = resp.Complete();
  if (!body) return base::Fail(body.error());
  base::json::Decoder decoder(*body, base::json::ReadOptions::Lenient());
  return decoder.Decode(out);
}

}  // namespace zk::forge
