// The floor under the coordinator's idle memory: a bare cpp-httplib server
// with the coordinator's worker pool and nothing else. It prints its port
// once it listens and serves until it is signalled.
#include <httplib.h>

#include <cstdio>

#include "api/server.h"

int main() {
  httplib::Server http;
  http.new_task_queue = [] { return new httplib::ThreadPool(zk::api::kHTTPWorkers); };
  http.Get("/version",
           [](const httplib::Request&, httplib::Response& res) { res.set_content("floor\n", "text/plain"); });
  const int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("listening on %d\n", port);
  std::fflush(stdout);
  http.listen_after_bind();
  return 0;
}
