/*
 * Sends the command line's requests to the coordinator and turns failures into messages a person
 * can act on. JSON calls pass through transfer into the shared core, while downloads, uploads and
 * backup calls build a request with newRequest and send it themselves. Both routes refuse a base
 * address without an HTTP scheme before sending. A time-out noted by transfer or getRaw marks the
 * coordinator silent, and later calls of these two then fail at once. Message calls use the
 * transport supplied at construction, or else one built over this client for the single call.
 */
#include "cli/client.h"

#include <cstdlib>
#include <ostream>

#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "cli/client_internal.h"
#include "cli/config_internal.h"
#include "cli/routes_reports.h"
#include "cli/terminal.h"
#include "httpc/call.h"

namespace zk::cli {

namespace {

ZK_FIXED_ERROR(errNotFound, "not found")
ZK_FIXED_ERROR(errHelpRefused, "refused: a help request does not reach the network")
ZK_FIXED_ERROR(errShortWrite, "short write")
ZK_FIXED_ERROR(errCoordinatorSilent, "not asked: an earlier request to the coordinator timed out")

// A refusal's detail on one line, as the command's error line will show it.
std::string folded(std::string_view detail) { return ForTerminal(detail, Breaks::Fold); }

// One line of the refused answer's body.
std::string detailOf(std::string_view body) { return folded(client::DetailOf(body)); }

// The core as the command line uses it: its own time-out, its base and
// paths sent as given.
client::Options cliOptions(const httpc::Client* hc, std::optional<uid_t> coordinator_uid = std::nullopt) {
  // TrimBase is off, so the base can still end in slashes; withTokenStep strips them itself before
  // it builds an address to show. A null hc means that the caller supplies no HTTP client of its
  // own.
  return client::Options{.ExchangeTimeout = kCallTimeout,
                         .HTTP = hc,
                         .TrimBase = false,
                         .CheckRoutePaths = false,
                         .CoordinatorUid = coordinator_uid};
}

// A body taken by dest as it arrives; a failing stream stops the transfer.
httpc::BodySink sinkInto(std::ostream& dest) {
  // The sink holds dest by reference, so the stream must live until the transfer has ended. Chunks
  // are written by length, since a string_view need not end in a zero byte.
  return [&dest](std::string_view chunk) -> Result<> {
    dest.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!dest) return base::Fail(errShortWrite());
    return {};
  };
}

// The help client's configuration directory: a path beneath the null
// device, which cannot exist, so no load finds a file and no write lands.
constexpr std::string_view kNullDevice = "/dev/null";
// NewHelpClient joins this to the null device. As that device is not a directory, the path beneath
// it can be neither opened nor created.
constexpr std::string_view kHelpConfigDir = "zelto-help-request";

}  // namespace

// These hand out the fixed errors of the unnamed namespace, so that other files can test for them
// with base::Is, as the token commands do with ErrNotFound.
const Error& ErrNotFound() { return errNotFound(); }
const Error& ErrCoordinatorSilent() { return errCoordinatorSilent(); }
const Error& ErrHelpRefused() { return errHelpRefused(); }

// If marshalling fails, the result is an empty message; the error itself is not passed on.
base::json::RawMessage jsonObject(const std::function<void(base::json::ObjectWriter&)>& fill) {
  auto text = base::json::MarshalObject(fill);
  return base::json::RawMessage{text.value_or("")};
}

// Wrapping with %w keeps the cause reachable, so base::Is and base::As still work on the prefixed
// error.
Error prefixed(std::string_view prefix, const Error& err) { return base::Errorf("%s: %w", prefix, err); }

// The escaping keeps a name with special characters in one parameter: "a&b" becomes
// "?project=a%26b". An empty project still yields "?project=".
std::string projectQuery(const std::string& project) { return "?project=" + base::QueryEscape(project); }

// Leaves out the question mark when there are no parameters, so the path stays as it was.
std::string withQuery(const std::string& encoded) { return encoded.empty() ? "" : "?" + encoded; }

