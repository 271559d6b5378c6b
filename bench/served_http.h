// The server core on a loopback port, configured as the coordinator serves,
// for the benchmarks that compare a path through the coordinator with a
// bare handler on the same core. Get and Post route one exact path (".*":
// any path) to a bare handler; Mount on http serves a whole chain instead.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "httpd/server.h"

namespace zk::bench {

struct Served {
  zk::httpd::Server http;
  int port = 0;

  void Get(std::string path, zk::httpd::Handler h) { routes_.push_back({"GET", std::move(path), std::move(h)}); }
  void Post(std::string path, zk::httpd::Handler h) { routes_.push_back({"POST", std::move(path), std::move(h)}); }

  void Start() {
    if (!routes_.empty()) {
      http.Handle([this](zk::httpd::Request& r, zk::httpd::Response& w) {
        const std::string path = r.Target.substr(0, r.Target.find('?'));
        for (const route& rt : routes_) {
          const bool method = rt.method == r.Method || (rt.method == "GET" && r.Method == "HEAD");
          if (method && (rt.path == ".*" || rt.path == path)) return rt.handler(r, w);
        }
        w.Status = 404;
      });
    }
    port = http.Listen("127.0.0.1", 0);
    http.Start();
  }
  ~Served() { http.Stop(); }

 private:
  struct route {
    std::string method, path;
    zk::httpd::Handler handler;
  };
  std::vector<route> routes_;
};

}  // namespace zk::bench
