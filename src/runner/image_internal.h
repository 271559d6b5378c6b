// The image stage's ComfyUI client: checkpoint discovery, the text-to-image
// graph, queueing it and fetching the picture it makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/client.h"
#include "seat/config.h"
#include "wire/task.h"

namespace zk::runner {

using base::Error;
using base::Result;

// One ComfyUI request, connection to last byte, under the caller's context.
inline constexpr std::chrono::seconds kComfyRequestTimeout{120};
// The checkpoint list is read up to 4 MiB: a server answering more is not
// one to trust with the rest.
inline constexpr int64_t kObjectInfoMaxBytes = 4194304;
// How much of a refused queue answer goes into the error.
inline constexpr int64_t kQueueErrorMaxBytes = 4096;
// A generated image larger than this is no picture this stage stores.
inline constexpr int64_t kImageMaxBytes = int64_t{256} << 20;
// Discovery runs while registering and must not hold start-up long.
inline constexpr std::chrono::seconds kImageCapsDeadline{10};

// An image takes a minute or two on a busy GPU, behind the few prompts a
// shared ComfyUI queue holds; ten minutes is a server that will not answer.
inline constexpr std::chrono::minutes kComfyImageWait{10};
// The prompt's history is read this often: an image takes tens of seconds,
// so 2 s adds little to its wait and few requests to the server's load.
inline constexpr std::chrono::seconds kComfyPollInterval{2};

// How long QueuePrompt waits for the image, how often it looks and how large
// an image it takes.
struct comfyWait {
  std::chrono::nanoseconds timeout = kComfyImageWait;
  std::chrono::nanoseconds interval = kComfyPollInterval;
  int64_t imageMaxBytes = kImageMaxBytes;
};

// A task's image parameters once defaults and its own are applied.
struct imageParams {
  std::string negative;
  int64_t width = 0;
  int64_t height = 0;
  int64_t steps = 0;
  int64_t seed = 0;
  std::string model;
};

// One graph node; inputs hold numbers, texts and [node id, output] links.
struct comfyNode {
  std::string classType;
  std::map<std::string, base::json::Value> inputs;
};
using comfyGraph = std::map<std::string, comfyNode>;

struct comfyImage {
  std::string bytes;
  std::string filename;
};

// (width, height) of "WxH" (either case), (0, 0) for anything else.
std::pair<int64_t, int64_t> parseSize(std::string_view size);
Result<imageParams> parseImageParams(const wire::Task& task, const seat::SDConfig& sd);
comfyGraph buildFluxWorkflow(const std::string& prompt, const imageParams& p);
// {"client_id":"zelto-runner","prompt":graph}, keys sorted at every level.
Result<std::string> encodeQueueRequest(const comfyGraph& graph);

Result<std::vector<std::string>> comfyCheckpoints(const base::Context& ctx, const std::string& base_url);
// "image-model:<slug>" per checkpoint with a slug; none (logged) when the
// list cannot be had.
std::vector<std::string> imageModelCaps(const base::Context& ctx, const std::string& base_url);
Result<comfyImage> QueuePrompt(const base::Context& ctx, const std::string& base_url, const comfyGraph& graph,
                               const comfyWait& wait = {});

class seatIdentity;
class taskReports;

// One image task's picture made on the seat's ComfyUI, stored as the
// task's output, and its report, sent through reports.
class imageStage {
 public:
  imageStage(const seatIdentity& id, taskReports& reports);

  void handle(const base::Context& ctx, const wire::Task& task);

 private:
  taskReports& reports_;
  const seat::Config& cfg_;
  ::zk::client::Client& client_;
};

}  // namespace zk::runner