// The core sits behind a shared pointer, so copies of a Client share one core, with its base and
// token.
Client::Client(std::string base, std::string token, std::optional<uid_t> coordinator_uid)
    : core_(std::make_shared<client::Client>(base, std::move(token), cliOptions(nullptr, coordinator_uid))) {}

// The address of hc goes into the core's options, so hc must outlive this client and its copies. A
// null msgs is allowed: message calls then go over HTTP.
Client::Client(std::string base, std::string token, const httpc::Client& hc,
               std::shared_ptr<mail::MessageTransport> msgs, bool help)
    : core_(std::make_shared<client::Client>(base, std::move(token), cliOptions(&hc))),
      msgs_(std::move(msgs)),
      help_(help) {}

Error Client::schemeRefusal() const {
  const std::string& base = BaseURL();
  const std::string lower = base::ToLower(base);
  // An empty base passes too: it is no misspelt address, and the help client relies on having one.
  if (base.empty() || lower.starts_with("http://") || lower.starts_with("https://")) return {};
  std::string from = coordinatorFrom_.empty() ? "" : " (" + coordinatorFrom_ + ")";
  return base::Errorf("coordinator URL %q%s has no http:// or https:// in front: write http://%s", base, from, base);
}

// The gate for calls that build their own request: a base without a scheme is refused here, before
// anything is built from it.
Result<httpc::Request> Client::newRequest(std::string_view method, const std::string& path, std::string body) const {
  if (Error refused = schemeRefusal()) return base::Fail(refused);
  return core_->NewRequest(method, path, std::move(body));
}

// Gives the advice for a home without its own configuration where a first-run administrator is
// known. An empty result means that it does not apply, and a token in hand is enough for that.
std::string Client::firstRunStep() const {
  if (firstRunAdmin_.empty() || !core_->Token().empty()) return "";
  return base::Sprintf(
      "this home has no zelto configuration of its own, but first-run keeps its administrator's in %s, for the "
      "coordinator at %s: ZELTO_CONFIG_DIR=%s zelto … (the same command with the variable before it) acts as that "
      "administrator",
      kFirstRunAdminShown, httpc::URLWithoutSecrets(firstRunAdmin_), kFirstRunAdminShown);
}

// Adds advice to one kind of failure, a refused connection, where the likely remedy is to start
// the coordinator or correct its address. Other errors come back unchanged, and the wrapped ones
// keep their cause.
Error Client::withNextStep(const Error& err) const {
  const auto* failed = base::As<httpc::TransportError>(err);
  if (failed == nullptr || failed->Why() != httpc::Reason::ConnectionRefused) return err;
  const std::string from = coordinatorFrom_.empty() ? "" : " (" + coordinatorFrom_ + ")";
  if (std::string step = firstRunStep(); !step.empty()) {
    return base::Errorf("%w — is the coordinator running at %s?%s; %s", err, httpc::URLWithoutSecrets(BaseURL()), from,
                        step);
  }
  return base::Errorf("%w — is the coordinator running at %s?%s", err, httpc::URLWithoutSecrets(BaseURL()), from);
}

// Extends a 401 by what was known about the token. The order matters: the first-run advice also
// applies only without a token, but is more specific, so it is tried before the general "no token"
// text.
Error Client::withTokenStep(const Error& err) const {
  if (std::string step = firstRunStep(); !step.empty()) return base::Errorf("%w — no token was sent: %s", err, step);
  if (core_->Token().empty()) {
    // Whoever reads this most likely has no administrator's token and
    // should not go looking for one: say what a person does.
    std::string address = httpc::URLWithoutSecrets(BaseURL());
    while (address.ends_with('/')) address.pop_back();
    return base::Errorf(
        "%w — no token was sent: run zelto init --coordinator %s --token - and paste your token when asked (or set "
        "ZELTO_TOKEN); without a token, ask this coordinator's administrator for one, or sign in at %s/app",
        err, address, address);
  }
  // From here on a token was sent and refused. Its source is named if known, so the person can
  // tell which setting to replace.
  if (tokenFrom_.empty()) return base::Errorf("%w — the token given was refused", err);
  return base::Errorf("%w — the token from %s was refused", err, tokenFrom_);
}

