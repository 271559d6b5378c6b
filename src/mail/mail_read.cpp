/*
 * Lists, opens, flags and acknowledges mail over IMAP on behalf of MailTransport. Each operation
 * opens its own session through readSession, and run feeds a command's reply bytes through an
 * imapResponseReader so that callbacks see whole responses. Operations that act on one message
 * first call locate, which turns the id into a mailbox and UID but leaves that mailbox open
 * read-only, so code that changes flags or moves mail must SELECT it next. No state is kept
 * between calls: read means the \Seen flag, acknowledged means the mail lies in Archive.
 */
#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "httpc/mail.h"
#include "mail/mail_internal.h"

namespace zk::mail {

using base::Errorf;
using base::Fail;
using base::Result;

ZK_FIXED_ERROR(errPerRecipientUnobservable,
               "per-recipient delivered/read/acked state is not observable from the sender's mailbox over IMAP")

namespace {

constexpr const char* kInbox = "INBOX";
constexpr const char* kArchive = "Archive";
constexpr const char* kSent = "Sent";
// Starts with a dash because it is appended straight onto the server's error text, both when
// Archive cannot be examined and when a move into it fails.
constexpr const char* kNoArchive =
    " — this seat has no Archive mailbox; it must exist (spec §8), and #1248-S2 does not create it";

using Session = std::unique_ptr<httpc::IMAPSession>;

// The account's IMAP connection for the operation called name.
Result<Session> readSession(const base::Context& ctx, const MailTransport::LoadFunc& load, std::string_view name) {
  auto cfg = load();
  if (!cfg) return Fail(Errorf("%s: %w", name, cfg.error()));
  auto s = httpc::IMAPSession::Open(ctx, {cfg->IMAPAddr, cfg->User, cfg->Password});
  if (!s) return Fail(Errorf("%s: %w", name, s.error()));
  return std::move(*s);
}

// Runs command, handing on each complete response it brings.
Result<> run(const base::Context& ctx, httpc::IMAPSession& s, std::string_view command,
             const std::function<Result<>(std::string_view)>& on_response = {}) {
  // One reader per command: the start of a response cut across network reads waits in it until the
  // rest arrives.
  imapResponseReader reader;
  auto none = [](std::string_view) -> Result<> { return {}; };
  return s.Command(ctx, command,
                   [&](std::string_view bytes) { return reader.Feed(bytes, on_response ? on_response : none); });
}

// The UIDs a UID SEARCH answers with.
Result<std::vector<int64_t>> search(const base::Context& ctx, httpc::IMAPSession& s, std::string_view criteria) {
  // SEARCH results may come in more than one response, so they are gathered; no match leaves the
  // vector empty, which is not an error.
  std::vector<int64_t> uids;
  auto r = run(ctx, s, "UID SEARCH " + std::string(criteria), [&](std::string_view resp) -> Result<> {
    if (auto found = parseSearch(resp)) uids.insert(uids.end(), found->begin(), found->end());
    return {};
  });
  if (!r) return Fail(r.error());
  return uids;
}

// HEADER matches substrings, so the opening bracket and the @ pin the whole local part while the
// domain stays open. The id goes in unescaped; callers check isMessageID first.
std::string byMessageID(std::string_view id) { return "HEADER Message-ID \"<" + std::string(id) + "@\""; }

// Runs one UID FETCH and converts each mail as it arrives; foreign ones are
// counted.
Result<> fetchMessages(const base::Context& ctx, httpc::IMAPSession& s, std::string_view command, bool archived,
                       std::vector<wire::Message>& out, int* foreign) {
  return run(ctx, s, command, [&](std::string_view resp) -> Result<> {
    auto m = parseFetch(resp);
    if (!m) return Fail(m.error());
    // The server may mix other untagged responses such as EXISTS into the reply; they parse to no
    // mail and are skipped, while a malformed FETCH aborts the command.
    if (!*m) return {};
    if (auto msg = toStoreMessage(**m, archived)) {
      out.push_back(std::move(*msg));
    } else if (foreign != nullptr) {
      ++*foreign;
    }
    return {};
  });
}

// Where a message was found. A UID has meaning only inside its mailbox, so the two travel
// together.
struct located {
  std::string Mailbox;
  int64_t UID = 0;
};

Result<located> locate(const base::Context& ctx, httpc::IMAPSession& s, std::string_view id) {
  if (!isMessageID(id)) return Fail(Errorf("id %q is not 16 lowercase hex characters", id));
  // INBOX goes first, so a mail with one copy in each mailbox resolves to the unacknowledged one.
  // Two hits in one mailbox are refused, since a flag change or move could strike the wrong mail.
  for (const char* mailbox : {kInbox, kArchive}) {
    // A mailbox that cannot be examined is passed over, so an account without Archive still finds
    // mail in INBOX and otherwise gets the not-found error.
    if (!run(ctx, s, std::string("EXAMINE ") + mailbox)) continue;
    auto uids = search(ctx, s, byMessageID(id));
    if (!uids) return Fail(Errorf("search %s: %w", mailbox, uids.error()));
    if (uids->size() == 1) return located{mailbox, uids->front()};
    if (uids->size() > 1) {
      return Fail(Errorf("message %s matches %d messages in %s; refusing to guess", id, uids->size(), mailbox));
    }
  }
  return Fail(Errorf("message %s not found in %s or %s", id, kInbox, kArchive));
}

// Whether the message carries \Seen.
Result<bool> seenNow(const base::Context& ctx, httpc::IMAPSession& s, int64_t uid) {
  bool seen = false;
  auto r = run(ctx, s, base::Sprintf("UID FETCH %d (UID FLAGS)", uid), [&](std::string_view resp) -> Result<> {
    auto m = parseFetch(resp);
    if (!m) return Fail(m.error());
    // A server may report flags of other mails unasked, so the UID is compared; with no matching
    // answer the result stays false.
    if (*m && (*m)->UID == uid) seen = std::ranges::find((*m)->Flags, "\\Seen") != (*m)->Flags.end();
    return {};
  });
  if (!r) return Fail(r.error());
  return seen;
}

Result<> setSeen(const base::Context& ctx, const MailTransport::LoadFunc& load, std::string_view name,
                 std::string_view id, bool seen) {
  auto s = readSession(ctx, load, name);
  if (!s) return Fail(s.error());
  auto at = locate(ctx, **s, id);
  if (!at) return Fail(Errorf("%s: %w", name, at.error()));
  // locate left the mailbox in read-only EXAMINE state, and STORE needs it opened for writing.
  if (auto r = run(ctx, **s, "SELECT " + at->Mailbox); !r) {
    return Fail(Errorf("%s: SELECT %s: %w", name, at->Mailbox, r.error()));
  }
  std::string store = base::Sprintf("UID STORE %d %s (\\Seen)", at->UID, seen ? "+FLAGS.SILENT" : "-FLAGS.SILENT");
  if (auto r = run(ctx, **s, store); !r) return Fail(Errorf("%s: STORE: %w", name, r.error()));
  return {};
}

}  // namespace

Result<std::vector<wire::Message>> MailTransport::Inbox(const base::Context& ctx, const std::string&,
                                                        const std::string&, bool unacked_only) {
  auto s = readSession(ctx, load_, "inbox");
  if (!s) return Fail(s.error());
  std::vector<wire::Message> out;
  int foreign = 0;
  std::vector<const char*> mailboxes{kInbox};
  // Archive holds the acknowledged mail, so leaving it out is the whole filter, and an account
  // without Archive can still list what is unacknowledged.
  if (!unacked_only) mailboxes.push_back(kArchive);
  for (const char* mailbox : mailboxes) {
    if (auto r = run(ctx, **s, std::string("EXAMINE ") + mailbox); !r) {
      return Fail(Errorf("inbox: EXAMINE %s: %w%s", mailbox, r.error(),
                         std::string_view(mailbox) == kArchive ? kNoArchive : ""));
    }
    auto uids = search(ctx, **s, "ALL");
    if (!uids) return Fail(Errorf("inbox: search %s: %w", mailbox, uids.error()));
    // An empty UID set is not valid in FETCH, so an empty mailbox is skipped here.
    if (uids->empty()) continue;
    std::string set;
    // UIDs 4 and 7 become the set 4,7, so one FETCH covers the mailbox. PEEK in the command below
    // keeps listing from setting \Seen.
    for (int64_t uid : *uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
    std::string fetch = "UID FETCH " + set + " (UID FLAGS INTERNALDATE BODY.PEEK[HEADER] BODY.PEEK[TEXT])";
    if (auto r = fetchMessages(ctx, **s, fetch, mailbox == kArchive, out, &foreign); !r) {
      return Fail(Errorf("inbox: fetch %s: %w", mailbox, r.error()));
    }
  }
  if (foreign > 0) {
    std::fprintf(stderr,
                 "⚠ %d message(s) in this mailbox were not sent by zelto (no zelto Message-ID) and are not listed; "
                 "read them with a mail client\n",
                 foreign);
  }
  return out;
}

Result<wire::Message> MailTransport::OpenMessage(const base::Context& ctx, const std::string& id, const std::string&) {
  auto s = readSession(ctx, load_, "msg show");
  if (!s) return Fail(s.error());
  auto at = locate(ctx, **s, id);
  if (!at) return Fail(Errorf("msg show: %w", at.error()));
  // Fetching BODY[TEXT] sets \Seen only in a mailbox opened for writing, hence SELECT after
  // locate's EXAMINE.
  if (auto r = run(ctx, **s, "SELECT " + at->Mailbox); !r) {
    return Fail(Errorf("msg show: SELECT %s: %w", at->Mailbox, r.error()));
  }
  // The flag must be read before the text fetch below, which sets it; otherwise a first opening
  // would look as if the mail had been read before.
  auto was_seen = seenNow(ctx, **s, at->UID);
  if (!was_seen) return Fail(Errorf("msg show: read flags: %w", was_seen.error()));
  // The text without PEEK: opening a message marks it read.
  std::vector<wire::Message> got;
  std::string fetch = base::Sprintf("UID FETCH %d (UID INTERNALDATE BODY.PEEK[HEADER] BODY[TEXT])", at->UID);
  if (auto r = fetchMessages(ctx, **s, fetch, at->Mailbox == kArchive, got, nullptr); !r) {
    return Fail(Errorf("msg show: fetch: %w", r.error()));
  }
  if (got.size() != 1) return Fail(Errorf("msg show: message %s vanished between search and fetch", id));
  wire::Message m = std::move(got.front());
  // The fetch asks for no FLAGS, so ReadAt is set from the earlier reading. The flag carries no
  // time, so the mail's own TS stands in, and 0 means unread.
  m.ReadAt = *was_seen ? m.TS : 0;
  m.Acked = at->Mailbox == kArchive;
  return m;
}

Result<> MailTransport::MarkReadMessage(const base::Context& ctx, const std::string& id, const std::string&) {
  return setSeen(ctx, load_, "msg read", id, true);
}

Result<> MailTransport::UnreadMessage(const base::Context& ctx, const std::string& id, const std::string&) {
  return setSeen(ctx, load_, "msg unread", id, false);
}

Result<> MailTransport::AckMessage(const base::Context& ctx, const std::string& id, const std::string&) {
  auto s = readSession(ctx, load_, "msg ack");
  if (!s) return Fail(s.error());
  auto at = locate(ctx, **s, id);
  if (!at) return Fail(Errorf("msg ack: %w", at.error()));
  // Already acknowledged counts as success, so an ack can be repeated.
  if (at->Mailbox == kArchive) return {};
  if (auto r = run(ctx, **s, std::string("SELECT ") + kInbox); !r) {
    return Fail(Errorf("msg ack: SELECT %s: %w", kInbox, r.error()));
  }
  bool can_move = false;
  auto caps = run(ctx, **s, "CAPABILITY", [&](std::string_view resp) -> Result<> {
    if (auto c = parseCapability(resp)) can_move = std::ranges::find(*c, "MOVE") != c->end();
    return {};
  });
  Result<> moved = caps;
  if (moved && can_move) {
    moved = run(ctx, **s, base::Sprintf("UID MOVE %d %s", at->UID, kArchive));
  } else if (moved) {
    // Without MOVE: copy, flag the original deleted and expunge it.
    moved = run(ctx, **s, base::Sprintf("UID COPY %d %s", at->UID, kArchive));
    // Each step runs only after the one before succeeded, so a refused COPY leaves the original in
    // INBOX unflagged.
    if (moved) moved = run(ctx, **s, base::Sprintf("UID STORE %d +FLAGS.SILENT (\\Deleted)", at->UID));
    if (moved) moved = run(ctx, **s, "EXPUNGE");
  }
  if (!moved) return Fail(Errorf("msg ack: MOVE to %s: %w%s", kArchive, moved.error(), kNoArchive));
  return {};
}

Result<wire::MessageStatus> MailTransport::MessageStatus(const base::Context& ctx, const std::string& id,
                                                         const std::string&) {
  auto s = readSession(ctx, load_, "msg status");
  if (!s) return Fail(s.error());
  if (!isMessageID(id)) return Fail(Errorf("msg status: id %q is not 16 lowercase hex characters", id));
  if (auto r = run(ctx, **s, std::string("EXAMINE ") + kSent); !r) {
    return Fail(Errorf("msg status: EXAMINE %s: %w", kSent, r.error()));
  }
  auto uids = search(ctx, **s, byMessageID(id));
  if (!uids) return Fail(Errorf("msg status: search %s: %w", kSent, uids.error()));
  // Both outcomes are errors: a hit only proves that a copy was filed in Sent, not that anyone
  // received or read it.
  if (!uids->empty()) {
    return Fail(Errorf(
        "msg status: message %s is in your %s folder, but %w; it lives in each recipient's mailbox (needs DSN/MDN or "
        "a shared status store — not decided)",
        id, kSent, errPerRecipientUnobservable()));
  }
  return Fail(Errorf("msg status: message %s is not in your %s folder", id, kSent));
}

}  // namespace zk::mail
