// The context window of a local model: pinned, remembered, probed on a GPU
// or computed on a CPU; and the hand-over of a GPU shared with an image
// server.
#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "httpc/call.h"
#include "runner/detect_internal.h"
#include "runner/models_internal.h"

namespace zk::runner {

namespace {

namespace json = base::json;

// Settles the context window of a local model and clears a shared GPU for the next task. numCtxFor
// tries the pinned value, then its in-memory map, then, unless on a CPU, the calibration file, and
// calls CalibrateNumCtx when none has an answer. That climbs the sizes of calibLadder with real
// loads through probeLoad, or on a CPU leaves the sum to cpuNumCtx. arbitrateGPU stands apart from
// this: it asks Ollama or the image server to give up its memory and reports failures only in the
// log.
constexpr uint64_t kBytesPerMiB = 1048576;
// The context sizes tried, doubling from the smallest window worth running.
constexpr int64_t kMinNumCtx = 4096;
// Reached from 4096 by five doublings, so a ladder has at most six sizes.
constexpr int64_t kMaxNumCtx = 131072;
// Key-value cache per token of context, as a CPU calibration budgets it.
constexpr uint64_t kKVBytesPerToken = 262144;
// Memory a CPU calibration leaves to the OS and Ollama itself.
constexpr uint64_t kCPUReserveBytes = uint64_t{1} << 30;
// One probe loads the model at that size; a cold load from disk can take
// minutes.
constexpr std::chrono::seconds kProbeLoadTimeout{120};
// A model counts as fully on the GPU from this share of its size in VRAM:
// Ollama keeps a little of every model in system memory.
constexpr unsigned kFullyOnGPUPercent = 98;
// The arbitration's requests, each bounded as a whole.
constexpr std::chrono::milliseconds kArbitrationTimeout{60000};

// Both names are read because modelFullyOnGPU accepts a match on either, while arbitrateGPU
// unloads by Name.
struct psModel {
  std::string Name;
  std::string Model;
  uint64_t Size = 0;
  uint64_t SizeVRAM = 0;
};

template <class Io>
void JSONFields(Io& io, psModel& m) {
  io.Field("name", m.Name);
  io.Field("model", m.Model);
  io.Field("size", m.Size);
  io.Field("size_vram", m.SizeVRAM);
}

struct psAnswer {
  std::vector<psModel> Models;
};

template <class Io>
void JSONFields(Io& io, psAnswer& a) {
  io.Field("models", a.Models);
}

// The client comes from the caller because the time limits differ: arbitration passes one with
// kArbitrationTimeout, while a probe relies on the deadline in its context.
Result<psAnswer> listLoaded(const base::Context& ctx, const httpc::Client& hc, const std::string& base_url) {
  auto req = httpc::NewRequest("GET", base::TrimRight(base_url, '/') + "/api/ps");
  if (!req) return base::Fail(req.error());
  return httpc::CallJSON<psAnswer>(ctx, hc, *req, "");
}

// A JSON POST of the arbitration: a status from 300 up fails with "status
// %d"; the answer is not read.
base::Result<> arbitrationPost(const base::Context& ctx, const std::string& url, const std::string& body) {
  auto req = httpc::NewRequest("POST", url, body);
  if (!req) return base::Fail(req.error());
  req->Header.push_back({"Content-Type", "application/json"});
  auto sent = httpc::Call(ctx, httpc::SharedClient(kArbitrationTimeout), *req, "");
  if (sent) return {};
  if (const auto* refused = base::As<httpc::StatusError>(sent.error())) {
    return base::Fail(base::Errorf("status %d", refused->Status()));
  }
  return base::Fail(sent.error());
}

}  // namespace

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Built on total memory, not free, so the key stays the same as other programs come and go, while
// a GPU of another size gets its own entry. Model m on an amdgpu with 8589934592 bytes gives
// "m@amdgpu:8192MiB".
std::string calibKey(const std::string& model, const AccelInfo& accel) {
  return base::Sprintf("%s@%s:%dMiB", model, accel.Kind, accel.TotalBytes / kBytesPerMiB);
}

// Free memory divided by the cache cost per token limits how far probing goes. With 10 GiB free
// that is 40960 tokens, so the ladder runs 4096, 8192, 16384, 32768, 65536. With nothing free it
// is 4096 alone.
std::vector<int64_t> calibLadder(uint64_t free_bytes) {
  const uint64_t want = std::max<uint64_t>(kMinNumCtx, free_bytes / kKVBytesPerToken);
  std::vector<int64_t> ladder;
  for (int64_t n = kMinNumCtx; n <= kMaxNumCtx; n *= 2) {
    ladder.push_back(n);
    // Tested after the push, so the first size that covers the estimate is itself tried and the
    // ladder is never empty.
    if (static_cast<uint64_t>(n) >= want) break;
  }
  return ladder;
}

// Takes half of the largest size that fits beside the weights and the reserve, and never less than
// kMinNumCtx. With 16 GiB free and 5 GiB of weights, 10 GiB remain, or 40960 tokens; 32768 fits
// and the result is 16384.
int64_t cpuNumCtx(uint64_t free_bytes, uint64_t weight_bytes) {
  // An unknown weight size arrives as 0 and gets the floor. The comparisons come before the
  // subtractions because these are unsigned and would wrap round to a huge budget.
  if (free_bytes == 0 || weight_bytes == 0 || weight_bytes >= free_bytes ||
      free_bytes - weight_bytes <= kCPUReserveBytes) {
    return kMinNumCtx;
  }
  const uint64_t tokens = (free_bytes - weight_bytes - kCPUReserveBytes) / kKVBytesPerToken;
  // Stays 0 when not even the smallest size fits; the floor below then applies.
  int64_t fits = 0;
  for (int64_t n = kMinNumCtx; n <= kMaxNumCtx; n *= 2) {
    if (static_cast<uint64_t>(n) <= tokens) fits = n;
  }
  const int64_t half = fits / 2;
  return half > kMinNumCtx ? half : kMinNumCtx;
}

std::string probesText(const std::vector<ProbeResult>& probes) {
  std::string out = "[";
  for (size_t i = 0; i < probes.size(); ++i) {
    if (i > 0) out += " ";
    out += base::Sprintf("{%d %v %d}", probes[i].NumCtx, probes[i].OnGPUFull, probes[i].LatencyMs);
  }
  return out + "]";
}

// Fails only when the listing fails. A model that is not listed, or is listed with size 0, counts
// as not on the GPU.
Result<bool> modelFullyOnGPU(const base::Context& ctx, const std::string& base_url, const std::string& model) {
  auto loaded = listLoaded(ctx, httpc::SharedClient(std::chrono::milliseconds(0)), base_url);
  if (!loaded) return base::Fail(loaded.error());
  for (const auto& m : loaded->Models) {
    if (m.Name != model && m.Model != model) continue;
    if (m.Size == 0) return false;
    // Widened to 128 bits so that the products cannot overflow. For a size of 1000, 980 in VRAM
    // passes (98000 against 98000) and 979 does not.
    return static_cast<unsigned __int128>(m.SizeVRAM) * 100 >=
           static_cast<unsigned __int128>(m.Size) * kFullyOnGPUPercent;
  }
  return false;
}

// Has Ollama load the model at num_ctx by generating a single token, then asks where the loaded
// model sits. The order matters: the listing shows only models that are already loaded. OnGPU
// stays false whenever Err is set.
probeOutcome probeLoad(const base::Context& ctx, const std::string& base_url, const std::string& model,
                       int64_t num_ctx) {
  const int64_t start = nowMs();
  json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(model);
  w.Key("prompt");
  w.String("ping");
  w.Key("stream");
  w.Bool(false);
  // Keeps the model loaded after the answer, so that the listing that follows can still find it.
  w.Key("keep_alive");
  w.String("10m");
  w.Key("options");
  w.BeginObject();
  w.Key("num_ctx");
  w.Int(num_ctx);
  w.Key("num_predict");
  w.Int(1);
  w.EndObject();
  w.EndObject();
  auto body = w.Take();
  if (!body) return {false, nowMs() - start, body.error()};
  auto req = httpc::NewRequest("POST", base::TrimRight(base_url, '/') + "/api/generate", *body);
  if (!req) return {false, nowMs() - start, req.error()};
  req->Header.push_back({"Content-Type", "application/json"});
  // One deadline covers both the load and the listing after it.
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, kProbeLoadTimeout);
  auto sent = httpc::Call(probe_ctx, httpc::SharedClient(std::chrono::milliseconds(0)), *req, "");
  // Taken before the listing, so the latency is that of the generate call.
  const int64_t elapsed = nowMs() - start;
  probeOutcome out{false, elapsed, {}};
  if (!sent) {
    if (const auto* refused = base::As<httpc::StatusError>(sent.error())) {
      out.Err = base::Errorf("probe num_ctx=%d: status %d", num_ctx, refused->Status());
    } else {
      out.Err = sent.error();
    }
  } else {
    auto on_gpu = modelFullyOnGPU(probe_ctx, base_url, model);
    if (on_gpu) {
      out.OnGPU = *on_gpu;
    } else {
      out.Err = on_gpu.error();
    }
  }
  // Must follow modelFullyOnGPU, which still runs under probe_ctx.
  cancel();
  return out;
}

