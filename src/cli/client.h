// The command line's handle on the coordinator: the one coordinator client
// (client::Client, with the command line's 30-second time-out and its base
// and paths sent as given) and what only the command line adds on top: its
// wording of a refusal (a folded detail, the not-found error, the next step
// after a refused token or an absent coordinator), the few raw transfers
// (file upload and download, the runner executable, check reports,
// backups, the doctor's probes of what the coordinator serves), the message
// operations, the kept task list, the silence after a time-out and the help
// request's refusal. No call is ever retried.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/records.h"
#include "client/client.h"
#include "httpc/download.h"
#include "httpc/httpc.h"
#include "mail/transport.h"
#include "wire/files.h"
#include "wire/messages.h"
#include "wire/task.h"

namespace zk::cli {

using base::Error;
using base::Result;

// The whole of one exchange through the frame's client: an operator at a
// terminal is not kept waiting longer for an answer. The upload has none,
// so that a large file is not cut off.
inline constexpr std::chrono::seconds kCallTimeout{30};
// How much of a backup answer is read: a snapshot report is a few hundred
// bytes, an error page from a proxy in front may be anything.
inline constexpr int64_t kBackupAnswerMax = int64_t{1} << 20;

// "not found": wrapped into the error of every call answered with 404.
const Error& ErrNotFound();
// "not asked: an earlier request to the coordinator timed out".
const Error& ErrCoordinatorSilent();
// "refused: a help request does not reach the network".
const Error& ErrHelpRefused();

// A GET's raw answer.
struct RawAnswer {
  std::string Body;
  httpc::Headers Header;
};

class Client {
 public:
  // The frame's client: the process's 30-second HTTP client, following
  // redirects within the coordinator's origin only, and the coordinator's
  // message transport.
  // coordinator_uid: the uid kept for the coordinator (client/peer.h).
  Client(std::string base, std::string token, std::optional<uid_t> coordinator_uid = std::nullopt);
  // msgs null: the coordinator's message transport.
  Client(std::string base, std::string token, const httpc::Client& hc, std::shared_ptr<mail::MessageTransport> msgs,
         bool help);

  // Where the base URL and the token came from (an environment variable's
  // name or a file's path; empty: not known), named by a refusal's next step.
  void SetSources(std::string coordinator_from, std::string token_from) {
    coordinatorFrom_ = std::move(coordinator_from);
    tokenFrom_ = std::move(token_from);
  }

  // The coordinator first-run's administrator configuration names, for a
  // run that found no configuration of its own: a refusal names the way to
  // act as that administrator.
  void SetFirstRunAdmin(std::string coordinator) { firstRunAdmin_ = std::move(coordinator); }

  const std::string& BaseURL() const { return core_->Base(); }
  bool HelpRequest() const { return help_; }

  // One request with an optional JSON body (already encoded); the body of
  // the expected status, or "new request %s %s: %w", "do %s %s: %w", a
  // not-found error "%s %s: %w[: detail]" or "%s %s: %d: %s" / "%s %s:
  // unexpected status %d". path holds the query and is sent as given.
  Result<std::string> transfer(const base::Context& ctx, std::string_view method, const std::string& path,
                               const std::optional<std::string>& body, int expected) const;
  // A GET whose 200 body comes back raw, with the answer's headers.
  Result<RawAnswer> getRaw(const base::Context& ctx, const std::string& path) const;
  // POST or GET of a backup route: the decoded answer beside any error.
  base::WithError<BackupResult> backupCall(const base::Context& ctx, std::string_view method,
                                           const std::string& path) const;
  // req (a GET the caller made for a URL of the coordinator) sent with this
  // client's token through its HTTP client: the answer whatever its status,
  // or the exchange's own error, unworded.
  Result<httpc::Response> rawExchange(const base::Context& ctx, httpc::Request req) const;

  // The local file streamed as a task file.
  Result<wire::File> UploadInlineFile(const base::Context& ctx, const std::string& task_id, const std::string& name,
                                      const std::string& kind, const std::string& local_path,
                                      const std::string& src) const;
  // The file's bytes into dest; the stored file name (X-File-Name).
  Result<std::string> DownloadFile(const base::Context& ctx, const std::string& file_id, std::ostream& dest) const;
  // The file's bytes into the file at dest, through a temporary file beside
  // it that takes dest's name only once the whole body came and, when
  // want_sha is not empty, its SHA-256 is want_sha (an
  // httpc::DigestMismatchError otherwise): a failed download leaves dest as
  // it was. The body's size and SHA-256, hashed as it arrived.
  Result<httpc::Downloaded> DownloadFileTo(const base::Context& ctx, const std::string& file_id,
                                           const std::string& dest, const std::string& want_sha) const;
  // The runner executable into dest; the SHA-256 the coordinator claims
  // for it (X-Runner-Sha256), for the caller to verify.
  Result<std::string> DownloadRunnerBinary(const base::Context& ctx, std::ostream& dest) const;
  // A snapshot written and verified now (POST /backup).
  base::WithError<BackupResult> Backup(const base::Context& ctx) const { return backupCall(ctx, "POST", "/backup"); }
  // The age of the newest snapshot, judged against max_age when positive.
  base::WithError<BackupResult> BackupStatus(const base::Context& ctx, std::chrono::nanoseconds max_age) const;

