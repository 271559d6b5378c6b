#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mail/mail.h"
#include "mail/mailenv.h"
#include "wire/messages.h"

namespace zk::mail {

const base::Error& errSentNotRecorded();           // "sent, but not recorded in the Sent folder"
const base::Error& errPerRecipientUnobservable();  // "per-recipient delivered/read/acked state is not ..."

// 16 lower-case hexadecimal characters, the form of every record id.
bool isMessageID(std::string_view id);
// Letters, digits, ".", "_" and "-", at least one.
bool isMailboxName(std::string_view name);
// 8 random bytes as lower-case hex: "generate message id: ..." on failure.
base::Result<std::string> newMessageID();

// The envelope and To address of a recipient: a bare address as it is, a
// mailbox name at domain; "all" and seat-qualified names have no address.
base::Result<std::string> recipientAddress(std::string_view recipient, std::string_view domain);

// "zelto: " and the body's first line, trimmed and cut at 60 characters;
// RFC 2047 Q-encoded when any character is outside printable ASCII.
std::string mailSubject(std::string_view body);
// RFC 2047 Q-encoded words in UTF-8, each at most 75 characters, split
// between characters; s unchanged when it is printable ASCII (tab too).
std::string qEncode(std::string_view s);

// The whole mail, CRLF line ends, as it is submitted and filed.
std::string buildMailMessage(const MailConfig& cfg, std::string_view to, std::string_view id, const wire::Message& msg,
                             int64_t unix_now);

base::Result<> smtpSubmit(const base::Context& ctx, const MailConfig& cfg, std::string_view to, std::string_view mail);
// Files mail in Sent flagged \Seen, creating Sent when the APPEND fails.
base::Result<> imapAppendSent(const base::Context& ctx, const MailConfig& cfg, std::string_view mail);

// ---- reading ----

// A mail's header fields by canonical name ("Message-Id" and the like);
// nothing when the section is not an RFC 5322 header.
using mailHeader = std::multimap<std::string, std::string>;
std::optional<mailHeader> parseMailHeader(std::string_view section);
std::string headerGet(const mailHeader& h, std::string_view name);

// The identifier in a Message-ID of the system's form "<id@domain>".
std::optional<std::string> idFromMessageID(std::string_view message_id);

// One mail of a UID FETCH response, its items as the server sent them.
struct fetchedMail {
  int64_t UID = 0;
  std::vector<std::string> Flags;
  std::optional<int64_t> InternalDate;  // Unix seconds
  std::optional<std::string> Header;    // BODY[HEADER]
  std::optional<std::string> Text;      // BODY[TEXT]
};

// The store record of a system mail; nothing for a foreign one.
std::optional<wire::Message> toStoreMessage(const fetchedMail& m, bool archived);

// Reads IMAP responses from the bytes of a command's untagged lines as
// they stream in, literals included, handing on each complete response.
class imapResponseReader {
 public:
  // Adds bytes; calls on_response with each response completed by them.
  base::Result<> Feed(std::string_view bytes, const std::function<base::Result<>(std::string_view)>& on_response);

 private:
  std::string buf_;
  size_t scanned_ = 0;  // buf_ before this holds no response end
};

// The numbers of "* SEARCH 4 7 9".
std::optional<std::vector<int64_t>> parseSearch(std::string_view response);
// The mail of "* n FETCH (...)"; nothing for another response.
base::Result<std::optional<fetchedMail>> parseFetch(std::string_view response);
// The capabilities of "* CAPABILITY ...", upper case.
std::optional<std::vector<std::string>> parseCapability(std::string_view response);
// "17-Jul-1996 02:44:25 -0700" in Unix seconds.
std::optional<int64_t> parseInternalDate(std::string_view s);

}  // namespace zk::mail
