// Which models a local Ollama server can run for this seat: listed, judged
// local and able to complete text, picked by memory when the base endpoint
// names none, and registered with the coordinator as endpoints of their own.
#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "httpc/call.h"
#include "runner/config_internal.h"
#include "runner/detect_internal.h"
#include "runner/identity_internal.h"
#include "runner/models_internal.h"

namespace zk::runner {

namespace {

namespace json = base::json;

// Used for messages only, where the division rounds down; sizes are compared in bytes.
constexpr uint64_t kMiBBytes = 1048576;
// What auto-pick leaves to the OS and Ollama itself.
constexpr uint64_t kPickReserveBytes = uint64_t{1} << 30;
// Auto-pick runs before anything else is built: the tag list gets 5 s, the
// show probes 2 s a model and 5 s besides.
constexpr std::chrono::seconds kPickTagsTimeout{5};
constexpr std::chrono::seconds kPickProbeSlack{5};
// One endpoint's whole detection at start-up.
constexpr std::chrono::seconds kDetectEndpointTimeout{20};

// A server may fill either field; detectOllamaTags prefers Family and falls back to the first of
// Families.
struct tagDetails {
  std::string Family;
  std::vector<std::string> Families;
};

template <class Io>
void JSONFields(Io& io, tagDetails& d) {
  io.Field("family", d.Family);
  io.Field("families", d.Families);
}

// One entry of the /api/tags list. Size is in bytes and stays 0 when the server gives none, which
// pickDetectedModel later reads as unknown. Either remote field marks a model that is served from
// elsewhere.
struct tagModel {
  std::string Name;
  uint64_t Size = 0;
  tagDetails Details;
  std::string RemoteHost;
  std::string RemoteModel;
};

template <class Io>
void JSONFields(Io& io, tagModel& m) {
  io.Field("name", m.Name);
  io.Field("size", m.Size);
  io.Field("details", m.Details);
  io.Field("remote_host", m.RemoteHost);
  io.Field("remote_model", m.RemoteModel);
}

struct tagsAnswer {
  std::vector<tagModel> Models;
};

template <class Io>
void JSONFields(Io& io, tagsAnswer& a) {
  io.Field("models", a.Models);
}

// The parts of an /api/show answer that classification needs. The remote fields are read here as
// well as from the tag list, so a model the list did not mark can still be turned down.
struct showReply {
  std::vector<std::string> Capabilities;
  std::string RemoteHost;
  std::string RemoteModel;
};

template <class Io>
void JSONFields(Io& io, showReply& s) {
  io.Field("capabilities", s.Capabilities);
  io.Field("remote_host", s.RemoteHost);
  io.Field("remote_model", s.RemoteModel);
}

// The host wins when both are given, and blanks count as not given. An empty result means the
// server reported nothing remote.
std::string remoteMarker(std::string_view host, std::string_view model) {
  if (std::string h = base::TrimSpace(host); !h.empty()) return "remote_host=" + h;
  if (std::string m = base::TrimSpace(model); !m.empty()) return "remote_model=" + m;
  return "";
}

// Compares whole names, so the caller must lower the case first and a family such as "bert-x" does
// not match.
bool embeddingFamily(std::string_view family) {
  for (std::string_view f : {"bert", "nomic-bert", "xlm-roberta", "gte", "jina-bert"}) {
    if (family == f) return true;
  }
  return false;
}

// Looks anywhere in the name: "nomic-embed-text" matches through "embed". This is weaker evidence
// than a family, so it is asked last.
bool embeddingNameHint(std::string_view lower_name) {
  for (std::string_view hint : {"embed", "minilm", "bge-", "gte-", "e5-", "sfr-"}) {
    if (lower_name.find(hint) != std::string_view::npos) return true;
  }
  return false;
}

void logRemoteSkip(const std::string& name, const std::string& shown, const std::string& reason,
                   std::string_view config_file) {
  base::Logf(
      "ollama auto-detect: SKIPPING %q at %s -- %s, so a prompt sent to it would leave this machine. Auto-detect "
      "only adopts local models; pin it with \"model\" on the endpoint in %s if that is what you want.",
      name, shown, reason, config_file);
}

// Logged only when the probe's own limit ran out, to show which weaker signal settled the model
// instead.
void logShowTimeout(const std::string& name, const std::string& shown, std::string_view decided_by) {
  base::Logf(
      "ollama auto-detect: /api/show for %q at %s timed out after %s; decided by %s instead. A slow or overloaded "
      "daemon downgrades this model's classification to a weaker signal.",
      name, shown, base::FormatDuration(kShowTimeout), decided_by);
}

}  // namespace

// Lists the server's models and sorts what it says of each into maps keyed by name; a name absent
// from Family or Remote had nothing to report. It also records each size under this base URL, so
// it must run before pickDetectedModel looks sizes up. The time limit is the one the caller put on
// ctx.
Result<ollamaTags> detectOllamaTags(const base::Context& ctx, const std::string& base_url) {
  auto req = httpc::NewRequest("GET", base::TrimRight(base_url, '/') + "/api/tags");
  if (!req) return base::Fail(req.error());
  httpc::CallOptions options{.Accept = [](int status) { return status == 200; }};
  auto body = httpc::Call(ctx, httpc::SharedClient(std::chrono::milliseconds(0)), *req, "", options);
  if (!body) {
    // An answer with another status is reported by its number alone; failures to get an answer
    // keep their own error.
    if (const auto* refused = base::As<httpc::StatusError>(body.error())) {
      return base::Fail(base::Errorf("ollama /api/tags: status %d", refused->Status()));
    }
    return base::Fail(body.error());
  }
  tagsAnswer answer;
  json::Decoder dec(*body, json::ReadOptions::Lenient());
  if (auto r = dec.Decode(answer); !r) return base::Fail(base::Errorf("decode /api/tags: %w", r.error()));
  ollamaTags out;
  for (const auto& m : answer.Models) {
    if (m.Name.empty()) continue;
    out.Names.push_back(m.Name);
    std::string family = m.Details.Family;
    if (family.empty() && !m.Details.Families.empty()) family = m.Details.Families.front();
    if (!family.empty()) out.Family[m.Name] = family;
    if (std::string marker = remoteMarker(m.RemoteHost, m.RemoteModel); !marker.empty()) out.Remote[m.Name] = marker;
    recordOllamaSize(base_url, m.Name, m.Size);
  }
  return out;
}

// Asks the server about one model and never fails outright: any error gives an answer with Present
// false, and TimedOut tells a slow server from other failures. chatCapableModels then falls back
// on family and name.
showAnswer ollamaShowCapabilities(const base::Context& ctx, const std::string& base_url, const std::string& model) {
  showAnswer out;
  auto body = json::MarshalObject([&](json::ObjectWriter& o) { o.Field("model", model); });
  if (!body) return out;
  auto req = httpc::NewRequest("POST", base::TrimRight(base_url, '/') + "/api/show", *body);
  if (!req) return out;
  req->Header.push_back({"Content-Type", "application/json"});
  auto [show_ctx, cancel] = base::WithTimeout(ctx, kShowTimeout);
  httpc::CallOptions options{.Accept = [](int status) { return status == 200; }};
  auto answer = httpc::Call(show_ctx, httpc::SharedClient(std::chrono::milliseconds(0)), *req, "", options);
  // Only the probe's own limit makes a time-out; the caller's end does not.
  // curl may cut the transfer at the deadline a moment before the clock
  // reads past it: the error says so then, the context not yet.
  const bool own_limit = !ctx.Deadline() || *show_ctx.Deadline() < *ctx.Deadline();
  // True only if the probe's limit was the earlier one and the caller's context is still live.
  // With 1 s left to the caller and a longer kShowTimeout, running out is the caller's end and not
  // a slow model.
  auto ownLimitEnded = [&](const base::Error& err) {
    return own_limit && !ctx.Err() && (show_ctx.Err() || base::Is(err, base::ErrDeadlineExceeded()));
  };
  if (!answer) {
    // A refused status is still an answer, so it does not count as a time-out.
    if (!base::As<httpc::StatusError>(answer.error())) out.TimedOut = ownLimitEnded(answer.error());
    // Cancelled only after the time-out is judged: cancelling first could put an error on show_ctx
    // and make other failures look like time-outs.
    cancel();
    return out;
  }
  showReply reply;
  json::Decoder dec(*answer, json::ReadOptions::Lenient());
  if (auto r = dec.Decode(reply); !r) {
    out.TimedOut = ownLimitEnded(r.error());
    cancel();
    return out;
  }
  cancel();
  out.Remote = remoteMarker(reply.RemoteHost, reply.RemoteModel);
  // An empty or missing list leaves Present false, so it is treated as no statement and not as a
  // model without abilities.
  if (!reply.Capabilities.empty()) {
    out.Capabilities = std::move(reply.Capabilities);
    out.Present = true;
  }
  return out;
}

// Splits at the last colon: "qwen2.5-coder:7b" gives "qwen2.5-coder" and "7b". Without a tag the
// second part is empty.
std::pair<std::string, std::string> splitModelTag(std::string_view name) {
  const size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return {std::string(name), ""};
  std::string_view tag = name.substr(colon + 1);
  // A slash after the colon means the colon belongs to a host's port: "localhost:5000/m" is kept
  // whole.
  if (tag.find('/') != std::string_view::npos) return {std::string(name), ""};
  return {std::string(name.substr(0, colon)), std::string(tag)};
}

// Returns why a model counts as remote, or an empty string when nothing says so. What the server
// reports comes first, then the name: "x:cloud", "x:20b-cloud" and "x-cloud" are all remote,
// whatever their case.
std::string remoteModelReason(std::string_view model, std::string_view marker) {
  if (std::string m = base::TrimSpace(marker); !m.empty()) {
    return "the daemon reports " + m + ", so it is served from somewhere else";
  }
  auto [name, tag] = splitModelTag(base::ToLower(base::TrimSpace(model)));
  if (tag == "cloud") return "its tag is \":cloud\", which marks Ollama's hosted catalogue";
  if (tag.ends_with("-cloud")) return "its tag \"" + tag + "\" ends in \"-cloud\"";
  if (name.ends_with("-cloud")) return "its name ends in \"-cloud\"";
  return "";
}

// Puts each listed model into Verified, Unverified or Rejected, using the strongest evidence at
// hand: remote marks, then the capabilities from /api/show, then family, then name. The models are
// probed one after another, so ctx needs time for all of them.
classified chatCapableModels(const base::Context& ctx, const std::string& base_url, const ollamaTags& tags,
                             std::string_view config_file) {
  const std::string shown = httpc::URLWithoutSecrets(base_url);
  classified out;
  auto rejectRemote = [&](const std::string& name, const std::string& reason) {
    logRemoteSkip(name, shown, reason, config_file);
    out.Rejected.push_back(name + " (runs remotely: " + reason +
                           ", and auto-detect will not adopt a remote model as local)");
  };
  for (const auto& name : tags.Names) {
    const auto marker = tags.Remote.find(name);
    // Judged from the tag list and the name before any probe, so a model already known to be
    // remote costs no request.
    if (std::string reason = remoteModelReason(name, marker == tags.Remote.end() ? "" : marker->second);
        !reason.empty()) {
      rejectRemote(name, reason);
      continue;
    }
    const showAnswer show = ollamaShowCapabilities(ctx, base_url, name);
    // The name passed above, so only a marker from /api/show can add a reason here.
    if (std::string reason = remoteModelReason(name, show.Remote); !show.Remote.empty() && !reason.empty()) {
      rejectRemote(name, reason);
      continue;
    }
    // A stated capability list is final; family and name are not consulted after it, even for a
    // name that looks like an embedding model.
    if (show.Present) {
      if (std::find(show.Capabilities.begin(), show.Capabilities.end(), "completion") != show.Capabilities.end()) {
        out.Verified.push_back(name);
      } else {
        out.Rejected.push_back(name + " (/api/show reports no completion capability)");
      }
      continue;
    }
    const auto family_it = tags.Family.find(name);
    const std::string family = family_it == tags.Family.end() ? "" : base::ToLower(family_it->second);
    if (embeddingFamily(family)) {
      if (show.TimedOut) logShowTimeout(name, shown, "model family " + family);
      out.Rejected.push_back(name + " (model family " + family + " has no completion head)");
    } else if (embeddingNameHint(base::ToLower(name))) {
      if (show.TimedOut) logShowTimeout(name, shown, "a name hint");
      out.Rejected.push_back(name +
                             " (name looks like an embedding model; /api/show did not answer, so this one is a guess)");
    } else if (show.TimedOut) {
      logShowTimeout(name, shown,
                     "nothing -- the probe never answered, so capability is UNPROVEN and this model is a LAST "
                     "RESORT, used only if no verified model exists");
      // Kept apart from Verified so that usableModels turns to it only when nothing better exists.
      out.Unverified.push_back(name);
    } else {
      // The probe failed without timing out, or gave no capabilities, and neither family nor name
      // speaks against the model. It is accepted, so a server that does not report capabilities
      // can still be used.
      out.Verified.push_back(name);
    }
  }
  return out;
}

// One verified model is enough to leave out all unverified ones. An empty result means every model
// was rejected or none was listed.
std::vector<std::string> usableModels(const std::string& base_url, const classified& c, std::string_view config_file) {
  if (!c.Verified.empty()) return c.Verified;
  if (c.Unverified.empty()) return {};
  base::Logf(
      "ollama auto-detect: NO model at %s answered /api/show within %s, so none could be VERIFIED. Falling back to "
      "%d UNVERIFIED model(s): %s. A slow or overloaded daemon is the usual cause, and refusing to start on a host "
      "that works is the worse outcome -- but nothing here shows these models can complete text. Pin \"model\" on "
      "the endpoint in %s to decide it yourself and silence this.",
      httpc::URLWithoutSecrets(base_url), base::FormatDuration(kShowTimeout), c.Unverified.size(),
      base::JoinStrings(c.Unverified, ", "), config_file);
  return c.Unverified;
}

// Returns free and total bytes. With an accelerator each figure is the larger of the accelerator's
// and main memory's, taken separately: 8 of 24 GiB free beside 12 of 16 GiB gives 12 free and 24
// total.
std::pair<uint64_t, uint64_t> defaultMemBudget() {
  const AccelInfo accel = detectSeatAccel();
  if (accel.Kind == "cpu") return {accel.FreeBytes, accel.TotalBytes};
  const AccelInfo ram = detectCPU({});
  return {std::max(accel.FreeBytes, ram.FreeBytes), std::max(accel.TotalBytes, ram.TotalBytes)};
}

namespace {
// The one place memBudget reads from, which lets a test put fixed figures in place of the host's.
memBudgetFunc seatMemBudget = defaultMemBudget;
}  // namespace

std::pair<uint64_t, uint64_t> memBudget() { return seatMemBudget(); }

// An empty function restores the real measurement.
void setMemBudgetForTest(memBudgetFunc budget) { seatMemBudget = budget ? budget : defaultMemBudget; }

// Returns the chosen model and the reason for the log. The names must not be empty, since the
// first is read straight away; resolveAutoDetectedModel checks that before calling. Sorting makes
// the choice independent of the order in which the server lists its models.
Result<std::pair<std::string, std::string>> pickDetectedModel(const std::string& base_url,
                                                              const std::vector<std::string>& names,
                                                              std::string_view config_file) {
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  const std::string& first = sorted.front();
  std::map<std::string, uint64_t> sizes;
  for (const auto& n : sorted) {
    const uint64_t size = lookupOllamaSize(base_url, n);
    // One unknown size ends the comparison for all, because the largest that fits cannot be told
    // without it.
    if (size == 0) return std::pair<std::string, std::string>{first, "weight sizes unknown, first by name"};
    sizes[n] = size;
  }
  const auto [free, total] = memBudget();
  if (free == 0 && total == 0)
    return std::pair<std::string, std::string>{first, "memory budget unknown, first by name"};
  // The largest that fits limit; equal sizes go to the name first in byte
  // order, which the sorted walk meets first.
  auto largestWithin = [&](uint64_t limit) -> std::optional<std::string> {
    std::optional<std::string> best;
    for (const auto& n : sorted) {
      if (sizes[n] > limit) continue;
      // Strictly larger, so of two equal sizes the earlier name stays.
      if (!best || sizes[n] > sizes[*best]) best = n;
    }
    return best;
  };
  // The check also keeps the unsigned subtraction from wrapping. With 6 GiB free the limit is 5
  // GiB, so of models of 4 and 7 GiB the smaller is picked.
  if (free > kPickReserveBytes) {
    if (auto pick = largestWithin(free - kPickReserveBytes)) {
      return std::pair<std::string, std::string>{*pick, "largest that fits free RAM"};
    }
  }
  // Reached when nothing fits the free memory. With 2 GiB free of 16, the limit rises from 1 to 15
  // GiB and the 7 GiB model is picked.
  if (total > kPickReserveBytes) {
    if (auto pick = largestWithin(total - kPickReserveBytes)) {
      return std::pair<std::string, std::string>{*pick, "largest that fits total RAM (free is low)"};
    }
  }
  std::vector<std::string> listed;
  for (const auto& n : sorted) listed.push_back(base::Sprintf("%s %d MiB", n, sizes[n] / kMiBBytes));
  return base::Fail(base::Errorf(
      "ollama at %s serves %d usable model(s) but none of them fits this host's memory, so a worker would start and "
      "then fail its first task: %s, against %d MiB free and %d MiB total, with %d MiB held back for the OS and "
      "Ollama itself. Pull a smaller chat model, free memory, or pin \"model\" on the endpoint in %s, then "
      "restart",
      httpc::URLWithoutSecrets(base_url), names.size(), base::JoinStrings(listed, "; "), free / kMiBBytes,
      total / kMiBBytes, kPickReserveBytes / kMiBBytes, config_file));
}

// Fills in the model of the first endpoint when that is an Ollama server with none named and
// detection is on; otherwise the configuration comes back unchanged. Later endpoints are not
// looked at. Each failure is an error that tells the user what to do before restarting, because a
// worker without a usable model could not do its tasks.
Result<seat::Config> resolveAutoDetectedModel(const seat::Config& cfg) {
  if (cfg.Endpoints.empty() || !cfg.Endpoints.front().Model.empty() || !autoDetectModels(cfg) ||
      !base::EqualFold(cfg.Endpoints.front().Provider, "ollama")) {
    return cfg;
  }
  const std::string base_url = cfg.Endpoints.front().BaseURL;
  const std::string shown = httpc::URLWithoutSecrets(base_url);
  ollamaTags tags;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPickTagsTimeout);
    auto listed = detectOllamaTags(ctx, base_url);
    cancel();
    if (!listed) {
      return base::Fail(base::Errorf(
          "the endpoint at %s names no model, and asking it which models it serves failed: %w\nstart Ollama there, "
          "or set \"model\" on the endpoint in %s, then restart",
          shown, listed.error(), seatConfigFile(cfg)));
    }
    tags = std::move(*listed);
  }
  if (tags.Names.empty()) {
    return base::Fail(base::Errorf(
        "ollama at %s is reachable but serves no models, so there is nothing to run: pull one, e.g. `ollama pull "
        "qwen2.5-coder:7b`, then restart (or set \"model\" on the endpoint in %s)",
        shown, seatConfigFile(cfg)));
  }
  classified judged;
  {
    // The limit grows with the list because the probes run in turn; a fixed one could end before a
    // long list was through.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                           kShowTimeout * static_cast<int64_t>(tags.Names.size()) + kPickProbeSlack);
    judged = chatCapableModels(ctx, base_url, tags, seatConfigFile(cfg));
    cancel();
  }
  const std::vector<std::string> usable = usableModels(base_url, judged, seatConfigFile(cfg));
  if (usable.empty()) {
    return base::Fail(base::Errorf(
        "ollama at %s serves %d model(s) but none of them can complete text, so a worker would start and then fail "
        "its first task. Rejected: %s. Pull a chat model, e.g. `ollama pull qwen2.5-coder:7b`, then restart (or set "
        "\"model\" on the endpoint in %s)",
        shown, tags.Names.size(), base::JoinStrings(judged.Rejected, "; "), seatConfigFile(cfg)));
  }
  auto pick = pickDetectedModel(base_url, usable, seatConfigFile(cfg));
  if (!pick) return base::Fail(pick.error());
  // The change is made on a copy, so the caller's configuration keeps its empty model.
  seat::Config out = cfg;
  out.Endpoints.front().Model = pick->first;
  std::string weights;
  // The size may be unknown when the pick was made by name; the message then leaves the weights
  // out.
  if (uint64_t size = lookupOllamaSize(base_url, pick->first); size > 0) {
    weights = base::Sprintf(", %d MiB of weights", size / kMiBBytes);
  }
  base::Logf(
      "ollama at %s serves %d model(s); no model was configured, using %q (%s%s). auto-pick cannot tell whether a "
      "model makes tool calls; if drafts fail with \"no change produced\", pin a larger model with \"model\" on the "
      "endpoint in %s",
      shown, tags.Names.size(), pick->first, pick->second, weights, seatConfigFile(cfg));
  return out;
}

