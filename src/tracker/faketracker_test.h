// A fake tracker for tests: the recording loopback server that the fake
// forge is also built on, with configurations that point a connector at it.
// Answers are scripted per method and raw target; every request is kept
// (method, target, headers, body).
#pragma once

#include <string>
#include <utility>

#include "httpc/fakeserver_test.h"
#include "tracker/tracker.h"

namespace zk::tracker::testing {

using httpc::testing::Answer;
using httpc::testing::Fault;
using httpc::testing::Recorded;

inline constexpr char kToken[] = "tok-s3cret";
inline constexpr char kEmail[] = "me@example.com";

class FakeTracker : public httpc::testing::FakeServer {
 public:
  // A configuration of provider whose base is this server followed by
  // base_path.
  Config ConfigFor(std::string provider, std::string query = {}, std::string label = {},
                   std::string base_path = {}) const {
    Config cfg;
    cfg.Provider = std::move(provider);
    cfg.BaseURL = URL() + base_path;
    cfg.Email = kEmail;
    cfg.Token = kToken;
    cfg.Query = std::move(query);
    cfg.Label = std::move(label);
    return cfg;
  }
};

}  // namespace zk::tracker::testing
