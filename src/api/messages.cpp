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

namespace zk::api {

namespace {

const std::vector<std::string> kInboxQueryKeys = {"project", "to", "unacked"};

// The recipient named by `to`; "" once the missing one is answered with why
// the route needs it.
std::string recipientOrAnswer(const Request& r, Response& w, std::string_view who) {
  std::string to = r.Query("to");
  if (to.empty()) writeError(w, 400, base::Sprintf("missing 'to' (%s)", who));
  return to;
}

// Whether the sender names one of the workers the token registered, by
// name, role or seat address.
bool namesOwnWorker(const std::vector<zk::wire::Worker>& workers, const std::string& sender) {
  return std::any_of(workers.begin(), workers.end(), [&](const zk::wire::Worker& wk) {
    if (!wk.Name.empty() && wk.Name == sender) return true;
    auto role = wk.Metadata.find("role");
    if (role == wk.Metadata.end() || role->second.empty()) return false;
    return role->second == sender || (!wk.Name.empty() && wk.Name + ":" + role->second == sender);
  });
}

}  // namespace

bool callerMaySendAs(Server& s, Request& r, Response& w, const std::string& sender) {
  if (!taskTokenSenderAllowed(s, w, r, sender)) return false;
  if (callerIsAdmin(s, r)) return true;
  const zk::wire::Principal p = PrincipalFrom(r);
  if (!p.TaskID.empty()) return true;
  if (!p.Name.empty() && p.Name == sender) {
    auto named = callerNameIsOwn(s, r, p);
    if (!named) {
      writeFailure(w, named.error());
      return false;
    }
    if (*named) return true;
  }
  auto own = zk::store::WorkersRegisteredUnder(*s.StoreFor(r), r.ctx, p.ID);
  if (!own) {
    writeFailure(w, own.error());
    return false;
  }
  if (namesOwnWorker(*own, sender)) return true;
  base::Logf("messages: REFUSED sender %q from %q (token %s, role %q)", sender, p.Name, p.ID, p.Role);
  writeError(w, 403,
             base::Sprintf("forbidden: sender %q is not this caller's own seat or role; only an admin may send as "
                           "another sender",
                           sender));
  return false;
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
  const bool unacked = base::ParseBool(r.Query("unacked")).value_or(false);
  // The store does not narrow by project; the parameter is passed on as given.
  auto inbox = zk::store::Inbox(*s.StoreFor(r), r.ctx, r.Query("project"), r.Query("to"), unacked);
  if (!inbox) return writeFailure(w, inbox.error());
  writeJSON(w, 200, *inbox);
}

void openMessage(Server& s, Request& r, Response& w) {
  const std::string to = recipientOrAnswer(r, w, "the opening recipient");
  if (to.empty()) return;
  auto msg = zk::store::OpenMessage(*s.StoreFor(r), r.ctx, r.PathValue("id"), to);
  if (!msg) return writeFailure(w, msg.error(), {{base::ErrNoRows, 404}});
  writeJSON(w, 200, *msg);
}

void markReadMessage(Server& s, Request& r, Response& w) {
  const std::string to = recipientOrAnswer(r, w, "the reading recipient");
  if (to.empty()) return;
  auto res = zk::store::SetRead(*s.StoreFor(r), r.ctx, r.PathValue("id"), to);
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void unreadMessage(Server& s, Request& r, Response& w) {
  const std::string to = recipientOrAnswer(r, w, "the recipient marking it unread");
  if (to.empty()) return;
  auto res = zk::store::ClearRead(*s.StoreFor(r), r.ctx, r.PathValue("id"), to);
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void ackMessage(Server& s, Request& r, Response& w) {
  const std::string to = recipientOrAnswer(r, w, "the acking recipient");
  if (to.empty()) return;
  auto res = zk::store::AckMessage(*s.StoreFor(r), r.ctx, r.PathValue("id"), to);
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void messageStatus(Server& s, Request& r, Response& w) {
  const std::string from = r.Query("from");
  if (from.empty()) return writeError(w, 400, "missing 'from' (the sending session)");
  auto status = zk::store::MessageStatus(*s.StoreFor(r), r.ctx, r.PathValue("id"), from);
  if (!status) {
    const base::Error& err = status.error();
    return writeFailure(w, err, {{zk::store::ErrSentByAnotherSession, 403}, {base::ErrNoRows, 404}});
  }
  writeJSON(w, 200, *status);
}

}  // namespace zk::api
