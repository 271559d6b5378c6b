// The host's accelerator and memory, and the weight sizes Ollama servers
// report, which auto-pick and calibration weigh against that memory.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "runner/detect_internal.h"

namespace zk::runner {

namespace {

constexpr uint64_t kMiB = 1048576;
// nvidia-smi answers two memory figures in well under a second; a driver
// that hangs (a GPU fallen off the bus) must not hold the runner's start
// or a calibration for ever, so past this the runner goes on without it.
constexpr std::chrono::seconds kNvidiaSmiTimeout{15};
// Its output is one line per GPU; a runaway one is cut off after this long.
constexpr std::chrono::seconds kNvidiaSmiOutputWait{2};

std::string underRoot(const std::string& root, std::string_view path) { return base::JoinPath({root, path}); }

// A trimmed decimal count; none when it is not one.
std::optional<uint64_t> parseDecimal(std::string_view text) {
  auto n = base::Atoi(base::TrimSpace(text));
  if (!n || *n < 0) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

// The decimal number a sysfs file holds, 0 when unreadable or malformed.
uint64_t readDecimalFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return 0;
  return parseDecimal(*text).value_or(0);
}

std::optional<AccelInfo> detectAMD(const AccelSources& sources) {
  const std::string drm = underRoot(sources.Root, "sys/class/drm");
  std::vector<std::string> cards;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(drm, ec)) {
    const std::string name = entry.path().filename().string();
    auto match = base::MatchPath("card*", name);
    if (match && *match) cards.push_back(name);
  }
  std::sort(cards.begin(), cards.end());
  uint64_t best_total = 0, best_free = 0;
  for (const auto& card : cards) {
    const std::string total_path = drm + "/" + card + "/device/mem_info_vram_total";
    if (!std::filesystem::exists(total_path, ec)) continue;
    const uint64_t total = readDecimalFile(total_path);
    if (total == 0) continue;
    std::string used_path = total_path;
    used_path.replace(used_path.find("_total"), 6, "_used");
    const uint64_t used = readDecimalFile(used_path);
    if (total > best_total) {
      best_total = total;
      best_free = used >= total ? 0 : total - used;
    }
  }
  if (best_total == 0) return std::nullopt;
  return AccelInfo{"amdgpu", best_total, best_free};
}

std::optional<AccelInfo> detectNvidia(const AccelSources& sources) {
  if (!sources.Run) return std::nullopt;
  auto ran =
      sources.Run({.Argv = {"nvidia-smi", "--query-gpu=memory.total,memory.free", "--format=csv,noheader,nounits"},
                   .StderrMode = base::OutputMode::Discard,
                   .Timeout = kNvidiaSmiTimeout,
                   .WaitDelay = kNvidiaSmiOutputWait});
  if (!ran || !ran->Ok()) return std::nullopt;
  std::string_view out = ran->Stdout;
  out = out.substr(0, out.find('\n'));
  const std::string line = base::TrimSpace(out);
  const size_t comma = line.find(',');
  if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos) return std::nullopt;
  auto total = parseDecimal(std::string_view(line).substr(0, comma));
  if (!total || *total == 0) return std::nullopt;
  const uint64_t free = parseDecimal(std::string_view(line).substr(comma + 1)).value_or(0);
  return AccelInfo{"nvidia", *total * kMiB, free * kMiB};
}

// The value of key in /proc/meminfo, in kB; 0 when absent.
uint64_t meminfoKB(const std::string& text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      auto fields = base::Fields(line);
      if (fields.size() < 2) return 0;
      return parseDecimal(fields[1]).value_or(0);
    }
    at = end + 1;
  }
  return 0;
}

struct sizeRegistry {
  std::mutex mu;  // guards sizes
  std::unordered_map<std::string, uint64_t> sizes;
};

sizeRegistry& weightSizes() {
  static sizeRegistry r;
  return r;
}

std::string sizeKey(const std::string& base_url, const std::string& model) {
  return base::TrimRight(base_url, '/') + std::string(1, '\0') + model;
}

}  // namespace

AccelInfo detectCPU(const AccelSources& sources) {
  AccelInfo info{"cpu", 0, 0};
  auto text = base::ReadFile(underRoot(sources.Root, "proc/meminfo"));
  if (!text) return info;
  info.TotalBytes = meminfoKB(*text, "MemTotal") * 1024;
  info.FreeBytes = meminfoKB(*text, "MemAvailable") * 1024;
  return info;
}

AccelInfo DetectAccel(const AccelSources& sources) {
  if (auto amd = detectAMD(sources)) return *amd;
  if (auto nvidia = detectNvidia(sources)) return *nvidia;
  return detectCPU(sources);
}

namespace {
std::function<AccelInfo()> seatAccelDetector;  // empty: DetectAccel
}  // namespace

AccelInfo detectSeatAccel() { return seatAccelDetector ? seatAccelDetector() : DetectAccel(); }

void setAccelDetectorForTest(std::function<AccelInfo()> detector) { seatAccelDetector = std::move(detector); }

void recordOllamaSize(const std::string& base_url, const std::string& model, uint64_t size) {
  if (model.empty() || size == 0) return;
  auto& r = weightSizes();
  std::lock_guard lock(r.mu);
  r.sizes[sizeKey(base_url, model)] = size;
}

uint64_t lookupOllamaSize(const std::string& base_url, const std::string& model) {
  if (model.empty()) return 0;
  auto& r = weightSizes();
  std::lock_guard lock(r.mu);
  if (auto it = r.sizes.find(sizeKey(base_url, model)); it != r.sizes.end()) return it->second;
  if (model.find(':') == std::string::npos) {
    if (auto it = r.sizes.find(sizeKey(base_url, model + ":latest")); it != r.sizes.end()) return it->second;
  }
  return 0;
}

}  // namespace zk::runner
