// The land endpoints: the land itself, approving the commit a land will
// merge, the capability land tasks need, and each project's land policy.
// What a land decides is in package land.
#pragma once

#include <memory>
#include <string>

#include "api/http.h"

namespace zk::store {
class Store;
}

namespace zk::api {

// POST /tasks/{id}/land
void landTask(Server& s, Request& r, Response& w);

void approveForLand(Server& s, Request& r, Response& w);
void getLandCapability(Server& s, Request& r, Response& w);
void setLandCapability(Server& s, Request& r, Response& w);
void setLandPolicy(Server& s, Request& r, Response& w);
void setLandEffect(Server& s, Request& r, Response& w);
void getLandPolicy(Server& s, Request& r, Response& w);
void deleteLandPolicy(Server& s, Request& r, Response& w);

// Held by the land route for an automatic land from the moment the body is
// decoded: when it goes out of scope, a 4xx answer already written to the
// response is recorded on the task with land::SetAutoLandRefusal.
class autoLandRecorder {
 public:
  autoLandRecorder(std::shared_ptr<zk::store::Store> st, std::string task_id, const Response& w);
  ~autoLandRecorder();
  autoLandRecorder(const autoLandRecorder&) = delete;
  autoLandRecorder& operator=(const autoLandRecorder&) = delete;

  // The text a 4xx answer leaves (its body, trimmed, at most 4096 bytes
  // read; the status-only sentence when empty); "" for any other status.
  std::string refusal() const;

 private:
  std::shared_ptr<zk::store::Store> store_;
  std::string task_id_;
  const Response& w_;
};

}  // namespace zk::api