  // The message operations, through the transport in msgs.
  Result<> AckMessage(const base::Context& ctx, const std::string& id, const std::string& recipient);
  Result<std::vector<wire::Message>> Inbox(const base::Context& ctx, const std::string& project,
                                           const std::string& recipient, bool unacked_only);
  Result<> MarkReadMessage(const base::Context& ctx, const std::string& id, const std::string& recipient);
  Result<wire::MessageStatus> MessageStatus(const base::Context& ctx, const std::string& id, const std::string& sender);
  Result<wire::Message> OpenMessage(const base::Context& ctx, const std::string& id, const std::string& recipient);
  mail::SentMessage SendMessage(const base::Context& ctx, const wire::Message& msg);
  Result<> UnreadMessage(const base::Context& ctx, const std::string& id, const std::string& recipient);

  // This client's update pin and update source, as heartbeats, worker
  // metadata and the doctor report them. Never fails.
  std::pair<std::string, std::string> cliUpdateReport(const base::Context& ctx) const;

  // The unfiltered task list GetTask answers from: kept from its first
  // reading until this client sends a request other than a GET, so that one
  // command reads it once however many tasks it looks up.
  std::shared_ptr<const std::vector<wire::Task>> keptTasks() const { return tasks_; }
  void keepTasks(std::shared_ptr<const std::vector<wire::Task>> tasks) const { tasks_ = std::move(tasks); }

  // From now on, once a request to the coordinator has timed out, every
  // later one fails at once with ErrCoordinatorSilent: a caller with many
  // questions (the doctor) waits one time-out, not one each.
  void StopAfterATimeout() { silent_ = std::make_shared<std::atomic<bool>>(false); }
  // ErrCoordinatorSilent, wrapped, when that has happened; nil otherwise.
  Error Silenced(std::string_view what) const;
  // Notes a failed request: a time-out silences the rest.
  void NoteFailure(const Error& err) const;

 private:
  // This client's HTTP client and bearer, for its own raw transfers.
  const httpc::Client& httpClient() const { return core_->HTTP(); }
  void authorize(httpc::Request& req) const { core_->Authorize(req); }
  // op on the transport in msgs, or on the coordinator's message routes.
  template <class Op>
  auto withMessages(const Op& op);
  void forgetTasks(std::string_view method) const {
    if (method != "GET") tasks_.reset();
  }
  // A base URL without http:// or https:// refused with what to write
  // instead; nil for any other.
  Error schemeRefusal() const;
  // A request to the base URL followed by path, after schemeRefusal.
  Result<httpc::Request> newRequest(std::string_view method, const std::string& path, std::string body = {}) const;
  // A failed transfer as the command line words it: the refusal's detail
  // folded onto one line, a 404 as ErrNotFound, a 401 with withTokenStep,
  // a failed exchange with withNextStep.
  Error worded(const Error& err, std::string_view method, const std::string& path) const;
  // req sent as it is with this client's token; a failed exchange without
  // the URL's secrets, with withNextStep.
  Result<httpc::Response> sendRaw(const base::Context& ctx, httpc::Request& req) const;
  // GET path, a 200 body streamed into dest; a failed exchange as sendRaw
  // gives it, after "<what>: ".
  Result<httpc::Response> getInto(const base::Context& ctx, const std::string& path, std::ostream& dest,
                                  std::string_view what) const;
  // err, a failed exchange, with the next step when the coordinator was not
  // there.
  Error withNextStep(const Error& err) const;
  // err, a 401, with which token was refused or that none was sent.
  Error withTokenStep(const Error& err) const;
  // With no token sent and first-run's administrator configuration found:
  // the way to act as that administrator; "" otherwise.
  std::string firstRunStep() const;

  // Shared by copies, as the HTTP client under it is.
  std::shared_ptr<client::Client> core_;
  std::shared_ptr<mail::MessageTransport> msgs_;
  bool help_ = false;
  std::string coordinatorFrom_;
  std::string tokenFrom_;
  std::string firstRunAdmin_;
  mutable std::shared_ptr<const std::vector<wire::Task>> tasks_;
  std::shared_ptr<std::atomic<bool>> silent_;  // null: every request is sent
};

// The client of a help request: from now on no HTTP request of the process
// leaves it, the configuration directory is a path beneath /dev/null (no
// file is read or written), and every message operation is refused.
Client NewHelpClient();

}  // namespace zk::cli
