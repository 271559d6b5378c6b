// A scripted coordinator on httpc's recording fake server: the answers a
// seat's calls expect, named by what they mean, and a Client bound to it.
// Anything not scripted answers 404.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "httpc/fakeserver_test.h"

namespace zk::client::testing {

using httpc::testing::Answer;
using httpc::testing::Fault;
using httpc::testing::Recorded;

class FakeCoordinator : public httpc::testing::FakeServer {
 public:
  std::unique_ptr<Client> NewClient(const std::string& token = "worker-token") const {
    return std::make_unique<Client>(URL(), token);
  }

  // POST /workers/register answers the worker id.
  void Registers(const std::string& worker_id) {
    On("POST", "/workers/register", Answer::JSON(200, R"({"id":")" + worker_id + R"(","name":"seat"})"));
  }
  // GET /next?worker=<worker> hands out the task (a JSON record) with token.
  void Hands(const std::string& worker, const std::string& task_json, const std::string& token = "") {
    std::string body = task_json;
    if (!token.empty()) body.insert(body.size() - 1, R"(,"taskToken":")" + token + R"(")");
    On("GET", "/next?worker=" + worker, Answer::JSON(200, body));
  }
  // GET /next?worker=<worker> has nothing to claim.
  void HasNothingFor(const std::string& worker) { On("GET", "/next?worker=" + worker, Answer::Text(204)); }
  // The route answers status with no body (204 for the task and seat routes).
  void Accepts(const std::string& method, const std::string& target, int status = 204) {
    On(method, target, Answer::Text(status));
  }
  // The route refuses with status and text, as the coordinator's handlers do.
  void Refuses(const std::string& method, const std::string& target, int status, const std::string& text) {
    On(method, target, Answer::Text(status, text + "\n").With("Content-Type", "text/plain; charset=utf-8"));
  }

  // The requests that reached method and target, in order.
  std::vector<Recorded> To(const std::string& method, const std::string& target) const {
    std::vector<Recorded> out;
    for (const auto& r : Requests()) {
      if (r.Method == method && r.Target == target) out.push_back(r);
    }
    return out;
  }
};

}  // namespace zk::client::testing
