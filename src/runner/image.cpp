// Image tasks: a fixed text-to-image graph queued on the seat's ComfyUI
// server, the picture fetched and stored as the task's output file; and the
// "image-model:" capabilities of the server's checkpoints.
#include <sys/random.h>

#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "httpc/httpc.h"
#include "runner/identity_internal.h"
#include "runner/image_internal.h"
#include "runner/render_internal.h"
#include "runner/reports_internal.h"
#include "seat/image_slug.h"

namespace zk::runner {

namespace json = base::json;

namespace {

// What a task's first context reference may set.
struct imageParamsWire {
  std::string Negative;
  // A width, height or step count of 0 or less counts as not given in parseImageParams, so
  // {"width":512} alone changes the width and leaves the seat's height and steps in place.
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Steps = 0;
  // 0 stands for "pick one at random", so a task cannot ask for seed 0 itself; any other value
  // goes into the graph unchanged.
  int64_t Seed = 0;
  std::string Model;
};

template <class Io>
void JSONFields(Io& io, imageParamsWire& p) {
  io.Field("negative", p.Negative);
  io.Field("width", p.Width);
  io.Field("height", p.Height);
  io.Field("steps", p.Steps);
  io.Field("seed", p.Seed);
  io.Field("model", p.Model);
}

// Together with loaderInfo this mirrors the part of the answer that comfyCheckpoints walks:
// {"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[[names]]}}}}. The inputs stay raw
// JSON because their shapes differ, and only ckpt_name is decoded further.
struct loaderInputs {
  std::map<std::string, json::RawMessage> Required;
};
template <class Io>
void JSONFields(Io& io, loaderInputs& i) {
  io.Field("required", i.Required);
}
struct loaderInfo {
  loaderInputs Input;
};
template <class Io>
void JSONFields(Io& io, loaderInfo& l) {
  io.Field("input", l.Input);
}

// The three fields together address one picture. historyLookup takes them from the history and
// downloadImage hands them back to /view, so none may be dropped on the way.
struct comfyImageRef {
  std::string Filename;
  std::string Subfolder;
  std::string Type;
};
template <class Io>
void JSONFields(Io& io, comfyImageRef& r) {
  io.Field("filename", r.Filename);
  io.Field("subfolder", r.Subfolder);
  io.Field("type", r.Type);
}
struct comfyOutput {
  std::vector<comfyImageRef> Images;
};
template <class Io>
void JSONFields(Io& io, comfyOutput& o) {
  io.Field("images", o.Images);
}
// Outputs is keyed by node id. The keys are strings, so the order in which historyLookup searches
// them is textual: "10" comes before "9".
struct comfyHistoryEntry {
  std::map<std::string, comfyOutput> Outputs;
};
template <class Io>
void JSONFields(Io& io, comfyHistoryEntry& e) {
  io.Field("outputs", e.Outputs);
}

// The id is the key under which the history later lists the prompt's result, and the only link
// between queueing and fetching.
struct queueAnswer {
  std::string PromptID;
};
template <class Io>
void JSONFields(Io& io, queueAnswer& a) {
  io.Field("prompt_id", a.PromptID);
}

// The 120 s apply to each request by itself. The wait for a picture spans many requests and has
// its own deadline in QueuePrompt.
const httpc::Client& comfyClient() { return httpc::SharedClient(kComfyRequestTimeout); }

// The output is an index into what the source node yields: comfyLink("4", 1) gives ["4",1], the
// second output of node 4.
json::Value comfyLink(std::string_view node, int64_t output) {
  json::Value v = json::Value::Array();
  v.Append(json::Value::String(std::string(node)));
  v.Append(json::Value::Int(output));
  return v;
}

json::Value comfyFloat(double d) { return json::Value::Number(json::FormatNumber(d)); }

// Node ids and input names come out sorted because both containers are std::map.
// encodeQueueRequest promises sorted keys, so an unordered container here would break that;
// "class_type" before "inputs" follows the same order by hand.
void writeGraph(json::Writer& w, const comfyGraph& graph) {
  w.BeginObject();
  for (const auto& [id, node] : graph) {
    w.Key(id);
    w.BeginObject();
    w.Key("class_type");
    w.String(node.classType);
    w.Key("inputs");
    w.BeginObject();
    for (const auto& [name, value] : node.inputs) {
      w.Key(name);
      w.WriteValue(value);
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
}

// A random seed in [0, 2^63).
int64_t randomSeed() {
  // Starts at zero because a failing getrandom ends the loop early: bytes it never filled then
  // read as 0, and the result is still defined.
  uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal. Each pass asks only
  // for the rest: after 5 of the 8 bytes, the next call writes 3 more at p + 5.
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  // Clearing the top bit keeps the seed from turning negative in the signed type:
  // 0xffffffffffffffff becomes 0x7fffffffffffffff.
  return static_cast<int64_t>(v & 0x7fffffffffffffffULL);
}

// The first image of the prompt's history, outputs in key order; none while
// it is not ready.
Result<std::optional<comfyImageRef>> historyLookup(const base::Context& ctx, const std::string& base,
                                                   const std::string& prompt_id) {
  auto req = httpc::NewRequest("GET", base + "/history/" + base::PathEscape(prompt_id));
  if (!req) return base::Fail(base::Errorf("comfyui: history: %w", req.error()));
  auto resp = comfyClient().Do(ctx, *req);
  if (!resp) return base::Fail(base::Errorf("comfyui: history: %w", resp.error()));
  if (resp->Status != 200) return base::Fail(base::Errorf("comfyui: history: status %d", resp->Status));
  auto body = resp->Complete();
  if (!body) return base::Fail(base::Errorf("comfyui: decode history: %w", body.error()));
  std::map<std::string, comfyHistoryEntry> history;
  if (auto r = json::Unmarshal(*body, history, json::ReadOptions::Lenient()); !r) {
    return base::Fail(base::Errorf("comfyui: decode history: %w", r.error()));
  }
  auto entry = history.find(prompt_id);
  // No entry yet is a success with an empty optional, not an error. QueuePrompt polls again on the
  // first and gives up on the second, so the two must stay apart.
  if (entry == history.end()) return std::optional<comfyImageRef>();
  for (const auto& [node, output] : entry->second.Outputs) {
    for (const auto& image : output.Images) {
      // A reference without a file name cannot be fetched from /view, so the search moves on to
      // the next one.
      if (!image.Filename.empty()) return std::optional<comfyImageRef>(image);
    }
  }
  // An entry that lists no usable picture reads as not ready as well, and the caller keeps asking
  // until its deadline.
  return std::optional<comfyImageRef>();
}

// Posts the graph once and returns the id to poll for; the waiting is done by QueuePrompt. base
// must come without a trailing slash, since the paths appended here and in the other helpers begin
// with one.
Result<std::string> queuePrompt(const base::Context& ctx, const std::string& base, const comfyGraph& graph) {
  auto body = encodeQueueRequest(graph);
  if (!body) return base::Fail(base::Errorf("comfyui: marshal prompt: %w", body.error()));
  auto req = httpc::NewRequest("POST", base + "/prompt", std::move(*body));
  if (!req) return base::Fail(base::Errorf("comfyui: queue prompt: %w", req.error()));
  req->Header.push_back({"Content-Type", "application/json"});
  auto resp = comfyClient().Do(ctx, *req);
  if (!resp) return base::Fail(base::Errorf("comfyui: queue prompt: %w", resp.error()));
  if (resp->Status != 200) {
    // The body is read directly, not through Complete(), whose own error would hide the status. It
    // is cut before it is trimmed, so at most 4096 bytes of it reach the message.
    std::string_view text = resp->Body;
    if (static_cast<int64_t>(text.size()) > kQueueErrorMaxBytes) text = text.substr(0, kQueueErrorMaxBytes);
    return base::Fail(base::Errorf("comfyui: queue prompt: status %d: %s", resp->Status, base::TrimSpace(text)));
  }
  auto answer_body = resp->Complete();
  if (!answer_body) return base::Fail(base::Errorf("comfyui: decode queue response: %w", answer_body.error()));
  queueAnswer answer;
  if (auto r = json::Unmarshal(*answer_body, answer, json::ReadOptions::Lenient()); !r) {
    return base::Fail(base::Errorf("comfyui: decode queue response: %w", r.error()));
  }
  // Without an id the history could never be matched to this prompt, so the task fails now and not
  // after the full wait.
  if (answer.PromptID.empty()) return base::Fail(base::NewError("comfyui: queue returned no prompt_id"));
  return answer.PromptID;
}

Result<std::string> downloadImage(const base::Context& ctx, const std::string& base, const comfyImageRef& ref,
                                  int64_t max_bytes) {
  // SaveImage writes to ComfyUI's "output" folder, which makes that the fitting type when the
  // history names none.
  const std::string type = ref.Type.empty() ? "output" : ref.Type;
  auto req = httpc::NewRequest("GET", base + "/view?filename=" + base::QueryEscape(ref.Filename) + "&subfolder=" +
                                          base::QueryEscape(ref.Subfolder) + "&type=" + base::QueryEscape(type));
  if (!req) return base::Fail(base::Errorf("comfyui: view: %w", req.error()));
  // The limit has to be on the request before Do sends it. comfyWait supplies it, 256 MiB by
  // default.
  req->MaxBody = max_bytes;
  auto resp = comfyClient().Do(ctx, *req);
  if (!resp) return base::Fail(base::Errorf("comfyui: view: %w", resp.error()));
  if (resp->Status != 200) return base::Fail(base::Errorf("comfyui: view %q: status %d", ref.Filename, resp->Status));
  auto body = resp->Complete();
  if (!body) return base::Fail(base::Errorf("comfyui: read image: %w", body.error()));
  // The caller gets bytes of its own, because resp ends with this function.
  return std::string(*body);
}

}  // namespace

// Lowercasing first lets one search find either "x" or "X", and each side is trimmed by itself: "
// 832 X 1216 " gives {832, 1216}. Only the first x splits, so "1x2x3" leaves "2x3" for the height,
// which is no number, and the result is {0, 0}.
std::pair<int64_t, int64_t> parseSize(std::string_view size) {
  const std::string s = base::ToLower(base::TrimSpace(size));
  const size_t x = s.find('x');
  if (x == std::string::npos) return {0, 0};
  auto w = base::Atoi(base::TrimSpace(std::string_view(s).substr(0, x)));
  auto h = base::Atoi(base::TrimSpace(std::string_view(s).substr(x + 1)));
  if (!w || !h) return {0, 0};
  return {*w, *h};
}

// Values are layered: the seat's defaults first, then what the task's first context reference
// gives, then fixed fallbacks for what is still unset. With a default size of "1024x768" and a
// task giving {"width":512}, the picture is 512x768.
Result<imageParams> parseImageParams(const wire::Task& task, const seat::SDConfig& sd) {
  imageParams p;
  p.model = sd.DefaultModel;
  p.steps = sd.DefaultSteps;
  std::tie(p.width, p.height) = parseSize(sd.DefaultSize);
  // A missing or blank first reference means defaults only. A reference with text in it must parse
  // as JSON, otherwise the task fails and the defaults are not used in its place.
  if (!task.ContextRefs.empty() && !base::TrimSpace(task.ContextRefs.front()).empty()) {
    imageParamsWire given;
    if (auto r = json::Unmarshal(task.ContextRefs.front(), given, json::ReadOptions::Lenient()); !r) {
      return base::Fail(base::Errorf("image: parse params: %w", r.error()));
    }
    p.negative = given.Negative;
    if (given.Width > 0) p.width = given.Width;
    if (given.Height > 0) p.height = given.Height;
    if (given.Steps > 0) p.steps = given.Steps;
    if (!given.Model.empty()) p.model = given.Model;
    p.seed = given.Seed;
  }
  // Covers both a task without parameters and one giving seed 0. The seed is settled here, before
  // the graph is built, so that the number ComfyUI gets is the one handle reports.
  if (p.seed == 0) p.seed = randomSeed();
  // Checked only after the task's own value is applied, since either the seat or the task may name
  // the model.
  if (p.model.empty())
    return base::Fail(base::NewError("image: no model configured (set sd.defaultModel or params.model)"));
  // Width and height fall back separately. If the default size is unusable and the task gives only
  // a width of 512, the result is 512x1024.
  if (p.width <= 0) p.width = 1024;
  if (p.height <= 0) p.height = 1024;
  if (p.steps <= 0) p.steps = 4;
  return p;
}

// Wires the nodes by id: 4 loads the checkpoint, whose outputs 0, 1 and 2 serve as model, clip and
// vae; 6 and 7 encode the wanted and the negative text; 5 gives the empty latent; 3 samples, 8
// decodes and 9 saves. The order of the assignments does not matter, but an id must change
// together with each link that names it.
comfyGraph buildFluxWorkflow(const std::string& prompt, const imageParams& p) {
  using V = json::Value;
  comfyGraph g;
  g["4"] = {"CheckpointLoaderSimple", {{"ckpt_name", V::String(p.model)}}};
  g["6"] = {"CLIPTextEncode", {{"text", V::String(prompt)}, {"clip", comfyLink("4", 1)}}};
  g["7"] = {"CLIPTextEncode", {{"text", V::String(p.negative)}, {"clip", comfyLink("4", 1)}}};
  // One picture per prompt, which fits historyLookup, as it returns only the first image it finds.
  g["5"] = {"EmptyLatentImage", {{"width", V::Int(p.width)}, {"height", V::Int(p.height)}, {"batch_size", V::Int(1)}}};
  g["3"] = {"KSampler",
            {{"seed", V::Int(p.seed)},
             {"steps", V::Int(p.steps)},
             {"cfg", comfyFloat(1.0)},
             {"sampler_name", V::String("euler")},
             {"scheduler", V::String("simple")},
             {"denoise", comfyFloat(1.0)},
             {"model", comfyLink("4", 0)},
             {"positive", comfyLink("6", 0)},
             {"negative", comfyLink("7", 0)},
             {"latent_image", comfyLink("5", 0)}}};
  g["8"] = {"VAEDecode", {{"samples", comfyLink("3", 0)}, {"vae", comfyLink("4", 2)}}};
  // ComfyUI adds a counter and the extension to the prefix, as in zelto_00001_.png. That name
  // comes back through the history and becomes the stored file's name.
  g["9"] = {"SaveImage", {{"filename_prefix", V::String("zelto")}, {"images", comfyLink("8", 0)}}};
  return g;
}

Result<std::string> encodeQueueRequest(const comfyGraph& graph) {
  json::Writer w;
  w.BeginObject();
  // The writer is given the keys in sorted order by hand, client_id before prompt; a new key has
  // to be put in its place.
  w.Key("client_id");
  w.String("zelto-runner");
  w.Key("prompt");
  writeGraph(w, graph);
  w.EndObject();
  return w.Take();
}

Result<std::vector<std::string>> comfyCheckpoints(const base::Context& ctx, const std::string& base_url) {
  // The configured URL may end in a slash, and this function gets it untrimmed; without TrimRight
  // the path would begin with two.
  auto req = httpc::NewRequest("GET", base::TrimRight(base_url, '/') + "/object_info/CheckpointLoaderSimple");
  if (!req) return base::Fail(base::Errorf("comfyui: object_info: %w", req.error()));
  req->MaxBody = kObjectInfoMaxBytes;
  auto resp = comfyClient().Do(ctx, *req);
  if (!resp) return base::Fail(base::Errorf("comfyui: object_info: %w", resp.error()));
  if (resp->Status != 200) return base::Fail(base::Errorf("comfyui: object_info: status %d", resp->Status));
  // Because Body is used directly below, a read that broke off has to be turned into an error
  // here.
  if (resp->BodyError) return base::Fail(base::Errorf("comfyui: object_info: %w", resp->BodyError));
  // A longer answer is decoded as far as the limit, which then fails.
  std::string_view body = resp->Body;
  if (static_cast<int64_t>(body.size()) > kObjectInfoMaxBytes) body = body.substr(0, kObjectInfoMaxBytes);
  std::map<std::string, loaderInfo> info;
  if (auto r = json::Unmarshal(body, info, json::ReadOptions::Lenient()); !r) {
    return base::Fail(base::Errorf("comfyui: decode object_info: %w", r.error()));
  }
  auto loader = info.find("CheckpointLoaderSimple");
  if (loader == info.end()) return base::Fail(base::NewError("comfyui: object_info: no CheckpointLoaderSimple"));
  auto ckpt = loader->second.Input.Required.find("ckpt_name");
  if (ckpt == loader->second.Input.Required.end()) {
    return base::Fail(base::NewError("comfyui: object_info: no ckpt_name"));
  }
  // ckpt_name is an array whose first element is the list of names, and what follows it may have
  // another shape. It is therefore split into raw parts first: [["a.safetensors"],{}] gives two
  // parts, of which only the first is decoded.
  std::vector<json::RawMessage> parts;
  if (auto r = json::Unmarshal(ckpt->second.Text, parts); !r || parts.empty()) {
    return base::Fail(base::NewError("comfyui: object_info: malformed ckpt_name"));
  }
  std::vector<std::string> names;
  // An empty list is a success with no names; a first element that is not a list of strings is an
  // error.
  if (auto r = json::Unmarshal(parts.front().Text, names); !r) {
    return base::Fail(base::Errorf("comfyui: object_info: decode ckpt_name list: %w", r.error()));
  }
  return names;
}

std::vector<std::string> imageModelCaps(const base::Context& ctx, const std::string& base_url) {
  auto names = comfyCheckpoints(ctx, base_url);
  // Failing to list the checkpoints is not passed on to registration: the seat then simply offers
  // no particular model.
  if (!names) {
    base::Logf("image-model discovery on %s failed: %v (advertising image-gen only)", base_url, names.error());
    return {};
  }
  std::vector<std::string> caps;
  for (const auto& name : *names) {
    // The slug makes a file name usable in a capability: "bar-model-v1-fp8.safetensors" is offered
    // as "image-model:bar-model-v1-fp8-safetensors". Names that share a slug give repeated entries
    // here.
    if (std::string slug = seat::ImageModelSlug(name); !slug.empty()) caps.push_back("image-model:" + slug);
  }
  return caps;
}

// Queues the graph once, then polls the history until a picture appears, the wait runs out, the
// context ends or a history request fails. Only then is the picture downloaded, so the download is
// outside the wait's deadline and bounded by its own request timeout.
Result<comfyImage> QueuePrompt(const base::Context& ctx, const std::string& base_url, const comfyGraph& graph,
                               const comfyWait& wait) {
  const std::string base = base::TrimRight(base_url, '/');
  auto prompt_id = queuePrompt(ctx, base, graph);
  if (!prompt_id) return base::Fail(prompt_id.error());
  // The clock starts once the prompt is queued, so the time spent posting does not count. It is a
  // steady clock, which changes of the system time do not move.
  const auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  comfyImageRef ref;
  for (;;) {
    // The result of SleepFor below is dropped, so this is where a context that ended during the
    // sleep is noticed, before another request is made.
    if (Error over = ctx.Err()) return base::Fail(over);
    auto found = historyLookup(ctx, base, *prompt_id);
    if (!found) return base::Fail(found.error());
    if (*found) {
      ref = **found;
      break;
    }
    // Tested after the lookup, so a picture finished during the last sleep is still taken, and
    // even a timeout of zero gets one look.
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Fail(base::Errorf("comfyui: timed out waiting for image (prompt %s)", *prompt_id));
    }
    (void)base::SleepFor(ctx, wait.interval);
  }
  auto bytes = downloadImage(ctx, base, ref, wait.imageMaxBytes);
  if (!bytes) return base::Fail(bytes.error());
  return comfyImage{std::move(*bytes), ref.Filename};
}

std::vector<std::string> seatIdentity::imageModelCaps(const base::Context& ctx) const {
  if (!cfg_.SD) return {};
  // Each request may take 120 s by itself; the tighter bound of 10 s is what keeps an unresponsive
  // server from holding up registration.
  auto [bounded, cancel] = base::WithTimeout(ctx, kImageCapsDeadline);
  // The qualification is needed: inside the class the plain name finds this member, which hides
  // the free function.
  auto caps = ::zk::runner::imageModelCaps(bounded, cfg_.SD->Endpoint);
  cancel();
  return caps;
}

// Only references are kept, so the identity that owns the configuration and client, and the
// reports object, must outlive the stage.
imageStage::imageStage(const seatIdentity& id, taskReports& reports)
    : reports_(reports), cfg_(id.cfg()), client_(id.client()) {}

// Runs the steps in order, and each one that fails sends a failure report and ends the task there.
// The upload comes before the completion because the result text names the stored file's id.
void imageStage::handle(const base::Context& ctx, const wire::Task& task) {
  const auto start = std::chrono::steady_clock::now();
  const std::string prompt = base::TrimSpace(task.Brief);
  if (prompt.empty()) {
    reports_.reportFail(ctx, task.ID, base::NewError("image: empty prompt"));
    return;
  }
  // A seat without an sd block goes on with SDConfig's own defaults, so the optional is never read
  // while empty.
  const seat::SDConfig sd = cfg_.SD.value_or(seat::SDConfig{});
  auto params = parseImageParams(task, sd);
  if (!params) {
    reports_.reportFail(ctx, task.ID, params.error());
    return;
  }
  auto image = QueuePrompt(ctx, sd.Endpoint, buildFluxWorkflow(prompt, *params));
  if (!image) {
    reports_.reportFail(ctx, task.ID, base::Errorf("image: %w", image.error()));
    return;
  }
  const std::string name = image->filename.empty() ? "image.png" : image->filename;
  auto stored = client_.UploadFileBytes(ctx, task.ID, name, "output", image->bytes);
  if (!stored) {
    reports_.reportFail(ctx, task.ID, base::Errorf("image: upload: %w", stored.error()));
    return;
  }
  // Built from the settled parameters, not from what the task gave, so a randomly chosen seed is
  // on record and the picture can be made again.
  const std::string ref = base::Sprintf("image=%s file=%s (%dx%d steps=%d seed=%d model=%s)", stored->Name, stored->ID,
                                        params->width, params->height, params->steps, params->seed, params->model);
  // When the completion cannot be sent, that is logged only; no failure report follows for a
  // picture that is already stored.
  if (auto sent = reports_.postFinalReport(ctx, task.ID, "completion",
                                           [&] { return client_.Complete(ctx, task.ID, ref, "none"); });
      !sent) {
    base::Logf("report image for %s: %v", task.ID, sent.error());
    return;
  }
  const auto elapsed = roundDuration(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));
  base::Logf("generated image for task %s -> file %s (%s, %s)", task.ID, stored->ID, stored->Name,
             base::FormatDuration(elapsed));
}

}  // namespace zk::runner
