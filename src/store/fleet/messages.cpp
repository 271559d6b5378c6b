// Directed messages: resolving an address, storing the body once with one
// delivery row per addressee, and each recipient's read and acknowledgement
// state on its own rows.
#include <set>

#include "base/format.h"
#include "store/codecs_internal.h"
#include "store/events_internal.h"
#include "store/fleet/messages.h"
#include "store/fleet/messages_internal.h"
#include "store/fleet/workers_internal.h"
#include "store/settings.h"
#include "store/store_internal.h"
#include "store/vocab_internal.h"
#include "wire/fleet.h"

namespace zk::store {

using base::Errorf;
using wire::ErrRoleUnheld;
using wire::Message;

// Marks a send whose message row was written but whose delivery rows were not all written.
// SendMessage returns the message id along with it.
ZK_FIXED_ERROR(ErrNotDelivered, "message was recorded but not delivered")

ZK_FIXED_ERROR(ErrSentByAnotherSession, "message was sent by another session")

ZK_FIXED_ERROR(ErrNobodyToReadIt, "nobody would read it")

namespace {

// A snapshot of who can take messages, built from one reading of the workers. The two members are
// independent: a worker that is not live can still be a role's holder.
struct Staffing {
  std::map<std::string, std::string> holder;  // role -> worker name
  std::set<std::string> live;
};

// For each role the named worker with the newest heartbeat wins, whatever its status. With
// heartbeats of 100 and 120 for one role, the second worker holds it.
Staffing staffingOf(const std::vector<workerPresence>& workers) {
  Staffing s;
  std::map<std::string, int64_t> newest;
  for (const auto& w : workers) {
    if (w.name.empty()) continue;
    if (w.status == "idle" || w.status == "working") s.live.insert(w.name);
    auto role = w.metadata.find("role");
    if (role == w.metadata.end() || role->second.empty()) continue;
    auto it = newest.find(role->second);
    // The comparison is strict, so on equal heartbeats the worker listed first keeps the role.
    if (it == newest.end() || w.last_heartbeat > it->second) {
      newest[role->second] = w.last_heartbeat;
      s.holder[role->second] = w.name;
    }
  }
  return s;
}

// Chooses the most telling text for a seat address that could not be resolved. Each result wraps
// ErrRoleUnheld, so callers can test for that one error whichever text they get.
Error explainUnresolved(Store& s, const base::Context& ctx, const std::vector<workerPresence>& workers,
                        const std::string& address, const std::string& role) {
  for (const auto& w : workers) {
    if (w.name != address) continue;
    auto ttl = WorkerStaleTTL(s, ctx);
    int64_t age = unixNow(s) - w.last_heartbeat;
    // The stale explanation needs a readable, positive TTL and a recorded heartbeat. With a TTL of
    // 300, a heartbeat at 1000 and the clock at 1400, the age of 400 qualifies. Otherwise the text
    // below reports the plain status.
    if (ttl && ttl->count() > 0 && w.last_heartbeat > 0 && age > ttl->count()) {
      return Errorf(
          "%w: %q is registered but has derived OFFLINE (last heartbeat %ds ago, older than the %s stale TTL), so it "
          "left the live set and no session holds role %q",
          ErrRoleUnheld(), address, age, *ttl, role);
    }
    return Errorf("%w: %q is registered with status %q, which is not live, so no session holds role %q",
                  ErrRoleUnheld(), address, w.status, role);
  }
  return ErrRoleUnheld();
}

// The token the worker of this name was registered under and the role it
// bears ("" for none of either); nullopt when no worker has the name.
struct namedWorker {
  std::string token;
  std::string role;
};
// There are two levels of result: an error means the lookup failed, and an empty optional means
// that no worker has the name. Callers must test both before using the value.
Result<std::optional<namedWorker>> namedWorkerOf(Store& s, std::string_view name) {
  auto row = db(s).QueryRow(kTokenAndRoleOfNameSQL, {name});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<namedWorker>();
    return base::Fail(row.error());
  }
  RowReader c(*row);
  namedWorker w;
  w.token = c.Text();
  w.role = c.Text();
  if (auto r = c.Done(); !r) return base::Fail(r.error());
  return std::optional<namedWorker>(std::move(w));
}

// The role part of an address: the whole bare name, or what follows a seat
// address's colon; "" for a malformed one.
std::string roleOfAddress(std::string_view address) {
  // A bare "lead" is its own role, and an address of the form seat:role gives the part after the
  // colon.
  if (address.find(':') == std::string_view::npos) return std::string(address);
  auto parsed = wire::ParseAddress(address);
  return parsed ? parsed->Role : "";
}

// Whether the worker named address keeps the address rather than giving it
// to holder, the holder of the address's role: a worker another token
// registered, not bearing the role itself, never takes a held role's or a
// seat's messages. The ordinary role makes no seat, so nobody takes it.
Result<bool> nameKeepsAddress(Store& s, std::string_view address, std::string_view holder) {
  // The tests that need no query come first, and the order matters: without a rival holder or a
  // role there is nobody to give the address to, so the worker keeps it.
  const std::string role = roleOfAddress(address);
  if (holder.empty() || holder == address || role.empty()) return true;
  if (wire::DeclaredSeatKind({{"role", role}}) != "session") return true;
  auto named = namedWorkerOf(s, address);
  if (!named) return base::Fail(named.error());
  // A worker that bears the role itself keeps the address even when another worker's newer
  // heartbeat made that one the holder.
  if (!*named || (*named)->role == role) return true;
  auto holders = namedWorkerOf(s, holder);
  if (!holders) return base::Fail(holders.error());
  // The tokens decide last. If a worker named after a session role was registered under one token,
  // without the role, and the holder under another, the result is false and the holder gets the
  // messages. A holder whose row is gone by now takes nothing.
  return !*holders || (*named)->token == (*holders)->token;
}

// Turns an address into the name of one worker. A bare word is tried as a worker name first and
// then as a role; a seat address is tried as a live worker first and then as its role. In both
// forms a name match may still have to yield to the role's holder.
Result<std::string> resolveRecipient(Store& s, const base::Context& ctx, const std::string& address) {
  auto workers = listWorkersWithPresence(s, ctx);
  if (!workers) return base::Fail(Errorf("send message: resolve %q: %w", address, workers.error()));
  Staffing staff = staffingOf(*workers);
  if (!address.empty() && address.find(':') == std::string::npos) {
    const auto held = staff.holder.find(address);
    // A bare name matches a worker of any status, so a message can wait for one that is offline.
    for (const auto& w : *workers) {
      if (w.name != address) continue;
      if (held == staff.holder.end()) return address;
      auto keeps = nameKeepsAddress(s, address, held->second);
      if (!keeps) return base::Fail(Errorf("send message: resolve %q: %w", address, keeps.error()));
      return *keeps ? address : held->second;
    }
    if (held != staff.holder.end()) return held->second;
    return base::Fail(Errorf("send message to %q: %w", address, ErrRoleUnheld()));
  }
  auto parsed = wire::ParseAddress(address);
  if (!parsed) return base::Fail(Errorf("send message: %w", parsed.error()));
  // The name is rebuilt from the parsed parts, so the lookup uses the parser's form of the address
  // rather than the caller's text.
  std::string joined = parsed->Seat + ":" + parsed->Role;
  const auto held = staff.holder.find(parsed->Role);
  // Unlike a bare name, a seat address counts only while its worker is idle or working. When it is
  // not, the message goes to the role's holder below.
  if (staff.live.count(joined)) {
    if (held == staff.holder.end()) return joined;
    auto keeps = nameKeepsAddress(s, joined, held->second);
    if (!keeps) return base::Fail(Errorf("send message: resolve %q: %w", address, keeps.error()));
    return *keeps ? joined : held->second;
  }
  if (held != staff.holder.end()) return held->second;
  return base::Fail(
      Errorf("send message to %q: %w", address, explainUnresolved(s, ctx, *workers, address, parsed->Role)));
}

}  // namespace

