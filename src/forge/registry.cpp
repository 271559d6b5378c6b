// The provider registry, filled once on first use and read-only afterwards.
#include <map>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "forge/forge_internal.h"

namespace zk::forge {

namespace {

const std::map<std::string, const Provider*>& registry() {
  static const std::map<std::string, const Provider*> providers = [] {
    std::map<std::string, const Provider*> m;
    m.emplace("forgejo", &forgejoProvider());
    m.emplace("github", &gitHubProvider());
    m.emplace("gitlab", &gitLabProvider());
    return m;
  }();
  return providers;
}

}  // namespace

std::string normalize(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  if (n.empty() || n == "gitea") return "forgejo";
  return n;
}

Result<const Provider*> Get(std::string_view name) {
  const auto& reg = registry();
  if (auto it = reg.find(normalize(name)); it != reg.end()) return it->second;
  std::string supported;
  for (const auto& [n, p] : reg) {  // map order is byte order
    if (!supported.empty()) supported += ", ";
    supported += n;
  }
  return base::Fail(base::Errorf("unsupported forge provider %q (supported: %s)", name, supported));
}

}  // namespace zk::forge
