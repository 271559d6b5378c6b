// The audit endpoints: listing, verifying and exporting the audit chain.
#pragma once

#include "api/http.h"
#include "wire/audit.h"

namespace zk::api {

// The filter from the first value of each query key: an unreadable or
// non-positive limit is 100, an unreadable since is no bound.
zk::wire::AuditFilter auditFilterFrom(const Request& r);

// The request's audit row for a store change to write in its own
// transaction, with the status the handler answers once the change
// commits; null when the request records no row.
zk::wire::AuditEntry* auditRowFor(Request& r, int status);

void listAudit(Server& s, Request& r, Response& w);
void verifyAudit(Server& s, Request& r, Response& w);
void exportAudit(Server& s, Request& r, Response& w);

}  // namespace zk::api
