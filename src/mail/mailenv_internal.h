#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mail/mailenv.h"

namespace zk::mail {

const base::Error& errMailEnvRefused();  // "mail.env refused"

inline constexpr std::array<std::string_view, 5> mailEnvKeys = {"MAIL_ADDRESS", "MAIL_USER", "MAIL_PASS", "MAIL_SMTP",
                                                                "MAIL_IMAP"};

base::Result<MailConfig> loadMailConfigFile(const std::string& path);

// Whether s is exactly one addr-spec (local@domain) with nothing around it:
// no display name, angle brackets, comment or quoting.
bool isBareAddress(std::string_view s);

}  // namespace zk::mail
