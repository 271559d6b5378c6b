// The one disk guard of a run, an attempt's commands or a check: its
// folders measured by the disk verdict on a thread of its own while the
// run's commands run, and the run ended once they are past their limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "contain/disk_usage.h"
#include "contain/disk_verdict.h"
#include "contain/run_end.h"

namespace zk::contain {

// Whom the guard's texts name, as each run's own texts say it.
struct DiskSubject {
  std::string Lead;       // what each text begins with
  std::string Folder;     // what is measured ("its folder")
  std::string Processes;  // whose processes ("its processes")
  std::string Run;        // what began when the free space was first read ("the attempt")
  std::string Limit;      // what may be held ("the 4 GiB an attempt may hold")
  std::string Tail;       // what each text ends with
};

// Why a finding is past its limit, in the subject's words: the one text of
// each reason, for every kind of run.
std::string DiskOverText(const DiskSubject& subject, const DiskFinding& f);
// A size as its texts say it: "4 GiB", "32 MiB", else "<n> bytes".
std::string SizeText(uint64_t bytes);

struct DiskGuardPlan {
  std::vector<std::string> Trees;
  // The commands whose processes are read with the trees (none: only the
  // trees are measured).
  std::shared_ptr<const CommandTally> Tally;
  DiskLimit Limit;
  std::chrono::nanoseconds Poll{0};
  // A tree that takes long to walk is walked less often: the measure takes
  // at most a tenth of one processor. Without it, every Poll.
  bool BackOff = false;
  DiskSubject Subject;
};

// Measures from its making (the free space then is what later losses are
// counted from) every plan.Poll; past the limit it ends the run through end
// with EndReason::Disk and the text that says why, logs it, and stops.
class DiskGuard {
 public:
  DiskGuard(DiskGuardPlan plan, std::shared_ptr<RunEnd> end);
  ~DiskGuard();
  DiskGuard(const DiskGuard&) = delete;
  DiskGuard& operator=(const DiskGuard&) = delete;
  // Ends the watch; joined on return.
  void Stop();

 private:
  void watch(const base::Context& ctx);

  const DiskGuardPlan plan_;
  const std::shared_ptr<RunEnd> end_;
  // Read on the guard's thread alone.
  DiskVerdict verdict_;
  const base::Cancelable watching_;
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace zk::contain
