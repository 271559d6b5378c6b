// endpoint add, add-ollama, rm and hosted, workers rm, and model discovery
// on local inference servers.
#include <algorithm>
#include <map>
#include <ostream>

#include "base/flag.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/admin/admin.h"
#include "cli/admin/admin_internal.h"
#include "cli/frame_internal.h"
#include "cli/routes_workers.h"
#include "httpc/call.h"
#include "httpc/httpc.h"

namespace zk::cli {

namespace {

// Read each time a discovery client is built, so a change affects later calls and not a client
// that already exists. It is a plain variable without a lock.
std::chrono::nanoseconds discoveryTimeout = kDiscoveryTimeout;

// Built on the first call and kept for the life of the program, so the returned reference and
// iterators into it stay valid. Keying by the preset's own name means that a repeated name would
// be dropped by emplace, leaving the first entry in place.
const std::map<std::string, Preset>& presets() {
  static const std::map<std::string, Preset> table = [] {
    std::map<std::string, Preset> t;
    for (const Preset& p : {
             Preset{"llamacpp", "openai-compatible", "http://localhost:8080", "/v1", 45},
             Preset{"vllm", "openai-compatible", "http://localhost:8000", "/v1", 45},
             Preset{"lmstudio", "openai-compatible", "http://localhost:1234", "/v1", 45},
         }) {
      t.emplace(p.Name, p);
    }
    return t;
  }();
  return table;
}

// A fresh client for one discovery call: no credentials, redirects followed
// as any plain HTTP client would.
httpc::Client discoveryClient() {
  // The cast drops any fraction of a millisecond, so a timeout below 1ms becomes 0.
  return httpc::Client(httpc::Options{std::chrono::duration_cast<std::chrono::milliseconds>(discoveryTimeout),
                                      httpc::Redirects::Follow});
}

// Narrows success to exactly 200, since the callers go on to decode a model list and another 2xx,
// such as 204, need not carry one.
httpc::CallOptions only200() {
  httpc::CallOptions o;
  o.Accept = [](int s) { return s == 200; };
  return o;
}

// These small structs mirror just the part of each server's JSON that discovery needs. Ollama
// lists its models under "models" with a "name" each; the OpenAI form uses "data" with an "id"
// each.
struct ollamaModel {
  std::string Name;
};
// Has to stay in the same namespace as its struct, so that the JSON code can find it through the
// argument's type.
template <class Io>
void JSONFields(Io& io, ollamaModel& m) {
  io.Field("name", m.Name);
}
struct ollamaTags {
  std::vector<ollamaModel> Models;
};
template <class Io>
void JSONFields(Io& io, ollamaTags& t) {
  io.Field("models", t.Models);
}

struct openAIModel {
  std::string ID;
};
template <class Io>
void JSONFields(Io& io, openAIModel& m) {
  io.Field("id", m.ID);
}
struct openAIModels {
  std::vector<openAIModel> Data;
};
template <class Io>
void JSONFields(Io& io, openAIModels& t) {
  io.Field("data", t.Data);
}

std::string joinedPresets(std::string_view sep) { return base::JoinStrings(PresetNames(), sep); }

// Deletes ids in order, stopping at the first failure.
Result<> removeAll(const std::vector<std::string>& ids, std::string_view verb, std::string_view what,
                   const std::function<Result<>(const std::string&)>& remove, const Streams& io) {
  // Help has to be checked before the empty list, or asking for help without an id would end in a
  // usage error.
  if (inHelpMode()) return {};
  if (ids.empty()) return base::Fail(base::Errorf("usage: zelto %s rm <id>", verb));
  // There is no rollback. With ids a, b and c and a failure on b, a is already gone and reported,
  // and c is not tried.
  for (const auto& id : ids) {
    if (auto r = remove(id); !r) return base::Fail(base::Errorf("remove %s %s: %w", what, id, r.error()));
    io.Out << base::Sprintf("removed %s %s", what, id) << "\n";
  }
  return {};
}

}  // namespace

// Changes the timeout for the whole process, so a test that needs the normal value afterwards must
// put it back.
void setDiscoveryTimeoutForTest(std::chrono::nanoseconds d) { discoveryTimeout = d; }

std::vector<std::string> PresetNames() {
  std::vector<std::string> names;
  for (const auto& [name, p] : presets()) names.push_back(name);
  return names;  // the map keeps them sorted
}

// Returns a copy, so the caller may change it without touching the table. The error lists the
// valid names from that same table, which keeps the message right when a preset is added.
Result<Preset> ResolvePreset(const std::string& name) {
  auto it = presets().find(name);
  if (it == presets().end()) {
    return base::Fail(base::Errorf("unknown preset %q (valid: %s)", name, joinedPresets(", ")));
  }
  return it->second;
}

std::string modelsURL(std::string_view address) {
  std::string s = base::TrimRight(address, '/');
  if (s.ends_with("/v1")) s.resize(s.size() - 3);
  return base::TrimRight(s, '/') + "/v1/models";
}

// The parameter named base does not get in the way of the namespace: a name in front of :: is
// looked up among namespaces and types only. Elsewhere in the body, base means the server address.
// An empty list is a success, and the caller decides what to tell the user.
Result<std::vector<std::string>> DetectOllamaModels(const base::Context& ctx, const std::string& base) {
  auto req = httpc::NewRequest("GET", base + "/api/tags");
  if (!req) return base::Fail(base::Errorf("new request: %w", req.error()));
  const httpc::Client hc = discoveryClient();
  auto body = httpc::Call(ctx, hc, *req, "", only200());
  if (!body) {
    // The error is sorted by type, so the user can tell a server that answered with the wrong
    // status from one that could not be reached. What fits neither is reported as a decoding
    // problem.
    if (const auto* refused = base::As<httpc::StatusError>(body.error())) {
      return base::Fail(base::Errorf("ollama /api/tags: status %d", refused->Status()));
    }
    if (base::As<httpc::TransportError>(body.error()) != nullptr) {
      return base::Fail(base::Errorf("reach ollama at %s: %w", base, body.error()));
    }
    // The answer ran past the body cap or broke off.
    return base::Fail(base::Errorf("decode /api/tags: %w", body.error()));
  }
  ollamaTags tags;
  if (auto r = base::json::Unmarshal(*body, tags, base::json::ReadOptions::Lenient()); !r) {
    return base::Fail(base::Errorf("decode /api/tags: %w", r.error()));
  }
  std::vector<std::string> names;
  for (const auto& m : tags.Models) names.push_back(m.Name);
  return names;
}

// Follows the same steps as the Ollama lookup but over the /v1/models form, which the preset
// servers share. The messages name the full URL, because modelsURL may have changed what the user
// typed.
Result<std::vector<std::string>> DetectOpenAIModels(const base::Context& ctx, const std::string& address) {
  const std::string url = modelsURL(address);
  auto req = httpc::NewRequest("GET", url);
  if (!req) return base::Fail(base::Errorf("new request for %s: %w", url, req.error()));
  const httpc::Client hc = discoveryClient();
  auto body = httpc::Call(ctx, hc, *req, "", only200());
  if (!body) {
    if (const auto* refused = base::As<httpc::StatusError>(body.error())) {
      return base::Fail(base::Errorf("%s: status %d", url, refused->Status()));
    }
    if (base::As<httpc::TransportError>(body.error()) != nullptr) {
      return base::Fail(base::Errorf("reach %s: %w", url, body.error()));
    }
    return base::Fail(base::Errorf("decode %s: %w", url, body.error()));
  }
  openAIModels list;
  if (auto r = base::json::Unmarshal(*body, list, base::json::ReadOptions::Lenient()); !r) {
    return base::Fail(base::Errorf("decode %s: %w", url, r.error()));
  }
  std::vector<std::string> ids;
  for (const auto& m : list.Data) {
    // An entry without an id is skipped, since it would be registered as an endpoint with no
    // model.
    if (!m.ID.empty()) ids.push_back(m.ID);
  }
  return ids;
}

// Runs in three stages: settle the fields from flags and preset, settle the list of models, then
// register one endpoint per model. Nothing is sent to the coordinator until the first two have
// succeeded.
Result<> CmdEndpointAdd(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("endpoint add");
  auto* preset = fs.String("preset", "",
                           "local server preset: " + joinedPresets(", ") +
                               " (fills provider, address and tier; an explicit flag wins; with no --model, "
                               "discovers the server's models)");
  auto* provider = fs.String("provider", "", "provider, e.g. anthropic, openai, ollama (required unless --preset)");
  auto* model = fs.String("model", "", "model id (required unless --preset)");
  auto* address = fs.String("address", "", "endpoint address / base URL");
  auto* machine = fs.String("machine", "", "the worker/host this endpoint belongs to");
  auto* tier = fs.Int("tier", 90,
                      "capability tier 1-100 (local 7b≈20, 32b≈45, 70b≈60; frontier≈90); tasks route to a tier ≥ "
                      "their complexity");
  auto* cost_in =
      fs.Float64("cost-in", 0,
                 "input cost per Mtok (USD); omit for an UNPRICED endpoint, which counts as paid; 0 records it free");
  auto* cost_out =
      fs.Float64("cost-out", 0,
                 "output cost per Mtok (USD); omit for an UNPRICED endpoint, which counts as paid; 0 records it free");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);

