/*
 * Lists, shows, stores, validates and removes pipeline definitions through the coordinator's
 * /pipeline-config routes. Show and remove name the definition in the query, while store and
 * validate send the whole definition as the body. Those four put the quoted definition name in the
 * text handed to answerOf.
 */
#include "cli/routes_pipelines.h"

#include "base/url.h"
#include "cli/client_internal.h"

namespace zk::cli {

Result<std::vector<wire::PipelineDefSummary>> ListPipelineDefinitions(const Client& c, const base::Context& ctx) {
  auto got = answerOf<wire::PipelineDefList>(c, ctx, "GET", "/pipeline-config", kNoBody, "list pipeline definitions");
  if (!got) return base::Fail(got.error());
  // Unwraps the list from its enclosing record, moving it because the local answer is about to go
  // away.
  return std::move(got->Definitions);
}

Result<PipelineDefDetail> GetPipelineDefinition(const Client& c, const base::Context& ctx, const std::string& name) {
  return answerOf<PipelineDefDetail>(c, ctx, "GET", "/pipeline-config?name=" + base::QueryEscape(name), kNoBody,
                                     base::Sprintf("show pipeline definition %q", name));
}

// No separate name is passed: the definition's own Name is what the coordinator receives and what
// the label quotes.
Result<wire::PipelineStored> SetPipelineDefinition(const Client& c, const base::Context& ctx,
                                                   const config::Definition& definition) {
  return answerOf<wire::PipelineStored>(c, ctx, "POST", "/pipeline-config", &definition,
                                        base::Sprintf("set pipeline definition %q", definition.Name));
}

// Sends the same body as SetPipelineDefinition, but to /validate. A successful Result only means
// that an answer arrived; the outcome of the validation is in the returned record.
Result<wire::PipelineValidation> ValidatePipelineDefinition(const Client& c, const base::Context& ctx,
                                                            const config::Definition& definition) {
  return answerOf<wire::PipelineValidation>(c, ctx, "POST", "/pipeline-config/validate", &definition,
                                            base::Sprintf("validate pipeline definition %q", definition.Name));
}

// Unlike the deletes that use callOf, this one decodes an answer, so the caller gets a
// PipelineRemoval back.
Result<wire::PipelineRemoval> DeletePipelineDefinition(const Client& c, const base::Context& ctx,
                                                       const std::string& name) {
  return answerOf<wire::PipelineRemoval>(c, ctx, "DELETE", "/pipeline-config?name=" + base::QueryEscape(name), kNoBody,
                                         base::Sprintf("remove pipeline definition %q", name));
}

}  // namespace zk::cli
