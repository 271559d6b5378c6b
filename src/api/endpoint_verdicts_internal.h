// The gateway's verdicts on endpoints, kept between requests: an endpoint is
// judged when it is registered or changed, and again when what the verdict
// rests on changes, never once per endpoint on every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "wire/fleet.h"

namespace zk::api {

// What a verdict rests on besides the endpoint's own record: its hosted
// mark, this host's addresses (base::OwnHostGeneration) and the fleet's
// networks as written.
struct VerdictGrounds {
  bool Hosted = false;
  std::uint64_t OwnHost = 0;
  std::string Networks;
};

// Past this many endpoints judged, every verdict is judged afresh: the
// endpoints of a store are far fewer, so only endpoints long removed are
// forgotten.
inline constexpr std::size_t kMaxVerdicts = std::size_t{1} << 16;

struct EndpointVerdicts {
  struct Verdict {
    std::string Why;     // why the gateway does not call the endpoint; "" when it may
    bool Fresh = false;  // judged by this call: the first word on it, which the caller logs
  };
  // The verdict on e in tenant under grounds: the one kept while e's
  // address and worker and the grounds are unchanged, else judge()'s.
  Verdict Of(const std::string& tenant, const zk::wire::Endpoint& e, const VerdictGrounds& grounds,
             const std::function<std::string()>& judge);

 private:
  struct kept {
    std::string address;
    std::string worker;
    VerdictGrounds grounds;
    std::string why;
  };
  std::mutex mu_;                               // guards kept_
  std::unordered_map<std::string, kept> kept_;  // by tenant and endpoint id
};

}  // namespace zk::api
