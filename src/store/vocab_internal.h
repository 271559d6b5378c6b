// The package's vocabularies, built once and only read afterwards; not part
// of the package's surface.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zk::store {

const std::vector<std::string>& knownCapabilities();
const std::vector<std::string>& privilegedCapabilities();
// Retired capability name to its replacement.
const std::map<std::string, std::string>& retiredCapabilities();
const std::vector<std::string>& egressClassifiedCapabilities();
const std::vector<std::string>& checkKinds();
const std::vector<std::string>& checkRoutes();
// Legacy message recipient to the seat address that now receives it.
const std::map<std::string, std::string>& legacyRecipientAddresses();
const std::vector<std::string>& reportTriageStatuses();
// "zelto-<now>-<genID>.db", now in Unix seconds; class, when not empty,
// goes before the time ("zelto-user-<now>-<genID>.db").
std::string snapshotFileName(int64_t now, std::string_view cls = {});

// Accepted keys of a check report: an empty key set means any key.
struct keyShape {
  std::set<std::string> keys;
  std::map<std::string, keyShape> children;
  const keyShape* elem = nullptr;
};
const keyShape& checkReportKeyTree();

}  // namespace zk::store
