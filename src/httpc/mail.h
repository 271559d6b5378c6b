// Mail sessions on libcurl: SMTP submission and IMAP. Certificates are always
// verified against the system's roots; the password appears in no text.
// They live beside the HTTP client because they are the same thing to us: a
// libcurl transfer with its TLS settings, limits and cancel, so the package
// that owns libcurl owns them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zk::httpc {

struct SMTPSubmission {
  std::string Server;  // host:port, an IPv6 host in brackets
  std::string User;
  std::string Password;
  std::string From;  // envelope sender
  std::string To;    // envelope recipient
  std::string Mail;  // the whole mail, CRLF line ends
};

// Submits one mail. Port 465 speaks TLS from the first byte; any other port
// upgrades with STARTTLS, which is required unless the host is loopback
// (localhost, 127.0.0.0/8, ::1). The password goes in the clear only to
// localhost, 127.0.0.1 or ::1. The client introduces itself as localhost
// and authenticates with PLAIN. Errors name the step that failed:
// "smtp: dial <server>: ...", "smtp: <server>: ...", "smtp: starttls
// <server>: ...", "smtp: <server> offers no TLS; refusing to send the
// password in the clear", "smtp: auth as <user>: ...", "smtp: MAIL FROM
// <from>: ...", "smtp: RCPT TO <to>: ...", "smtp: DATA: ...", "smtp: write:
// ...", "smtp: commit: ...", the cause being the server's reply or the
// transport's failure.
base::Result<> SubmitSMTP(const base::Context& ctx, const SMTPSubmission& s);

}  // namespace zk::httpc

namespace zk::httpc {

struct IMAPLogin {
  std::string Server;  // host:port, an IPv6 host in brackets
  std::string User;
  std::string Password;
};

// A logged-in IMAP connection that runs one command at a time. Port 993
// speaks TLS from the first byte; any other port upgrades with STARTTLS,
// required unless the host is loopback, and the password never goes in the
// clear to an address that is not loopback. Closing (or destroying) sends
// LOGOUT.
class IMAPSession {
 public:
  ~IMAPSession();
  IMAPSession(const IMAPSession&) = delete;
  IMAPSession& operator=(const IMAPSession&) = delete;

  // Connects and logs in. Errors: "imap: dial <server>: ...", "imap:
  // <server>: ...", "imap: starttls <server>: ...", "imap: <server> offers
  // no TLS; refusing to send the password in the clear", "imap: login as
  // <user>: ...".
  static base::Result<std::unique_ptr<IMAPSession>> Open(const base::Context& ctx, const IMAPLogin& login);

  // Runs command (without its tag), such as "EXAMINE INBOX" or "UID SEARCH
  // ALL"; each untagged response arrives at on_data as it streams in, and
  // an error from it ends the command. A refusal is the server's answer
  // after its tag and status: "[TRYCREATE] Mailbox doesn't exist: Sent".
  // libcurl drops the connection after a refusal; the next command logs in
  // on a new one.
  base::Result<> Command(const base::Context& ctx, std::string_view command,
                         const std::function<base::Result<>(std::string_view)>& on_data = {});

  // APPENDs mail to mailbox with the flag \Seen; the server's arrival time
  // becomes its internal date.
  base::Result<> Append(const base::Context& ctx, std::string_view mailbox, std::string_view mail);

  // LOGOUT; later calls fail.
  void Close();

  struct state;  // the package's own

 private:
  explicit IMAPSession(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace zk::httpc
