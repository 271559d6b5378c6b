// Role messages carried as e-mail from the seat's own account (mail.env):
// sent over SMTP with a copy filed in Sent, read over IMAP from INBOX
// (unacknowledged) and Archive (acknowledged). Only mails carrying the
// system's own Message-ID form are read; nothing is kept between
// operations, and every operation opens its own connections.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mail/mailenv.h"
#include "mail/transport.h"

namespace zk::mail {

class MailTransport final : public MessageTransport {
 public:
  using LoadFunc = std::function<base::Result<MailConfig>()>;
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;
  using IDFunc = std::function<base::Result<std::string>()>;

  // mail.env through LoadMailConfig, the system clock, random identifiers.
  MailTransport();
  MailTransport(LoadFunc load, NowFunc now, IDFunc new_id)
      : load_(std::move(load)), now_(std::move(now)), new_id_(std::move(new_id)) {}

  // A mail that went out but whose Sent copy could not be filed comes back
  // with its identifier and an error.
  SentMessage SendMessage(const base::Context& ctx, const wire::Message& msg) override;

  // The account's mail, INBOX first, then (unless unacked_only) Archive;
  // nothing changes on the server. project and recipient are not used: the
  // account is the seat's own.
  base::Result<std::vector<wire::Message>> Inbox(const base::Context& ctx, const std::string& project,
                                                 const std::string& recipient, bool unacked_only) override;
  // Opening marks the message read; ReadAt says whether it was before.
  base::Result<wire::Message> OpenMessage(const base::Context& ctx, const std::string& id,
                                          const std::string& recipient) override;
  base::Result<> MarkReadMessage(const base::Context& ctx, const std::string& id,
                                 const std::string& recipient) override;
  base::Result<> UnreadMessage(const base::Context& ctx, const std::string& id, const std::string& recipient) override;
  // Moves the message from INBOX to Archive.
  base::Result<> AckMessage(const base::Context& ctx, const std::string& id, const std::string& recipient) override;
  // Always an error: a recipient's state is not visible from the sender's
  // mailbox.
  base::Result<wire::MessageStatus> MessageStatus(const base::Context& ctx, const std::string& id,
                                                  const std::string& sender) override;

 private:
  LoadFunc load_;
  NowFunc now_;
  IDFunc new_id_;
};

}  // namespace zk::mail
