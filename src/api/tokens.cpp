/*
 * Answers the token administration requests by handing each to the store and turning the result
 * into a status and body. A handler stops at its first failed step, whose answer has been written
 * by then, so nothing may be written after a failure. The handlers share no state of their own;
 * the store comes from the request through StoreFor. Changes to a session mark or to capabilities
 * are logged after the store accepts them, with the caller's name.
 */
#include "store/access/tokens.h"

#include <optional>

#include "api/respond_internal.h"
#include "api/server.h"
#include "api/tokens_internal.h"
#include "base/format.h"
#include "base/log.h"
#include "store/store.h"
#include "wire/tokens.h"

namespace zk::api {

namespace json = base::json;
using zk::wire::StrList;

void createToken(Server& s, Request& r, Response& w) {
  zk::wire::TokenCreation body;
  if (!readJSONBody(r, w, body)) return;
  auto issued = zk::store::CreateTokenForSessionSeat(*s.StoreFor(r), r.ctx, body.Name, body.Role, body.Project,
                                                     body.Caps.value_or(StrList{}), body.Session.value_or(false));
  if (!issued) return writeFailure(w, issued.error(), {}, {400});
  // The only place the secret is ever shown.
  writeJSON(w, 200, *issued);
}

void listTokens(Server& s, Request& r, Response& w) {
  auto tokens = zk::store::ListTokens(*s.StoreFor(r), r.ctx);
  if (!tokens) return writeFailure(w, tokens.error());
  writeJSON(w, 200, *tokens);
}

void revokeToken(Server& s, Request& r, Response& w) {
  auto res = zk::store::RevokeToken(*s.StoreFor(r), r.ctx, r.PathValue("id"));
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void setTokenSession(Server& s, Request& r, Response& w) {
  zk::wire::TokenSessionPost body;
  if (!readJSONBody(r, w, body)) return;
  // Session is optional so that an absent flag differs from false: {"session":false} goes on to
  // the store, while {} is refused here.
  if (!body.Session) {
    writeError(w, 400, "body must carry \"session\": true or false");
    return;
  }
  const std::string id = r.PathValue("id");
  if (auto res = zk::store::SetTokenSession(*s.StoreFor(r), r.ctx, id, *body.Session); !res) {
    writeFailure(w, res.error(), {missingRow()});
    return;
  }
  base::Logf("token %s: session-seat mark set to %v by %q", id, *body.Session, PrincipalFrom(r).Name);
  writeJSON(w, 200, zk::wire::TokenSessionMark{id, *body.Session});
}

void grantTokenCaps(Server& s, Request& r, Response& w) {
  zk::wire::TokenGrantPost body;
  if (!readJSONBody(r, w, body)) return;
  const std::string name = body.Name.value_or("");
  // Equal emptiness means both were given or neither was. An empty string counts as absent, so
  // {"id":"","name":"twin"} is a grant by name.
  if (body.ID.value_or("").empty() == name.empty()) {
    writeError(w, 400, "give exactly one of id or name");
    return;
  }
  auto& st = *s.StoreFor(r);
  std::string id = body.ID.value_or("");
  if (id.empty()) {
    auto resolved = zk::store::ResolveLiveTokenName(st, r.ctx, name);
    if (!resolved) return writeFailure(w, resolved.error(), {}, {400});
    id = *resolved;
  }
  auto change = zk::store::GrantTokenCapsByID(st, r.ctx, id, body.Caps.value_or(StrList{}));
  if (!change) return writeFailure(w, change.error(), {}, {400});
  const zk::wire::Principal p = PrincipalFrom(r);
  // The name is the one sent in the request, so a grant by id logs it as empty.
  base::Logf("token caps: GRANTED %v to token id %s (name %q) by %q (role %q); was %v", change->After, change->ID, name,
             p.Name, p.Role, change->Before);
  if (!change->Removed.empty()) {
    base::Logf("token caps: REMOVED %v from token id %s by %q -- a grant replaces the set", change->Removed, change->ID,
               p.Name);
  }
  writeJSON(w, 200, *change);
}

}  // namespace zk::api