// The id in the result tells how far the send got. An empty id with an error means no message row
// was written; a filled id with an error means the row exists, but a delivery or the event failed.
// The address is resolved before the insert so that an unknown one stores nothing.
base::WithError<std::string> SendMessage(Store& s, const base::Context& ctx, Message msg) {
  if (Error e = ctx.Err()) return {"", Errorf("send message: %w", e)};
  std::string id = msg.ID.empty() ? genID() : msg.ID;
  if (msg.Project.empty()) msg.Project = "default";
  if (msg.Kind.empty()) msg.Kind = "msg";
  // Sending counts as a sign of life. The heartbeat is written before the workers are read, so
  // resolution sees the sender as fresh, and a failure here is ignored rather than stopping the
  // message.
  if (!msg.Sender.empty()) {
    (void)db(s).Exec("UPDATE workers SET last_heartbeat = ? WHERE name = ?", {unixNow(s), msg.Sender});
  }
  std::string recipient = msg.Recipient;
  // A broadcast goes to the workers named now.
  std::vector<std::string> everyone;
  // The word "all" is never looked up as a name or role. It stays in the message row as the
  // recipient, while the delivery rows carry the individual names.
  if (recipient != "all") {
    auto r = resolveRecipient(s, ctx, recipient);
    if (!r) return {"", r.error()};
    recipient = *r;
  } else if (auto workers = listWorkersWithPresence(s, ctx); !workers) {
    return {"", Errorf("send message: resolve %q: %w", recipient, workers.error())};
  } else {
    for (const auto& w : *workers) {
      if (!w.name.empty()) everyone.push_back(w.name);
    }
    // This has to come before the insert, since the error text promises that nothing was stored.
    if (everyone.empty()) {
      return {"", Errorf("send message to %q: %w: no worker is registered yet, so nothing was stored", recipient,
                         ErrNobodyToReadIt())};
    }
  }
  // Taken once, so the message and all its delivery rows carry the same time.
  int64_t ts = unixNow(s);
  if (auto r = db(s).Exec(
          "INSERT INTO messages (id, project, sender, recipient, body, kind, ts) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {id, msg.Project, msg.Sender, recipient, msg.Body, msg.Kind, ts});
      !r)
    return {"", Errorf("send message: %w", r.error())};

  auto deliver = [&](const std::string& to) -> Result<> {
    auto r =
        db(s).Exec("INSERT OR IGNORE INTO message_delivery (message_id, recipient, ts) VALUES (?, ?, ?)", {id, to, ts});
    if (!r) return base::Fail(r.error());
    return {};
  };
  Error fan_err;
  // The first failure ends the fan-out. Deliveries written before it stay in place, as nothing
  // here rolls them back.
  if (recipient == "all") {
    for (const auto& name : everyone) {
      if (auto r = deliver(name); !r) {
        fan_err = r.error();
        break;
      }
    }
  } else if (auto r = deliver(recipient); !r) {
    fan_err = r.error();
  }
  // Wraps both the fixed error and the underlying cause, so a caller can tell a stored but
  // undelivered message from one that was never stored.
  if (fan_err) return {id, Errorf("send message: fan out %q: %w: %w", recipient, ErrNotDelivered(), fan_err)};

  // The event is written last, so it is recorded only for a message whose deliveries all went
  // through.
  if (auto r = appendEventOn(db(s), unixNow(s), "message.sent", "", msg.Sender, recipient); !r)
    return {id, Errorf("send message event: %w", r.error())};
  return {id, Error()};
}

// Gives messages addressed to an old recipient name a delivery row under the current address. The
// message rows keep their old recipient. The result counts the rows added, and rows skipped by OR
// IGNORE are not in it.
Result<int64_t> BackfillLegacyDeliveries(Store& s, const base::Context&) {
  int64_t added = 0;
  // The map iterates in ascending order of the legacy name.
  for (const auto& [legacy, address] : legacyRecipientAddresses()) {
    // A message without a time is still delivered (ts 0) rather than
    // silently skipped by the NOT NULL column.
    auto r = db(s).Exec(
        "INSERT OR IGNORE INTO message_delivery (message_id, recipient, ts) "
        "SELECT id, ?, COALESCE(ts, 0) FROM messages WHERE recipient = ?",
        {address, legacy});
    if (!r) return Fail(base::Errorf("backfill %q -> %q: %w", legacy, address, r.error()));
    added += r->RowsAffected;
  }
  return added;
}

namespace {

// The message columns of a recipient's view, over message_delivery d,
// messages m and the recipient's acknowledgement a.
constexpr const char* kRecipientView =
    "SELECT m.id, COALESCE(m.project, ''), COALESCE(m.sender, ''), COALESCE(m.recipient, ''), "
    "COALESCE(m.body, ''), COALESCE(m.kind, ''), COALESCE(a.ts, 0), COALESCE(m.ts, 0), d.ts, d.read_at "
    "FROM message_delivery d JOIN messages m ON m.id = d.message_id "
    "LEFT JOIN message_ack a ON a.message_id = d.message_id AND a.recipient = d.recipient ";

// Reads by position, so the order here must match the column list of kRecipientView. Inbox also
// passes rows of kAllMessagesSQL through it, which therefore has to yield the same ten columns.
Result<Message> scanMessage(RowReader c) {
  Message m;
  m.ID = c.Text();
  m.Project = c.Text();
  m.Sender = c.Text();
  m.Recipient = c.Text();
  m.Body = c.Text();
  m.Kind = c.Text();
  m.Acked = c.Int() > 0;
  m.TS = c.Int();
  m.DeliveredAt = c.Int();
  m.ReadAt = c.Int();
  return c.Done(std::move(m));
}

// The least text above every text that begins with prefix, for a range scan
// of the id key; nullopt when there is none.
std::optional<std::string> prefixUpperBound(std::string_view prefix) {
  // Raises the last byte by one: "ab" gives "ac". A trailing 0xFF cannot be raised and is dropped
  // first, so "a" followed by 0xFF gives "b".
  std::string upper(prefix);
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
  if (upper.empty()) return std::nullopt;
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  return upper;
}

}  // namespace

// Builds the hint for an id that matched no message, in case the caller gave a shortened one. Only
// messages this recipient sent or was delivered are counted, so the hint names no others. A failed
// query falls back to the plain sentence, because this text is itself part of an error report.
std::string describeAbsentMessageID(Store& s, const base::Context&, std::string_view id, std::string_view recipient) {
  std::string text = "no message has that id";
  if (id.empty()) return text;
  // The range narrows the search to the key; the substr test decides.
  std::string sql = "SELECT COUNT(*), COALESCE(MIN(m.id), '') FROM messages m WHERE m.id >= ? ";
  // The parameters are added in the order of their placeholders: lower bound, upper bound if there
  // is one, then the four of the final condition. A change to the SQL has to be made here too.
  Params params{id};
  if (auto upper = prefixUpperBound(id)) {
    sql += "AND m.id < ? ";
    params.emplace_back(std::move(*upper));
  }
  sql +=
      "AND substr(m.id, 1, length(?)) = ? AND (m.sender = ? OR EXISTS (SELECT 1 FROM message_delivery d "
      "WHERE d.message_id = m.id AND d.recipient = ?))";
  params.insert(params.end(), {id, id, recipient, recipient});
  auto row = db(s).QueryRow(sql, params);
  if (!row) return text;
  RowReader c(*row);
  const int64_t n = c.Int();
  // The smallest id is meaningful only when the count is 1, where it is the one match.
  const std::string first = c.Text();
  if (!c.Done()) return text;
  if (n == 1) return base::Sprintf("%s; it is a PREFIX of exactly one message, whose full id is %s", text, first);
  if (n > 1) return base::Sprintf("%s; it is an AMBIGUOUS prefix matching %d messages, so none was chosen", text, n);
  return text;
}

// Called once a read or update has found no delivery row, to say why: no such message, the caller
// is its sender, or it went to somebody else. Every branch wraps ErrNoRows, even when the lookup
// here fails, so callers can rely on a not-found error.
Error explainMissingDelivery(Store& s, const base::Context& ctx, std::string_view op, std::string_view id,
                             std::string_view recipient) {
  auto row = db(s).QueryRow("SELECT COALESCE(sender, '') FROM messages WHERE id = ?", {id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows()))
      return Errorf("%s %q: %s: %w", op, id, describeAbsentMessageID(s, ctx, id, recipient), base::ErrNoRows());
    return Errorf("%s %q: could not determine whether that message exists (%v): %w", op, id, row.error(),
                  base::ErrNoRows());
  }
  auto read = onlyText(*row);
  if (!read)
    return Errorf("%s %q: could not determine whether that message exists (%v): %w", op, id, read.error(),
                  base::ErrNoRows());
  const std::string& sender = *read;
  // A stored sender can be empty, and an empty recipient must not be taken for that sender.
  if (!sender.empty() && sender == recipient)
    return Errorf(
        "%s %q: that message exists and %s is its SENDER, not a recipient; use `zelto msg status %s` to see its "
        "delivery state: %w",
        op, id, recipient, id, base::ErrNoRows());
  return Errorf("%s %q: that message exists but was not delivered to %s: %w", op, id, recipient, base::ErrNoRows());
}