// An empty error means go ahead. Without a silent_ flag the check is off and every call is tried.
Error Client::Silenced(std::string_view what) const {
  if (!silent_ || !silent_->load()) return {};
  return base::Errorf("%s: %w", what, ErrCoordinatorSilent());
}

// Only a time-out marks the coordinator silent. A refused connection fails quickly anyway, so
// repeating it costs no long wait, whereas every further time-out would.
void Client::NoteFailure(const Error& err) const {
  if (!silent_) return;
  if (const auto* t = base::As<httpc::TransportError>(err); t != nullptr && t->Why() == httpc::Reason::Timeout) {
    silent_->store(true);
  }
}

// The path of the JSON calls. It returns the body when the status is the expected one, and
// otherwise an error already worded for the terminal.
Result<std::string> Client::transfer(const base::Context& ctx, std::string_view method, const std::string& path,
                                     const std::optional<std::string>& body, int expected) const {
  forgetTasks(method);
  if (Error e = Silenced(base::Sprintf("%s %s", method, path))) return base::Fail(e);
  // Checked here because doJSONTask builds its request inside the core and so does not pass
  // through newRequest.
  if (Error refused = schemeRefusal()) return base::Fail(base::Errorf("new request %s %s: %w", method, path, refused));
  // No task id: the command line always acts with its own token.
  auto answer = core_->doJSONTask(ctx, "", method, path, body, expected);
  if (answer) return answer;
  // Noted from the core's own error, before worded turns it into text for the reader.
  NoteFailure(answer.error());
  return base::Fail(worded(answer.error(), method, path));
}

// Splits failures in two: an answer with an unwanted status is described by its code and detail,
// anything else is a failed exchange and goes to withNextStep.
Error Client::worded(const Error& err, std::string_view method, const std::string& path) const {
  const auto* refused = base::As<client::StatusError>(err);
  if (refused == nullptr) return withNextStep(err);
  const std::string detail = folded(refused->Detail);
  // A 404 wraps ErrNotFound with or without a detail, so callers can tell a missing thing from
  // other refusals without reading the text.
  if (refused->Code == 404) {
    if (detail.empty()) return base::Errorf("%s %s: %w", method, path, ErrNotFound());
    return base::Errorf("%s %s: %w: %s", method, path, ErrNotFound(), detail);
  }
  // With a detail, a 409 reads "POST /x: 409: busy"; without one it reads "POST /x: unexpected
  // status 409".
  Error failed = detail.empty() ? base::Errorf("%s %s: unexpected status %d", method, path, refused->Code)
                                : base::Errorf("%s %s: %d: %s", method, path, refused->Code, detail);
  if (refused->Code == 401) failed = withTokenStep(failed);
  return failed;
}

// Succeeds for any status the coordinator answers with, so callers must look at Status themselves.
// Secrets in the URL are removed from the error before advice is added to it.
Result<httpc::Response> Client::sendRaw(const base::Context& ctx, httpc::Request& req) const {
  authorize(req);
  auto resp = httpClient().Do(ctx, req);
  if (!resp) return base::Fail(withNextStep(httpc::WithoutURLSecrets(resp.error())));
  return resp;
}

// Streams a GET into dest and returns the answer for the caller to judge.
Result<httpc::Response> Client::getInto(const base::Context& ctx, const std::string& path, std::ostream& dest,
                                        std::string_view what) const {
  auto req = newRequest("GET", path);
  if (!req) return base::Fail(req.error());
  req->Sink = sinkInto(dest);
  // Only a 200 is streamed. Without this, the text of a refusal would be written into the caller's
  // file; as it is, it stays in the answer's Body, where DownloadRunnerBinary reads it.
  req->SinkIf = [](int status) { return status == 200; };
  auto resp = sendRaw(ctx, *req);
  if (!resp) return base::Fail(base::Errorf("%s: %w", what, resp.error()));
  return resp;
}