std::pair<int64_t, std::vector<ProbeResult>> CalibrateNumCtx(const base::Context& ctx, const std::string& base_url,
                                                             const std::string& model, const AccelInfo& accel) {
  if (accel.Kind == "cpu") return {cpuNumCtx(accel.FreeBytes, lookupOllamaSize(base_url, model)), {}};
  std::vector<ProbeResult> probes;
  int64_t best = 0;
  for (int64_t n : calibLadder(accel.FreeBytes)) {
    const probeOutcome p = probeLoad(ctx, base_url, model, n);
    probes.push_back({n, p.OnGPU, p.LatencyMs});
    // A larger window needs more memory, so the climb ends at the first failure or spill into
    // system memory. If 4096 and 8192 pass and 16384 does not, the result is 8192 with three
    // probes.
    if (p.Err || !p.OnGPU) break;
    best = n;
  }
  return {best, probes};
}

// An unreadable file, a missing key and a value that is not a positive number all give 0, which
// numCtxFor takes as nothing stored.
int64_t readCalibration(const std::string& path, const std::string& key) {
  auto text = base::ReadFile(path);
  if (!text) return 0;
  auto doc = json::Parse(*text);
  if (!doc || doc->Kind != json::Kind::Object) return 0;
  const json::Value* v = doc->Find(key);
  if (v == nullptr || v->Kind != json::Kind::Number) return 0;
  auto n = base::Atoi(v->Text);
  return n && *n > 0 ? *n : 0;
}

