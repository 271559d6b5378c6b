// Task files: records in the files table, inline content in the blob
// directory under its SHA-256.
#pragma once

#include <istream>
#include <memory>
#include <string_view>
#include <vector>

#include "store/wire_names.h"
#include "store/store.h"

namespace zk::store {

// Streams content into the blob store while hashing it; a failure leaves
// neither a temporary file nor a row.
Result<File> PutInlineFile(Store& s, const Ctx& ctx, const File& file, std::istream& content);
Result<File> PutDirectFile(Store& s, const Ctx& ctx, const File& file);
Result<File> GetFile(Store& s, const Ctx& ctx, std::string_view id);
// The caller reads and drops the stream.
struct InlineContent {
  std::unique_ptr<std::istream> Stream;
  File Record;
};
Result<InlineContent> OpenInlineContent(Store& s, const Ctx& ctx, std::string_view id);
// Oldest first; kind "" means every kind.
Result<std::vector<File>> ListTaskFiles(Store& s, const Ctx& ctx, std::string_view task_id, std::string_view kind);

}  // namespace zk::store
