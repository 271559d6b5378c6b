/*
 * Runs IMAP over one libcurl easy handle, driven through a multi handle that keeps the logged-in
 * connection between commands. Open logs in with a NOOP; Command and Append then clear the trace,
 * set up the same handle and perform it again. During a transfer the trace callback records the
 * verb sent and its tagged answer, and hands other incoming data to on_data. An error from on_data
 * makes the write and progress callbacks stop the transfer, and commandCause builds the error from
 * what was recorded.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "httpc/httpc_internal.h"
#include "httpc/mail.h"
#include "httpc/mail_internal.h"

namespace zk::httpc {

namespace {

using base::Error;
using base::Fail;
using base::Result;

}  // namespace

struct multiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct IMAPSession::state {
  // libcurl's callbacks write into the members below until the multi handle,
  // which holds the logged-in connection between commands, lets go of it.
  ~state() {
    // Members die in reverse order of declaration, so by default the strings and the socket would
    // be gone before the multi handle says LOGOUT through the callbacks. Resetting both here keeps
    // them alive until then.
    handle.reset();
    multi.reset();
  }

  std::unique_ptr<CURLM, multiFree> multi;
  std::unique_ptr<CURL, curlFree> handle;
  IMAPLogin login;
  std::string host;
  std::string url;  // scheme://host:port/

  // Trace of the current command. Only the verb of what was sent is kept:
  // LOGIN carries the password.
  std::string tag;
  std::string verb;
  std::string answer;    // the tagged answer after the tag
  bool closing = false;  // LOGOUT went out: its answers end nothing
  mailSocket sock;       // its refused address is the backstop before login

  const std::function<Result<>(std::string_view)>* on_data = nullptr;
  Error data_error;
  std::string_view pending;  // upload still to send

  // Clears what belongs to one command and keeps the connection, login and socket. It also lifts
  // closing: a LOGOUT sent while a refused connection is dropped would otherwise silence the trace
  // of the next command.
  void reset() {
    tag.clear();
    verb.clear();
    answer.clear();
    closing = false;
    on_data = nullptr;
    data_error = {};
    pending = {};
  }
};

namespace {

using state = IMAPSession::state;

// Takes "A002 uid fetch 1" apart into the tag A002 and the verb UID, so a later line "A002 NO not
// now" is known as the answer and kept as "NO not now". Other incoming data goes to on_data until
// it returns an error, which is kept for commandCause.
int onImapTrace(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  auto& s = *static_cast<state*>(p);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    std::string_view line = text.substr(0, text.find_first_of("\r\n"));
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return 0;  // an AUTHENTICATE continuation
    std::string_view rest = line.substr(sp + 1);
    if (rest.starts_with("LOGOUT")) s.closing = true;
    // LOGOUT leaves tag, verb and answer as the command before it set them, so commandCause can
    // still read a refusal after libcurl has hung up.
    if (s.closing) return 0;
    s.tag = std::string(line.substr(0, sp));
    s.verb = std::string(rest.substr(0, rest.find(' ')));
    std::ranges::transform(s.verb, s.verb.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    s.answer.clear();
  } else if (type == CURLINFO_HEADER_IN && !s.closing) {
    if (!s.tag.empty() && text.starts_with(s.tag + " ")) {
      s.answer = base::TrimSpace(text.substr(s.tag.size() + 1));
    } else if (s.on_data != nullptr && *s.on_data && !s.data_error) {
      // libcurl hands a custom command only the first line of an untagged
      // response; the trace has every line, literals included.
      if (auto r = (*s.on_data)(text); !r) s.data_error = r.error();
    }
  }
  return 0;
}

size_t onImapWrite(char*, size_t size, size_t n, void* p) { return static_cast<state*>(p)->data_error ? 0 : size * n; }

int onImapProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<state*>(p)->data_error ? 1 : 0;
}

// Copies the next piece of the upload; the 0 returned once pending is empty tells libcurl the mail
// has ended. With a 16384-byte buffer a 20000-byte mail goes as 16384, then 3616.
size_t onImapRead(char* buf, size_t size, size_t n, void* p) {
  auto& s = *static_cast<state*>(p);
  size_t k = std::min(size * n, s.pending.size());
  std::copy_n(s.pending.data(), k, buf);
  s.pending.remove_prefix(k);
  return k;
}

// The server's tagged refusal when there was one, else the transport's.
Error commandCause(const base::Context& ctx, CURL* h, CURLcode rc, const state& s) {
  // The context comes first because ending it cuts the socket, which by itself would look like a
  // transport failure.
  if (Error e = ctx.Err()) return e;
  if (s.data_error) return s.data_error;
  if (s.answer.starts_with("NO ") || s.answer.starts_with("BAD ")) {
    return base::NewError(s.answer.substr(s.answer.find(' ') + 1));
  }
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  return base::NewError(std::string(ReasonText(curlReason(rc, os_errno))));
}

}  // namespace

IMAPSession::IMAPSession(std::unique_ptr<state> s) : s_(std::move(s)) {}

IMAPSession::~IMAPSession() { Close(); }

void IMAPSession::Close() {
  if (!s_) return;
  // libcurl says LOGOUT as the multi handle lets go of the connection.
  s_->handle.reset();
  s_->multi.reset();
}

// Logging in needs no call of its own: libcurl connects, upgrades to TLS where asked and
// authenticates before it sends the NOOP. On failure the checks at the end pick the step from the
// refused address, the dial and the last verb sent.
Result<std::unique_ptr<IMAPSession>> IMAPSession::Open(const base::Context& ctx, const IMAPLogin& login) {
  auto hp = base::SplitHostPort(login.Server);
  if (!hp) return Fail(base::Errorf("imap: dial %s: %w", login.Server, hp.error()));
  auto s = std::make_unique<state>();
  s->login = login;
  s->host = hp->Host;
  bool implicit_tls = mailImplicitTLSPort(hp->Port, "993");
  bool loopback = mailLoopbackHost(hp->Host);
  // Only a loopback host may see the password in the clear; its name must
  // not lead anywhere else.
  s->sock.loopback_only = !implicit_tls && loopback;
  s->url = mailURL(implicit_tls ? "imaps" : "imap", hp->Host, hp->Port);

  curlGlobalInit();
  s->multi.reset(curl_multi_init());
  s->handle.reset(curl_easy_init());
  if (!s->handle || !s->multi) return Fail(base::Errorf("imap: dial %s: %s", login.Server, "out of memory"));
  CURL* h = s->handle.get();
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "imap,imaps");
  mailTLS(h);
  if (!implicit_tls) {
    // ALL ends the transfer when the server offers no STARTTLS; TRY carries on in the clear, which
    // the loopback_only socket confines to loopback addresses.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(loopback ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  }
  curl_easy_setopt(h, CURLOPT_USERNAME, login.User.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, login.Password.c_str());
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onImapTrace);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, s.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onImapWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, onImapRead);
  curl_easy_setopt(h, CURLOPT_READDATA, s.get());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onImapProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, s.get());
  // A response line longer than half the buffer is cut by libcurl: the
  // largest buffer keeps long unwrapped body lines whole.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_READ_SIZE));
  mailTrackSocket(h, &s->sock);
  curl_easy_setopt(h, CURLOPT_URL, s->url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "NOOP");
  mailLimits(h, ctx);

  CURLcode rc;
  {
    // Its destructor waits for a cut already running on another thread, so none touches the socket
    // after this block.
    mailCutOnStop cut(ctx.stop_token(), [&sock = s->sock] { sock.cut(); });
    rc = curlPerformOn(s->multi.get(), h, ctx.stop_token());
  }
  if (rc == CURLE_OK) return std::unique_ptr<IMAPSession>(new IMAPSession(std::move(s)));

  const std::string& server = login.Server;
  if (!s->sock.refused.empty()) {
    return Fail(
        base::Errorf("imap: login as %s: refusing to send the password over an unencrypted connection to %s (backstop)",
                     login.User, s->sock.refused));
  }
  Error cause = commandCause(ctx, h, rc, *s);
  if (!mailDialed(h, implicit_tls, s->sock)) return Fail(base::Errorf("imap: dial %s: %w", server, cause));
  if (rc == CURLE_USE_SSL_FAILED) {
    return Fail(base::Errorf("imap: %s offers no TLS; refusing to send the password in the clear", server));
  }
  if (s->verb == "STARTTLS") return Fail(base::Errorf("imap: starttls %s: %w", server, cause));
  if (s->verb == "LOGIN" || s->verb == "AUTHENTICATE" || s->verb == "NOOP") {
    return Fail(base::Errorf("imap: login as %s: %w", login.User, cause));
  }
  // Reached when the connection is up but no login step was sent, as when the greeting never comes
  // and verb is still empty.
  return Fail(base::Errorf("imap: %s: %w", server, cause));
}

Result<> IMAPSession::Command(const base::Context& ctx, std::string_view command,
                              const std::function<Result<>(std::string_view)>& on_data) {
  if (!s_ || !s_->handle) return Fail(base::NewError("imap: session closed"));
  CURL* h = s_->handle.get();
  s_->reset();
  s_->on_data = &on_data;
  std::string cmd(command);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(h, CURLOPT_URL, s_->url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, cmd.c_str());
  mailLimits(h, ctx);
  CURLcode rc;
  {
    mailCutOnStop cut(ctx.stop_token(), [&sock = s_->sock] { sock.cut(); });
    rc = curlPerformOn(s_->multi.get(), h, ctx.stop_token());
  }
  // This points at the caller's function, perhaps a temporary, and the trace callback still runs
  // when the connection is closed later.
  s_->on_data = nullptr;
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  // rc can be CURLE_OK with data_error set, when on_data fails so late that neither callback is
  // asked again.
  if (rc == CURLE_OK && !s_->data_error) return {};
  return Fail(commandCause(ctx, h, rc, *s_));
}

Result<> IMAPSession::Append(const base::Context& ctx, std::string_view mailbox, std::string_view mail) {
  if (!s_ || !s_->handle) return Fail(base::NewError("imap: session closed"));
  CURL* h = s_->handle.get();
  s_->reset();
  // Only a view: mail must stay valid until curlPerformOn returns.
  s_->pending = mail;
  std::string url = s_->url + base::PathEscape(mailbox);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  // IMAP announces the size of a mail ahead of its bytes, so libcurl must know it before the first
  // read.
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.size()));
  mailLimits(h, ctx);
  CURLcode rc;
  {
    mailCutOnStop cut(ctx.stop_token(), [&sock = s_->sock] { sock.cut(); });
    rc = curlPerformOn(s_->multi.get(), h, ctx.stop_token());
  }
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  if (rc == CURLE_OK) return {};
  return Fail(commandCause(ctx, h, rc, *s_));
}

}  // namespace zk::httpc
