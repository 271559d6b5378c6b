#include <algorithm>

#include "api/accounts_internal.h"
#include "api/auth_internal.h"
#include "api/messages_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "store/fleet/messages.h"
#include "store/fleet/workers.h"
#include "store/store.h"
#include "wire/messages.h"

namespace zk::api {

namespace {

const std::vector<std::string> kInboxQueryKeys = {"project", "to", "unacked"};

// Whether a worker the token registered is address: by its name, its role
// or its "name:role" seat address. A role or seat address that another
// worker is named after is that worker's while it keeps it, as delivery
// has it: a held role's or a seat's address taken as a name by another
// token's worker is the seat's.
base::Result<bool> namesOwnWorker(Server& s, Request& r, const zk::wire::Principal& p, const std::string& address) {
  auto own = zk::store::WorkersRegisteredUnder(*s.StoreFor(r), r.ctx, p.ID);
  if (!own) return base::Fail(own.error());
  bool by_role = false;
  for (const zk::wire::Worker& wk : *own) {
    if (!wk.Name.empty() && wk.Name == address) return true;
    auto role = wk.Metadata.find("role");
    if (role == wk.Metadata.end() || role->second.empty()) continue;
    by_role = by_role || role->second == address || (!wk.Name.empty() && wk.Name + ":" + role->second == address);
  }
  if (!by_role) return false;
  auto kept = zk::store::NamedWorkerKeepsAddress(*s.StoreFor(r), r.ctx, address);
  if (!kept) return base::Fail(kept.error());
  return !*kept;
}

// Whether a caller below admin speaks for address: its own name while that
// name is its own, or a worker its token registered.
base::Result<bool> speaksFor(Server& s, Request& r, const zk::wire::Principal& p, const std::string& address) {
  if (address.empty()) return false;
  if (!p.Name.empty() && p.Name == address) {
    auto named = callerNameIsOwn(s, r, p);
    if (!named) return base::Fail(named.error());
    if (*named) return true;
  }
  return namesOwnWorker(s, r, p, address);
}

// Whether the caller acts as address, the who ("recipient" or "sender") of
// a message; otherwise answers 403 ending in why_not (500 when the caller's
// workers cannot be read) and returns false.
bool callerActsAs(Server& s, Request& r, Response& w, const std::string& address, std::string_view who,
                  std::string_view why_not) {
  auto speaks = callerReadsInbox(s, r, address);
  if (!speaks) {
    writeFailure(w, speaks.error());
    return false;
  }
  if (*speaks) return true;
  const zk::wire::Principal p = PrincipalFrom(r);
  base::Logf("messages: REFUSED %s %s %q from %q (token %s, role %q)", r.Method, who, address, p.Name, p.ID, p.Role);
  writeError(w, 403,
             base::Sprintf("forbidden: %s %q is not this caller's own seat or role; %s", who, address, why_not));
  return false;
}

constexpr std::string_view kOnlyAdminReads = "only an admin reads or changes another's messages";

// The recipient named by `to`; "" once a missing one, or one the caller
// does not act as, is answered.
std::string recipientOrAnswer(Server& s, Request& r, Response& w, std::string_view who) {
  std::string to = r.Query("to");
  if (to.empty()) {
    writeError(w, 400, base::Sprintf("missing 'to' (%s)", who));
  } else if (!callerActsAs(s, r, w, to, "recipient", kOnlyAdminReads)) {
    to.clear();
  }
  return to;
}

}  // namespace

base::Result<bool> callerReadsInbox(Server& s, Request& r, const std::string& address) {
  if (callerIsAdmin(s, r)) return true;
  return speaksFor(s, r, PrincipalFrom(r), address);
}

bool callerMaySendAs(Server& s, Request& r, Response& w, const std::string& sender) {
  if (!callerIsAdmin(s, r)) {
    if (base::Error refused = zk::wire::ReservedNameRefusal(
            sender, "a message's sender", "send as your own seat, or a role that is not the coordinator's")) {
      const zk::wire::Principal p = PrincipalFrom(r);
      base::Logf("messages: REFUSED %s sender %q from %q (token %s, role %q): the coordinator's own name", r.Method,
                 sender, p.Name, p.ID, p.Role);
      writeError(w, 409, refused.Message());
      return false;
    }
  }
  if (!taskTokenSenderAllowed(s, w, r, sender)) return false;
  if (!PrincipalFrom(r).TaskID.empty()) return true;
  return callerActsAs(s, r, w, sender, "sender", "only an admin may send as another sender");
}

void sendMessage(Server& s, Request& r, Response& w) {
  zk::wire::Message msg;
  if (!readStoredTextBody(r, w, msg)) return;
  if (!callerMaySendAs(s, r, w, msg.Sender)) return;
  // A message stored but not delivered to everyone still fails the send, and
  // its id is not handed out.
  auto [id, err] = zk::store::SendMessage(*s.StoreFor(r), r.ctx, std::move(msg));
  if (err) return writeFailure(w, err, {{zk::store::ErrNobodyToReadIt, 409}});
  writeJSON(w, 200, zk::wire::Created{id});
}

void listMessages(Server& s, Request& r, Response& w) {
  for (const std::string& key : r.QueryKeys()) {
    if (std::find(kInboxQueryKeys.begin(), kInboxQueryKeys.end(), key) == kInboxQueryKeys.end()) {
      return writeError(w, 400, base::Sprintf("unknown query parameter %q \u2014 accepted: project, to, unacked", key));
    }
  }
  const std::string to = r.Query("to");
  if (to.empty() && !callerIsAdmin(s, r)) {
    return writeError(w, 403, "forbidden: every message is listed only to an admin; name your own inbox with ?to=");
  }
  if (!to.empty() && !callerActsAs(s, r, w, to, "recipient", kOnlyAdminReads)) return;
  const bool unacked = base::ParseBool(r.Query("unacked")).value_or(false);
  // The store does not narrow by project; the parameter is passed on as given.
  auto inbox = zk::store::Inbox(*s.StoreFor(r), r.ctx, r.Query("project"), to, unacked);
  if (!inbox) return writeFailure(w, inbox.error());
  writeJSON(w, 200, *inbox);
}

void openMessage(Server& s, Request& r, Response& w) {
  const std::string to = recipientOrAnswer(s, r, w, "the opening recipient");
  if (to.empty()) return;
  auto msg = zk::store::OpenMessage(*s.StoreFor(r), r.ctx, r.PathValue("id"), to);
  if (!msg) return writeFailure(w, msg.error(), {{base::ErrNoRows, 404}});
  writeJSON(w, 200, *msg);
}

void markReadMessage(Server& s, Request& r, Response& w) {
  const std::string to = recipientOrAnswer(s, r, w, "the reading recipient");
  if (to.empty()) return;
  auto res = zk::store::SetRead(*s.StoreFor(r), r.ctx, r.PathValue("id"), to);
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void unreadMessage(Server& s, Request& r, Response& w) {
  const std::string to = recipientOrAnswer(s, r, w, "the recipient marking it unread");
  if (to.empty()) return;
  auto res = zk::store::ClearRead(*s.StoreFor(r), r.ctx, r.PathValue("id"), to);
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void ackMessage(Server& s, Request& r, Response& w) {
  const std::string to = recipientOrAnswer(s, r, w, "the acking recipient");
  if (to.empty()) return;
  auto res = zk::store::AckMessage(*s.StoreFor(r), r.ctx, r.PathValue("id"), to);
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void messageStatus(Server& s, Request& r, Response& w) {
  const std::string from = r.Query("from");
  if (from.empty()) return writeError(w, 400, "missing 'from' (the sending session)");
  if (!callerActsAs(s, r, w, from, "sender", kOnlyAdminReads)) return;
  auto status = zk::store::MessageStatus(*s.StoreFor(r), r.ctx, r.PathValue("id"), from);
  if (!status) {
    const base::Error& err = status.error();
    return writeFailure(w, err, {{zk::store::ErrSentByAnotherSession, 403}, {base::ErrNoRows, 404}});
  }
  writeJSON(w, 200, *status);
}

}  // namespace zk::api
