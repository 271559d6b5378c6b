#include "api/status_internal.h"

namespace zk::api {

void healthz(Server&, Request&, Response& w) {
  w.SetStatus(200);
  w.SetContent("{\"ok\":true}", "application/json");
}

}  // namespace zk::api
