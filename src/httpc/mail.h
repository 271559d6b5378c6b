// Mail sessions on libcurl: SMTP submission. Certificates are always
// verified against the system's roots; the password appears in no text.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace zk::httpc {

struct SMTPSubmission {
  std::string Server;    // host:port, an IPv6 host in brackets
  std::string User;
  std::string Password;
  std::string From;      // envelope sender
  std::string To;        // envelope recipient
  std::string Mail;      // the whole mail, CRLF line ends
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