// Reads the file back first so that the entries of other models and GPUs survive the rewrite.
// Members that are not whole numbers are dropped, and a file that does not parse is replaced by
// this one entry. A failed write is ignored; the value still stands in the caller's memory.
void storeCalibration(const std::string& path, const std::string& key, int64_t value) {
  std::map<std::string, int64_t> entries;
  if (auto text = base::ReadFile(path)) {
    if (auto doc = json::Parse(*text); doc && doc->Kind == json::Kind::Object) {
      for (const auto& m : doc->Members) {
        if (m.Value.Kind != json::Kind::Number) continue;
        if (auto n = base::Atoi(m.Value.Text)) entries[m.Key] = *n;
      }
    }
  }
  entries[key] = value;
  auto encoded = json::MarshalIndent(entries, "", "  ");
  if (!encoded) return;
  // Whole or not at all: two seats of one home may store at once.
  (void)base::WriteFileAtomic(path, *encoded, 0600);
}

contextSizes::contextSizes(std::optional<seat::EndpointConfig> base, AccelInfo accel, std::string path,
                           std::string config_file)
    : base_(std::move(base)), accel_(std::move(accel)), path_(std::move(path)), configFile_(std::move(config_file)) {}

// Looks without calibrating. No value means numCtxFor has not settled this model here, while a
// held 0 means that calibration found no size that works. Pinned windows are not in the map.
std::optional<int64_t> contextSizes::known(const std::string& model) const {
  std::lock_guard lock(mu_);
  if (auto it = sizes_.find(model); it != sizes_.end()) return it->second;
  return std::nullopt;
}

