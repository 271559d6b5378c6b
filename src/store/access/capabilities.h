// Who may do what: the capability vocabulary, the roles and their order, the
// authenticated caller a request carries, the refusals of the store's
// permission checks, and the measured model capability scores.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/store.h"
#include "wire/common.h"
#include "wire/fleet.h"
#include "wire/tokens.h"

namespace zk::store {

// ---- capabilities ----

// Sentinel of a required capability outside the vocabulary.
const Error& ErrUnknownCapability();

// can-land, can-review or is-lead after trimming; never an image model.
bool IsPrivilegedCapability(std::string_view cap);

// A registration asked for privileged capabilities its token does not carry.
class CapabilityGrantRefusal : public base::ErrorImpl {
 public:
  CapabilityGrantRefusal(wire::StrList caps, std::string caller, std::string role)
      : Caps(std::move(caps)), Caller(std::move(caller)), Role(std::move(role)) {}
  std::string Message() const override;

  wire::StrList Caps;  // trimmed, once each, byte order
  std::string Caller;
  std::string Role;
};

// Refuses privileged capabilities that the caller's token was not granted.
// No caller (authentication off, internal call) and administrators pass.
Result<> CheckCapabilityGrant(const base::Context& ctx, const wire::StrList& requested);

// ---- roles and the caller ----

// ctx carrying a copy of the authenticated caller.
base::Context WithPrincipal(const base::Context& ctx, const wire::Principal& p);

// A first registration as a session seat under a token not marked
// session-capable.
class SessionKindRefusal : public base::ErrorImpl {
 public:
  SessionKindRefusal(std::string worker, std::string token_id, std::string caller, std::string role)
      : Worker(std::move(worker)), TokenID(std::move(token_id)), Caller(std::move(caller)), Role(std::move(role)) {}
  std::string Message() const override;

  std::string Worker;
  std::string TokenID;
  std::string Caller;
  std::string Role;
};

Result<> CheckSessionKindGrant(const base::Context& ctx, std::string_view worker_name);

// ---- model capability scores ----

Result<> SetModelCapability(Store& s, const base::Context& ctx, std::string_view model, double score);
// 0 when the model has no score or the read fails.
double ModelCapabilityScore(Store& s, const base::Context& ctx, std::string_view model);
// Highest score first.
Result<std::vector<wire::ModelCapability>> ListModelCapability(Store& s, const base::Context& ctx);

// Checks a task's required capabilities: blanks are skipped, "image-model:*"
// is accepted, a retired name and an unknown name are refused.
Result<> ValidateCapabilities(const wire::StrList& caps);

// The caller ctx carries, or nullptr when none is known.
const wire::Principal* PrincipalOf(const base::Context& ctx);

}  // namespace zk::store
