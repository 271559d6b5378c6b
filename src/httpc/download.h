// A download straight to a file: the body streams into a temporary file
// beside the destination, which takes the destination's name only once the
// whole body arrived and, when the answer names its digest, matched it. A
// refused, cut or corrupted download leaves the destination as it was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpc/call.h"
#include "httpc/httpc.h"

namespace zk::httpc {

// The body's SHA-256 is not the one its answer named: "sha256 mismatch (got
// %s, want %s)".
class DigestMismatchError final : public base::ErrorImpl {
 public:
  DigestMismatchError(std::string got, std::string want) : got_(std::move(got)), want_(std::move(want)) {}
  std::string Message() const override;
  const std::string& Got() const { return got_; }
  const std::string& Want() const { return want_; }

 private:
  std::string got_;
  std::string want_;
};

struct DownloadOptions {
  // An answer header holding the body's lower-case hex SHA-256; when the
  // answer carries it, the file is kept only if it matches. "" checks none.
  std::string DigestHeader;
  // A digest the body must have that the caller knew beforehand (a file
  // record's, say): lower-case hex SHA-256, checked beside any the answer
  // names. "" checks none.
  std::string WantSHA256{};
  mode_t Mode = 0666;     // of the file, before the process's umask
  mode_t DirMode = 0755;  // of missing parent directories
  CallOptions Call{};     // which statuses are accepted
};

struct Downloaded {
  int64_t Bytes = 0;
  std::string SHA256;  // of the body, lower-case hex
};

// Sends req with client under ctx and writes an accepted answer's body to
// dest. A refused status is Call's StatusError and writes nothing; a
// transport failure comes back as Call gives it; a body that broke off or a
// digest that does not match fails with nothing left behind.
Result<Downloaded> DownloadToFile(const base::Context& ctx, const Client& client, Request req, const std::string& dest,
                                  std::string_view what, const DownloadOptions& options = {});

}  // namespace zk::httpc