// Like transfer, but returns the headers along with the body. It honours the silent mark and sets
// it in the same way.
Result<RawAnswer> Client::getRaw(const base::Context& ctx, const std::string& path) const {
  if (Error e = Silenced("GET " + path)) return base::Fail(e);
  auto req = newRequest("GET", path);
  if (!req) return base::Fail(base::Errorf("new request GET %s: %w", path, req.error()));
  auto resp = sendRaw(ctx, *req);
  if (!resp) {
    NoteFailure(resp.error());
    return base::Fail(base::Errorf("do GET %s: %w", path, resp.error()));
  }
  if (resp->Status == 200) {
    // A 200 status arrives before the body does, so the body can still fail; the call then reports
    // a read error instead of returning part of the answer.
    auto body = resp->Complete();
    if (!body) return base::Fail(base::Errorf("read GET %s: %w", path, body.error()));
    return RawAnswer{std::string(*body), resp->Header};
  }
  if (resp->Status == 404) return base::Fail(base::Errorf("GET %s: %w: %s", path, ErrNotFound(), detailOf(resp->Body)));
  Error failed = base::Errorf("GET %s: %d: %s", path, resp->Status, detailOf(resp->Body));
  if (resp->Status == 401) failed = withTokenStep(failed);
  return base::Fail(failed);
}

// Can return a value and an error together: a refused backup request still hands back the decoded
// result, so the caller can show its class as well as the message.
base::WithError<BackupResult> Client::backupCall(const base::Context& ctx, std::string_view method,
                                                 const std::string& path) const {
  forgetTasks(method);
  base::WithError<BackupResult> out;
  auto req = newRequest(method, path);
  if (!req) {
    out.Err = base::Errorf("backup: new request: %w", req.error());
    return out;
  }
  req->MaxBody = kBackupAnswerMax;
  auto resp = sendRaw(ctx, *req);
  if (!resp) {
    out.Err = base::Errorf("backup: %w", resp.error());
    return out;
  }
  // What came is used, as far as it came and no further than the cap.
  std::string_view bytes = std::string_view(resp->Body).substr(0, static_cast<size_t>(kBackupAnswerMax));
  BackupResult decoded;
  // Decoded before the status is looked at, because refusals carry the same structure. A body that
  // does not decode is an error even with a 200, and its trimmed text is quoted.
  if (auto r = base::json::Unmarshal(bytes, decoded, base::json::ReadOptions::Lenient()); !r) {
    out.Err = base::Errorf("backup: %s %s: status %d: %s", method, path, resp->Status, base::TrimSpace(bytes));
    return out;
  }
  out.Value = std::move(decoded);
  if (resp->Status == 200) return out;
  // Fills the gaps of a sparse refusal. A 503 with neither class nor error text gets the class
  // "error" and the message "backup: status 503".
  if (out.Value.Class.empty()) out.Value.Class = "error";
  const std::string msg = out.Value.Error.empty() ? base::Sprintf("status %d", resp->Status) : out.Value.Error;
  out.Err = base::Errorf("backup: %s", msg);
  return out;
}

// The plain exchange: errors come back without added advice, and the request is taken by value, so
// authorize changes this copy and not the caller's.
Result<httpc::Response> Client::rawExchange(const base::Context& ctx, httpc::Request req) const {
  authorize(req);
  return httpClient().Do(ctx, req);
}

base::WithError<BackupResult> Client::BackupStatus(const base::Context& ctx, std::chrono::nanoseconds max_age) const {
  std::string path = "/backup/status";
  // A zero or negative age adds no parameter, which leaves the limit to the coordinator.
  if (max_age.count() > 0) path += "?max_age=" + base::QueryEscape(base::FormatDuration(max_age));
  return backupCall(ctx, "GET", path);
}

