// A task file fetched to disk: the verified download that `file get` and
// `bundle fetch` share.
#include "base/file.h"
#include "base/format.h"
#include "cli/client.h"

namespace zk::cli {

Result<httpc::Downloaded> Client::DownloadFileTo(const base::Context& ctx, const std::string& file_id,
                                                 const std::string& dest, const std::string& want_sha) const {
  // The request is built and authorized first, so a failure to build it returns before anything is
  // sent or written to dest.
  auto req = newRequest("GET", "/files/" + file_id);
  if (!req) return base::Fail(req.error());
  authorize(*req);
  httpc::DownloadOptions options;
  options.WantSHA256 = want_sha;
  // Only a 200 counts as the file; a 204 or 206 is turned down, so its body never passes for the
  // download.
  options.Call.Accept = [](int status) { return status == 200; };
  auto got = httpc::DownloadToFile(ctx, httpClient(), std::move(*req), dest, "download file", options);
  if (got) return got;
  // A refused status is reported by its number, except 404, which wraps ErrNotFound so callers can
  // test for it.
  if (const auto* refused = base::As<httpc::StatusError>(got.error())) {
    if (refused->Status() == 404) return base::Fail(base::Errorf("download file: %w", ErrNotFound()));
    return base::Fail(base::Errorf("download file: status %d", refused->Status()));
  }
  // Digest and path errors go back as they came; what remains gets the prefix and a next step.
  if (base::As<httpc::DigestMismatchError>(got.error()) != nullptr) return got;
  if (base::As<base::PathError>(got.error()) != nullptr) return got;
  return base::Fail(base::Errorf("download file: %w", withNextStep(got.error())));
}

}  // namespace zk::cli
