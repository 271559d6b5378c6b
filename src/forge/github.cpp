// The GitHub provider.
#include "forge/forge_internal.h"

namespace zk::forge {

namespace {

class gitHub final : public Provider {};

}  // namespace

const Provider& gitHubProvider() {
  static const gitHub provider;
  return provider;
}

}  // namespace zk::forge
