// Self-update: the executables the coordinator serves.
#pragma once

#include <string>
#include <vector>

#include "api/server.h"

namespace zk::api {

// A served executable: its program name, channel and SHA-256 header.
struct servedSibling {
  std::string name;
  std::string sub;
  std::string sha_header;
  std::string ServerOptions::*file;
};
const std::vector<servedSibling>& servedSiblings();

}  // namespace zk::api
