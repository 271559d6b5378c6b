// The seat's identity: its configuration, the coordinator client made from
// it, and what registration gave it (the worker id and the registered
// endpoint ids), with registration and its back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "runner/rolewake.h"
#include "seat/config.h"

namespace zk::runner {

using base::Error;
using base::Result;

// The file a seat's advice names: the configuration it was loaded from,
// else zelto-work's ~/.zelto/work.json.
std::string seatConfigFile(const seat::Config& cfg);
// The configured capabilities the runner does not offer, each with why.
std::vector<std::pair<std::string, std::string>> droppedCapabilities(const seat::Config& cfg);

// Registration retries start at 2 s and double up to a minute: a restarting
// coordinator is found within seconds, a long outage costs one try a minute.
inline constexpr std::chrono::seconds kRegisterBackoffInit{2};
inline constexpr std::chrono::seconds kRegisterBackoffMax{60};

class modelEndpoints;

// The seat's configuration and what registration gave it: the worker id and
// the registered endpoint ids.
class seatIdentity {
 public:
  explicit seatIdentity(seat::Config cfg);

  const seat::Config& cfg() const { return cfg_; }
  ::zk::client::Client& client() const { return *client_; }
  // "" before registration. A copy: a thread other than Run's may ask while
  // Run registers.
  std::string workerID() const;
  void setWorkerID(std::string id);
  // The first configured endpoint's id; "" before registration.
  const std::string& endpointID() const { return endpointID_; }
  void setEndpointIDForTest(std::string id) { endpointID_ = std::move(id); }
  // Every configured endpoint's id, in the configured order.
  const std::vector<std::string>& endpointIDs() const { return endpointIDs_; }
  void setEndpointIDsForTest(std::vector<std::string> ids) { endpointIDs_ = std::move(ids); }
  const std::string& renderEndpointID() const { return renderEndpointID_; }
  void setRenderEndpointID(std::string id) { renderEndpointID_ = std::move(id); }
  // The registration's back-off.
  void setRegisterBackoffInitForTest(std::chrono::nanoseconds d) { registerBackoffInit_ = d; }
  void setRegisterBackoffMaxForTest(std::chrono::nanoseconds d) { registerBackoffMax_ = d; }
  void setRoleWakeForTest(std::shared_ptr<const RoleWake> wake) { wake_ = std::move(wake); }

  Error checkHost() const;
  // The worker id; retries transient failures with the capped back-off for
  // as long as ctx lasts.
  Result<std::string> registerWithRetry(const base::Context& ctx) const;
  // The capabilities registration sends, in order, without repeats.
  std::vector<std::string> effectiveCaps(const base::Context& ctx) const;
  // The image target's model capabilities, asked for within 10 s.
  std::vector<std::string> imageModelCaps(const base::Context& ctx) const;
  std::map<std::string, std::string> registrationMetadata() const;
  // The configured endpoints, in order, sized and priced by models; fills
  // endpointID and endpointIDs.
  base::Result<> registerEndpoints(const base::Context& ctx, modelEndpoints& models);
  // The render host's endpoint id; "" (logged) when it cannot be registered.
  std::string registerRenderEndpoint(const base::Context& ctx, const std::string& machine) const;
  void convergeRoleWake() const;

 private:
  // Set when made, read-only after.
  const seat::Config cfg_;
  const std::unique_ptr<::zk::client::Client> client_;

  // Set during start-up, read-only after.
  std::string endpointID_;
  std::vector<std::string> endpointIDs_;
  std::string renderEndpointID_;
  std::chrono::nanoseconds registerBackoffInit_{kRegisterBackoffInit};
  std::chrono::nanoseconds registerBackoffMax_{kRegisterBackoffMax};
  std::shared_ptr<const RoleWake> wake_;

  // Guards workerID_, which Run sets at registration while another thread
  // (a test, a program embedding the seat) may already read it.
  mutable std::mutex mu_;
  std::string workerID_;
};

// The back-off after delay: doubled, at most cap.
std::chrono::nanoseconds nextBackoffDelay(std::chrono::nanoseconds delay, std::chrono::nanoseconds cap);

// The lowest tier among the configured endpoints, 0 without any.
int64_t guaranteedTier(const seat::Config& cfg);
// The configuration's host, else its name.
std::string machineName(const seat::Config& cfg);

}  // namespace zk::runner
