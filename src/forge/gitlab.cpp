// The GitLab provider.
#include "forge/forge_internal.h"

namespace zk::forge {

namespace {

class gitLab final : public Provider {};

}  // namespace

const Provider& gitLabProvider() {
  static const gitLab provider;
  return provider;
}

}  // namespace zk::forge
