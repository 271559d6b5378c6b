// The executor's package-only pieces, visible to its tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "contain/contain.h"
#include "contain/run_guard.h"
#include "executor/tools.h"
#include "llm/llm.h"

namespace zk::executor {

// The containment the executor's commands and attempts run under, through
// its public face alone: the attempt's git dir and the hand-back live here.
using contain::ApplyProcessGroup;
using contain::Bind;
using contain::CommandUser;
using contain::Confine;
using contain::ContainedCommand;
using contain::ExitError;
using contain::GitQuote;
using contain::GiveToCommands;
using contain::InView;
using contain::kCommandMaxAddressSpace;
using contain::kCommandMaxProcesses;
using contain::kCommandUID;
using contain::kSandboxTmpBytes;
using contain::kWaitDelay;
using contain::NamespacesOn;
using contain::OutputBuffer;
using contain::RemovePrivateHome;
using contain::RunGrouped;
using contain::Sandbox;
using contain::TakeFromCommands;

// --- tool loop

// The tool message for call and whether it ended the run (a successful done).
std::pair<std::string, bool> execToolCall(const base::Context& ctx, const Registry& tools, const std::string& work_dir,
                                          const llm::ToolCall& call);
// Whether a failed model turn is sent again: only for ErrServerUnavailable,
// never once the context is over.
bool isRetryableTurnError(const Error& err);

// --- workspace tools

// The path the model gave, confined to the workspace: the lexical path under
// the workspace's real root, refused when it climbs out or when its deepest
// existing part resolves (through links) outside.
Result<std::string> resolvePath(const std::string& work_dir, const std::string& path);

// What one call of a file tool may cost, whatever a command left in the
// workspace: the seat waits while a tool runs, the runner holds what it
// reads, and the answer is sent again on every later turn. A call that
// reaches a bound stops there and says what it left out.
struct toolBounds {
  // Bytes read_file and grep read from files in one call; holes the file
  // system reports are skipped, not read. Four times a large repository's
  // sources, and under a second or two of a disk or of RE2 over short
  // lines; a sparse or generated file past it is named as not read whole.
  int64_t ReadBytes = int64_t{256} << 20;
  // Folder entries list and grep read in one call: a few times the files
  // of the largest source trees, read in well under a second; past it a
  // folder's size is told as a lower bound.
  int64_t FolderEntries = 1'000'000;
  // Lines grep searches in one call: RE2 takes a fifth of a microsecond or
  // so on each however short, so a file of empty lines would hold the
  // seat for a minute within ReadBytes; this is about a second, and about
  // as many lines as ReadBytes holds of source.
  int64_t GrepLines = 4'000'000;
  // Entries and bytes list answers: a source folder's whole, and no more
  // of the conversation than a page of read_file.
  size_t ListEntries = 1000;
  size_t ListBytes = 64 * 1024;
  // Names grep holds of the folders it is inside, to walk each in order:
  // about 1 MiB at the longest names; entries of a folder past it are
  // named as not searched.
  size_t GrepHeldNames = 4096;
};

// The tools one by one (arguments as the model sent them), each within
// bounds; those that read a file to its end stop when ctx ends.
Result<std::string> readFileTool(const base::Context& ctx, const std::string& work_dir, std::string_view args,
                                 const toolBounds& bounds = {});
Result<std::string> writeFileTool(const std::string& work_dir, std::string_view args);
Result<std::string> editTool(const std::string& work_dir, std::string_view args);
Result<std::string> listTool(const std::string& work_dir, std::string_view args, const toolBounds& bounds = {});
Result<std::string> grepTool(const base::Context& ctx, const std::string& work_dir, std::string_view args,
                             const toolBounds& bounds = {});
Result<std::string> doneTool(std::string_view args);

// The run tool for policy, its defaults applied here once.
Tool makeRun(const RunPolicy& policy);

// The tool definitions sent to the model, as raw JSON schemas.
std::vector<llm::ToolDef> toolDefs();

// --- commands

// The segments of command split at "&&", "||", "|" and ";" (no quoting),
// each its words without leading variable assignments; empty ones dropped.
std::vector<std::vector<std::string>> commandSegments(std::string_view command);
// A word as shown in a summary, and whether the summary goes on after it.
std::pair<std::string, bool> safeArg(std::string_view word);
// The environment of a command: 20 names of the worker's own, in a fixed
// order, those with a non-empty value only.
std::vector<std::string> minimalEnv();

// --- the run tool's sandbox

// A context whose run tool confines its commands as sandbox says (an
// attempt's borrowed object stores, private home and build cache), for commands
// in sandbox.Workspace; sandboxFor gives the sandbox of a command in dir:
// that one, or a plain one around dir.
base::Context withSandbox(const base::Context& parent, Sandbox sandbox);
Sandbox sandboxFor(const base::Context& ctx, const std::string& dir);

// What appears in a shown folder while one of an attempt's commands runs:
// the watch of the attempt's view (contain::ViewGuard) tells it the moment
// it appears, and the attempt is ended at once through end, which the
// attempt's other guards end it through too; a command after which its
// view had moved tells it too. Either way the attempt hands nothing back.
class shownGuard {
 public:
  shownGuard(std::string branch, std::shared_ptr<contain::RunEnd> end);
  // Watches view; fails closed when its folders cannot all be watched.
  Error Watch(const std::shared_ptr<const contain::View>& view);
  // What the attempt's commands run under (contain::RunGuarded).
  std::shared_ptr<contain::ViewGuard> Views() const { return views_; }
  // The attempt's failure once a guard ended it, in that guard's words
  // (this one's: something appeared while a command ran).
  Error Over() const;

 private:
  void appeared(const std::string& what);

  const std::string branch_;
  const std::shared_ptr<contain::RunEnd> end_;
  std::shared_ptr<contain::ViewGuard> views_;  // last: its watch ends first
};
// A context whose commands report to guard; the guard its commands report
// to (nullptr: none).
base::Context withShownGuard(const base::Context& parent, std::shared_ptr<shownGuard> guard);
shownGuard* shownGuardOf(const base::Context& ctx);

}  // namespace zk::executor
