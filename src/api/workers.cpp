/*
 * Answers the HTTP routes for workers and the model endpoints linked to them. A handler reads the
 * path and body, settles where needed whether the caller may act for the worker concerned, calls
 * the store, and turns a store error into a status. The helpers that read bodies or check callers
 * write the refusal themselves, so a handler returns at once when one fails. Gated metadata and
 * role declarations have shared refusal helpers, so registration and a later metadata change log
 * and answer them alike. Registration and endpoint linking hold most of the rules, and the order
 * of their checks matters.
 */
#include "store/fleet/workers.h"

#include <optional>

#include "api/auth_internal.h"
#include "api/gateway_internal.h"
#include "api/person_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "api/workers_internal.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "store/access/capabilities.h"
#include "store/claim/claim.h"
#include "store/fleet/endpoints.h"
#include "store/fleet/policy.h"
#include "store/store.h"
#include "wire/fleet.h"
#include "wire/messages.h"

namespace zk::api {

namespace json = base::json;
using zk::wire::JSONMap;
using zk::wire::StrList;

namespace {

// Writes the whole 403 answer as well as the log line, so the caller must return straight after
// it.
void refuseGatedChange(Response& w, const Request& r, const std::string& worker_id, std::string_view route,
                       const StrList& fields) {
  const zk::wire::Principal p = PrincipalFrom(r);
  base::Logf(
      "worker metadata: REFUSED a change to %v on worker %s by %q (role %q) via %s: a gated field is set at "
      "registration and changed only by an admin",
      fields, worker_id, p.Name, p.Role, route);
  writeError(w, 403, zk::wire::GatedMetadataRefusal(fields).Message());
}

// An empty list means that no gated field changed, so ordinary metadata writes leave no log line.
void noteApprovedGatedChange(const Request& r, const std::string& worker_id, std::string_view route,
                             const StrList& fields) {
  if (fields.empty()) return;
  const zk::wire::Principal p = PrincipalFrom(r);
  base::Logf(
      "worker metadata: ALLOWED a change to %v on worker %s by %q (role %q) via %s: an admin may change a "
      "gated field",
      fields, worker_id, p.Name, p.Role, route);
}

// Answers a refused role declaration (403 for a token that may not declare
// one, 409 for another token's role) and returns true; false for any other
// error, which the caller answers.
bool answeredRoleRefusal(Response& w, const Request& r, const base::Error& err, std::string_view worker,
                         std::string_view route) {
  // Used for the held-role case only; a SessionKindRefusal carries the token and caller it
  // refused, and its log line takes them from there.
  const zk::wire::Principal p = PrincipalFrom(r);
  if (auto* ref = base::As<zk::store::SessionKindRefusal>(err)) {
    base::Logf(
        "worker role: REFUSED a role for worker %q by token %s (%q, role %q) via %s: the token is not marked "
        "session-capable",
        worker, ref->TokenID, ref->Caller, ref->Role, route);
    writeError(w, 403, err.Message());
    return true;
  }
  if (base::Is(err, zk::store::ErrRoleHeld())) {
    base::Logf("worker role: REFUSED a role for worker %q by %q (token %s, role %q) via %s: %s", worker, p.Name, p.ID,
               p.Role, route, err.Message());
    writeError(w, 409, err.Message());
    return true;
  }
  return false;
}

}  // namespace

// Runs in three steps: check a non-admin's metadata against an existing worker, register the seat,
// then store the metadata. The first step exists so that a change that will be refused is caught
// before the seat is rewritten.
void registerWorker(Server& s, Request& r, Response& w) {
  constexpr std::string_view kRoute = "POST /workers/register";
  zk::wire::WorkerRegistration body;
  if (!readStoredTextBody(r, w, body)) return;
  // A field left out of the body becomes an empty value here, so registering with no metadata
  // skips both metadata steps below.
  const StrList capabilities = body.Capabilities.value_or(StrList{});
  const StrList pipelines = body.Pipelines.value_or(StrList{});
  const JSONMap metadata = body.Metadata.value_or(JSONMap{});
  if (auto v = zk::wire::ValidateWorkerName(body.Name); !v) {
    writeError(w, 400, v.error().Message());
    return;
  }
  const bool admin = callerIsAdmin(s, r);
  auto& st = *s.StoreFor(r);
  // Admins may change gated fields, so they skip this early check. If the lookup fails or finds
  // nobody, the code goes on: the gated write after registration judges the same metadata again.
  if (!metadata.empty() && !admin) {
    auto existing = zk::store::GetWorkerByName(st, r.ctx, body.Name);
    // The first test asks whether the read worked, the second whether a worker of that name
    // exists. A new name has no stored fields that could be changed.
    if (existing && *existing) {
      auto changes = zk::store::GatedMetadataChanges(st, r.ctx, (*existing)->ID, metadata);
      if (changes && !changes->empty()) {
        refuseGatedChange(w, r, (*existing)->ID, kRoute, *changes);
        return;
      }
      // Refused before the re-registration writes anything.
      if (base::Error refused = zk::store::RoleDeclarationRefusal(st, r.ctx, (*existing)->ID, metadata)) {
        // A role refusal gets its own log line and a 403 or 409; any other error goes through the
        // general mapping. Either way the registration ends here.
        if (!answeredRoleRefusal(w, r, refused, body.Name, kRoute)) writeFailure(w, refused);
        return;
      }
    }
  }

  auto seat = zk::store::RegisterWorkerSeat(st, r.ctx, body.Name, capabilities, pipelines, metadata, body.MaxTier);
  if (!seat) {
    const base::Error& err = seat.error();
    // Must come before answeredRoleRefusal, which matches the same error type and would log this
    // as a refused role on an existing worker. When that helper does match, it has already
    // answered, so its branch stays empty.
    if (auto* ref = base::As<zk::store::SessionKindRefusal>(err)) {
      base::Logf(
          "worker register: REFUSED kind=session for NEW worker %q by token %s (%q, role %q) via %s: the "
          "token is not marked session-capable",
          ref->Worker, ref->TokenID, ref->Caller, ref->Role, kRoute);
      writeError(w, 403, err.Message());
    } else if (answeredRoleRefusal(w, r, err, body.Name, kRoute)) {
    } else if (auto* ref = base::As<zk::store::CapabilityGrantRefusal>(err)) {
      base::Logf(
          "worker register: REFUSED privileged capabilities %v for worker %q by %q (role %q) via %s: a "
          "privileged capability is granted to a TOKEN by an admin, never requested at registration",
          ref->Caps, body.Name, ref->Caller, ref->Role, kRoute);
      writeError(w, 403, err.Message());
    } else {
      // This test and the two after it only add a log line for their kind of refusal. They are not
      // chained, because the answer for all of them, and for any other error, is the single
      // writeFailure at the end.
      if (auto* ref = base::As<zk::store::WorkerTokenRefusal>(err)) {
        const zk::wire::Principal p = PrincipalFrom(r);
        base::Logf(
            "worker register: REFUSED re-registration of worker %q by %q (token %s, role %q) via %s: the worker "
            "is registered under live token %s",
            ref->Worker, p.Name, p.ID, p.Role, kRoute, ref->TokenID);
      }
      if (base::Is(err, zk::store::ErrWorkerNameHeld())) {
        const zk::wire::Principal p = PrincipalFrom(r);
        base::Logf(
            "worker register: REFUSED new worker %q by %q (token %s, role %q) via %s: a role or a seat's address",
            body.Name, p.Name, p.ID, p.Role, kRoute);
      }
      if (base::Is(err, zk::wire::ErrReservedName())) {
        const zk::wire::Principal p = PrincipalFrom(r);
        base::Logf("worker register: REFUSED worker %q by %q (token %s, role %q) via %s: the coordinator's own name",
                   body.Name, p.Name, p.ID, p.Role, kRoute);
      }
      // another live token, a held or the coordinator's own name 409, a blank name 400
      writeFailure(w, err, {missingRow(), {zk::store::ErrWorkerNameHeld, 409}, {zk::wire::ErrReservedName, 409}});
    }
    return;
  }

  // The seat is registered from here on. An error in the metadata step is answered as a failure,
  // but this handler does not undo the registration.
  zk::wire::Worker out = std::move(*seat);
  if (!metadata.empty()) {
    // On a gated refusal the returned fields are the refused ones; on success they are the gated
    // fields an admin changed, which are then logged.
    auto [fields, err] = zk::store::SetWorkerMetadataGated(st, r.ctx, out.ID, metadata, admin);
    if (err) {
      if (base::As<zk::wire::GatedMetadataRefusal>(err)) {
        refuseGatedChange(w, r, out.ID, kRoute, fields);
      } else if (!answeredRoleRefusal(w, r, err, body.Name, kRoute)) {
        writeFailure(w, err);
      }
      return;
    }
    noteApprovedGatedChange(r, out.ID, kRoute, fields);
    // The reply shows the metadata in its normalized form, which may differ from what the caller
    // sent.
    out.Metadata = zk::wire::NormalizeGatedMetadata(metadata);
  }
  // The tier the registration stored; 0 when it carried none.
  out.MaxTier = body.MaxTier.value_or(0);
  writeJSON(w, 200, out);
}

void setWorkerMetadata(Server& s, Request& r, Response& w) {
  constexpr std::string_view kRoute = "PUT /workers/{id}/metadata";
  const std::string id = r.PathValue("id");
  // Checked before the body is read, so a caller with no right to this worker is refused whatever
  // it sent.
  if (!callerActsForWorker(s, r, w, id, kRoute)) return;
  JSONMap metadata;
  if (!readJSONBody(r, w, metadata)) return;
  // Counts the bytes of keys and values without JSON punctuation, so {"ab":"cde"} counts as 5. The
  // limit applies to the sum, not to single entries.
  std::size_t bytes = 0;
  for (const auto& [k, v] : metadata) bytes += k.size() + v.size();
  if (!textFits(w, "metadata", bytes)) return;
  auto [fields, err] = zk::store::SetWorkerMetadataGated(*s.StoreFor(r), r.ctx, id, metadata, callerIsAdmin(s, r));
  if (err && base::As<zk::wire::GatedMetadataRefusal>(err)) {
    refuseGatedChange(w, r, id, kRoute, fields);
    return;
  }
  // Comes after the gated case and before the general one. This route knows the worker by id, so
  // the id goes into the log where registration puts the name.
  if (err && answeredRoleRefusal(w, r, err, id, kRoute)) return;
  if (!err) noteApprovedGatedChange(r, id, kRoute, fields);
  if (err) return writeFailure(w, err, {missingRow()});
  w.SetStatus(204);
}

namespace {

// A signed-in person beats for the worker of their own name, as a Take
// from /app claims for it; a runner's token for the workers it registered.
workerActor callerBeatsFor(Server& s, Request& r, Response& w, const std::string& id) {
  using personal = std::variant<zk::wire::Worker, std::string>;
  // The lookup is passed as a function that captures by reference, so it is valid only during this
  // call. It yields the worker, or a text when none is registered; any other store error stays an
  // error, so a failed read is not reported as a missing worker.
  return callerActsAsWorker(s, r, w,
                            {.route = "POST /workers/{id}/heartbeat",
                             .subject = "worker " + id,
                             .worker_id = id,
                             .personal = [&]() -> base::Result<personal> {
                               auto worker = zk::store::GetWorker(*s.StoreFor(r), r.ctx, id);
                               if (worker) return personal(std::move(*worker));
                               if (!base::Is(worker.error(), base::ErrNoRows())) return base::Fail(worker.error());
                               return personal(base::Sprintf("no worker %s is registered", id));
                             }});
}

}  // namespace

void workerHeartbeat(Server& s, Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  const workerActor caller = callerBeatsFor(s, r, w, id);
  // The refusal has already been written, so nothing may be added to the response.
  if (caller == workerActor::Refused) return;
  zk::wire::WorkerHeartbeat body;
  // A person's body is read too, though its content is dropped below, so a malformed one is still
  // refused.
  if (!readJSONBody(r, w, body)) return;
  if (caller == workerActor::Person) {
    // A person's beat only keeps the worker alive, as a hand-run heartbeat
    // does: its tier and build stay what the seat reported.
    body = zk::wire::WorkerHeartbeat{};
    body.Status = "idle";
    // Taken from the signed-in identity, never from the body, so a person cannot name someone else
    // here.
    body.ExpectedName = PrincipalFrom(r).Name;
  }
  // Build details left out of the body reach the store as empty strings.
  auto res = zk::store::HeartbeatWithReport(
      *s.StoreFor(r), r.ctx, id, body.Status, body.MaxTier, body.ExpectedName,
      {body.Version.value_or(""), body.UpdatePin.value_or(""), body.UpdateSource.value_or("")});
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void listWorkers(Server& s, Request& r, Response& w) {
  auto workers = zk::store::ListWorkers(*s.StoreFor(r), r.ctx);
  if (!workers) return writeFailure(w, workers.error());
  writeJSON(w, 200, *workers);
}

void deleteWorker(Server& s, Request& r, Response& w) {
  auto res = zk::store::DeleteWorker(*s.StoreFor(r), r.ctx, r.PathValue("id"));
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

// With authentication on, the link is settled from three facts: a worker bearing the caller's
// name, whether the requested worker was registered under the caller's token, and whether the
// caller is an admin. Take a caller named "a" whose worker is 1: an empty WorkerID becomes 1, and
// a request for worker 2 passes only if 2 was registered under the same token. With authentication
// off the endpoint is stored as sent.
void addEndpoint(Server& s, Request& r, Response& w) {
  zk::wire::Endpoint e;
  if (!readJSONBody(r, w, e)) return;
  auto& st = *s.StoreFor(r);
  if (s.Options().AuthEnabled) {
    const zk::wire::Principal p = PrincipalFrom(r);
    std::optional<zk::wire::Worker> caller_worker;
    if (!p.Name.empty()) {
      auto found = zk::store::GetWorkerByName(st, r.ctx, p.Name);
      // A failed read is refused instead of being taken as "no such worker", which would let the
      // request go on to the admin and own-seat rules below.
      if (!found) {
        base::Logf("endpoints: refusing registration by %q \u2014 its worker could not be read: %v", p.Name,
                   found.error());
        writeError(w, 403, "the calling worker could not be established, so an endpoint cannot be linked to it");
        return;
      }
      // Stays empty when no worker has the caller's name; that is not an error, since an admin or
      // a token serving several seats may be named differently.
      caller_worker = std::move(*found);
    }
    // A worker registered under the caller's own token is the caller's as
    // well: one runner token may serve several seats, named apart from it.
    bool own_seat = false;
    // The recorded token matters only when the request names a worker other than the caller's own.
    if (!e.WorkerID.empty() && (!caller_worker || e.WorkerID != caller_worker->ID)) {
      auto recorded = zk::store::WorkerRegisteredToken(st, r.ctx, e.WorkerID);
      if (!recorded) return writeFailure(w, recorded.error());
      // A token tied to a task never counts, nor does one without an ID. The worker must also have
      // a recorded token before the two are compared.
      own_seat = p.TaskID.empty() && !p.ID.empty() && *recorded && **recorded == p.ID;
    }
    // A seat of the caller's own skips this branch, so the requested WorkerID is kept and not
    // replaced by that of the worker sharing the caller's name.
    if (caller_worker && !own_seat) {
      if (!e.WorkerID.empty() && e.WorkerID != caller_worker->ID) {
        base::Logf(
            "endpoints: REFUSED cross-worker registration: caller %q (worker %s) tried to register an endpoint "
            "for worker %s",
            p.Name, caller_worker->ID, e.WorkerID);
        writeError(w, 403, "an endpoint may only be registered for the calling worker");
        return;
      }
      // Fills in the link when the request named no worker; when it named the caller's own, the
      // value stays the same.
      e.WorkerID = caller_worker->ID;
    } else if (!caller_worker) {
      // No worker bears the caller's name here. An admin may link to any worker or to none; anyone
      // else needs a seat registered under their own token.
      if (zk::wire::RoleAtLeast(p.Role, "admin")) {
        if (e.WorkerID.empty()) {
          // init's endpoints belong to the coordinator, not to a worker.
          base::Logf("endpoints: admin %q registered %s/%s, linked to no worker", p.Name, e.Provider, e.Model);
        } else {
          base::Logf("endpoints: admin %q registered an endpoint for worker %q", p.Name, e.WorkerID);
        }
      } else if (!own_seat) {
        base::Logf("endpoints: refusing registration by %q \u2014 no worker is named %q", p.Name, p.Name);
        writeError(w, 403,
                   "this token does not identify a worker, so an endpoint cannot be linked to one; register with the "
                   "seat's own token, or as an admin");
        return;
      }
    }
    // Runs on the final WorkerID, whichever branch set it, so it has to stay after the block
    // above.
    if (!callerActsForWorker(s, r, w, e.WorkerID, "POST /endpoints")) return;
  }
  auto id = zk::store::AddEndpoint(st, r.ctx, e);
  if (!id) {
    writeFailure(w, id.error(), {missingRow()});
    return;
  }
  // Set before the endpoint is judged, so the verdict is formed on an endpoint that carries its
  // stored ID.
  e.ID = *id;
  // The gateway's verdict, judged once here rather than on every request;
  // a refusal is logged once per endpoint, however often its runner starts.
  (void)judgeEndpoint(s, r, e);
  // Returns the worker that was linked, which tells a caller that sent no WorkerID which one was
  // filled in.
  writeJSON(w, 200, zk::wire::EndpointRegistered{*id, e.WorkerID});
}

void listEndpoints(Server& s, Request& r, Response& w) {
  auto endpoints = zk::store::ListEndpoints(*s.StoreFor(r), r.ctx);
  if (!endpoints) return writeFailure(w, endpoints.error());
  writeJSON(w, 200, *endpoints);
}

void deleteEndpoint(Server& s, Request& r, Response& w) {
  auto res = zk::store::DeleteEndpoint(*s.StoreFor(r), r.ctx, r.PathValue("id"));
  if (!res) return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void setEndpointAvailable(Server& s, Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  auto& st = *s.StoreFor(r);
  // The route names only the endpoint, so the worker behind it has to be looked up before the
  // caller can be checked against it.
  auto linked = zk::store::EndpointWorker(st, r.ctx, id);
  if (!linked) return writeFailure(w, linked.error());
  // An endpoint linked to no worker (an admin's) is no runner's to switch.
  if (*linked &&
      !callerActsForHolder(s, r, w, **linked, "endpoint " + id + " is linked to", "POST /endpoints/{id}/available")) {
    return;
  }
  zk::wire::EndpointAvailability body;
  if (!readJSONBody(r, w, body)) return;
  if (auto res = zk::store::SetEndpointAvailable(st, r.ctx, id, body.Available); !res)
    return writeFailure(w, res.error());
  w.SetStatus(204);
}

// Hosted has three states: true, false and unset. This route sets the first two, and
// clearEndpointHosted restores the third.
void setEndpointHosted(Server& s, Request& r, Response& w) {
  zk::wire::EndpointHosted body;
  if (!readJSONBody(r, w, body)) return;
  // Tests whether the field is present, not its value: {"hosted":false} passes, while {} gets the
  // 400.
  if (!body.Hosted) {
    writeError(w, 400, "body must set \"hosted\" to true or false (DELETE this route to unset it)");
    return;
  }
  const std::string id = r.PathValue("id");
  if (auto res = zk::store::SetEndpointHosted(*s.StoreFor(r), r.ctx, id, *body.Hosted); !res)
    return writeFailure(w, res.error(), {}, {400});
  writeJSON(w, 200, zk::wire::EndpointHostedAnswer{id, body.Hosted});
}

void clearEndpointHosted(Server& s, Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  if (auto res = zk::store::ClearEndpointHosted(*s.StoreFor(r), r.ctx, id); !res)
    return writeFailure(w, res.error(), {}, {400});
  // Answers with no value rather than false, since unset and false are different states.
  writeJSON(w, 200, zk::wire::EndpointHostedAnswer{id, std::nullopt});
}

}  // namespace zk::api
