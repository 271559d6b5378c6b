// Model endpoints: registration keyed by what the endpoint is, availability,
// the cheapest pick, and whether dispatching to a worker can spend money.
#include "store/fleet/endpoints.h"
#include "base/format.h"
#include "base/text.h"
#include "store/fleet/policy.h"
#include "store/fleet/workers_internal.h"
#include "store/store_internal.h"
#include "wire/fleet.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::Endpoint;

namespace {

// Serves both the SELECTs and the INSERT, so it must stay a list of bare column names.
// readEndpoint and the INSERT's values follow this order; a new column has to be added in all
// three places.
constexpr const char* kEndpointColumns =
    "id, provider, address, model, cost_in_per_mtok, cost_out_per_mtok, capability_tier, context, machine, "
    "available, worker_id";

// Takes its columns from a reader the caller owns, so a query may append further columns and read
// them afterwards. A NULL rate stays unset, which is different from a rate of 0.
Endpoint readEndpoint(RowReader& c) {
  Endpoint e;
  e.ID = c.Text();
  e.Provider = c.Text();
  e.Address = c.Text();
  e.Model = c.Text();
  e.CostInPerMtok = c.OptReal();
  e.CostOutPerMtok = c.OptReal();
  e.CapabilityTier = c.Int();
  e.Context = c.Int();
  e.Machine = c.Text();
  auto available = c.OptInt();
  // NULL counts as available; only a stored 0 turns the endpoint off.
  e.Available = !available || *available != 0;
  e.WorkerID = c.Text();
  return e;
}

Result<Endpoint> scanEndpoint(const Row& row) {
  RowReader c(row);
  Endpoint e = readEndpoint(c);
  return c.Done(std::move(e));
}

}  // namespace

// Registers an endpoint or refreshes the one already recorded. Identity is provider, address,
// model, machine and worker together, so a repeated registration keeps its id, and the returned id
// may differ from e.ID.
Result<std::string> AddEndpoint(Store& s, const base::Context&, const Endpoint& e) {
  if (auto r = wire::ValidateRates(e); !r) return Fail(r.error());
  if (auto r = zk::wire::ValidateEndpointAddress(e.Address); !r) return Fail(r.error());
  // COALESCE lets a NULL column match an empty field. Should several rows match, the one with the
  // lowest rowid is used.
  auto match = db(s).QueryRow(
      "SELECT id FROM endpoints WHERE COALESCE(provider, '') = ? AND COALESCE(address, '') = ? "
      "AND COALESCE(model, '') = ? AND COALESCE(machine, '') = ? AND COALESCE(worker_id, '') = ? "
      "ORDER BY rowid LIMIT 1",
      {e.Provider, e.Address, e.Model, e.Machine, e.WorkerID});
  if (match) {
    RowReader c(*match);
    std::string id = c.Text();
    if (auto r = c.Done(); !r)
      return Fail(Errorf("lookup endpoint %s/%s/%s: %w", e.Provider, e.Address, e.Model, r.error()));
    // A registration without a rate keeps the stored one: with 3.0 stored and none given, 3.0
    // stays, while a given 0 replaces it. Tier, context and availability are always overwritten.
    auto up = db(s).Exec(
        "UPDATE endpoints SET cost_in_per_mtok = COALESCE(?, cost_in_per_mtok), "
        "cost_out_per_mtok = COALESCE(?, cost_out_per_mtok), capability_tier = ?, context = ?, available = ? "
        "WHERE id = ?",
        {e.CostInPerMtok, e.CostOutPerMtok, e.CapabilityTier, e.Context, e.Available ? 1 : 0, id});
    if (!up) return Fail(Errorf("re-register endpoint: %w", up.error()));
    return id;
  }
  // Only a lookup that found nothing may go on to the insert; after any other failure, inserting
  // could duplicate an existing endpoint.
  if (!base::Is(match.error(), base::ErrNoRows())) {
    return Fail(Errorf("lookup endpoint %s/%s/%s: %w", e.Provider, e.Address, e.Model, match.error()));
  }
  std::string id = e.ID.empty() ? genID() : e.ID;
  auto ins = db(s).Exec(
      std::string("INSERT INTO endpoints (") + kEndpointColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, e.Provider, e.Address, e.Model, e.CostInPerMtok, e.CostOutPerMtok, e.CapabilityTier, e.Context, e.Machine,
       e.Available ? 1 : 0, e.WorkerID});
  if (!ins) return Fail(Errorf("add endpoint: %w", ins.error()));
  return id;
}

