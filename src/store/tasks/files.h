// Task files: records in the files table, inline content in the blob
// directory under its SHA-256.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "store/store.h"
#include "wire/files.h"

namespace zk::store {

// Streams content into the blob store while hashing it; a failure leaves
// neither a temporary file nor a row.
Result<wire::File> PutInlineFile(Store& s, const base::Context& ctx, const wire::File& file, std::istream& content);

// The same upload fed piece by piece, for content that arrives in pushes
// (an HTTP body): nothing is buffered beyond the piece given. Dropped before
// Commit, it removes its temporary file.
class InlineFileWriter {
 public:
  // The temporary file in the blob directory ("blob dir not configured",
  // "temp blob: %w").
  static Result<std::unique_ptr<InlineFileWriter>> Begin(Store& s, wire::File file);
  ~InlineFileWriter();
  InlineFileWriter(const InlineFileWriter&) = delete;
  InlineFileWriter& operator=(const InlineFileWriter&) = delete;

  // Writes and hashes one piece ("write blob: %w").
  Result<> Write(const char* data, size_t n);
  // Moves the blob under its hash and inserts the row, as PutInlineFile.
  Result<wire::File> Commit(const base::Context& ctx);

 private:
  struct state;
  explicit InlineFileWriter(std::unique_ptr<state> st);
  std::unique_ptr<state> st_;
};
Result<wire::File> PutDirectFile(Store& s, const base::Context& ctx, const wire::File& file);
Result<wire::File> GetFile(Store& s, const base::Context& ctx, std::string_view id);
// The blob's open file (read-only) and its record; letting it go closes
// the file.
struct InlineContent {
  base::UniqueFd File;
  wire::File Record;
};
Result<InlineContent> OpenInlineContent(Store& s, const base::Context& ctx, std::string_view id);
// Oldest first; kind "" means every kind.
Result<std::vector<wire::File>> ListTaskFiles(Store& s, const base::Context& ctx, std::string_view task_id,
                                              std::string_view kind);

}  // namespace zk::store