  // The price stays empty unless its flag was given, so IsSet is asked and not the value. Leaving
  // out --cost-in gives an unpriced endpoint that counts as paid, while --cost-in 0 records a free
  // one; both would look like 0 in the flag itself.
  std::optional<double> in_price, out_price;
  if (fs.IsSet("cost-in")) {
    if (auto ok = requireFinite("--cost-in", *cost_in); !ok) return base::Fail(ok.error());
    in_price = *cost_in;
  }
  if (fs.IsSet("cost-out")) {
    if (auto ok = requireFinite("--cost-out", *cost_out); !ok) return base::Fail(ok.error());
    out_price = *cost_out;
  }
  // The preset fills just the flags the user did not give. With --preset vllm the tier becomes 45,
  // but adding --tier 90 keeps 90 even though that equals the flag's default.
  if (!preset->empty()) {
    auto p = ResolvePreset(*preset);
    if (!p) return base::Fail(p.error());
    if (!fs.IsSet("provider")) *provider = p->Provider;
    if (!fs.IsSet("address")) *address = p->DefaultURL + p->APIPath;
    if (!fs.IsSet("tier")) *tier = p->DefaultTier;
  }
  // Checked after the preset is applied, because the preset may have supplied the provider. A
  // missing model is acceptable with a preset, as discovery can fill it in.
  if (provider->empty() || (model->empty() && preset->empty())) {
    return base::Fail(base::Errorf(
        "usage: zelto endpoint add --provider <p> --model <m> [--address --machine --tier --cost-in --cost-out] | "
        "--preset <%s> [--model <m>] [same flags]",
        joinedPresets("|")));
  }
  std::vector<std::string> models;
  if (!model->empty()) {
    models.push_back(*model);
  } else {
    // Discovery runs from this machine and not from the coordinator, so an address on localhost
    // means the host where the command is run.
    auto found = DetectOpenAIModels(ctx, *address);
    if (!found) {
      return base::Fail(base::Errorf("discover models for preset %s: %w (pass --model to register without discovery)",
                                     *preset, found.error()));
    }
    // A server that answers with no models is not an error: the command says so and succeeds
    // without registering anything.
    if (found->empty()) {
      io.Out << base::Sprintf("no models found at %s", modelsURL(*address)) << "\n";
      return {};
    }
    models = std::move(*found);
  }
  // Every model shares the same provider, address, tier, machine and prices. Endpoints registered
  // before a failure stay registered, and their ids have already been printed.
  for (const auto& m : models) {
    wire::Endpoint e;
    e.Provider = *provider;
    e.Address = *address;
    e.Model = m;
    e.CostInPerMtok = in_price;
    e.CostOutPerMtok = out_price;
    e.CapabilityTier = *tier;
    e.Machine = *machine;
    e.Available = true;
    auto id = AddEndpoint(c, ctx, e);
    if (!id) {
      // With a single model the plain error is enough. With several, the message must name the one
      // at which the loop stopped.
      if (models.size() == 1) return base::Fail(id.error());
      return base::Fail(base::Errorf("register %s/%s: %w", *provider, m, id.error()));
    }
    io.Out << base::Sprintf("registered %s/%s on %s (id %s)", *provider, m, *machine, *id) << "\n";
  }
  return {};
}

