// A cpp-httplib server on a loopback port, configured as the coordinator
// configures its own, for the benchmarks that compare against a bare handler.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

#include "api/server.h"

namespace zk::bench {

struct Served {
  httplib::Server http;
  std::thread thread;
  int port = 0;

  Served() { zk::api::ConfigureHTTP(http); }

  void Start() {
    port = zk::api::BindHTTP(http, "127.0.0.1", 0);
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Served() {
    http.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace zk::bench
