// Database snapshots on demand and the age of the newest one. Failures are
// answered as JSON with a class word a caller can act on without reading
// the text.
#pragma once

#include <string>

#include "api/http.h"
#include "base/error.h"

namespace zk::api {

void backup(Server& s, Request& r, Response& w);
void backupStatus(Server& s, Request& r, Response& w);

// The status and class word of a failed snapshot or status check, by the
// store's error it wraps.
struct backupClass {
  int status;
  std::string word;
};
backupClass backupFailure(const base::Error& err);

}  // namespace zk::api