// Always asks the server for its models, so there is no --model flag, and one tier applies to
// every model found. Lower it by hand when the server runs small models, since tasks are routed by
// this number.
Result<> CmdEndpointAddOllama(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io) {
  base::FlagSet fs("endpoint add-ollama");
  auto* url = fs.String("url", "http://localhost:11434", "Ollama server URL");
  auto* tier = fs.Int("tier", 45,
                      "capability tier 1-100 for the registered endpoints (7b≈20, 32b≈45, 70b≈60, frontier≈90); "
                      "tasks route to a tier ≥ their complexity");
  if (auto stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  auto models = DetectOllamaModels(ctx, *url);
  if (!models) return base::Fail(base::Errorf("detect ollama models: %w", models.error()));
  if (models->empty()) {
    io.Out << base::Sprintf("no models found at %s", *url) << "\n";
    return {};
  }
  for (const auto& m : *models) {
    wire::Endpoint e;
    e.Provider = "ollama";
    e.Address = *url;
    e.Model = m;
    // An explicit 0.0 is needed here: a price left empty would make the endpoint unpriced, and
    // that counts as paid.
    e.CostInPerMtok = 0.0;  // a local server costs nothing per token
    e.CostOutPerMtok = 0.0;
    e.CapabilityTier = *tier;
    e.Available = true;
    auto id = AddEndpoint(c, ctx, e);
    if (!id) return base::Fail(base::Errorf("register ollama/%s: %w", m, id.error()));
    io.Out << base::Sprintf("registered ollama/%s (id %s)", m, *id) << "\n";
  }
  return {};
}

Result<> CmdEndpointRm(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  return removeAll(
      args, "endpoint", "endpoint", [&](const std::string& id) { return DeleteEndpoint(c, ctx, id); }, io);
}

// The two words differ on purpose of wording: the command is spelled "workers rm", while the
// messages speak of a single worker. The callback holds its captures by reference, which works
// because removeAll finishes before this returns.
Result<> CmdWorkerRm(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  return removeAll(
      args, "workers", "worker", [&](const std::string& id) { return DeleteWorker(c, ctx, id); }, io);
}

// The setting has three states. Both yes and no store an answer, while unset removes it through a
// call of its own, so unset is not the same as no. The words must match exactly; "Yes" or "true"
// is refused before a request is made.
Result<> CmdEndpointHosted(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io) {
  if (inHelpMode()) return {};
  constexpr std::string_view usage = "usage: zelto endpoint hosted <id> <yes|no|unset>";
  if (args.size() != 2) return base::Fail(base::NewError(std::string(usage)));
  const std::string& id = args[0];
  const std::string& word = args[1];
  Result<> done;
  if (word == "yes" || word == "no") {
    done = SetEndpointHosted(c, ctx, id, word == "yes");
  } else if (word == "unset") {
    done = ClearEndpointHosted(c, ctx, id);
  } else {
    return base::Fail(base::Errorf("%s (got %q)", usage, word));
  }
  // Both calls leave their result in done, so the failure is wrapped with the id and the word in
  // one place.
  if (!done) return base::Fail(base::Errorf("endpoint %s hosted=%s: %w", id, word, done.error()));
  io.Out << base::Sprintf("endpoint %s hosted=%s", id, word) << "\n";
  return {};
}

}  // namespace zk::cli