// Tells two cases apart: no value means there is no such endpoint, an empty string means it exists
// but is linked to no worker.
Result<std::optional<std::string>> EndpointWorker(Store& s, const base::Context& ctx, std::string_view id) {
  if (Error e = ctx.Err()) return Fail(e);
  auto row = db(s).QueryRow("SELECT COALESCE(worker_id, '') FROM endpoints WHERE id = ?", {id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<std::string>();
    return Fail(Errorf("read endpoint %s: %w", id, row.error()));
  }
  RowReader c(*row);
  std::string worker = c.Text();
  return c.Done(std::optional<std::string>(std::move(worker)));
}

Result<> DeleteEndpoint(Store& s, const base::Context&, std::string_view id) {
  auto r = db(s).Exec("DELETE FROM endpoints WHERE id = ?", {id});
  if (!r) return Fail(Errorf("delete endpoint: %w", r.error()));
  // Deleting an unknown id is an error that callers can recognise as ErrNoRows.
  if (r->RowsAffected == 0) return Fail(Errorf("delete endpoint %q: %w", id, base::ErrNoRows()));
  return {};
}

Result<> SetEndpointAvailable(Store& s, const base::Context&, std::string_view id, bool available) {
  auto r = db(s).Exec("UPDATE endpoints SET available = ? WHERE id = ?", {available ? 1 : 0, id});
  if (!r) return Fail(Errorf("set endpoint available: %w", r.error()));
  return {};
}

Result<std::vector<Endpoint>> ListEndpoints(Store& s, const base::Context&) {
  auto rows = db(s).Query(std::string("SELECT ") + kEndpointColumns + " FROM endpoints ORDER BY id");
  if (!rows) return Fail(Errorf("list endpoints: %w", rows.error()));
  std::vector<Endpoint> out;
  for (const auto& r : *rows) {
    auto e = scanEndpoint(r);
    if (!e) return Fail(Errorf("list endpoints: %w", e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

// Like ListEndpoints, with a flag telling whether each endpoint is marked hosted; NULL counts as
// not hosted.
Result<std::vector<MarkedEndpoint>> ListMarkedEndpoints(Store& s, const base::Context&) {
  auto rows =
      db(s).Query(std::string("SELECT ") + kEndpointColumns + ", COALESCE(hosted, 0) = 1 FROM endpoints ORDER BY id");
  if (!rows) return Fail(Errorf("list endpoints: %w", rows.error()));
  std::vector<MarkedEndpoint> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    RowReader c(r);
    // readEndpoint has to consume its columns first, as the hosted flag is the last one in the
    // row.
    MarkedEndpoint m{readEndpoint(c), false};
    m.Hosted = c.Int() != 0;
    if (auto done = c.Done(); !done) return Fail(Errorf("list endpoints: %w", done.error()));
    out.push_back(std::move(m));
  }
  return out;
}

// Decides whether dispatching to a worker may cost money, and leans towards paid: the one result
// marked unpaid needs at least one linked endpoint and a recorded rate of 0 both ways on all of
// them. When a read fails, the error comes along with a usable paid answer, so a caller that looks
// at the cost alone still errs on the paid side.
base::WithError<wire::DispatchCost> DispatchCost(Store& s, const base::Context& ctx, std::string_view worker_id) {
  using Cost = wire::DispatchCost;
  if (worker_id.empty()) return {Cost{true, 0, "no worker id, so no endpoint can be linked to it", false}, Error()};
  // Counts the linked endpoints and those not proven free, where a missing rate counts as not
  // free. Two endpoints at 0/0 and 0/NULL give 2 and 1, hence paid. The outer COALESCE is for a
  // worker with no endpoints, where SUM yields NULL.
  auto row = db(s).QueryRow(
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN cost_in_per_mtok IS NULL OR cost_out_per_mtok IS NULL "
      "OR cost_in_per_mtok <> 0 OR cost_out_per_mtok <> 0 THEN 1 ELSE 0 END), 0) "
      "FROM endpoints WHERE worker_id = ?",
      {worker_id});
  if (!row) {
    return {Cost{true, 0, "endpoint cost could not be read", false},
            Errorf("dispatch cost for worker %s: %w", worker_id, row.error())};
  }
  RowReader c(*row);
  int64_t linked = c.Int();
  int64_t unfree = c.Int();
  if (auto r = c.Done(); !r)
    return {Cost{true, 0, "endpoint cost could not be read", false},
            Errorf("dispatch cost for worker %s: %w", worker_id, r.error())};
  // Linked endpoints settle the matter; the worker's kind is looked at only when there are none.
  if (linked > 0) {
    if (unfree == 0) return {Cost{false, linked, "", false}, Error()};
    return {Cost{true, linked,
                 base::Sprintf("%d of worker %s's %d linked endpoint(s) bill a non-zero or unrecorded rate", unfree,
                               worker_id, linked),
                 false},
            Error()};
  }
  auto kind = workerRecordedKind(s, ctx, worker_id);
  if (!kind) {
    return {Cost{true, 0,
                 base::Sprintf("worker %s has no linked endpoint and its registration could not be read, so its "
                               "dispatch counts as paid",
                               worker_id),
                 false},
            Errorf("dispatch cost for worker %s: %w", worker_id, kind.error())};
  }
  // Still paid, but the last field is true here alone, to mark a cost in quota rather than in
  // dollars.
  if (*kind == "session") {
    return {Cost{true, 0,
                 base::Sprintf("worker %s is a session seat, so its dispatch is billed against a subscription quota "
                               "rather than in dollars",
                               worker_id),
                 true},
            Error()};
  }
  // Any other kind without a linked endpoint has nothing to prove it free.
  return {Cost{true, 0,
               base::Sprintf("worker %s has no linked endpoint, so its dispatch cost is unproven and counts as paid "
                             "(the runner records the link when it registers; an endpoint with an empty workerId in "
                             "GET /endpoints is unlinked)",
                             worker_id),
               false},
          Error()};
}

// Available endpoints of at least min_tier, cheapest first by output rate; the input rate plays no
// part in the order.
Result<std::vector<Endpoint>> PickEndpoints(Store& s, const base::Context&, int64_t min_tier) {
  // The IS NULL term is 0 for priced rows and 1 for unpriced ones, so output rates of 2, NULL and
  // 0.5 come out as 0.5, 2, NULL. The id breaks ties and keeps the order stable between calls.
  auto rows = db(s).Query(std::string("SELECT ") + kEndpointColumns +
                              " FROM endpoints WHERE available = 1 AND capability_tier >= ? "
                              "ORDER BY cost_out_per_mtok IS NULL, cost_out_per_mtok, id",
                          {min_tier});
  if (!rows) return Fail(Errorf("pick endpoints (minTier %d): %w", min_tier, rows.error()));
  std::vector<Endpoint> out;
  for (const auto& r : *rows) {
    auto e = scanEndpoint(r);
    if (!e) return Fail(Errorf("pick endpoints (minTier %d): %w", min_tier, e.error()));
    // The worker link is not passed on to callers of the pick.
    e->WorkerID.clear();
    out.push_back(std::move(*e));
  }
  return out;
}

Result<Endpoint> PickEndpoint(Store& s, const base::Context& ctx, int64_t min_tier) {
  auto list = PickEndpoints(s, ctx, min_tier);
  if (!list) return Fail(list.error());
  // No match is reported as ErrNoRows, so front below has an element to take.
  if (list->empty()) return Fail(Errorf("pick endpoint (minTier %d): %w", min_tier, base::ErrNoRows()));
  return std::move(list->front());
}

// Returns one line for each endpoint whose rates an operator ought to look at; an empty list means
// there is nothing to report.
Result<std::vector<std::string>> RateAuditLines(Store& s, const base::Context& ctx) {
  if (Error e = ctx.Err()) return Fail(e);
  // An endpoint at 0 in and NULL out is not selected, because comparing with NULL is never true.
  // One at -1 in and NULL out is, through its negative rate.
  auto rows = db(s).Query(
      "SELECT COALESCE(id, ''), COALESCE(provider, ''), COALESCE(model, ''), COALESCE(address, ''), "
      "COALESCE(worker_id, ''), cost_in_per_mtok, cost_out_per_mtok FROM endpoints "
      "WHERE (cost_in_per_mtok = 0 AND cost_out_per_mtok = 0) OR cost_in_per_mtok < 0 OR cost_out_per_mtok < 0 "
      "ORDER BY id");
  if (!rows) return Fail(Errorf("read endpoint rates: %w", rows.error()));
  std::vector<std::string> lines;
  auto rate = [](const std::optional<double>& r) { return r ? base::Sprintf("%.4f", *r) : std::string("unpriced"); };
  for (const Row& row : *rows) {
    RowReader c(row);
    // These declarators are evaluated left to right, which matches the column order of the query.
    const std::string id = c.Text(), provider = c.Text(), model = c.Text(), address = c.Text(), worker = c.Text();
    auto in = c.OptReal();
    auto out = c.OptReal();
    if (auto r = c.Done(); !r) return Fail(Errorf("read endpoint rates: %w", r.error()));
    std::string verdict;
    // The query admits two cases, both rates 0 or at least one below 0, so the else branch holds a
    // negative rate.
    if (in && out && *in == 0 && *out == 0) {
      // A runner registers the models of its own Ollama server free, as they
      // are, and so does zelto init for the Ollama server on its own machine:
      // nothing for an operator to confirm at every start.
      if (base::EqualFold(provider, "ollama") && (!worker.empty() || AddressIsLocal(address, {}).Local)) continue;
      verdict =
          "is recorded FREE (0 in, 0 out); confirm it is free (zelto endpoints --zero-rate lists every such "
          "endpoint), or re-register it with its rates (costInPerMtok and costOutPerMtok in the runner's "
          "configuration, or zelto endpoint add --cost-in --cost-out)";
    } else {
      // An unset rate prints as unpriced: -0.5 in with no output rate reads "in -0.5000, out
      // unpriced".
      verdict =
          base::Sprintf("holds a NEGATIVE rate (in %s, out %s) and reads paid; re-register it", rate(in), rate(out));
    }
    lines.push_back(base::Sprintf("endpoint rate audit: %s %s/%s at %q (worker %q) %s", id, provider, model, address,
                                  worker, verdict));
  }
  return lines;
}

}  // namespace zk::store