// With a recipient this lists that recipient's deliveries; without one it lists all messages.
// Finding no rows gives nullopt, not an empty list, and callers have to tell the two apart.
Result<std::optional<std::vector<Message>>> Inbox(Store& s, const base::Context&, std::string_view,
                                                  std::string_view recipient, bool unacked_only) {
  Result<Cursor> cur = Cursor();
  if (!recipient.empty()) {
    std::string sql = std::string(kRecipientView) + "WHERE d.recipient = ? ";
    // The LEFT JOIN leaves the acknowledgement columns null when there is no such row, so this
    // keeps exactly the unacknowledged deliveries.
    if (unacked_only) sql += "AND a.message_id IS NULL ";
    // Times are whole seconds: within one, the later write is the newer.
    cur = db(s).OpenCursor(sql + "ORDER BY m.ts DESC, m.rowid DESC", {recipient});
  } else if (unacked_only) {
    // Acknowledgements belong to a recipient, so without one there is nothing to select. This is
    // the one case that returns a present but empty list.
    return std::optional<std::vector<Message>>(std::vector<Message>{});
  } else {
    cur = db(s).OpenCursor(kAllMessagesSQL);
  }
  if (!cur) return Fail(Errorf("inbox: %w", cur.error()));
  // Read in place as stepped: the whole table is not held twice.
  std::vector<Message> out;
  for (;;) {
    auto more = cur->Next();
    // An error partway through drops the messages read so far, so a caller never takes a partial
    // list for a whole one.
    if (!more) return Fail(Errorf("inbox: %w", more.error()));
    if (!*more) break;
    auto m = scanMessage(RowReader(*cur));
    if (!m) return Fail(Errorf("inbox: %w", m.error()));
    out.push_back(std::move(*m));
  }
  if (out.empty()) return std::optional<std::vector<Message>>();
  return std::optional<std::vector<Message>>(std::move(out));
}

