// Project policies and dispatch egress: whether a worker's work would stay on
// this host or the fleet's own networks. Every judgement fails closed.

#include <cctype>

#include "base/format.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "store/codecs_internal.h"
#include "store/events_internal.h"
#include "store/fleet/policy.h"
#include "store/fleet/policy_internal.h"
#include "store/settings.h"
#include "store/store_internal.h"
#include "store/vocab_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::ProjectPolicy;
using wire::StrList;

namespace {

// Named in the verdict reasons, so an operator can see which network list was applied.
constexpr std::string_view kLocalNetworksKey = "local_networks";

// A missing row reported with a fixed text that stays recognisable as
// not found.
Error notFound(std::string message) { return base::WrapWithMessage(std::move(message), {base::ErrNoRows()}); }

// A letter first, then letters, digits, "+", "-" or ".". The casts matter because the cctype
// functions are undefined for negative char values.
bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A URL's user part may hold only these; anything else (a backslash above
// all) makes other URL readers see a different host than the one after "@".
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The host name of an address written as a URL ("http://h:1/x", "//h"),
// without port or brackets; nullopt when it is not such a URL or has no
// host part. A host part of only a port ("http://:80") gives "".
std::optional<std::string> urlHostname(std::string_view addr) {
  std::string_view rest;
  size_t sep = addr.find("://");
  if (sep != std::string_view::npos && validScheme(addr.substr(0, sep))) {
    rest = addr.substr(sep + 3);
  } else if (addr.starts_with("//")) {
    rest = addr.substr(2);
  } else {
    return std::nullopt;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  std::string_view host;
  // An IPv6 literal has colons of its own, so the brackets and not the last colon mark its end:
  // "[::1]:80" gives "::1".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    // Without a port rfind returns npos, and substr then keeps the whole authority.
    host = authority.substr(0, authority.rfind(':'));
  }
  return std::string(host);
}

// The host of "host:port" or "[host]:port"; nullopt when it does not split.
std::optional<std::string> splitHost(std::string_view addr) {
  if (addr.starts_with("[")) {
    size_t close = addr.find(']');
    // The size test comes before the index, so addr[close + 1] stays in range. "[::1]" without a
    // port does not split.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    if (addr.substr(close + 2).find(':') != std::string_view::npos) return std::nullopt;
    return std::string(addr.substr(1, close - 1));
  }
  // A bare IPv6 address must not be taken for host and port. For "::1" the last colon leaves ":"
  // as the host, which still holds a colon, so the result is nullopt and AddressIsLocal tries the
  // full text as an IP.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  return std::string(host);
}

// The worker's registered capabilities.
Result<StrList> workerCapabilities(Store& s, std::string_view worker_id) {
  // An unknown worker id comes back as an error, not as an empty list, so DispatchEgress cannot
  // mistake it for a worker without capabilities.
  auto row = db(s).QueryRow("SELECT capabilities FROM workers WHERE id = ?", {worker_id});
  if (!row) return Fail(row.error());
  RowReader c(*row);
  auto caps = scanStrList(c);
  if (!caps) return caps;
  return c.Done(std::move(*caps));
}

}  // namespace

AddressLocality AddressIsLocal(std::string_view address, const std::vector<base::IPPrefix>& networks) {
  std::string addr = base::TrimSpace(address);
  if (addr.empty()) return {false, "the endpoint records no address"};
  std::string host;
  if (auto h = urlHostname(addr)) {
    host = *h;
  } else if (auto h = splitHost(addr)) {
    host = *h;
  } else {
    host = addr;
  }
  if (host.empty()) return {false, base::Sprintf("%q has no host part", address)};
  if (base::EqualFold(host, "localhost")) return {true, ""};
  auto ip = base::ParseIP(host);
  if (!ip) return {false, base::Sprintf("%q is a hostname, and a name is not resolved here", host)};
  // Loopback needs no configuration, so it is local even when the network list is empty.
  if (ip->IsLoopback()) return {true, ""};
  for (const base::IPPrefix& p : networks) {
    if (p.Contains(*ip)) return {true, ""};
  }
  return {false, base::Sprintf("%s is outside every configured fleet network", host)};
}

