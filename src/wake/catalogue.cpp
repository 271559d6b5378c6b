// The payload catalogue, the version stamp written into every installed copy
// and the receipt of the last converge.
#include <algorithm>

#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "wake/wake_internal.h"

namespace zk::wake {

// The payload's bytes, compiled in from tooling/ (see CMakeLists.txt).
extern const char kRoleWakeTickText[];
extern const std::size_t kRoleWakeTickTextSize;
extern const char kRoleWakeText[];
extern const std::size_t kRoleWakeTextSize;
extern const char kRoleWakeServiceText[];
extern const std::size_t kRoleWakeServiceTextSize;
extern const char kRoleWakeTimerText[];
extern const std::size_t kRoleWakeTimerTextSize;
extern const char kWakeRoleText[];
extern const std::size_t kWakeRoleTextSize;
extern const char kSessionStartText[];
extern const std::size_t kSessionStartTextSize;

namespace {

struct receiptRecord {
  std::string Version;
  std::string Written;
  std::optional<std::map<std::string, std::string>> Files;
};

template <class Io>
void JSONFields(Io& io, receiptRecord& r) {
  io.Field("version", r.Version);
  io.Field("written", r.Written);
  io.Field("files", r.Files);
}

std::string stampLines(std::string_view version) {
  return std::string(kStampMarker) + std::string(version) +
         " — written by zelto-runner from the embedded payload.\n"
         "# Do not edit here: edit tooling/role-wake/ and ship a build. A local edit is\n"
         "# DETECTED and this file is then left alone, so your change survives but stops\n"
         "# receiving fixes.\n";
}

}  // namespace

std::string File::SourceDigest() const { return SHA256(Data); }

std::string SHA256(std::string_view data) { return base::Sha256Hex(data); }

std::vector<File> Files() {
  // clang-format off
  std::vector<File> files = {
      {"role-wake-tick.sh", "tooling/role-wake/role-wake-tick.sh", DirBin, "role-wake-tick.sh", 0755,
       {kRoleWakeTickText, kRoleWakeTickTextSize}, true},
      {"role-wake.sh", "tooling/role-wake/role-wake.sh", DirBin, "role-wake.sh", 0755,
       {kRoleWakeText, kRoleWakeTextSize}, true},
      {"systemd/role-wake.service", "tooling/role-wake/systemd/role-wake.service", DirUserUnits, "role-wake.service",
       0644, {kRoleWakeServiceText, kRoleWakeServiceTextSize}, true},
      {"systemd/role-wake.timer", "tooling/role-wake/systemd/role-wake.timer", DirUserUnits, "role-wake.timer", 0644,
       {kRoleWakeTimerText, kRoleWakeTimerTextSize}, true},
      {"wake-role.sh", "tooling/role-wake/wake-role.sh", DirBin, "wake-role.sh", 0755,
       {kWakeRoleText, kWakeRoleTextSize}, true},
      {"zelto-session-start.sh", "tooling/session-start/zelto-session-start.sh", DirAgentHooks,
       "zelto-session-start.sh", 0755, {kSessionStartText, kSessionStartTextSize}, true},
  };
  // clang-format on
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.Name < b.Name; });
  return files;
}

std::string destOf(const File& f, const ConvergeOptions& opts) {
  switch (f.Dir) {
    case DirUserUnits:
      return base::JoinPath({opts.UnitDir, f.Base});
    case DirAgentHooks:
      return base::JoinPath({opts.HookDir, f.Base});
    default:
      return base::JoinPath({opts.BinDir, f.Base});
  }
}

std::string stamp(std::string_view data, std::string_view version) {
  const std::string lines = stampLines(version);
  if (data.size() >= 2 && data.substr(0, 2) == "#!") {
    if (const size_t nl = data.find('\n'); nl != std::string_view::npos) {
      return std::string(data.substr(0, nl + 1)) + lines + std::string(data.substr(nl + 1));
    }
  }
  return lines + std::string(data);
}

std::string unstamp(std::string_view data) {
  const size_t at = data.find(kStampMarker);
  if (at == std::string_view::npos) return std::string(data);
  size_t end = at;
  for (int line = 0; line < 4; ++line) {
    const size_t nl = data.find('\n', end);
    if (nl == std::string_view::npos) return std::string(data);
    end = nl + 1;
  }
  return std::string(data.substr(0, at)) + std::string(data.substr(end));
}

// The project's earlier releases of each file, unstamped. This is the
// project's first release of the payload, so every list is empty; a release
// that changes a file adds the digest of the copy it replaces.
const digestTable& knownDigests() {
  static const digestTable table = {
      {"role-wake-tick.sh", {}},       {"role-wake.sh", {}}, {"systemd/role-wake.service", {}},
      {"systemd/role-wake.timer", {}}, {"wake-role.sh", {}}, {"zelto-session-start.sh", {}},
  };
  return table;
}

bool knownDigest(const std::string& name, const std::string& digest, const digestTable& table) {
  auto it = table.find(name);
  return it != table.end() && std::find(it->second.begin(), it->second.end(), digest) != it->second.end();
}

receipt loadReceipt(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  receiptRecord rec;
  if (!base::json::Unmarshal(*text, rec) || !rec.Files) return {};
  receipt out;
  if (!rec.Written.empty()) {
    auto at = base::ParseRFC3339Zoned(rec.Written);
    if (!at) return {};
    out.Written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(at->Unix) + std::chrono::nanoseconds(at->Nanos)));
  }
  out.Version = std::move(rec.Version);
  out.Files = std::move(*rec.Files);
  return out;
}

base::Result<> saveReceipt(const std::string& path, const std::string& version,
                           std::chrono::system_clock::time_point written,
                           const std::map<std::string, std::string>& files) {
  if (path.empty()) return {};
  if (auto made = base::MkdirAll(base::DirPath(path), 0700); !made) return made;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch());
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(since).count();
  const int64_t nanos = since.count() - secs * 1000000000;
  // Keys in sorted order, as the receipt is read by people too.
  auto compact = base::json::MarshalObject([&](base::json::ObjectWriter& o) {
    o.Field("files", files).Field("version", version).Field("written", base::FormatRFC3339Nano(secs, nanos));
  });
  if (!compact) return base::Fail(compact.error());
  auto indented = base::json::Indent(*compact, "", "  ");
  if (!indented) return base::Fail(indented.error());
  return writeAtomic(path, *indented + "\n", 0600);
}

}  // namespace zk::wake