// The row is read before it is marked, so on a first open the returned ReadAt is still 0 and shows
// that the message was new. If marking fails, the call fails and the message is not returned.
Result<Message> OpenMessage(Store& s, const base::Context& ctx, std::string_view id, std::string_view recipient) {
  auto row =
      db(s).QueryRow(std::string(kRecipientView) + "WHERE d.message_id = ? AND d.recipient = ?", {id, recipient});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows()))
      return Fail(explainMissingDelivery(s, ctx, "open message", id, recipient));
    return Fail(Errorf("open message: %w", row.error()));
  }
  auto m = scanMessage(RowReader(*row));
  if (!m) return Fail(Errorf("open message: %w", m.error()));
  if (auto r = SetRead(s, ctx, id, recipient); !r) return Fail(Errorf("open message: mark read: %w", r.error()));
  return m;
}

Result<> SetRead(Store& s, const base::Context& ctx, std::string_view id, std::string_view recipient) {
  // The read_at = 0 condition keeps the time of the first reading when a message is opened again.
  auto r = db(s).Exec("UPDATE message_delivery SET read_at = ? WHERE message_id = ? AND recipient = ? AND read_at = 0",
                      {unixNow(s), id, recipient});
  if (!r) return Fail(Errorf("set read: %w", r.error()));
  if (r->RowsAffected > 0) return {};
  // No changed row means either already read or never delivered. The count separates them: the
  // first is a success, the second an error.
  auto n =
      db(s).QueryRow("SELECT COUNT(*) FROM message_delivery WHERE message_id = ? AND recipient = ?", {id, recipient});
  if (!n) return Fail(Errorf("set read: %w", n.error()));
  auto delivered = onlyInt(*n);
  if (!delivered) return Fail(Errorf("set read: %w", delivered.error()));
  if (*delivered == 0) return Fail(explainMissingDelivery(s, ctx, "set read for message", id, recipient));
  return {};
}

