// Sign-on providers' documents (the OpenID discovery document, the SAML
// identity provider's metadata), which routes anyone may call need: each is
// kept for a while, so that anonymous callers do not make the coordinator
// call the provider on every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/sso_internal.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "saml/saml.h"

namespace zk::api {

// A provider's endpoints and keys change when it is set up anew, which is
// rare: five minutes pick such a change up soon, and a flood of anonymous
// sign-on starts makes one fetch per provider in that time.
inline constexpr std::chrono::minutes kSignOnDocTTL{5};
// A failed fetch is kept shorter: a provider back up is used again soon, and
// one that is down is not asked again for each caller.
inline constexpr std::chrono::seconds kSignOnDocFailureTTL{30};
// Documents kept at once, one per tenant and provider; past that the one
// that expires first gives way, which costs only a fetch.
inline constexpr std::size_t kSignOnDocsKept = 1024;

template <class T>
class signOnDocCache {
 public:
  explicit signOnDocCache(const base::Clock& clock, std::size_t max = kSignOnDocsKept) : clock_(clock), max_(max) {}

  // The document kept under key, else fetch's, kept from then on. One fetch
  // per key at a time: the others wait for it (at most the fetch's own
  // time-out). A fetch that failed because its caller's context ended tells
  // nothing of the provider and is not kept.
  base::Result<T> Get(const base::Context& ctx, const std::string& key, const std::function<base::Result<T>()>& fetch) {
    std::shared_ptr<slot> s;
    {
      std::lock_guard lock(mu_);
      if (auto kept = freshLocked(key)) return *kept;
      s = slotLocked(key);
    }
    std::lock_guard fetching(s->fetching);
    {
      std::lock_guard lock(mu_);
      if (s->value && clock_.Now() < s->until) return *s->value;
    }
    base::Result<T> got = fetch();
    if (!got && ctx.Err()) return got;
    std::lock_guard lock(mu_);
    s->value = got;
    s->until = clock_.Now() + (got ? std::chrono::seconds(kSignOnDocTTL) : kSignOnDocFailureTTL);
    return got;
  }

  // Drops every document kept under a key that begins with prefix.
  void Forget(const std::string& prefix) {
    std::lock_guard lock(mu_);
    for (auto it = slots_.lower_bound(prefix); it != slots_.end() && it->first.starts_with(prefix);) {
      it = slots_.erase(it);
    }
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  struct slot {
    std::mutex fetching;                   // held by the one fetch of the key
    std::optional<base::Result<T>> value;  // guarded by the cache's mu_, as is until
    std::chrono::system_clock::time_point until;
  };

  std::optional<base::Result<T>> freshLocked(const std::string& key) const {
    auto it = slots_.find(key);
    if (it == slots_.end() || !it->second->value || clock_.Now() >= it->second->until) return std::nullopt;
    return it->second->value;
  }

  // The key's slot, made when missing; a full cache first drops what has
  // expired, then the slot that expires first. A dropped slot whose fetch
  // runs still answers its waiters; its result is only not kept.
  std::shared_ptr<slot> slotLocked(const std::string& key) {
    if (auto it = slots_.find(key); it != slots_.end()) return it->second;
    if (slots_.size() >= max_) {
      const auto now = clock_.Now();
      std::erase_if(slots_, [&](const auto& kv) { return kv.second->value && now >= kv.second->until; });
    }
    if (slots_.size() >= max_) {
      auto first = slots_.begin();
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->second->until < first->second->until) first = it;
      }
      slots_.erase(first);
    }
    return slots_[key] = std::make_shared<slot>();
  }

  const base::Clock& clock_;
  const std::size_t max_;
  mutable std::mutex mu_;  // guards slots_ and each slot's value and until
  std::map<std::string, std::shared_ptr<slot>> slots_;
};

// The key of a provider's document for a request: its tenant ("" on a
// single host) and the document's address.
inline std::string signOnDocKey(const std::string& tenant, const std::string& url) { return tenant + "\n" + url; }

// The documents a Server keeps, by tenant and provider address.
struct SignOnDocs {
  explicit SignOnDocs(const base::Clock& clock) : OIDC(clock), SAML(clock) {}
  // A tenant's sign-on set up anew reads its provider afresh: an admin who
  // mended the provider need not wait out what was kept.
  void Forget(const std::string& tenant) {
    OIDC.Forget(signOnDocKey(tenant, ""));
    SAML.Forget(signOnDocKey(tenant, ""));
  }
  signOnDocCache<oidcEndpoints> OIDC;
  signOnDocCache<saml::IDPMetadata> SAML;
};

}  // namespace zk::api
