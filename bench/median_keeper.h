// A console reporter that also keeps each case's median real time, for a
// bench to weigh one case against another after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zk::bench {

class MedianKeeper : public benchmark::ConsoleReporter {
 public:
  // By case name, "BM_Name" or "BM_Name/args" for a case with arguments.
  std::map<std::string, double> ms;
  bool failed = false;  // a run stopped on an error
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      failed = failed || r.error_occurred;
      if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        std::string name = r.run_name.function_name;
        if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
        ms[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace zk::bench