// Returns the reason for the first capability that cannot be cleared, or "" when none stands in
// the way. Anything unrecognised falls through to the last return and is refused, so a new
// capability blocks local dispatch until it is classified. Provider names in linked_providers must
// already be lower case.
std::string capTransportsAreLinked(const StrList& caps, const std::set<std::string>& linked_providers) {
  for (const std::string& cap : caps) {
    if (wire::Contains(egressClassifiedCapabilities(), cap)) continue;
    if (cap == "can-session")
      return "it advertises can-session, so it delivers work through a session transport that can reach a hosted "
             "model regardless of its endpoints";
    if (cap == "gpu-render") {
      // A linked render endpoint is enough because DispatchEgress has already put every linked
      // endpoint through its own checks before calling this.
      if (linked_providers.contains("render")) continue;
      return "it advertises gpu-render with no linked render endpoint, so where its GPU work runs is unknown (render "
             "registration is non-fatal, so a remote target that failed to register looks the same as none)";
    }
    if (cap == "image-gen" || cap.starts_with("image-model:"))
      return base::Sprintf(
          "it advertises %q, whose transport is the image endpoint (cfg.SD.Endpoint) and is never registered as a "
          "linked endpoint, so a remote image backend cannot be ruled out",
          cap);
    return base::Sprintf("it advertises %q, which no egress classification covers, so its data path is unknown", cap);
  }
  return "";
}

// ---- project policy ----

Result<> SetProjectPolicy(Store& s, const base::Context& ctx, std::string_view project, bool local_only,
                          std::string_view command_mode, const StrList& allowed_commands) {
  // The arguments are checked before the database is touched, so a rejected policy leaves the old
  // one in force. The upsert replaces all three settings at once; a caller changing one must pass
  // the others again.
  if (project.empty()) return Fail(base::NewError("project is required"));
  if (!command_mode.empty() && command_mode != "strict")
    return Fail(Errorf("set project policy: unknown command mode %q (want %q or empty for permissive)", command_mode,
                       "strict"));
  if (command_mode == "strict" && allowed_commands.empty())
    return Fail(
        Errorf("set project policy: strict mode with an empty allowlist would refuse every command for "
               "project %q — pass --allow-command, or leave the mode permissive",
               project));
  if (Error e = ctx.Err()) return Fail(Errorf("set project policy: %w", e));
  auto allowed = wire::EncodeStrList(allowed_commands);
  if (!allowed) return Fail(Errorf("set project policy: %w", allowed.error()));
  auto r = db(s).Exec(
      "INSERT INTO project_policy (project, local_only, command_mode, allowed_commands) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(project) DO UPDATE SET local_only = excluded.local_only, command_mode = excluded.command_mode, "
      "allowed_commands = excluded.allowed_commands",
      {project, local_only ? 1 : 0, command_mode, *allowed});
  if (!r) return Fail(Errorf("set project policy: %w", r.error()));
  return {};
}

// Keeps three outcomes apart: an error when the policy could not be read, an empty optional when
// the project has none, and otherwise the policy. LocalOnly depends on the first two staying
// distinct.
Result<std::optional<ProjectPolicy>> GetProjectPolicy(Store& s, const base::Context& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(Errorf("get project policy: %w", e));
  auto row = db(s).QueryRow(
      "SELECT COALESCE(local_only, 0), COALESCE(command_mode, ''), allowed_commands FROM project_policy "
      "WHERE project = ?",
      {project});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<ProjectPolicy>();
    return Fail(Errorf("get project policy: %w", row.error()));
  }
  RowReader c(*row);
  ProjectPolicy p;
  p.Project = std::string(project);
  p.LocalOnly = c.Int() != 0;
  p.CommandMode = c.Text();
  auto allowed = scanStrList(c);
  if (!allowed) return Fail(Errorf("get project policy: %w", allowed.error()));
  p.AllowedCommands = std::move(*allowed);
  if (auto r = c.Done(); !r) return Fail(Errorf("get project policy: %w", r.error()));
  return std::optional<ProjectPolicy>(std::move(p));
}

// Succeeds even when there was no policy to delete. Afterwards LocalOnly answers false for the
// project.
Result<> DeleteProjectPolicy(Store& s, const base::Context& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(Errorf("delete project policy: %w", e));
  auto r = db(s).Exec("DELETE FROM project_policy WHERE project = ?", {project});
  if (!r) return Fail(Errorf("delete project policy: %w", r.error()));
  return {};
}

bool LocalOnly(Store& s, const base::Context& ctx, std::string_view project) {
  auto p = GetProjectPolicy(s, ctx, project);
  // The bool result has no room for the error, so it goes to the log. A cancelled context ends up
  // here too and also yields true.
  if (!p) {
    base::Logf(
        "local-only: project %q policy could not be read, so the project is treated as LOCAL-ONLY until it "
        "can be: %v",
        project, p.error());
    return true;
  }
  // A project without a policy is not local-only.
  return *p && (*p)->LocalOnly;
}

// ---- dispatch egress ----