Result<wire::File> Client::UploadInlineFile(const base::Context& ctx, const std::string& task_id,
                                            const std::string& name, const std::string& kind,
                                            const std::string& local_path, const std::string& src) const {
  forgetTasks("POST");
  // The local file is opened first, so a wrong path fails before any request is made, with the
  // file's own error.
  auto source = httpc::FileSource(local_path);
  if (!source) return base::Fail(source.error());
  base::Values q;
  q.Set("name", name);
  q.Set("task", task_id);
  q.Set("kind", kind);
  if (!src.empty()) q.Set("src", src);
  auto req = newRequest("POST", "/files?" + q.Encode());
  if (!req) return base::Fail(base::Errorf("upload file: %w", req.error()));
  req->Source = std::move(*source);
  req->Header.push_back({"Content-Type", "application/octet-stream"});
  // This call does not go through sendRaw, so it has to add the authorization itself.
  authorize(*req);
  // No time-out: a large file takes what it takes. Help mode's refusal
  // holds for this client as for every other.
  auto answer = httpc::Call(ctx, httpc::SharedClient(std::chrono::milliseconds(0), httpc::Redirects::SameOrigin), *req,
                            "", client::Expecting(200));
  if (!answer) {
    // A refusal is reported by its number alone; failures of the exchange itself go through
    // withNextStep.
    if (const auto* refused = base::As<httpc::StatusError>(answer.error())) {
      return base::Fail(base::Errorf("upload file: status %d", refused->Status()));
    }
    return base::Fail(base::Errorf("upload file: %w", withNextStep(answer.error())));
  }
  wire::File stored;
  base::json::Decoder d(*answer, base::json::ReadOptions::Lenient());
  if (auto r = d.Decode(stored); !r) return base::Fail(r.error());
  return stored;
}

// Writes the file to dest and returns its name from the X-File-Name header.
Result<std::string> Client::DownloadFile(const base::Context& ctx, const std::string& file_id,
                                         std::ostream& dest) const {
  auto resp = getInto(ctx, "/files/" + file_id, dest, "download file");
  if (!resp) return base::Fail(resp.error());
  if (resp->Status == 404) return base::Fail(base::Errorf("download file: %w", ErrNotFound()));
  if (resp->Status != 200) return base::Fail(base::Errorf("download file: status %d", resp->Status));
  // A transfer that broke off after a 200 shows up here. dest may then hold the first part of the
  // file, so the caller must not use it on an error.
  if (resp->BodyError) return base::Fail(resp->BodyError);
  return resp->Get("X-File-Name");
}

// Downloads to a path instead of a stream and passes want_sha along for the digest check. The
// checks on the error below run from the most specific kind to the general one.
Result<httpc::Downloaded> Client::DownloadFileTo(const base::Context& ctx, const std::string& file_id,
                                                 const std::string& dest, const std::string& want_sha) const {
  auto req = newRequest("GET", "/files/" + file_id);
  if (!req) return base::Fail(req.error());
  authorize(*req);
  httpc::DownloadOptions options;
  options.WantSHA256 = want_sha;
  options.Call.Accept = [](int status) { return status == 200; };
  auto got = httpc::DownloadToFile(ctx, httpClient(), std::move(*req), dest, "download file", options);
  if (got) return got;
  if (const auto* refused = base::As<httpc::StatusError>(got.error())) {
    if (refused->Status() == 404) return base::Fail(base::Errorf("download file: %w", ErrNotFound()));
    return base::Fail(base::Errorf("download file: status %d", refused->Status()));
  }
  // A digest mismatch and a local path error are returned as they are: neither is a matter of
  // reaching the coordinator, so its prefix and advice would mislead.
  if (base::As<httpc::DigestMismatchError>(got.error()) != nullptr) return got;
  if (base::As<base::PathError>(got.error()) != nullptr) return got;
  return base::Fail(base::Errorf("download file: %w", withNextStep(got.error())));
}

