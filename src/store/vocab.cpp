// Package vocabularies, built once and only read afterwards.

#include <exception>

#include "base/format.h"
#include "store/store_internal.h"
#include "store/vocab_internal.h"
#include "wire/messages.h"
#include "wire/pipeline.h"

namespace zk::store {

const std::vector<std::string>& knownCapabilities() {
  static const std::vector<std::string> v = {"can-execute", "can-land", "can-review", "can-test",
                                             "can-write",   "frontier", "gpu-render", "can-session",
                                             "image-gen",   "is-lead",  "has-gpu",    "is-server"};
  return v;
}

// Each name here also appears in knownCapabilities and egressClassifiedCapabilities, so a name
// added here belongs in those two lists as well.
const std::vector<std::string>& privilegedCapabilities() {
  static const std::vector<std::string> v = {"can-land", "can-review", "is-lead"};
  return v;
}

// The key is no longer in knownCapabilities while its replacement is, so a lookup here has to come
// before a check against the known names.
const std::map<std::string, std::string>& retiredCapabilities() {
  static const std::map<std::string, std::string> v = {{"can-code", "can-execute"}};
  return v;
}

// Keeps the retired can-code next to its replacement can-execute, and leaves out the known names
// gpu-render, can-session and image-gen.
const std::vector<std::string>& egressClassifiedCapabilities() {
  static const std::vector<std::string> v = {"can-execute", "can-review", "can-test", "can-write", "can-land",
                                             "can-code",    "frontier",   "is-lead",  "is-server", "has-gpu"};
  return v;
}

const std::vector<std::string>& checkKinds() {
  static const std::vector<std::string> v = {"build",     "test",    "vet",   "fmt",    "make",
                                             "red-green", "mutants", "files", "secrets"};
  return v;
}

const std::vector<std::string>& checkRoutes() {
  static const std::vector<std::string> v = {"executor", "reviewer"};
  return v;
}

const std::map<std::string, std::string>& legacyRecipientAddresses() {
  static const std::map<std::string, std::string> v(wire::kLegacyRecipients.begin(), wire::kLegacyRecipients.end());
  return v;
}

const std::vector<std::string>& reportTriageStatuses() {
  static const std::vector<std::string> v = {"open", "triaged", "done", "wontfix"};
  return v;
}

std::string snapshotFileName(int64_t now, std::string_view cls) {
  return "zelto-" + (cls.empty() ? std::string() : std::string(cls) + "-") + std::to_string(now) + "-" + genID() +
         ".db";
}

namespace {

// A field name may carry options after a comma, and only the part before it is the key:
// "name,omitempty" gives "name". Without a comma find returns npos and substr keeps the whole
// name.
keyShape keysOf(const std::vector<std::string>& names) {
  keyShape s;
  for (const auto& n : names) s.keys.insert(n.substr(0, n.find(',')));
  return s;
}

}  // namespace

// Built on the first call and never freed, so the returned reference stays valid until the process
// ends.
const keyShape& checkReportKeyTree() {
  static const keyShape* tree = [] {
    // Static because the checks node keeps a bare pointer to it in elem, which outlives this
    // lambda's run.
    static keyShape check = keysOf(base::json::FieldNames<wire::CheckResult>());
    auto* top = new keyShape(keysOf(base::json::FieldNames<wire::CheckReportBody>()));
    top->children["worker"] = keysOf(base::json::FieldNames<wire::CheckWorker>());
    // This node leaves its own keys empty and describes the entries of the list through elem.
    keyShape checks;
    checks.elem = &check;
    top->children["checks"] = checks;
    return top;
  }();
  return *tree;
}

}  // namespace zk::store