base::WithError<wire::DispatchEgress> DispatchEgress(Store& s, const base::Context& ctx, std::string_view worker_id) {
  using Verdict = wire::DispatchEgress;
  // Builds the refusals below. The error beside the verdict is set when something could not be
  // read; a refusal reached by judgement carries an empty Error, so callers can tell "not local"
  // from "could not find out".
  auto notLocal = [](std::string reason, int64_t linked = 0) {
    Verdict v;
    v.Reason = std::move(reason);
    v.Linked = linked;
    return v;
  };
  if (worker_id.empty()) return {notLocal("no worker id, so no endpoint can be linked to it"), Error()};

  auto nets = LocalNetworks(s, ctx);
  if (!nets)
    return {notLocal(base::Sprintf("the fleet network list (%s) could not be read, so no address can be called local",
                                   kLocalNetworksKey)),
            nets.error()};
  const auto& [networks, networks_text] = *nets;

  if (Error e = ctx.Err())
    return {notLocal(base::Sprintf("worker %s could not be read", worker_id)),
            Errorf("dispatch egress for worker %s: %w", worker_id, e)};
  auto caps = workerCapabilities(s, worker_id);
  if (!caps)
    return {notLocal(base::Sprintf("worker %s could not be read", worker_id)),
            Errorf("dispatch egress for worker %s: %w", worker_id, caps.error())};

  // hosted is selected without COALESCE because NULL means the operator has not decided, which is
  // treated differently from 0. The rowid order keeps the reported endpoint the same from call to
  // call when several would fail.
  auto rows = db(s).Query(
      "SELECT COALESCE(id, ''), COALESCE(address, ''), COALESCE(provider, ''), COALESCE(model, ''), hosted "
      "FROM endpoints WHERE worker_id = ? ORDER BY rowid",
      {worker_id});
  if (!rows)
    return {notLocal("the worker's endpoints could not be read"),
            Errorf("dispatch egress for worker %s: %w", worker_id, rows.error())};
  // Without this check an endpoint-less worker would pass the loop below untested.
  if (rows->empty())
    return {notLocal(base::Sprintf("worker %s has no linked endpoint, so where its work would run is unknown (an "
                                   "interactive session seat registers exactly this way)",
                                   worker_id)),
            Error()};

  const int64_t linked = static_cast<int64_t>(rows->size());
  std::set<std::string> providers;
  StrList unmarked;
  // Every endpoint has to pass; the first that does not decides the verdict for the whole worker.
  for (const Row& row : *rows) {
    RowReader c(row);
    std::string id = c.Text(), address = c.Text(), provider = c.Text(), model = c.Text();
    std::optional<int64_t> hosted = c.OptInt();
    if (auto r = c.Done(); !r)
      return {notLocal("the worker's endpoints could not be read"),
              Errorf("dispatch egress for worker %s: %w", worker_id, r.error())};
    // Lower-cased because capTransportsAreLinked looks for "render" exactly, so a provider stored
    // as "Render" still counts.
    providers.insert(base::ToLower(provider));
    if (hosted && *hosted == 1)
      return {notLocal(base::Sprintf("worker %s reaches endpoint %s (%s), which an operator declared HOSTED: its "
                                     "model runs somewhere else whatever its address",
                                     worker_id, id, address),
                       linked),
              Error()};
    // With no operator decision the model name decides. An endpoint that gets past it is
    // remembered, so the verdict can show which ones rest on this default.
    if (!hosted) {
      if (std::string why = wire::HostedModelName(model); !why.empty())
        return {notLocal(base::Sprintf("worker %s reaches endpoint %s serving %q, which is hosted by default: %s (an "
                                       "operator who knows otherwise can mark the endpoint not hosted)",
                                       worker_id, id, model, why),
                         linked),
                Error()};
      unmarked.push_back(id);
    }
    // Marking an endpoint not hosted waives the model-name check but not this one: with hosted=0,
    // an address outside the networks is still refused.
    if (auto [local, why] = AddressIsLocal(address, networks); !local)
      return {notLocal(base::Sprintf("worker %s reaches %s, which is not on this host nor in %s=%q: %s", worker_id,
                                     address, kLocalNetworksKey, networks_text, why),
                       linked),
              Error()};
  }
  // Has to follow the loop, since it needs the providers of all the endpoints.
  if (std::string why = capTransportsAreLinked(*caps, providers); !why.empty())
    return {notLocal(base::Sprintf("worker %s: %s", worker_id, why), linked), Error()};

  Verdict v;
  v.Local = true;
  v.Linked = linked;
  v.NotMarkedNotHosted = std::move(unmarked);
  return {std::move(v), Error()};
}

