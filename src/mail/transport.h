// How the command line carries role messages: its own transport goes through
// the coordinator's API (cli::Client), MailTransport (mail.h) carries them as
// e-mail.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wire/messages.h"

namespace zk::mail {

// The identifier comes back whenever the message went out, also beside an
// error of a later step.
struct SentMessage {
  std::string ID;
  base::Error Err;
};

class MessageTransport {
 public:
  virtual ~MessageTransport() = default;
  virtual base::Result<> AckMessage(const base::Context& ctx, const std::string& id, const std::string& recipient) = 0;
  virtual base::Result<std::vector<wire::Message>> Inbox(const base::Context& ctx, const std::string& project,
                                                         const std::string& recipient, bool unacked_only) = 0;
  virtual base::Result<> MarkReadMessage(const base::Context& ctx, const std::string& id,
                                         const std::string& recipient) = 0;
  virtual base::Result<wire::MessageStatus> MessageStatus(const base::Context& ctx, const std::string& id,
                                                          const std::string& sender) = 0;
  virtual base::Result<wire::Message> OpenMessage(const base::Context& ctx, const std::string& id,
                                                  const std::string& recipient) = 0;
  virtual SentMessage SendMessage(const base::Context& ctx, const wire::Message& msg) = 0;
  virtual base::Result<> UnreadMessage(const base::Context& ctx, const std::string& id,
                                       const std::string& recipient) = 0;
};

}  // namespace zk::mail
