// The floor under the coordinator's idle memory: the server core with the
// coordinator's worker pool and nothing else. It prints its port once it
// listens and serves until it is signalled.
#include <cstdio>

#include "httpd/server.h"

int main() {
  zk::httpd::Server http;
  http.Handle([](zk::httpd::Request&, zk::httpd::Response& res) { res.SetContent("floor\n", "text/plain"); });
  const int port = http.Listen("127.0.0.1", 0);
  if (port <= 0) return 1;
  std::printf("listening on %d\n", port);
  std::fflush(stdout);
  http.Serve();
  return 0;
}
