// Check reports and their logs as an operator or a reviewing seat reads
// them, and the proof, in a local checkout, that a report still describes
// the branch on the remote.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flag.h"
#include "base/json.h"
#include "cli/frame.h"

namespace zk::cli {

inline constexpr std::string_view kCheckUsage =
    "usage: zelto check show <report_id> [--json] [--verify [--repo DIR] [--remote NAME] [--main BRANCH]] | zelto "
    "check log <log_ref>";

struct storedCheckResult {
  std::string ID;
  std::string State;
  bool Required = false;
  std::string Command;
  int64_t WallMs = 0;
  std::string Reason;
  std::optional<std::string> LogRef;
  int64_t LogBytes = 0;
  std::string LogTail;
};
template <class Io>
void JSONFields(Io& io, storedCheckResult& r) {
  io.Field("id", r.ID);
  io.Field("state", r.State);
  io.Field("required", r.Required);
  io.Field("command", r.Command);
  io.Field("wall_ms", r.WallMs);
  io.Field("reason", r.Reason);
  io.Field("log_ref", r.LogRef);
  io.Field("log_bytes", r.LogBytes);
  io.Field("log_tail", r.LogTail);
}

struct storedCheckReport {
  std::string ReportID;
  std::string Overall;
  std::string Branch;
  std::string HeadSHA;
  std::string BaseSHA;
  std::string Reason;
  std::vector<storedCheckResult> Checks;
  base::json::RawMessage Triage;  // as stored; absent or null shows nothing
};
template <class Io>
void JSONFields(Io& io, storedCheckReport& r) {
  io.Field("report_id", r.ReportID);
  io.Field("overall", r.Overall);
  io.Field("branch", r.Branch);
  io.Field("head_sha", r.HeadSHA);
  io.Field("base_sha", r.BaseSHA);
  io.Field("reason", r.Reason);
  io.Field("checks", r.Checks);
  io.Field("triage", r.Triage);
}

// A git run of --verify: the untrimmed standard output, the exit code (-1
// when git could not start) and the error of a failed run.
struct gitRun {
  std::string Out;
  int Code = 0;
  base::Error Err;
};
using gitRunner = std::function<gitRun(const base::Context& ctx, const std::vector<std::string>& args)>;

// git -C repo with the full environment and GIT_TERMINAL_PROMPT=0.
gitRunner gitIn(std::string repo);

bool isHex40(std::string_view s);

// The flag set "check show": errors come back, nothing is printed.
struct checkShowOptions {
  bool JSON = false;
  bool Verify = false;
  std::string Repo;
  std::string Remote;
  std::string Main;
};
std::unique_ptr<base::FlagSet> checkShowFlags(checkShowOptions& opts);

void renderCheckReport(std::ostream& out, const storedCheckReport& r);

// The one-line verdict, with an error of the same text unless it is
// VERIFIED.
base::WithError<std::string> verifyCheckReport(const base::Context& ctx, const gitRunner& git,
                                               const std::string& remote, const std::string& main_branch,
                                               const storedCheckReport& r);

base::Result<> cmdCheckShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            std::ostream& out, std::ostream& errs);
base::Result<> cmdCheckLog(const base::Context& ctx, Client& c, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& errs);
base::Result<> CmdCheck(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

}  // namespace zk::cli
