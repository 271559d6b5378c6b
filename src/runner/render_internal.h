// The render stage: a task's shell command run on the seat's render host
// over ssh, its input files staged there first and its outputs fetched back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "seat/config.h"
#include "wire/task.h"

namespace zk::runner {

using base::Error;
using base::Result;

class seatIdentity;
class stageRecords;
class taskReports;

inline const std::vector<std::string>& defaultRenderCommands() {
  static const std::vector<std::string> names = {"blender",     "ffmpeg",   "ffprobe",  "magick", "convert",
                                                 "oidnDenoise", "python3",  "python",   "bash",   "sh",
                                                 "nvidia-smi",  "rocm-smi", "rocminfo", "echo",   "true"};
  return names;
}

// A render with no bound of its own gets an hour.
inline constexpr std::chrono::seconds kDefaultRenderTimeout{3600};
// How much of a command's output is kept: its end, where the error is.
inline constexpr size_t kRenderOutputTail = 65536;

// What a program run left: its merged output's last kRenderOutputTail
// bytes, whether more came, its exit code (-1 without one) and a failure
// other than its exit status.
struct commandOutput {
  std::string output;
  bool cut = false;
  int code = -1;
  Error err;
};
using commandRunner = std::function<commandOutput(const base::Context& ctx, const std::string& program,
                                                  const std::vector<std::string>& args)>;

// Runs the program with standard error merged into standard output, ended
// by ctx's deadline or stop.
commandOutput execCommandRunner(const base::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args);

struct renderSpec {
  std::string command;
  std::string workDir;
  std::chrono::seconds bound{0};
};
Result<renderSpec> parseRenderSpec(const wire::Task& task, const seat::RenderConfig& rc);
std::vector<std::string> parseOutputs(const wire::Task& task);
std::vector<std::string> parseInputs(const wire::Task& task);
std::string firstLineOf(std::string_view text);
// The text in single quotes, each "'" as '\''.
std::string shellQuote(std::string_view s);
// -o BatchMode=yes -o ConnectTimeout=10, then the configured options.
std::vector<std::string> sshCommonOptions(const seat::RenderConfig& rc);
// [user@]host.
std::string sshTarget(const seat::RenderConfig& rc);
std::vector<std::string> buildSSHArgs(const seat::RenderConfig& rc, const std::string& command,
                                      const std::string& work_dir);
// The local path of a source on this machine (host part "", "localhost" or
// local_host); any other source unchanged.
std::string rsyncSource(const std::string& source, const std::string& local_host);
// d rounded to a multiple of unit, halves away from zero.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

struct renderResult {
  std::string text;
  bool passed = false;
};

// One render task's work, with the programs run through run, its spend row
// booked through records and its final report sent through reports.
class renderStage {
 public:
  renderStage(const seatIdentity& id, const stageRecords& records, taskReports& reports, commandRunner run);

  Result<renderResult> runRender(const base::Context& ctx, const wire::Task& task);
  base::Result<> materializeInputs(const base::Context& ctx, const wire::Task& task, const std::string& work_dir);
  // The ids uploaded, those before a failure included.
  std::vector<std::string> captureOutputs(const base::Context& ctx, const wire::Task& task, const std::string& work_dir,
                                          Error& err);
  void handle(const base::Context& ctx, const wire::Task& task);

  base::Result<> scpTo(const base::Context& ctx, const std::string& local, const std::string& remote);
  base::Result<> scpFrom(const base::Context& ctx, const std::string& remote, const std::string& local);
  base::Result<> rsyncTo(const base::Context& ctx, const std::string& source, const std::string& remote);

 private:
  const seat::RenderConfig& rc() const;
  void ledger(const base::Context& ctx, const wire::Task& task);

  const seatIdentity& id_;
  const stageRecords& records_;
  taskReports& reports_;
  commandRunner run_;
};

}  // namespace zk::runner
