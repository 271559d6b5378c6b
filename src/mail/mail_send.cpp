/*
 * Builds a mail from a wire message, submits it over SMTP and files a copy in the Sent mailbox
 * over IMAP. SendMessage drives the steps in order: it loads the settings, rejects header fields
 * with line breaks, resolves the recipient, settles the id, and builds the text once, so that what
 * is sent and what is filed are the same. Submission comes before filing, so a filing failure
 * returns the id together with an error, while earlier failures return an empty id.
 */
#include <openssl/rand.h>

#include <algorithm>

#include "base/digest.h"
#include "base/format.h"
#include "base/text.h"
#include "httpc/mail.h"
#include "mail/mail_internal.h"
#include "mail/mailenv_internal.h"

namespace zk::mail {

using base::Errorf;
using base::Fail;

ZK_FIXED_ERROR(errSentNotRecorded, "sent, but not recorded in the Sent folder")

bool isMessageID(std::string_view id) {
  // Upper-case hex is refused. Reading relies on this form too, since it puts the id into a SEARCH
  // command.
  return id.size() == 16 &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isMailboxName(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Eight random bytes give the 16 hex digits that isMessageID asks for.
base::Result<std::string> newMessageID() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    return Fail(Errorf("generate message id: %w", base::NewError("secure random source failed")));
  }
  return base::LowerHex(b, sizeof b);
}

base::Result<std::string> recipientAddress(std::string_view recipient, std::string_view domain) {
  std::string r = base::TrimSpace(recipient);
  if (r.empty()) return Fail(base::NewError("no recipient"));
  if (r.find('@') != std::string::npos) {
    if (!isBareAddress(r)) return Fail(Errorf("recipient %q is not a bare email address", r));
    return r;
  }
  // Tested before the name check, which would accept all as an ordinary mailbox.
  if (r == "all") {
    return Fail(base::NewError("recipient \"all\" has no email mapping yet; broadcast over mail is #1248-S3/S4"));
  }
  if (r.find(':') == std::string::npos) {
    if (!isMailboxName(r)) return Fail(Errorf("recipient %q is not a valid mailbox name", r));
    return r + "@" + std::string(domain);
  }
  return Fail(Errorf(
      "recipient %q is seat-qualified; #1248 gives no seat-to-address rule yet (send to an address or a bare name)",
      r));
}

// Printable ASCII and tabs pass unchanged; otherwise the whole text becomes Q-encoded words, so "Ü
// b" turns into =?utf-8?q?=C3=9C_b?=.
std::string qEncode(std::string_view s) {
  bool plain = std::ranges::all_of(s, [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; });
  if (plain) return std::string(s);
  static constexpr std::string_view kOpen = "=?utf-8?q?";
  static constexpr std::string_view kClose = "?=";
  // An encoded word may be 75 characters long at most; the 10 of the opening and 2 of the closing
  // leave 63.
  static constexpr size_t kMaxContent = 75 - kOpen.size() - kClose.size();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kOpen);
  size_t content = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    bool literal = b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_';
    // A character's bytes stay in one word.
    size_t n = literal ? 1 : std::max<size_t>(1, base::DecodeRune(s.substr(i)).Size);
    size_t encoded = literal ? 1 : 3 * n;
    // With 60 used, a two-byte character needing 6 would reach 66, so a new word starts. Decoders
    // drop the space between adjacent words.
    if (content + encoded > kMaxContent) {
      out.append(kClose).append(" ").append(kOpen);
      content = 0;
    }
    for (size_t k = i; k < i + n; ++k) {
      unsigned char c = static_cast<unsigned char>(s[k]);
      if (c == ' ') {
        out += '_';
      } else if (literal) {
        out += static_cast<char>(c);
      } else {
        out += '=';
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
      }
    }
    content += encoded;
    i += n;
  }
  return out.append(kClose);
}

std::string mailSubject(std::string_view body) {
  // A lone CR inside the first line survives here, and qEncode then writes it as =0D.
  std::string subject = base::TrimSpace(body.substr(0, body.find('\n')));
  // Characters are counted, not bytes, and the cut steps over whole ones so that none is split; 62
  // characters become 60 and an ellipsis.
  if (base::RuneCount(subject) > 60) {
    size_t cut = 0;
    for (int i = 0; i < 60; ++i)
      cut += std::max<size_t>(1, base::DecodeRune(std::string_view(subject).substr(cut)).Size);
    subject = subject.substr(0, cut) + "…";
  }
  if (subject.empty()) subject = "(no subject)";
  return qEncode("zelto: " + subject);
}