// There is no condition on read_at, so clearing a message that is already unread still matches its
// row and succeeds. Zero rows therefore means just one thing, that there is no delivery.
Result<> ClearRead(Store& s, const base::Context& ctx, std::string_view id, std::string_view recipient) {
  auto r =
      db(s).Exec("UPDATE message_delivery SET read_at = 0 WHERE message_id = ? AND recipient = ?", {id, recipient});
  if (!r) return Fail(Errorf("clear read: %w", r.error()));
  if (r->RowsAffected == 0) return Fail(explainMissingDelivery(s, ctx, "clear read for message", id, recipient));
  return {};
}

// The row is selected from message_delivery, so only an actual recipient can acknowledge. The
// stored ts is copied from the message and is not the present time.
Result<> AckMessage(Store& s, const base::Context& ctx, std::string_view id, std::string_view recipient) {
  auto r = db(s).Exec(
      "INSERT OR IGNORE INTO message_ack (message_id, recipient, ts) "
      "SELECT d.message_id, d.recipient, COALESCE(m.ts, 0) FROM message_delivery d "
      "JOIN messages m ON m.id = d.message_id WHERE d.message_id = ? AND d.recipient = ?",
      {id, recipient});
  if (!r) return Fail(Errorf("ack message: %w", r.error()));
  if (r->RowsAffected > 0) return {};
  // A repeated acknowledgement inserts nothing and must still succeed, so an existing row is
  // looked for before the call reports a missing delivery.
  auto n = db(s).QueryRow("SELECT COUNT(*) FROM message_ack WHERE message_id = ? AND recipient = ?", {id, recipient});
  if (!n) return Fail(Errorf("ack message: %w", n.error()));
  auto acked = onlyInt(*n);
  if (!acked) return Fail(Errorf("ack message: %w", acked.error()));
  if (*acked == 0) return Fail(explainMissingDelivery(s, ctx, "ack message", id, recipient));
  return {};
}

