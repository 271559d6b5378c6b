/*
 * Submits one mail over SMTP through libcurl and, when that fails, names the step of the session
 * that failed. It also defines the helpers that set up a mail handle: TLS checks, time limits, URL
 * building and socket tracking. SubmitSMTP configures the handle and runs it while callbacks feed
 * the mail and note the latest command and reply; those notes then choose the error text. The
 * tracked socket is shared with whichever thread ends the context, so its descriptor is guarded by
 * a mutex.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "base/url.h"
#include "httpc/httpc_internal.h"
#include "httpc/mail.h"
#include "httpc/mail_internal.h"

namespace zk::httpc {

namespace {
// One set for the whole process, replaced without a lock and handed out by reference, so tests
// must set it while no mail session is running.
mailTestHooks mailHooksInForce;
}  // namespace

const mailTestHooks& mailHooks() { return mailHooksInForce; }

void setMailHooksForTest(mailTestHooks hooks) { mailHooksInForce = std::move(hooks); }

// Judges the text alone and looks nothing up: a name other than exactly "localhost" is not
// loopback, even if it would resolve to 127.0.0.1.
bool mailLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  auto addr = base::ParseIP(host);
  return addr && addr->IsLoopback();
}

bool mailClearPasswordHost(std::string_view host) {
  if (host == "localhost") return true;
  auto addr = base::ParseIP(host);
  static const base::IPAddress kLoopbackV4 = *base::ParseIP("127.0.0.1"), kLoopbackV6 = *base::ParseIP("::1");
  return addr && (*addr == kLoopbackV4 || *addr == kLoopbackV6);
}

void mailLimits(CURL* h, const base::Context& ctx) {
  using namespace std::chrono;
  milliseconds connect_timeout = kMailConnectTimeout;
  milliseconds total = kMailConnectTimeout + kMailSessionTimeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = duration_cast<milliseconds>(*deadline - base::Context::Clock::now());
    // libcurl reads 0 as "use the default", not as "no time left", so a deadline that has passed,
    // or is under a millisecond away, becomes 1 ms. With 2 s left, both limits are capped at 2000
    // ms.
    if (left <= milliseconds(0)) left = milliseconds(1);
    connect_timeout = std::min(connect_timeout, left);
    total = std::min(total, left);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
}

void mailTLS(CURL* h) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host connected to, on top of the chain
  // check above.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!mailHooks().ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, mailHooks().ca_file.c_str());
}

std::string mailURL(std::string_view scheme, const std::string& host, const std::string& port) {
  return base::Sprintf("%s://%s:%s/", scheme, host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
}

bool mailImplicitTLSPort(const std::string& port, std::string_view standard) {
  const auto& extra = mailHooks().implicit_tls_ports;
  return port == standard || std::ranges::find(extra, port) != extra.end();
}

namespace {

// Sets *loopback in every case; an address that cannot be read counts as not loopback, so a
// loopback-only session refuses it.
std::string peerText(const curl_sockaddr* a, bool* loopback) {
  auto ip = base::IPFromSockaddr(&a->addr);
  *loopback = ip && ip->IsLoopback();
  if (!ip) return "unknown address";
  const int port = ntohs(a->family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_port
                                              : reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_port);
  return base::Sprintf(ip->IsV4() ? "%s:%d" : "[%s]:%d", ip->String(), port);
}

curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  auto& s = *static_cast<mailSocket*>(p);
  // This runs with the resolved address before anything is dialled, so a name that resolves
  // elsewhere is caught too. The refused peer is kept in s for the error text.
  if (s.loopback_only) {
    bool loopback = false;
    std::string peer = peerText(a, &loopback);
    if (!loopback) {
      s.refused = peer;
      return CURL_SOCKET_BAD;
    }
  }
  std::lock_guard lock(s.mu);
  // Close-on-exec: a program started meanwhile must not keep the connection.
  s.fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return s.fd;
}

int onCloseSocket(void* p, curl_socket_t fd) {
  auto& s = *static_cast<mailSocket*>(p);
  std::lock_guard lock(s.mu);
  // Only the tracked descriptor is forgotten: libcurl may try several addresses, and closing an
  // earlier socket must not drop a later one. Closing under the lock keeps cut() from shutting
  // down a number the kernel has already given to another file.
  if (s.fd == fd) s.fd = CURL_SOCKET_BAD;
  return close(fd);
}

}  // namespace

void mailTrackSocket(CURL* h, mailSocket* s) {
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, s);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, s);
}

// Wakes whoever waits on the connection but leaves the descriptor open, since libcurl still owns
// it and closes it through onCloseSocket. Whether a peer was connected is asked first, because the
// shutdown can change the answer.
void mailSocket::cut() {
  std::lock_guard lock(mu);
  if (fd == CURL_SOCKET_BAD) return;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  connected_when_cut = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  shutdown(fd, SHUT_RDWR);
}

bool mailDialed(CURL* h, bool implicit_tls, const mailSocket& s) {
  curl_off_t t = 0;
  curl_easy_getinfo(h, implicit_tls ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &t);
  // With implicit TLS the handshake is part of dialling, so its time must be set. Otherwise a cut
  // can fall between the kernel's connect and libcurl noticing it, and connected_when_cut fills
  // that gap.
  return t > 0 || (!implicit_tls && s.connected_when_cut);
}

namespace {

using base::Error;
using base::Fail;
using base::Result;

// What the session got to before it failed, from libcurl's trace. Only the
// verb of each command is kept: AUTH's continuation carries the credentials.
struct smtpTrace {
  std::string command;     // EHLO, HELO, STARTTLS, AUTH, MAIL, RCPT, DATA
  std::string reply;       // the server's latest reply line
  bool data_sent = false;  // mail bytes went out after DATA
  bool reply_after_data = false;
  // libcurl ends even a failed session with QUIT; the failure is what
  // came before it.
  bool quitting = false;
  // The mail still to upload.
  std::string_view pending;
};

int onSmtpTrace(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  auto& t = *static_cast<smtpTrace*>(p);
  std::string_view text(data, size);
  switch (type) {
    case CURLINFO_HEADER_IN: {
      std::string line(base::TrimSpace(text));
      // Once QUIT is out, the server's goodbye must not replace the reply that explains the
      // failure, such as a 550 to RCPT.
      if (line.empty() || t.quitting) break;
      t.reply = line;
      // The 354 that answers DATA comes before any mail bytes and so does not count; only a later
      // reply is the verdict on the mail.
      if (t.data_sent) t.reply_after_data = true;
      break;
    }
    case CURLINFO_HEADER_OUT: {
      std::string_view verb = text.substr(0, text.find_first_of(" \r\n"));
      if (base::EqualFold(verb, "QUIT")) t.quitting = true;
      for (std::string_view known : {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA"}) {
        if (base::EqualFold(verb, known)) t.command = std::string(known);
      }
      break;
    }
    case CURLINFO_DATA_OUT:
      t.data_sent = true;
      break;
    default:
      break;
  }
  return 0;
}

size_t onSmtpRead(char* buf, size_t size, size_t n, void* p) {
  auto& t = *static_cast<smtpTrace*>(p);
  // Copies what fits and moves on; once pending is empty the result is 0, which tells libcurl that
  // the upload is over.
  size_t k = std::min(size * n, t.pending.size());
  std::copy_n(t.pending.data(), k, buf);
  t.pending.remove_prefix(k);
  return k;
}

// True for "550 no such user", false for "55" or an empty line, so a caller may look at the first
// digit after it.
bool isReply(std::string_view line) {
  return line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<> SubmitSMTP(const base::Context& ctx, const SMTPSubmission& s) {
  auto hp = base::SplitHostPort(s.Server);
  if (!hp) return Fail(base::Errorf("smtp: dial %s: %w", s.Server, hp.error()));
  const std::string& host = hp->Host;
  const std::string& port = hp->Port;
  bool implicit_tls = mailImplicitTLSPort(port, "465");
  bool loopback = mailLoopbackHost(host);
  bool clear_password_ok = mailClearPasswordHost(host);

  curlGlobalInit();
  mailSocket sock;  // declared before the handle: the handle's cleanup closes it
  std::unique_ptr<CURL, curlFree> handle(curl_easy_init());
  if (!handle) return Fail(base::Errorf("smtp: dial %s: %s", s.Server, "out of memory"));
  CURL* h = handle.get();
  // The path names the EHLO domain.
  std::string url = mailURL(implicit_tls ? "smtps" : "smtp", host, port) + "localhost";
  std::string from = "<" + s.From + ">";
  // libcurl does not copy this list, so it has to live until the transfer is done.
  std::unique_ptr<curl_slist, curlFree> rcpt(curl_slist_append(nullptr, ("<" + s.To + ">").c_str()));

  smtpTrace t;
  t.pending = s.Mail;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  mailTLS(h);
  // CURLUSESSL_TRY takes STARTTLS if offered and otherwise carries on in the clear; CURLUSESSL_ALL
  // fails with CURLE_USE_SSL_FAILED before any AUTH.
  if (!implicit_tls) {
    // Other loopback addresses must still refuse the clear-text password:
    // requiring TLS there turns its absence into that refusal below.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(clear_password_ok ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  }
  curl_easy_setopt(h, CURLOPT_USERNAME, s.User.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, s.Password.c_str());
  curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.Mail.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, onSmtpRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  // libcurl calls the debug function only in verbose mode; without it the trace would stay empty
  // and no step could be named.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onSmtpTrace);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);

  mailTrackSocket(h, &sock);
  mailLimits(h, ctx);

  // Cut the moment ctx ends: neither the wait nor libcurl's closing QUIT may
  // hang on the connection then.
  mailCutOnStop cut(ctx.stop_token(), [&sock] { sock.cut(); });
  CURLcode rc = curlPerform(h, ctx.stop_token());
  if (rc == CURLE_OK) return {};

  // The context's own error comes first, as a cut connection would otherwise look like a network
  // fault.
  Error cause = ctx.Err();
  if (!cause) {
    // Only a 4xx or 5xx reply is the server's refusal. If the line drops after "250 OK", that
    // reply explains nothing and the text comes from libcurl's code instead.
    bool server_refused = isReply(t.reply) && (t.reply[0] == '4' || t.reply[0] == '5');
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    cause = base::NewError(server_refused ? t.reply : std::string(ReasonText(curlReason(rc, os_errno))));
  }
  if (!mailDialed(h, implicit_tls, sock)) return Fail(base::Errorf("smtp: dial %s: %w", s.Server, cause));
  if (rc == CURLE_USE_SSL_FAILED) {
    if (!loopback)
      return Fail(base::Errorf("smtp: %s offers no TLS; refusing to send the password in the clear", s.Server));
    return Fail(base::Errorf("smtp: auth as %s: %s", s.User, "unencrypted connection"));
  }
  // The last command noted is the step that failed. None at all means the session broke before
  // EHLO, while waiting for the greeting.
  const std::string& c = t.command;
  if (c.empty() || c == "EHLO" || c == "HELO") return Fail(base::Errorf("smtp: %s: %w", s.Server, cause));
  if (c == "STARTTLS") return Fail(base::Errorf("smtp: starttls %s: %w", s.Server, cause));
  if (c == "AUTH") return Fail(base::Errorf("smtp: auth as %s: %w", s.User, cause));
  if (c == "MAIL") return Fail(base::Errorf("smtp: MAIL FROM %s: %w", s.From, cause));
  if (c == "RCPT") return Fail(base::Errorf("smtp: RCPT TO %s: %w", s.To, cause));
  // DATA fails in three ways: the command is refused before any mail goes out, the connection
  // breaks during the upload, or a reply such as 554 rejects the finished mail.
  if (c == "DATA") {
    if (!t.data_sent) return Fail(base::Errorf("smtp: DATA: %w", cause));
    if (!t.reply_after_data) return Fail(base::Errorf("smtp: write: %w", cause));
    return Fail(base::Errorf("smtp: commit: %w", cause));
  }
  return Fail(cause);
}

}  // namespace zk::httpc
