// Self-update: the executables the coordinator serves, its update channels
// and the pinned builds it fills.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/server.h"
#include "base/context.h"
#include "base/group.h"
#include "selfupdate/served.h"

namespace zk::api {

// A served executable: its program name, channel and SHA-256 header.
struct servedSibling {
  std::string name;
  std::string sub;
  std::string sha_header;
  std::string ServerOptions::*file;
};
const std::vector<servedSibling>& servedSiblings();

// What the Server keeps for its update channels: the fills of pinned builds,
// the refusal line, and where an update started by POST /update/check runs.
struct UpdateState {
  base::Group own;  // until start-up names the process's group
  base::Group* work = &own;
  selfupdate::PinFills fills;
  selfupdate::UpdateRefusal refusal;
  std::mutex mu;  // guards restart
  std::function<void()> restart;
};

// The answers every served executable shares.
void serveBinaryManifest(Response& w, const std::string& path);
void serveBinaryFile(Request& r, Response& w, const std::string& path, const std::string& sha_header);
void writeServedFileError(Response& w, const base::Error& err);
void servePinned(Server& s, Request& r, Response& w, const servedSibling& sib, bool want_binary);

// Route handlers.
void coordinatorVersion(Server& s, Request& r, Response& w);
void updateManifest(Server& s, Request& r, Response& w);
void updateBinary(Server& s, Request& r, Response& w);
void updateCheck(Server& s, Request& r, Response& w);
void updateWorkManifest(Server& s, Request& r, Response& w);
void updateWorkBinary(Server& s, Request& r, Response& w);
void updateWorkPinnedManifest(Server& s, Request& r, Response& w);
void updateWorkPinnedBinary(Server& s, Request& r, Response& w);
void updateCLIManifest(Server& s, Request& r, Response& w);
void updateCLIBinary(Server& s, Request& r, Response& w);
void updateCLIPinnedManifest(Server& s, Request& r, Response& w);
void updateCLIPinnedBinary(Server& s, Request& r, Response& w);
void runnerVersion(Server& s, Request& r, Response& w);
void runnerBinary(Server& s, Request& r, Response& w);
void runnerPinnedVersion(Server& s, Request& r, Response& w);
void runnerPinnedBinary(Server& s, Request& r, Response& w);

}  // namespace zk::api
