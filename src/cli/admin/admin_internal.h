// The operator commands' renderers and small checks, kept out of the
// package's surface but reachable by its tests.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flag.h"
#include "cli/records.h"
#include "wire/spend.h"

namespace zk::cli {

// The exit code of a failed backup answer's class: exact compare, 1 for
// any class the table does not name.
int backupExitCode(std::string_view cls);
// The one line coordinator update prints for the coordinator's answer.
std::string updateCheckLine(const wire::UpdateCheckResult& r);

// A model server that has not answered by then is not going to: discovery
// runs interactively, and a hung server must not hang the operator.
inline constexpr std::chrono::seconds kDiscoveryTimeout{10};
// The deadline each discovery call runs under (kDiscoveryTimeout at start).
void setDiscoveryTimeoutForTest(std::chrono::nanoseconds d);

// The model-list URL of an OpenAI-compatible server at address.
std::string modelsURL(std::string_view address);

// budget show's lines for the coordinator's answer.
void renderBudgetShow(std::ostream& out, const BudgetInfo& b);
void renderBudgetPools(std::ostream& out, const std::vector<wire::BudgetPool>& pools,
                       std::chrono::system_clock::time_point now);
// Why a pool has no spend figure; never fails.
std::string notMeasuredReason(const wire::BudgetPool& pool, std::chrono::system_clock::time_point now);
void renderPoolAttribution(std::ostream& out, const wire::PoolAttributionReport& r);
// The attribution help, then the flag set's defaults, on out.
void printBudgetAttribHelp(const base::FlagSet& fs, std::ostream& out);
// "YYYY-MM-DD" strictly, as the Unix seconds of its 00:00 UTC.
Result<int64_t> parseDayUTC(std::string_view text);

void printFrontier(std::ostream& out, const std::string& mode);
void printLandCapability(std::ostream& out, const std::string& capability);

// A secret flag's value: "-" reads standard input's first line, its line
// ending stripped; any other value is the secret itself.
Result<std::string> secretFromFlag(const std::string& value, std::istream& in);
// Refuses a value JSON cannot carry: "%s %q is not a finite number".
Result<> requireFinite(std::string_view flag, double value);

}  // namespace zk::cli
