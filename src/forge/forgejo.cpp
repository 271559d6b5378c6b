// The Forgejo and Gitea provider.
#include "forge/forge_internal.h"

namespace zk::forge {

namespace {

class forgejo final : public Provider {};

}  // namespace

const Provider& forgejoProvider() {
  static const forgejo provider;
  return provider;
}

}  // namespace zk::forge
