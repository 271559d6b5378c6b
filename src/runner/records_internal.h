// What the stages leave behind them: spend rows booked per serving
// endpoint, a diagnostic row for how each stage ended, and the transcript of
// each coding conversation kept on this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/client.h"
#include "llm/llm.h"
#include "seat/config.h"
#include "wire/task.h"

namespace zk::runner {

class seatIdentity;
class modelEndpoints;

// Milliseconds since start: a stage's diagnostic duration.
inline int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Best effort throughout: a row the coordinator refuses, or a transcript
// that cannot be written, is logged and costs that row or file only. It
// keeps no state of its own, so any thread may write through it.
class stageRecords {
 public:
  stageRecords(const seatIdentity& id, const modelEndpoints& models);

  // ---- spend ----
  // One row on endpoint_id ("" books on the first endpoint), priced at its
  // registered rates, else the first configured endpoint's.
  void ledgerTokens(const base::Context& ctx, const std::string& task_id, const std::string& endpoint_id,
                    int64_t tokens_in, int64_t tokens_out, const std::string& stage) const;
  // One row per endpoint that served the stage's calls through provider.
  void ledgerServed(const base::Context& ctx, const std::string& task_id, llm::Provider* provider,
                    const std::string& model, int64_t tokens_in, int64_t tokens_out, const std::string& stage) const;

  // ---- diagnostics ----
  void emitDiagOK(const base::Context& ctx, const wire::Task& task, const std::string& model, int64_t dur_ms,
                  int64_t tokens_in, int64_t tokens_out, const std::string& stage) const;
  void emitDiagFail(const base::Context& ctx, const wire::Task& task, const std::string& model, int64_t dur_ms,
                    const std::string& err_class, const std::string& detail) const;
  void emitReviewOK(const base::Context& ctx, const wire::Task& task, const std::string& model, int64_t dur_ms,
                    int64_t tokens_in, int64_t tokens_out) const;
  void emitReviewFail(const base::Context& ctx, const wire::Task& task, const std::string& model, int64_t dur_ms,
                      const std::string& err_class, const std::string& detail) const;

  // ---- transcripts ----
  // Writes the conversation (when there is one), then prunes.
  void persistTranscript(const std::string& task_id, const std::string& stage,
                         const std::vector<llm::Message>& messages) const;
  void pruneTranscriptsIfEnabled() const;

 private:
  void appendDiag(const base::Context& ctx, const wire::DiagEntry& row) const;

  // Set when made, read-only after.
  const seatIdentity& id_;
  const modelEndpoints& models_;
  const seat::Config& cfg_;
  ::zk::client::Client* const client_;
};

}  // namespace zk::runner
