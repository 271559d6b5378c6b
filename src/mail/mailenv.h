// A seat's e-mail account, read from mail.env in its configuration
// directory. The loader is strict: one location, owner-only permissions, a
// closed set of keys, each at most once; and no value from the file ever
// appears in an error, since one of them is a password.
#pragma once

#include <string>

#include "base/error.h"

namespace zk::mail {

struct MailConfig {
  std::string Address;   // bare user@domain: From, envelope sender
  std::string User;      // login; Address when mail.env leaves it empty
  std::string Password;  // never logged, never in an error
  std::string SMTPAddr;  // host:port
  std::string IMAPAddr;  // host:port

  // The text after the first "@" of Address; "" without one.
  std::string Domain() const;
};

// Loads mail.env from the configuration directory, afresh on every call.
// Every refusal wraps the refusal sentinel first; a missing file is also
// base::ErrNotExist.
base::Result<MailConfig> LoadMailConfig();

}  // namespace zk::mail
