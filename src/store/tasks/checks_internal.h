// Check-report validation and storage steps; not part of the package's
// surface.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/sqlite.h"
#include "store/tasks/checks.h"
#include "wire/pipeline.h"

namespace zk::store {

// A JSON object as its members' texts, as posted.
using RawObject = std::map<std::string, base::json::RawMessage>;

// What a check task is bound to, read from its refs and its pipeline.
struct checkTaskBinding {
  std::string parent;
  std::string draft;
  int64_t attempt = 0;
  std::string head;
  std::string base;
  std::string idsSHA;
};

// A posted document that passed validation, and its overall result.
struct checkedReport {
  wire::CheckReportBody body;
  std::string overall;
};
// The first refusal of the validation wins.
Result<checkedReport> validateCheckReportBody(std::string_view document, std::string_view check_task,
                                              const checkTaskBinding& binding, const CheckLogs& logs);
// One check; seen collects the log names of the report so far.
Result<> validateCheckResult(const wire::CheckResult& check, const CheckLogs& logs, std::set<std::string>& seen);
// Key spelling and repeats over the whole document, walked token by token.
Result<> canonicalReportKeys(std::string_view document);
Result<> walkReportKeys(base::json::Decoder& dec);
// name "has no" the first of keys that object lacks.
Result<> requireKeys(const RawObject& object, std::string_view name, const std::vector<std::string>& keys);
// The posted document with report_id and overall set: top-level keys in
// byte order, nested values as posted, compact.
Result<std::string> storedCheckBody(std::string_view document, std::string_view report_id, std::string_view overall);
// A log above 1 MiB keeps its first 64 KiB and last 960 KiB around a marker.
std::string capCheckLog(std::string_view bytes);
Result<> insertCheckReport(Querier& q, const wire::CheckReport& report);

}  // namespace zk::store
