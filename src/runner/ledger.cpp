// What a stage spent, booked per serving endpoint, and how it ended, as one
// diagnostic row. Best effort: a refused row is logged and costs that row
// only.
#include <algorithm>
#include <numeric>

#include "base/log.h"
#include "runner/fallback_internal.h"
#include "runner/identity_internal.h"
#include "runner/models_internal.h"
#include "runner/records_internal.h"
#include "wire/spend.h"

namespace zk::runner {

namespace {

// Rates are quoted per million tokens. Being a double, it also keeps small counts from dividing to
// zero: 500 tokens at a rate of 3 cost 0.0015.
constexpr double kTokensPerMillion = 1e6;

}  // namespace

// client_ holds the address of the identity's client, so that client has to outlive these records.
stageRecords::stageRecords(const seatIdentity& id, const modelEndpoints& models)
    : id_(id), models_(models), cfg_(id.cfg()), client_(&id.client()) {}

// Books one row and posts it. An empty endpoint_id stands for the seat's own endpoint, which is
// resolved before the price lookup because the rates hang on the id.
void stageRecords::ledgerTokens(const base::Context& ctx, const std::string& task_id, const std::string& endpoint_id,
                                int64_t tokens_in, int64_t tokens_out, const std::string& stage) const {
  wire::LedgerEntry row;
  row.TaskID = task_id;
  row.EndpointID = endpoint_id.empty() ? id_.endpointID() : endpoint_id;
  row.Stage = stage;
  row.TokensIn = tokens_in;
  row.TokensOut = tokens_out;
  double in_rate = 0, out_rate = 0;
  // Registered prices win. An id without a record takes the first configured endpoint's rates and
  // leaves Local unset, since nothing is known about it; with no configured endpoint either, the
  // rates stay 0 and the row costs nothing.
  if (auto it = models_.endpointCosts().find(row.EndpointID); it != models_.endpointCosts().end()) {
    in_rate = it->second.CostInPerMtok;
    out_rate = it->second.CostOutPerMtok;
    row.Local = it->second.Local;
  } else if (!cfg_.Endpoints.empty()) {
    in_rate = cfg_.Endpoints.front().CostInPerMtok;
    out_rate = cfg_.Endpoints.front().CostOutPerMtok;
  }
  // 1,000,000 tokens in at 3 and 500,000 out at 15 give 3 + 7.5 = 10.5.
  row.Cost = static_cast<double>(tokens_in) / kTokensPerMillion * in_rate +
             static_cast<double>(tokens_out) / kTokensPerMillion * out_rate;
  row.FrontierEquivCost =
      wire::FrontierEquivCost(tokens_in, tokens_out, cfg_.FrontierRefInPerMtok, cfg_.FrontierRefOutPerMtok);
  // The counts come from the model's own replies: past the bounds they are
  // booked as the bound, which the coordinator accepts.
  if (wire::ClampLedgerSpend(row)) {
    base::Logf("ledger for %s: %s used %d in, %d out; booked at the bound (%d tokens, %v USD)", task_id, stage,
               tokens_in, tokens_out, wire::kMaxLedgerTokens, wire::kMaxLedgerCost);
  }
  if (auto sent = client_->AddLedger(ctx, row); !sent) base::Logf("ledger for %s: %v", task_id, sent.error());
}

std::string modelEndpoints::endpointForModel(const std::string& model) const {
  // A recorded but empty id counts as no record, so the search goes on.
  if (auto it = modelEndpointID_.find(model); it != modelEndpointID_.end() && !it->second.empty()) return it->second;
  // A model only a later endpoint serves is answered there, without a
  // fallback wrapper to tell: bill that endpoint, at its rates.
  if (auto i = endpointIndexServing(model); i && *i < id_.endpointIDs().size() && !id_.endpointIDs()[*i].empty()) {
    return id_.endpointIDs()[*i];
  }
  return id_.endpointID();
}

// Index 0 means the endpoint asked first for this model, which need not be the first registered
// one, so it goes through endpointForModel. Later indexes read the id list directly, and an index
// outside it gives an empty string for the caller to handle.
std::string modelEndpoints::servingEndpointID(const std::string& model, int64_t index) const {
  if (index == 0) return endpointForModel(model);
  if (index >= 1 && index < static_cast<int64_t>(id_.endpointIDs().size()))
    return id_.endpointIDs()[static_cast<size_t>(index)];
  return "";
}

// Splits a stage's spend over the endpoints that answered. Without a fallback wrapper, or when the
// wrapper recorded nothing, the whole count goes to the endpoint the model resolves to.
void stageRecords::ledgerServed(const base::Context& ctx, const std::string& task_id, llm::Provider* provider,
                                const std::string& model, int64_t tokens_in, int64_t tokens_out,
                                const std::string& stage) const {
  const std::string asked = models_.endpointForModel(model);
  std::vector<servedUsage> served;
  if (fallbackProvider* fb = asFallback(provider)) served = fb->servedSnapshot();
  if (served.empty()) {
    ledgerTokens(ctx, task_id, asked, tokens_in, tokens_out, stage);
    return;
  }
  // Never yields the empty id by way of a missing registration: the spend is billed to the asked
  // endpoint and the log says so.
  auto billed = [&](const servedUsage& s) {
    std::string id = models_.servingEndpointID(model, s.index);
    if (!id.empty()) return id;
    base::Logf("ledger for %s: endpoint %d served %s but has no registered id; billing the asked endpoint", task_id,
               s.index, stage);
    return asked;
  };
  if (served.size() == 1) {
    // The stage's own count is the one to trust for a single endpoint.
    ledgerTokens(ctx, task_id, billed(served.front()), tokens_in, tokens_out, stage);
    return;
  }
  int64_t sum_in = 0, sum_out = 0;
  for (const auto& s : served) {
    ledgerTokens(ctx, task_id, billed(s), s.tokensIn, s.tokensOut, stage);
    sum_in = wire::AddTokenCounts(sum_in, s.tokensIn);
    sum_out = wire::AddTokenCounts(sum_out, s.tokensOut);
  }
  // A difference in either direction is logged, but only a shortfall is booked below.
  if (sum_in != tokens_in || sum_out != tokens_out) {
    base::Logf("ledger for %s: %s served %d/%d tokens across %d endpoints but the stage counted %d/%d", task_id, stage,
               sum_in, sum_out, served.size(), tokens_in, tokens_out);
  }
  if (tokens_in > sum_in || tokens_out > sum_out) {
    // Books what no endpoint accounted for. If the stage counted 200/15 and the endpoints served
    // 150/15, this row is 50/0; the floor of 0 keeps a side that was served in excess from
    // becoming a negative count.
    ledgerTokens(ctx, task_id, asked, std::max<int64_t>(tokens_in - sum_in, 0),
                 std::max<int64_t>(tokens_out - sum_out, 0), stage);
  }
}

// Nothing is returned to the caller, and the log line does not name the task.
void stageRecords::appendDiag(const base::Context& ctx, const wire::DiagEntry& row) const {
  if (auto sent = client_->AppendDiag(ctx, row); !sent) base::Logf("append diag: %v", sent.error());
}

namespace {

// Fills the fields shared by all four events. Token counts, error class and detail keep their
// defaults unless the caller sets them.
wire::DiagEntry diagFor(const seat::Config& cfg, const wire::Task& task, std::string level, std::string event,
                        std::string stage, const std::string& model, int64_t dur_ms) {
  wire::DiagEntry d;
  d.Level = std::move(level);
  d.Event = std::move(event);
  d.Stage = std::move(stage);
  d.TaskID = task.ID;
  d.TaskType = task.Type;
  d.Project = task.Project;
  d.Worker = cfg.Name;
  d.Model = model;
  d.DurMs = dur_ms;
  return d;
}

}  // namespace

// The stage comes from the caller here, while the other three emitters fix theirs.
void stageRecords::emitDiagOK(const base::Context& ctx, const wire::Task& task, const std::string& model,
                              int64_t dur_ms, int64_t tokens_in, int64_t tokens_out, const std::string& stage) const {
  wire::DiagEntry d = diagFor(cfg_, task, "info", "execute_ok", stage, model, dur_ms);
  d.TokensIn = tokens_in;
  d.TokensOut = tokens_out;
  appendDiag(ctx, d);
}

// Always filed under the stage "execute", and without token counts, since the caller has none to
// pass.
void stageRecords::emitDiagFail(const base::Context& ctx, const wire::Task& task, const std::string& model,
                                int64_t dur_ms, const std::string& err_class, const std::string& detail) const {
  wire::DiagEntry d = diagFor(cfg_, task, "error", "execute_fail", "execute", model, dur_ms);
  d.ErrClass = err_class;
  d.Detail = detail;
  appendDiag(ctx, d);
}

void stageRecords::emitReviewOK(const base::Context& ctx, const wire::Task& task, const std::string& model,
                                int64_t dur_ms, int64_t tokens_in, int64_t tokens_out) const {
  wire::DiagEntry d = diagFor(cfg_, task, "info", "review_ok", "review", model, dur_ms);
  d.TokensIn = tokens_in;
  d.TokensOut = tokens_out;
  appendDiag(ctx, d);
}

// Differs from emitDiagFail only in its event and stage, which is how a reader of the rows tells a
// failed review from a failed run.
void stageRecords::emitReviewFail(const base::Context& ctx, const wire::Task& task, const std::string& model,
                                  int64_t dur_ms, const std::string& err_class, const std::string& detail) const {
  wire::DiagEntry d = diagFor(cfg_, task, "error", "review_fail", "review", model, dur_ms);
  d.ErrClass = err_class;
  d.Detail = detail;
  appendDiag(ctx, d);
}

}  // namespace zk::runner
