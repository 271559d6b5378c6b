// The client's steps, reachable by the package's tests.
#pragma once

#include <string>
#include <string_view>

#include "selfupdate/selfupdate.h"

namespace zk::selfupdate {

// Planning with the running executable's hash given.
CheckResult decide(const base::Context& ctx, const Options& opts, std::string_view self_hash);
CheckResult decidePinned(const base::Context& ctx, const Options& opts, std::string_view self_hash);

// One background check against the executable at exe_path, whose hash is
// self_hash; and the loop of them.
base::Result<> runOnceAt(const base::Context& ctx, const Options& opts, const std::string& exe_path,
                         std::string_view self_hash);
void runAt(const base::Context& ctx, const Options& opts, const std::string& exe_path, std::string_view self_hash);

// The base URL with its user information taken out, and that user
// information as a Basic Authorization value ("" when there is none).
struct channelURL {
  std::string URL;
  std::string Authorization;
};
Result<channelURL> splitCredentials(std::string_view url);

// Streams a GET of url into path through fd-less callbacks: the status, the
// hash of what was written and how many bytes came.
struct downloadResult {
  int Status = 0;
  std::string SHA256;
  int64_t Bytes = 0;
  bool OverLimit = false;
};
// Writes the body into the open descriptor fd while hashing it; stops after
// limit + 1 bytes when limit is positive.
Result<downloadResult> downloadInto(const base::Context& ctx, std::string_view url, int fd, int64_t limit);

}  // namespace zk::selfupdate