// Shows a message's deliveries to its sender alone. The message is loaded first because the sender
// is needed for the check, so an unknown id is reported as not found before the requester is
// considered.
Result<wire::MessageStatus> MessageStatus(Store& s, const base::Context&, std::string_view id,
                                          std::string_view requester) {
  auto row = db(s).QueryRow(
      "SELECT id, COALESCE(project, ''), COALESCE(sender, ''), COALESCE(recipient, ''), COALESCE(body, ''), "
      "COALESCE(kind, ''), COALESCE(ts, 0) FROM messages WHERE id = ?",
      {id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return Fail(Errorf("message %q: %w", id, row.error()));
    return Fail(Errorf("message status: %w", row.error()));
  }
  wire::MessageStatus st;
  RowReader c(*row);
  st.Message.ID = c.Text();
  st.Message.Project = c.Text();
  st.Message.Sender = c.Text();
  st.Message.Recipient = c.Text();
  st.Message.Body = c.Text();
  st.Message.Kind = c.Text();
  st.Message.TS = c.Int();
  if (auto r = c.Done(); !r) return Fail(Errorf("message status: %w", r.error()));
  // Tested apart from the comparison below, since an empty requester would otherwise equal the
  // empty sender of a message stored without one.
  if (requester.empty())
    return Fail(Errorf("message status for %q: no sender given: %w", id, ErrSentByAnotherSession()));
  if (requester != st.Message.Sender)
    return Fail(
        Errorf("message %q was sent by %s, not %s: %w", id, st.Message.Sender, requester, ErrSentByAnotherSession()));
  auto rows = db(s).Query(
      "SELECT d.recipient, d.ts, d.read_at, COALESCE(a.ts, 0) FROM message_delivery d "
      "LEFT JOIN message_ack a ON a.message_id = d.message_id AND a.recipient = d.recipient "
      "WHERE d.message_id = ? ORDER BY d.recipient",
      {id});
  if (!rows) return Fail(Errorf("message status deliveries: %w", rows.error()));
  // Deliveries stays unset when the message has no delivery rows, rather than becoming an empty
  // list.
  if (!rows->empty()) {
    st.Deliveries.emplace();
    for (const Row& row : *rows) {
      RowReader d(row);
      wire::MessageDelivery delivery;
      delivery.Recipient = d.Text();
      delivery.DeliveredAt = d.Int();
      delivery.ReadAt = d.Int();
      // Zero means that this recipient has not acknowledged, as the LEFT JOIN then finds no row.
      delivery.AckedAt = d.Int();
      if (auto r = d.Done(); !r) return Fail(Errorf("message status deliveries: %w", r.error()));
      st.Deliveries->push_back(std::move(delivery));
    }
  }
  return st;
}

// Answers for one address the question that resolveRecipient settles while sending, using the same
// nameKeepsAddress rule. It looks up the role's holder with a single query instead of reading all
// workers. An address that no worker is named by gives false.
Result<bool> NamedWorkerKeepsAddress(Store& s, const base::Context&, std::string_view address) {
  auto named = namedWorkerOf(s, address);
  if (!named) return Fail(Errorf("whether %q keeps its address: %w", address, named.error()));
  if (!*named) return false;
  std::string holder;
  if (const std::string role = roleOfAddress(address); !role.empty()) {
    auto row = db(s).QueryRow(kRoleHolderSQL, {role});
    // A role without a holder is no error: holder stays empty, and nameKeepsAddress then lets the
    // worker keep the address.
    if (row) {
      RowReader c(*row);
      auto name = c.Done(c.Text());
      if (!name) return Fail(Errorf("whether %q keeps its address: %w", address, name.error()));
      holder = std::move(*name);
    } else if (!base::Is(row.error(), base::ErrNoRows())) {
      return Fail(Errorf("whether %q keeps its address: %w", address, row.error()));
    }
  }
  auto keeps = nameKeepsAddress(s, address, holder);
  if (!keeps) return Fail(Errorf("whether %q keeps its address: %w", address, keeps.error()));
  return keeps;
}

// Finds the worker now holding a role, by the newest heartbeat and without asking whether it is
// live. The three calls below use it, so they follow the role when it changes hands.
Result<std::string> staffedRecipient(Store& s, const base::Context& ctx, std::string_view role) {
  auto workers = listWorkersWithPresence(s, ctx);
  if (!workers) return Fail(workers.error());
  Staffing staff = staffingOf(*workers);
  auto it = staff.holder.find(std::string(role));
  if (it == staff.holder.end()) return Fail(Errorf("role %q is not staffed by any worker", role));
  return it->second;
}

Result<int64_t> UnackedSince(Store& s, const base::Context& ctx, std::string_view project, std::string_view role,
                             int64_t since) {
  auto holder = staffedRecipient(s, ctx, role);
  if (!holder) return Fail(Errorf("unacked since: %w", holder.error()));
  // The time bound is strict: with since at 100, a message sent at 100 is not counted and one at
  // 101 is. The project must match exactly, so an empty one does not mean all projects.
  auto row = db(s).QueryRow(
      "SELECT COUNT(*) FROM message_delivery d JOIN messages m ON m.id = d.message_id "
      "WHERE d.recipient = ? AND m.project = ? AND m.ts > ? AND NOT EXISTS (SELECT 1 FROM message_ack a "
      "WHERE a.message_id = d.message_id AND a.recipient = d.recipient)",
      {*holder, project, since});
  if (!row) return Fail(Errorf("unacked since: %w", row.error()));
  auto n = onlyInt(*row);
  if (!n) return Fail(Errorf("unacked since: %w", n.error()));
  return n;
}

// Lists the messages the role's holder has neither read, acknowledged nor been offered, oldest
// first, with the id settling equal times. MarkOffered sets woken_at, which takes a message out of
// the next listing.
Result<std::vector<std::string>> UnofferedInbox(Store& s, const base::Context& ctx, std::string_view role) {
  auto holder = staffedRecipient(s, ctx, role);
  if (!holder) return Fail(Errorf("unoffered inbox: %w", holder.error()));
  auto rows = db(s).Query(
      "SELECT d.message_id FROM message_delivery d JOIN messages m ON m.id = d.message_id "
      "WHERE d.recipient = ? AND d.read_at = 0 AND d.woken_at = 0 AND NOT EXISTS (SELECT 1 FROM message_ack a "
      "WHERE a.message_id = d.message_id AND a.recipient = d.recipient) ORDER BY m.ts, m.id",
      {*holder});
  if (!rows) return Fail(Errorf("unoffered inbox: %w", rows.error()));
  auto ids = onlyTexts(*rows);
  if (!ids) return Fail(Errorf("unoffered inbox: %w", ids.error()));
  return ids;
}

Result<> MarkOffered(Store& s, const base::Context& ctx, std::string_view role, const std::vector<std::string>& ids,
                     int64_t at) {
  // Returns before the role is looked up, so an empty list succeeds even for a role nobody holds.
  if (ids.empty()) return {};
  // The holder is looked up afresh, not carried over from UnofferedInbox. If the role passed to
  // another worker in between, only ids also delivered to the new holder are marked.
  auto holder = staffedRecipient(s, ctx, role);
  if (!holder) return Fail(Errorf("mark offered: %w", holder.error()));
  // One transaction covers all the ids, and an error returns before Commit, so a batch is not
  // committed in part.
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("mark offered: %w", tx.error()));
  for (const std::string& id : ids) {
    // An id that was already offered, or was not delivered to this holder, matches no row and is
    // passed over without an error. The first offer time is kept.
    if (auto r = (*tx)->Exec(
            "UPDATE message_delivery SET woken_at = ? WHERE message_id = ? AND recipient = ? AND woken_at = 0",
            {at, id, *holder});
        !r)
      return Fail(Errorf("mark offered %s: %w", id, r.error()));
  }
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("mark offered: %w", r.error()));
  return {};
}

}  // namespace zk::store
