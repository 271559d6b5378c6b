#include "api/update_internal.h"

namespace zk::api {

const std::vector<servedSibling>& servedSiblings() {
  static const std::vector<servedSibling> rows = {
      {"zelto-runner", "runner", "X-Runner-Sha256", &ServerOptions::runner_bin},
      {"zelto-work", "work", "X-Zelto-Sha256", &ServerOptions::work_bin},
      {"zelto", "cli", "X-Zelto-Sha256", &ServerOptions::cli_bin},
  };
  return rows;
}

}  // namespace zk::api
