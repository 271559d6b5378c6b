// The image gateway: one image endpoint per request, chosen by a model tag
// in the prompt, the model named, or the highest tier, and its answer
// passed back as it comes.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include "api/gateway_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "httpc/httpc.h"
#include "httpd/message.h"
#include "store/store.h"

namespace zk::api {

namespace json = base::json;
using zk::wire::Endpoint;

namespace {

// The whole exchange with an image endpoint, answer included: generating
// an image takes a minute or two on a busy GPU.
constexpr std::chrono::minutes kImageExchange{5};
// Each piece of the answer is passed on as it is read.
constexpr std::size_t kImageReadBytes = 64 * 1024;

const httpc::Client& imageClient() {
  static const httpc::Client client(httpc::Options{.Timeout = kImageExchange});
  return client;
}

const RE2& modelTag() {
  static const RE2 re(R"(\[\[zelto:([^\]]*)\]\])");
  return re;
}

std::string imageModelNames(const std::vector<Endpoint>& pool) {
  std::set<std::string> names;
  for (const Endpoint& e : pool) names.insert(e.Model);
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

std::string imageBaseURL(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  if (address.ends_with("/v1")) address.remove_suffix(3);
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

namespace {

// A [[zelto:<model>]] tag in the prompt names the model instead of the
// body's "model", and leaves the prompt; an empty tag is refused.
base::Result<> takePromptTag(json::Value& doc, const std::vector<Endpoint>& pool, std::string& requested,
                             std::string& source) {
  if (json::Value* prompt = doc.Find("prompt"); prompt && prompt->Kind == json::Kind::String) {
    std::string tagged;
    if (RE2::PartialMatch(prompt->Text, modelTag(), &tagged)) {
      tagged = base::TrimSpace(tagged);
      if (tagged.empty()) {
        return base::Fail(
            base::NewError("empty [[zelto:]] tag in the prompt: name an image model; available image models: " +
                           imageModelNames(pool)));
      }
      std::string cleaned = prompt->Text;
      RE2::GlobalReplace(&cleaned, modelTag(), "");
      prompt->Text = base::TrimSpace(cleaned);
      requested = std::move(tagged);
      source = "tag";
    }
  }
  return {};
}

// The endpoint of the requested model; with none requested, the most
// capable in the pool.
base::Result<const Endpoint*> chooseImageEndpoint(const std::vector<Endpoint>& pool, const std::string& requested,
                                                  const std::string& source) {
  const Endpoint* chosen = nullptr;
  if (!requested.empty()) {
    for (const Endpoint& e : pool) {
      if (e.Model == requested) {
        chosen = &e;
        break;
      }
    }
    if (!chosen) {
      return base::Fail(base::NewError(base::Sprintf("unknown image model %q (from the %s); available image models: %s",
                                                     requested, source, imageModelNames(pool))));
    }
  } else {
    for (const Endpoint& e : pool) {
      if (!chosen || e.CapabilityTier > chosen->CapabilityTier) chosen = &e;
    }
  }
  return chosen;
}

}  // namespace

void imagesGenerations(Server& s, Request& r, Response& w) {
  std::shared_ptr<httpd::SharePlace> call = enterGateway(s, r, w);
  if (!call) return;
  std::optional<json::Value> doc = readGatewayBody(r, w);
  if (!doc) return;
  auto endpoints = forwardableEndpoints(s, r);
  if (!endpoints) return writeFailure(w, endpoints.error());
  const std::vector<Endpoint> pool = gatewayPool(*endpoints, "openai-images");
  if (pool.empty()) return writeError(w, 503, "no reachable image model in the pool");

  std::string requested = requestedModel(*doc);
  std::string source = "model";
  if (auto taken = takePromptTag(*doc, pool, requested, source); !taken) {
    return writeError(w, 400, taken.error().Message());
  }

  auto picked = chooseImageEndpoint(pool, requested, source);
  if (!picked) return writeError(w, 400, picked.error().Message());
  const Endpoint* chosen = *picked;

  doc->Set("model", json::Value::String(chosen->Model));
  auto encoded = json::Marshal(*doc);
  if (!encoded) return writeFailure(w, encoded.error());
  auto req = httpc::NewRequest("POST", imageBaseURL(chosen->Address) + "/v1/images/generations", std::move(*encoded));
  if (!req) return writeError(w, 500, base::Sprintf("image endpoint %s: bad address", chosen->ID));
  req->Header.push_back({"Content-Type", "application/json"});
  auto opened = imageClient().Open(upstreamContext(s, r, *chosen), *req);
  if (!opened) return writeError(w, 502, base::Sprintf("image endpoint %s is unreachable", chosen->ID));

  std::shared_ptr<httpc::OpenResponse> upstream = std::move(*opened);
  const std::string content_type = upstream->Get("Content-Type");
  w.SetHeader("X-Zelto-Routed-Model", chosen->Model);
  w.SetStatus(upstream->Status());
  // A failure while copying ends the answer where it stands.
  w.Raw().SetStream(
      content_type,
      [upstream, call](httpd::Sink& sink) {
        if (sink.ClientGone()) return false;
        std::string got;
        switch (upstream->Read(got, kImageReadBytes, kRelaySlice)) {
          case httpc::OpenResponse::Got::Idle:
            return true;
          case httpc::OpenResponse::Got::Data:
            return sink.Write(got);
          default:
            return false;
        }
      },
      nullptr);
  if (content_type.empty()) w.Raw().RemoveHeader("Content-Type");
}

}  // namespace zk::api
