// The transcripts of coding conversations kept on this machine: one JSON
// lines file per attempt under a private per-task directory, pruned by age.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "llm/llm.h"

namespace zk::runner {

using base::Error;
using base::Result;

// The file written: dir/<task>/<stage>-attempt<n>.jsonl, n the next free
// number.
Result<std::string> writeTranscript(const std::string& dir, const std::string& task_id, const std::string& stage,
                                    const std::vector<llm::Message>& messages);
// One JSON line per message on fd (the file at path), through a 4096-byte
// buffer.
base::Result<> writeMessages(int fd, const std::string& path, const std::vector<llm::Message>& messages);
// One more than the largest attempt of stage in task_dir, 1 when none.
Result<int64_t> nextAttempt(const std::string& task_dir, const std::string& stage);
// Removes the .jsonl files last changed before now - retention_days, and the
// task directories they leave empty; every failure joined, one a line.
base::Result<> pruneTranscripts(const std::string& dir, int64_t retention_days,
                                std::chrono::system_clock::time_point now);
// Made with its parents at 0700, and set to 0700 when it already was there.
base::Result<> ensurePrivateDir(const std::string& dir);

}  // namespace zk::runner
