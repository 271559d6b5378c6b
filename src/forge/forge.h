// The code forges that hold the projects' repositories: one stateless
// provider per forge dialect, picked from a registry by provider name, and a
// project's forge integration record.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zk::forge {

using base::Error;
using base::Result;

// A project's forge integration. The store keeps the token sealed and hands
// it out here in the clear.
struct Config {
  std::string Project;
  std::string Provider;   // as configured; lookups normalise it
  std::string ServerURL;  // empty for a provider's hosted service
  std::string Repo;       // "owner/name", or the project path on GitLab
  std::string Token;
  bool Derived = false;   // built from the default forge; never serialised
  bool GenericMergeTitle = false;
};

template <class Io>
void JSONFields(Io& io, Config& c) {
  io.Field("project", c.Project);
  io.Field("provider", c.Provider);
  io.Field("serverUrl", c.ServerURL);
  io.Field("repo", c.Repo);
  io.Field("token", c.Token);
  io.Field("genericMergeTitle", c.GenericMergeTitle);
}

// The contract of one forge dialect. Providers hold no state: one value
// serves every project and every call.
class Provider {
 public:
  virtual ~Provider() = default;
};

// The provider registered under the normalised name (trimmed, lower case,
// "" and "gitea" read as "forgejo"). An unknown name fails with
// "unsupported forge provider %q (supported: forgejo, github, gitlab)".
Result<const Provider*> Get(std::string_view name);

}  // namespace zk::forge
