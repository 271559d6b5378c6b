// Pure helpers of the worker registry and the model endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/records.h"

namespace zk::store {

// Sentinels of the worker registry, recognised through wrapping.
const Error& ErrWorkerNameRequired();  // "a worker name is required"
const Error& ErrWorkerNameMismatch();  // heartbeat for another seat's id

// Refuses a name that is empty after trimming white space.
Result<> ValidateWorkerName(std::string_view name);

// A copy with the values of the gated keys trimmed.
JSONMap NormalizeGatedMetadata(const JSONMap& metadata);

// A non-administrator would have changed set gated metadata keys.
class GatedMetadataRefusal : public base::ErrorImpl {
 public:
  explicit GatedMetadataRefusal(StrList fields) : Fields(std::move(fields)) {}
  std::string Message() const override;
  StrList Fields;
};

// The capability tier guessed from a model name (0 when nothing fits).
int64_t TierForModel(std::string_view model);

}  // namespace zk::store