// Stops at the first worker whose verdict is local. The count is of all registered workers, not of
// those examined: if the second of three is local, the result is true with 3. No workers gives
// false, 0 and no error.
LocalWorkerCheck AnyLocalWorker(Store& s, const base::Context& ctx) {
  if (Error e = ctx.Err()) return {false, 0, Errorf("list workers: %w", e)};
  auto rows = db(s).Query("SELECT id FROM workers ORDER BY rowid");
  if (!rows) return {false, 0, Errorf("list workers: %w", rows.error())};
  const int64_t n = static_cast<int64_t>(rows->size());
  for (const Row& row : *rows) {
    RowReader c(row);
    auto id = c.Done(c.Text());
    if (!id) return {false, n, Errorf("list workers: %w", id.error())};
    auto [verdict, err] = DispatchEgress(s, ctx, *id);
    // A worker that cannot be judged ends the search with its error, even if a later one might
    // have been local.
    if (err) return {false, n, err};
    if (verdict.Local) return {true, n, Error()};
  }
  return {false, n, Error()};
}

// ---- the operator's hosted flag ----

namespace {

// Shared by setting and clearing the flag; when set is false, hosted is ignored. The model is
// read, the flag written and the event appended in one transaction, and Commit is reached only
// after each of them succeeded.
Result<> writeEndpointHosted(Store& s, const base::Context& ctx, std::string_view id, bool hosted, bool set) {
  if (base::TrimSpace(id).empty()) return Fail(base::NewError("endpoint id is required"));
  if (Error e = ctx.Err()) return Fail(Errorf("set endpoint hosted: %w", e));
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("set endpoint hosted: %w", tx.error()));
  auto row = (*tx)->QueryRow("SELECT COALESCE(model, ''), COALESCE(worker_id, '') FROM endpoints WHERE id = ?", {id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows()))
      return Fail(notFound(base::Sprintf("no endpoint %q (nothing was changed; `zelto endpoints` lists the ids)", id)));
    return Fail(Errorf("set endpoint hosted: %w", row.error()));
  }
  RowReader c(*row);
  std::string model = c.Text(), worker = c.Text();
  if (auto r = c.Done(); !r) return Fail(Errorf("set endpoint hosted: %w", r.error()));
  // Left empty when clearing, which stores NULL and returns the endpoint to the model-name
  // default.
  std::optional<int64_t> value;
  if (set) value = hosted ? 1 : 0;
  if (auto r = (*tx)->Exec("UPDATE endpoints SET hosted = ? WHERE id = ?", {value, id}); !r)
    return Fail(Errorf("set endpoint hosted: %w", r.error()));
  std::string state = !set ? "unset" : hosted ? "hosted" : "not-hosted";
  std::string text = base::Sprintf("endpoint %s model %q: hosted=%s", id, model, state);
  // Only an explicit "not hosted" can lift the model-name default, so only that case adds the
  // warning. Clearing the flag restores the default and needs none.
  if (set && !hosted) {
    if (std::string why = wire::HostedModelName(model); !why.empty()) {
      text +=
          base::Sprintf(" — OVERRIDES the cloud-model default (%s); local-only projects may now dispatch to it", why);
      base::Logf(
          "endpoint %s: marked NOT hosted although %q is hosted by default (%s); local-only projects may now "
          "dispatch to it",
          id, model, why);
    }
  }
  // Written through the transaction so that the event is committed together with the change it
  // records.
  if (auto r = appendEventOn(**tx, unixNow(s), "endpoint.hosted", "", worker, text); !r) return Fail(r.error());
  return (*tx)->Commit();
}

}  // namespace

Result<> SetEndpointHosted(Store& s, const base::Context& ctx, std::string_view endpoint_id, bool hosted) {
  return writeEndpointHosted(s, ctx, endpoint_id, hosted, true);
}

Result<> ClearEndpointHosted(Store& s, const base::Context& ctx, std::string_view endpoint_id) {
  return writeEndpointHosted(s, ctx, endpoint_id, false, false);
}

// An empty optional means the endpoint exists but carries no decision; an unknown id is an error
// wrapping base::ErrNoRows.
Result<std::optional<bool>> EndpointHosted(Store& s, const base::Context& ctx, std::string_view endpoint_id) {
  if (Error e = ctx.Err()) return Fail(e);
  auto row = db(s).QueryRow("SELECT hosted FROM endpoints WHERE id = ?", {endpoint_id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return Fail(notFound(base::Sprintf("no endpoint %q", endpoint_id)));
    return Fail(row.error());
  }
  RowReader c(*row);
  auto read = c.Done(c.OptInt());
  if (!read) return Fail(read.error());
  const std::optional<int64_t>& hosted = *read;
  if (!hosted) return std::optional<bool>();
  // The same comparison with 1 that DispatchEgress makes, so both read a stored flag alike.
  return std::optional<bool>(*hosted == 1);
}

}  // namespace zk::store