std::string buildMailMessage(const MailConfig& cfg, std::string_view to, std::string_view id, const wire::Message& msg,
                             int64_t unix_now) {
  std::string out;
  // Values are written as they come, so callers must keep line breaks out, which SendMessage does
  // for the message's own fields.
  auto header = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  header("From", cfg.Address);
  header("To", to);
  header("Subject", mailSubject(msg.Body));
  header("Date", base::FormatRFC1123ZLocal(unix_now));
  header("Message-ID", "<" + std::string(id) + "@" + cfg.Domain() + ">");
  if (!msg.Sender.empty()) header("X-Zelto-Sender", msg.Sender);
  if (!msg.Project.empty()) header("X-Zelto-Project", msg.Project);
  if (!msg.Kind.empty()) header("X-Zelto-Kind", msg.Kind);
  header("MIME-Version", "1.0");
  header("Content-Type", "text/plain; charset=utf-8");
  header("Content-Transfer-Encoding", "8bit");
  out += "\r\n";
  // Every line end goes out as CRLF, a lone CR too: some servers end the
  // data at "<CR>.<CR><LF>", which would let a body smuggle in a second mail.
  std::string body;
  for (size_t i = 0; i < msg.Body.size(); ++i) {
    char c = msg.Body[i];
    if (c == '\r' || c == '\n') {
      // A CRLF pair counts as one line end, so the LF is stepped over and does not yield an empty
      // line.
      if (c == '\r' && i + 1 < msg.Body.size() && msg.Body[i + 1] == '\n') ++i;
      body += "\r\n";
    } else {
      body += c;
    }
  }
  // An empty body thus becomes a single CRLF.
  if (!body.ends_with("\r\n")) body += "\r\n";
  out += body;
  return out;
}

base::Result<> smtpSubmit(const base::Context& ctx, const MailConfig& cfg, std::string_view to, std::string_view mail) {
  return httpc::SubmitSMTP(ctx,
                           {cfg.SMTPAddr, cfg.User, cfg.Password, cfg.Address, std::string(to), std::string(mail)});
}

base::Result<> imapAppendSent(const base::Context& ctx, const MailConfig& cfg, std::string_view mail) {
  auto session = httpc::IMAPSession::Open(ctx, {cfg.IMAPAddr, cfg.User, cfg.Password});
  if (!session) return Fail(session.error());
  httpc::IMAPSession& s = **session;
  auto appended = s.Append(ctx, "Sent", mail);
  if (appended) return {};
  // A failed APPEND is taken as a missing Sent mailbox, so it is created and the copy tried once
  // more. If CREATE fails too, the first error is the one wrapped, with the second as text.
  if (auto created = s.Command(ctx, "CREATE Sent"); !created) {
    return Fail(Errorf("imap: APPEND %s: %w (and CREATE failed: %v)", "Sent", appended.error(), created.error()));
  }
  if (auto again = s.Append(ctx, "Sent", mail); !again) {
    return Fail(Errorf("imap: APPEND %s after CREATE: %w", "Sent", again.error()));
  }
  return {};
}

MailTransport::MailTransport()
    : MailTransport(
          LoadMailConfig, [] { return std::chrono::system_clock::now(); }, newMessageID) {}

SentMessage MailTransport::SendMessage(const base::Context& ctx, const wire::Message& msg) {
  auto cfg = load_();
  if (!cfg) return {"", Errorf("send message: %w", cfg.error())};
  // These values can reach header lines. The body is left out because its line breaks are
  // legitimate.
  for (auto [field, value] : {std::pair<const char*, const std::string*>{"recipient", &msg.Recipient},
                              {"sender", &msg.Sender},
                              {"project", &msg.Project},
                              {"kind", &msg.Kind}}) {
    if (value->find_first_of("\r\n") != std::string::npos) {
      return {"", Errorf("send message: %s contains a line break, which would inject mail headers", field)};
    }
  }
  auto to = recipientAddress(msg.Recipient, cfg->Domain());
  if (!to) return {"", Errorf("send message: %w", to.error())};
  // A caller may bring an id, which must have the usual form; an empty one is replaced.
  std::string id = msg.ID;
  if (!id.empty()) {
    if (!isMessageID(id)) return {"", Errorf("send message: id %q is not 16 lowercase hex characters", id)};
  } else {
    auto fresh = new_id_();
    if (!fresh) return {"", Errorf("send message: %w", fresh.error())};
    id = *fresh;
  }
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  std::string mail = buildMailMessage(*cfg, *to, id, msg, now);
  if (auto sent = smtpSubmit(ctx, *cfg, *to, mail); !sent) return {"", Errorf("send message: %w", sent.error())};
  // The server stamps the copy with its arrival time: libcurl's APPEND
  // carries no date.
  if (auto filed = imapAppendSent(ctx, *cfg, mail); !filed) {
    // The id is returned beside the error because the mail is out; a caller that sees only the
    // error and resends would send it twice.
    return {id, Errorf("send message %s: %w: %v", id, errSentNotRecorded(), filed.error())};
  }
  return {id, {}};
}

}  // namespace zk::mail
