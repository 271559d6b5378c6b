// What the seat finds out about its machine and its local models: the
// accelerator, the context size a model can have, and which of an Ollama's
// models can chat.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/accel.h"
#include "seat/config.h"

namespace zk::runner {

using base::Error;
using base::Result;

// ---- accelerator and weight sizes ----

AccelInfo detectCPU(const AccelSources& sources);
// What NewRunner and the memory budget detect: DetectAccel's answer, unless
// a test set another detector.
AccelInfo detectSeatAccel();
// An empty detector puts DetectAccel back.
void setAccelDetectorForTest(std::function<AccelInfo()> detector);

void recordOllamaSize(const std::string& base_url, const std::string& model, uint64_t size);
// 0 when unknown; an untagged name also finds its ":latest" entry.
uint64_t lookupOllamaSize(const std::string& base_url, const std::string& model);

// ---- calibration ----

// "%s@%s:%dMiB": model, kind and total memory in MiB.
std::string calibKey(const std::string& model, const AccelInfo& accel);
// The sizes a GPU calibration tries for that much free memory.
std::vector<int64_t> calibLadder(uint64_t free_bytes);
// The CPU formula's context size.
int64_t cpuNumCtx(uint64_t free_bytes, uint64_t weight_bytes);
struct probeOutcome {
  bool OnGPU = false;
  int64_t LatencyMs = 0;
  Error Err;
};
probeOutcome probeLoad(const base::Context& ctx, const std::string& base_url, const std::string& model,
                       int64_t num_ctx);
Result<bool> modelFullyOnGPU(const base::Context& ctx, const std::string& base_url, const std::string& model);
// The positive value stored under key, else 0.
int64_t readCalibration(const std::string& path, const std::string& key);
// Sets key in the file; a failure is ignored.
void storeCalibration(const std::string& path, const std::string& key, int64_t value);
// "[{4096 true 812} {8192 false 1630}]".
std::string probesText(const std::vector<ProbeResult>& probes);
int64_t nowMs();

// ---- detection ----

struct ollamaTags {
  std::vector<std::string> Names;
  std::map<std::string, std::string> Family;
  std::map<std::string, std::string> Remote;
};
Result<ollamaTags> detectOllamaTags(const base::Context& ctx, const std::string& base_url);

// The show probe's 2 s of its own.
inline constexpr std::chrono::seconds kShowTimeout{2};

struct showAnswer {
  std::vector<std::string> Capabilities;
  bool Present = false;
  bool TimedOut = false;
  std::string Remote;
};
showAnswer ollamaShowCapabilities(const base::Context& ctx, const std::string& base_url, const std::string& model);

std::string remoteModelReason(std::string_view model, std::string_view marker);
std::pair<std::string, std::string> splitModelTag(std::string_view name);

struct classified {
  std::vector<std::string> Verified;
  std::vector<std::string> Unverified;
  std::vector<std::string> Rejected;
};
// config_file is the seat's configuration as advice names it.
inline constexpr std::string_view kWorkConfigFile = "~/.zelto/work.json";
classified chatCapableModels(const base::Context& ctx, const std::string& base_url, const ollamaTags& tags,
                             std::string_view config_file = kWorkConfigFile);
std::vector<std::string> usableModels(const std::string& base_url, const classified& c,
                                      std::string_view config_file = kWorkConfigFile);

// The configuration with the first endpoint's model picked when it names
// none; cfg itself is never changed.
Result<seat::Config> resolveAutoDetectedModel(const seat::Config& cfg);
// (model, reason).
Result<std::pair<std::string, std::string>> pickDetectedModel(const std::string& base_url,
                                                              const std::vector<std::string>& names,
                                                              std::string_view config_file = kWorkConfigFile);

// (free bytes, total bytes) of the memory a model may load into:
// defaultMemBudget's, unless a test set another.
using memBudgetFunc = std::pair<uint64_t, uint64_t> (*)();
std::pair<uint64_t, uint64_t> defaultMemBudget();
std::pair<uint64_t, uint64_t> memBudget();
// nullptr puts defaultMemBudget back.
void setMemBudgetForTest(memBudgetFunc budget);

}  // namespace zk::runner