// Detects the models of every Ollama endpoint and registers each usable one with the coordinator
// under this machine and worker. An endpoint that cannot be listed is logged and passed over, but
// a failed registration ends the whole run with an error, and what was registered before it stays
// recorded.
base::Result<> modelEndpoints::registerDetectedModels(const base::Context& ctx, const std::string& machine) {
  for (const auto& e : cfg_.Endpoints) {
    if (!base::EqualFold(e.Provider, "ollama")) continue;
    const std::string shown = httpc::URLWithoutSecrets(e.BaseURL);
    auto [detect_ctx, cancel] = base::WithTimeout(ctx, kDetectEndpointTimeout);
    auto tags = detectOllamaTags(detect_ctx, e.BaseURL);
    if (!tags) {
      cancel();
      base::Logf("detect models @ %s: %v", shown, tags.error());
      continue;
    }
    // Shares the one detection limit with the listing above, so a slow list leaves less time for
    // the probes.
    const classified judged = chatCapableModels(detect_ctx, e.BaseURL, *tags, seatConfigFile(cfg_));
    cancel();
    const std::vector<std::string> usable = usableModels(e.BaseURL, judged, seatConfigFile(cfg_));
    if (!judged.Rejected.empty()) {
      base::Logf("detect models @ %s: not registering %d of %d model(s): %s", shown, judged.Rejected.size(),
                 tags->Names.size(), base::JoinStrings(judged.Rejected, "; "));
    }
    for (const auto& m : usable) {
      availModels_.insert(m);
      // Keyed by the trimmed, lower-case name. The first endpoint to serve a model keeps it, so
      // the order in the configuration decides between two servers with the same model.
      if (std::string key = base::ToLower(base::TrimSpace(m)); !key.empty() && !detectedBy_.contains(key)) {
        detectedBy_[key] = e;
      }
      const int64_t num_ctx = numCtxFor(m);
      // A copy of the endpoint with the detected model in place of its own, so costs and address
      // carry over while cfg_ stays as it was.
      seat::EndpointConfig served = e;
      served.Model = m;
      // Uses the caller's ctx, as the detection limit covers only the questions put to Ollama.
      auto registered =
          id_.client().RegisterEndpoint(ctx, seat::EndpointRecord(served, machine, id_.workerID(), num_ctx));
      if (!registered) return base::Fail(base::Errorf("register model endpoint %s: %w", m, registered.error()));
      // Unlike detectedBy_, a later endpoint serving the same name replaces the id stored here.
      modelEndpointID_[m] = *registered;
      // Costs are kept by endpoint id, so an empty id gets no entry.
      if (!registered->empty())
        endpointCosts_[*registered] = {e.CostInPerMtok, e.CostOutPerMtok, isLocalEndpoint(served)};
    }
    if (!usable.empty()) {
      base::Logf("detected %d model(s) on %s: %s", usable.size(), shown, base::JoinStrings(usable, ", "));
    }
  }
  return {};
}

}  // namespace zk::runner
