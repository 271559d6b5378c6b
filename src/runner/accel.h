// What the host offers a local model: the accelerator and its memory, and
// the context window a model gets on it, probed on a GPU and computed on a
// CPU.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace zk::runner {

struct AccelInfo {
  std::string Kind;  // "amdgpu", "nvidia" or "cpu"
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;  // for "cpu" the RAM available
};

// Where detection looks: the root the /sys and /proc paths are read under,
// and how nvidia-smi runs.
struct AccelSources {
  std::string Root = "/";
  std::function<base::Result<base::RunResult>(const base::RunOptions&)> Run = base::RunProgram;
};

// The first of: the AMD card with the most VRAM, the first NVIDIA GPU, the
// RAM of /proc/meminfo.
AccelInfo DetectAccel(const AccelSources& sources = {});

struct ProbeResult {
  int64_t NumCtx = 0;
  bool OnGPUFull = false;
  int64_t LatencyMs = 0;
};

// The largest context size from 4096 up that keeps model fully in GPU
// memory, probed on the Ollama server at base_url, with the probes made; 0
// when none did. On a CPU a memory formula decides and nothing is probed.
std::pair<int64_t, std::vector<ProbeResult>> CalibrateNumCtx(const base::Context& ctx, const std::string& base_url,
                                                             const std::string& model, const AccelInfo& accel);

}  // namespace zk::runner
