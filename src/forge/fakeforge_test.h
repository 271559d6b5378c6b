// A fake forge for tests: the recording test server of httpc on 127.0.0.1,
// with configurations that point a provider at it, and a hook that shortens
// the Forgejo land's confirm window while a test runs.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "forge/forge.h"
#include "forge/forge_internal.h"
#include "httpc/fakeserver_test.h"

namespace zk::forge::testing {

using httpc::testing::Answer;
using httpc::testing::Fault;
using httpc::testing::kLeakyHeaderLine;
using httpc::testing::Recorded;

class FakeForge : public httpc::testing::FakeServer {
 public:
  // A project's configuration of the given provider on this forge.
  Config ConfigFor(std::string provider, std::string repo = "owner/repo", std::string token = "tok") const {
    Config cfg;
    cfg.Project = "proj";
    cfg.Provider = std::move(provider);
    cfg.ServerURL = URL() + "/";  // a trailing slash is ignored
    cfg.Repo = std::move(repo);
    cfg.Token = std::move(token);
    return cfg;
  }
};

// Shortens the confirm window and interval of the Forgejo land for the life
// of the object.
class ShortConfirm {
 public:
  ShortConfirm(std::chrono::milliseconds window, std::chrono::milliseconds interval) : saved_(landSettings()) {
    landTimings shorter = saved_;
    shorter.confirmWindow = window;
    shorter.confirmInterval = interval;
    setLandTimingsForTest(shorter);
  }
  ~ShortConfirm() { setLandTimingsForTest(saved_); }
  ShortConfirm(const ShortConfirm&) = delete;
  ShortConfirm& operator=(const ShortConfirm&) = delete;

 private:
  landTimings saved_;
};

}  // namespace zk::forge::testing