// Streams the binary to dest and returns the digest header as the coordinator sent it; it is not
// computed from the bytes written.
Result<std::string> Client::DownloadRunnerBinary(const base::Context& ctx, std::ostream& dest) const {
  auto resp = getInto(ctx, "/runner/binary", dest, "download runner binary");
  if (!resp) return base::Fail(resp.error());
  if (resp->Status == 200) {
    if (resp->BodyError) return base::Fail(base::Errorf("stream runner binary: %w", resp->BodyError));
    return resp->Get("X-Runner-Sha256");
  }
  return base::Fail(client::RunnerBinaryRefused(resp->Status, detailOf(resp->Body)));
}

// Runs op on the supplied transport, or on an HTTP one that lives just for this call, so op must
// not keep the reference. Both branches must return the same type for auto to work.
template <class Op>
auto Client::withMessages(const Op& op) {
  if (msgs_) return op(*msgs_);
  httpTransport own(*this);
  return op(own);
}

// The lambdas here and below capture by reference, which holds because withMessages runs them
// before it returns.
Result<> Client::AckMessage(const base::Context& ctx, const std::string& id, const std::string& recipient) {
  return withMessages([&](mail::MessageTransport& t) { return t.AckMessage(ctx, id, recipient); });
}

Result<std::vector<wire::Message>> Client::Inbox(const base::Context& ctx, const std::string& project,
                                                 const std::string& recipient, bool unacked_only) {
  return withMessages([&](mail::MessageTransport& t) { return t.Inbox(ctx, project, recipient, unacked_only); });
}

Result<> Client::MarkReadMessage(const base::Context& ctx, const std::string& id, const std::string& recipient) {
  return withMessages([&](mail::MessageTransport& t) { return t.MarkReadMessage(ctx, id, recipient); });
}

Result<wire::MessageStatus> Client::MessageStatus(const base::Context& ctx, const std::string& id,
                                                  const std::string& sender) {
  return withMessages([&](mail::MessageTransport& t) { return t.MessageStatus(ctx, id, sender); });
}

Result<wire::Message> Client::OpenMessage(const base::Context& ctx, const std::string& id,
                                          const std::string& recipient) {
  return withMessages([&](mail::MessageTransport& t) { return t.OpenMessage(ctx, id, recipient); });
}

mail::SentMessage Client::SendMessage(const base::Context& ctx, const wire::Message& msg) {
  return withMessages([&](mail::MessageTransport& t) { return t.SendMessage(ctx, msg); });
}

Result<> Client::UnreadMessage(const base::Context& ctx, const std::string& id, const std::string& recipient) {
  return withMessages([&](mail::MessageTransport& t) { return t.UnreadMessage(ctx, id, recipient); });
}

// The first member comes from the environment, the second from the coordinator's answer. That
// answer is handed on without a check, so a failed request does not end the report.
std::pair<std::string, std::string> Client::cliUpdateReport(const base::Context& ctx) const {
  auto answer = CoordinatorUpdateInfo(*this, ctx);
  return {cliUpdatePin(processEnv), cliUpdateSource(answer)};
}

// Builds a client for showing help without side effects. The refusal is installed before anything
// else, so no request can slip out while the rest is set up.
Client NewHelpClient() {
  httpc::RefuseRequests(ErrHelpRefused());
  // The variable is overwritten for the whole process, even if the user had set it. setenv is not
  // safe beside threads that read the environment, so call this early.
  const std::string dir = base::JoinPath({kNullDevice, kHelpConfigDir});
  ::setenv("ZELTO_CONFIG_DIR", dir.c_str(), 1);
  // The empty base passes schemeRefusal, so a request made in help mode meets the help refusal and
  // not a complaint about the address.
  return Client("", "", httpc::SharedClient(std::chrono::milliseconds(0)), std::make_shared<refusingMessages>(), true);
}

}  // namespace zk::cli