// Returns 0 when there is no window to give: no endpoint, another provider, no model name, or a
// calibration in which no size passed.
int64_t contextSizes::numCtxFor(const std::string& model) {
  if (!base_ || base_->Provider != "ollama" || model.empty()) return 0;
  if (base_->NumCtx > 0) return base_->NumCtx;
  // Held through the calibration, so that two callers cannot probe the same server at once and a
  // second caller for the same model finds the finished result. known waits on it too.
  std::lock_guard lock(mu_);
  if (auto it = sizes_.find(model); it != sizes_.end()) return it->second;
  const std::string key = calibKey(model, accel_);
  const bool cpu = accel_.Kind == "cpu";
  // A CPU result depends on the RAM free at the time, so it is neither read from the file nor
  // written to it.
  if (!cpu && !path_.empty()) {
    if (int64_t stored = readCalibration(path_, key); stored > 0) {
      sizes_[model] = stored;
      return stored;
    }
  }
  // Nobody's stop cuts a calibration short: its result is kept for good.
  auto [n, probes] = CalibrateNumCtx(base::Context::Background(), base_->BaseURL, model, accel_);
  // A 0 is remembered as well, so a failed calibration is not repeated by this object. The return
  // below keeps it out of the file, which leaves a later run free to probe again.
  sizes_[model] = n;
  if (n <= 0) return n;
  const uint64_t free_mib = accel_.FreeBytes / kBytesPerMiB;
  if (cpu) {
    if (uint64_t weights = lookupOllamaSize(base_->BaseURL, model); weights > 0) {
      base::Logf(
          "calibrated num_ctx=%d for %s on cpu (free %d MiB, weights %d MiB, reserve %d MiB, %d KiB/token KV); not "
          "cached to disk",
          n, model, free_mib, weights / kBytesPerMiB, kCPUReserveBytes / kBytesPerMiB, kKVBytesPerToken / 1024);
    } else {
      base::Logf(
          "calibrated num_ctx=%d for %s on cpu (free %d MiB, weights UNKNOWN): used the %d floor because the model "
          "size could not be determined; set \"numCtx\" on this endpoint in %s to pin a larger window",
          n, model, free_mib, kMinNumCtx, configFile_);
    }
    return n;
  }
  if (!path_.empty()) storeCalibration(path_, key, n);
  base::Logf("calibrated num_ctx=%d for %s on %s (%d MiB total, %d MiB free); probes=%s", n, model, accel_.Kind,
             accel_.TotalBytes / kBytesPerMiB, free_mib, probesText(probes));
  return n;
}

// An image task makes Ollama unload its models; other tasks make the image server free its memory,
// except those tested for next, which leave both sides alone. It acts only when the configuration
// marks the GPU as shared.
void modelEndpoints::arbitrateGPU(const base::Context& ctx, const wire::Task& task) const {
  if (!cfg_.SD || !cfg_.SD->SharedGPU) return;
  if (task.Type == "render" || taskRequires(task, "gpu-render") || taskRequires(task, "is-headed")) return;
  if (task.Type == "image" || taskRequires(task, "image-gen")) {
    for (const auto& e : cfg_.Endpoints) {
      if (e.Provider != "ollama" || e.BaseURL.empty()) continue;
      const std::string base_url = base::TrimRight(e.BaseURL, '/');
      auto loaded = listLoaded(ctx, httpc::SharedClient(kArbitrationTimeout), base_url);
      // A server that does not answer is passed over, so the remaining endpoints are still
      // cleared.
      if (!loaded) continue;
      for (const auto& m : loaded->Models) {
        if (m.Name.empty()) continue;
        // A generate request without a prompt and with keep_alive 0 makes Ollama unload the model
        // at once.
        auto body =
            json::MarshalObject([&](json::ObjectWriter& o) { o.Field("model", m.Name).Field("keep_alive", 0); });
        auto posted = body ? arbitrationPost(ctx, base_url + "/api/generate", *body) : base::Fail(body.error());
        if (!posted) {
          base::Logf("gpu: unload ollama %s: %v", m.Name, posted.error());
        } else {
          base::Logf("gpu: unloaded ollama model %s for image gen", m.Name);
        }
      }
    }
    // Stops here so that an image task does not go on to empty the image server it needs.
    return;
  }
  if (cfg_.SD->Endpoint.empty()) return;
  auto body =
      json::MarshalObject([](json::ObjectWriter& o) { o.Field("unload_models", true).Field("free_memory", true); });
  auto posted =
      body ? arbitrationPost(ctx, base::TrimRight(cfg_.SD->Endpoint, '/') + "/free", *body) : base::Fail(body.error());
  if (!posted) {
    base::Logf("gpu: free ComfyUI VRAM: %v", posted.error());
  } else {
    base::Log("gpu: freed ComfyUI VRAM for inference");
  }
}

}  // namespace zk::runner
