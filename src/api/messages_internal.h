// The message endpoints: send, list an inbox, open, mark read or unread,
// acknowledge, and the sender's view of a message's deliveries. Addresses
// and deliveries are the store's; these routes check the query and whom the
// caller acts as: with authentication on, a caller below admin sends, reads
// an inbox and a message's status only as its own name or a worker its
// token registered, and only an admin lists every message.
#pragma once

#include <string>

#include "api/http.h"
#include "base/error.h"

namespace zk::api {

// POST /messages
void sendMessage(Server& s, Request& r, Response& w);
// GET /messages?project=&to=&unacked=
void listMessages(Server& s, Request& r, Response& w);
// POST /messages/{id}/open?to=
void openMessage(Server& s, Request& r, Response& w);
// POST /messages/{id}/read?to=
void markReadMessage(Server& s, Request& r, Response& w);
// DELETE /messages/{id}/read?to=
void unreadMessage(Server& s, Request& r, Response& w);
// POST /messages/{id}/ack?to=
void ackMessage(Server& s, Request& r, Response& w);
// GET /messages/{id}/status?from=
void messageStatus(Server& s, Request& r, Response& w);

// Whether the caller may send as sender. Below admin, no caller sends as a
// name reserved to the coordinator (409); a task token sends only as its worker; with
// authentication on, a caller below admin sends only as its own name while
// that name is its own, or as a worker registered under its token, that
// worker's role or its "name:role" seat address (a role or seat address
// another worker is named after is that worker's while delivery leaves it
// to it). Otherwise answers 403
// (500 when the caller's workers cannot be read) and returns false.
bool callerMaySendAs(Server& s, Request& r, Response& w, const std::string& sender);

// Whether the caller reads and changes address's inbox: an admin (every
// caller with authentication off), its own name while that name is its
// own, or a worker registered under its token, by name, role or seat
// address. The inbox route and the personal view ask it alike.
base::Result<bool> callerReadsInbox(Server& s, Request& r, const std::string& address);

}  // namespace zk::api
