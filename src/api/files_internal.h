// Task files: inline uploads into the blob store, direct-file records,
// downloads, records and a task's listing.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"

namespace zk::api {

void uploadFile(Server& s, Request& r, Response& w);
void refFile(Server& s, Request& r, Response& w);
void downloadFile(Server& s, Request& r, Response& w);
void fileMeta(Server& s, Request& r, Response& w);
void listTaskFiles(Server& s, Request& r, Response& w);

// A stored name as a header value: every control byte becomes a space, so
// no name can end the header or start another.
std::string fileNameHeader(std::string_view name);

}  // namespace zk::api
