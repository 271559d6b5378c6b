// Sending a directed message: resolve the address, store the body once, and
// write one delivery row per addressee.
#include <set>

#include "base/format.h"
#include "store/events_internal.h"
#include "store/messages.h"
#include "store/settings.h"
#include "store/store_internal.h"
#include "store/workers_internal.h"

namespace zk::store {

using base::Errorf;

ZK_FIXED_ERROR(ErrMalformedAddress, "malformed address")

ZK_FIXED_ERROR(ErrRoleUnheld, "role unheld")

ZK_FIXED_ERROR(ErrNotDelivered, "message was recorded but not delivered")

Result<std::pair<std::string, std::string>> ParseAddress(std::string_view address) {
  // The npos test comes first, so colon + 1 is computed only for a real position. For "seat:" the
  // colon is at 4 and the size is 5, so the empty right side is refused.
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos || colon == 0 ||
      colon + 1 == address.size())
    return base::Fail(ErrMalformedAddress());
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

namespace {

// One reading of the worker rows, from which both address forms are resolved.
struct Staffing {
  std::map<std::string, std::string> holder;  // role -> worker name
  // Names whose status is "idle" or "working"; a role's holder need not be among them.
  std::set<std::string> live;
};

// A role goes to the worker with the newest heartbeat, whatever its status. The comparison is
// strict, so on equal heartbeats the row listed first keeps the role and the order of the input
// decides.
Staffing staffingOf(const std::vector<workerPresence>& workers) {
  Staffing s;
  std::map<std::string, int64_t> newest;
  for (const auto& w : workers) {
    if (w.name.empty()) continue;
    if (w.status == "idle" || w.status == "working") s.live.insert(w.name);
    auto role = w.metadata.find("role");
    if (role == w.metadata.end() || role->second.empty()) continue;
    auto it = newest.find(role->second);
    if (it == newest.end() || w.last_heartbeat > it->second) {
      newest[role->second] = w.last_heartbeat;
      s.holder[role->second] = w.name;
    }
  }
  return s;
}

// Called once resolving has failed, to say why a registered seat was not used. Every return still
// is or wraps ErrRoleUnheld, so callers can match the sentinel whichever text they get.
Error explainUnresolved(Store& s, const Ctx& ctx, const std::vector<workerPresence>& workers,
                        const std::string& address, const std::string& role) {
  for (const auto& w : workers) {
    if (w.name != address) continue;
    auto ttl = WorkerStaleTTL(s, ctx);
    int64_t age = unixNow(s) - w.last_heartbeat;
    // The offline wording needs a readable, positive TTL and a recorded heartbeat; otherwise the
    // plain status is reported. At time 1000 a heartbeat of 10 gives an age of 990, past a TTL of
    // 300 seconds.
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

Result<std::string> resolveRecipient(Store& s, const Ctx& ctx, const std::string& address) {
  auto workers = listWorkersWithPresence(s, ctx);
  if (!workers) return base::Fail(Errorf("send message: resolve %q: %w", address, workers.error()));
  Staffing staff = staffingOf(*workers);
  // An address without a colon is tried as a worker's own name first, live or not, and only then
  // as a role. A worker named like a role therefore hides that role.
  if (!address.empty() && address.find(':') == std::string::npos) {
    for (const auto& w : *workers) {
      if (w.name == address) return address;
    }
    if (auto it = staff.holder.find(address); it != staff.holder.end()) return it->second;
    return base::Fail(Errorf("send message to %q: %w", address, ErrRoleUnheld()));
  }
  // The empty address also arrives here and is refused as malformed, because it has no colon.
  auto parsed = ParseAddress(address);
  if (!parsed) return base::Fail(Errorf("send message: %w", parsed.error()));
  std::string joined = parsed->first + ":" + parsed->second;
  // A seat that is live gets its own mail; otherwise the role's current holder takes it, even when
  // the seat part names nobody.
  if (staff.live.count(joined)) return joined;
  if (auto it = staff.holder.find(parsed->second); it != staff.holder.end()) return it->second;
  return base::Fail(Errorf("send message to %q: %w", address, explainUnresolved(s, ctx, *workers, address, parsed->second)));
}

}  // namespace

// The address is resolved before the insert, so a refused one leaves no message row. After the
// insert come the deliveries and then the event, and a failure in either leaves the message
// stored.
std::pair<std::string, Error> SendMessage(Store& s, const Ctx& ctx, Message msg) {
  if (Error e = ctx.Err()) return {"", Errorf("send message: %w", e)};
  std::string id = msg.ID.empty() ? genID() : msg.ID;
  if (msg.Project.empty()) msg.Project = "default";
  if (msg.Kind.empty()) msg.Kind = "msg";
  // Sending counts as a sign of life for the sender. The update runs before the address is
  // resolved, so it stands even when the send is refused, and its own failure does not stop the
  // message.
  if (!msg.Sender.empty()) {
    (void)db(s).Exec("UPDATE workers SET last_heartbeat = ? WHERE name = ?", {unixNow(s), msg.Sender});
  }
  std::string recipient = msg.Recipient;
  if (recipient != "all") {
    auto r = resolveRecipient(s, ctx, recipient);
    if (!r) return {"", r.error()};
    recipient = *r;
  }
  // Read once, so the message row and its delivery rows carry the same time.
  int64_t ts = unixNow(s);
  // The row stores the resolved name, not the address as typed: "lead" may be stored as "lead-1",
  // while "all" stays "all".
  if (auto r = db(s).Exec(
          "INSERT INTO messages (id, project, sender, recipient, body, kind, ts) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {id, msg.Project, msg.Sender, recipient, msg.Body, msg.Kind, ts});
      !r)
    return {"", Errorf("send message: %w", r.error())};

  // OR IGNORE makes a delivery that already exists count as success.
  auto deliver = [&](const std::string& to) -> Result<> {
    auto r =
        db(s).Exec("INSERT OR IGNORE INTO message_delivery (message_id, recipient, ts) VALUES (?, ?, ?)", {id, to, ts});
    if (!r) return base::Fail(r.error());
    return {};
  };
  Error fan_err;
  if (recipient == "all") {
    auto workers = listWorkersWithPresence(s, ctx);
    if (!workers) {
      fan_err = workers.error();
    } else {
      // A broadcast goes to every named worker in the list, whatever its status and including the
      // sender. The first failure ends the loop, and rows already written are not taken back here.
      for (const auto& w : *workers) {
        if (w.name.empty()) continue;
        if (auto r = deliver(w.name); !r) {
          fan_err = r.error();
          break;
        }
      }
    }
  } else if (auto r = deliver(recipient); !r) {
    fan_err = r.error();
  }
  // Both errors are wrapped, so a caller can match ErrNotDelivered or the underlying cause.
  if (fan_err) return {id, Errorf("send message: fan out %q: %w: %w", recipient, ErrNotDelivered(), fan_err)};

  if (auto r = appendEventOn(db(s), unixNow(s), "message.sent", "", msg.Sender, recipient); !r)
    return {id, Errorf("send message event: %w", r.error())};
  return {id, Error()};
}

Result<int64_t> BackfillLegacyDeliveries(Store& s, const Ctx&) {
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
    // Ignored duplicates do not count as affected rows, so a second run over the same messages
    // adds 0.
    added += r->rows_affected;
  }
  return added;
}

}  // namespace zk::store
