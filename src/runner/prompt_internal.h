// What a model-using stage's prompt is made of: the playbook's reading list
// for the task at its stage, and the task's context files, read only as the
// seat's commands could read them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "contain/contain.h"
#include "playbook/playbook.h"
#include "seat/config.h"
#include "wire/task.h"

namespace zk::runner {

using base::Result;

// The seat's reading lists, asked of the coordinator per task and stage.
// Any stage may ask through it at once.
class readingLists {
 public:
  explicit readingLists(::zk::client::Client& client) : client_(client) {}

  // The playbook for the task at stage; none (logged) when it cannot be had.
  std::optional<playbook::Result> forStage(const base::Context& ctx, const wire::Task& task, const std::string& stage);

 private:
  ::zk::client::Client& client_;
  // A coordinator without a playbook directory answers every retrieval so:
  // said once, not as a failure of every task.
  std::atomic<bool> offSaid_{false};
};

// The reading-list block every model-using stage puts before its brief.
std::string renderReadingList(const playbook::Result& list);

// The largest context file a prompt takes.
inline constexpr int64_t kMaxContextFileBytes = int64_t{16} << 20;
// Reading one: a sandbox's start and 16 MiB, many times over.
inline constexpr std::chrono::seconds kContextReadBound{30};
// What one prompt's context files take together: what one file may. No
// model reads more in one request (a million tokens is about 4 MiB of
// text), and the runner holds the prompt and the request made of it at
// once; twelve names of one big file take it once.
inline constexpr int64_t kMaxContextBytes = kMaxContextFileBytes;
// The names one prompt reads: each read is a sandbox of its own (tens of
// milliseconds, up to kContextReadBound), and a task's body holds
// thousands; a prompt is made of a few files, not of a tree.
inline constexpr size_t kMaxContextFiles = 64;
// The largest input a render stages from this machine, and how long its
// copy may take; a bigger one goes by the coordinator's copy.
inline constexpr int64_t kMaxStagedInputBytes = int64_t{4} << 30;
inline constexpr std::chrono::minutes kStagedInputReadBound{10};

// The local files a task names, read only as the seat's commands could
// read them (contain::ReadAsCommand): through the view the seat's commands
// get (made on first use, from the seat's settings, with or without an
// executor block, watched from then on and brought up to date before each
// read; a read something appeared under is withheld), as the
// commands' user, with the seat's configuration
// file and transcripts covered; only an absolute path of a regular file
// that is not the seat's configuration file, not inside a hidden entry of
// the home directory (~/.zelto, ~/.ssh, ...) and not under /proc, /sys or
// /dev. A task's creator must not be able to send what the seat keeps, or
// what its commands may not read, to a model or a render host and read it
// back. A refusal's text begins "refused: ". One task's; not shared.
class localFiles {
 public:
  explicit localFiles(const seat::Config& cfg);
  // The content of a context file, at most kMaxContextFileBytes, and at
  // most what the ones read before left of kMaxContextBytes: one prompt's.
  Result<std::string> readContext(const base::Context& ctx, std::string_view item);
  // The file copied into dest (a new file), at most kMaxStagedInputBytes.
  Result<> stage(const base::Context& ctx, std::string_view item, const std::string& dest);

 private:
  Result<std::shared_ptr<const contain::View>> view(const base::Context& ctx);
  Result<contain::CommandRead> read(const base::Context& ctx, std::string_view item, contain::ReadBound bound);

  const seat::Config& cfg_;
  std::optional<Result<std::shared_ptr<const contain::View>>> view_;
  std::shared_ptr<contain::ViewGuard> guard_;
  int64_t contextTaken_ = 0;  // what readContext gave
};

}  // namespace zk::runner
