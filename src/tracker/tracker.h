// Connectors to outside issue trackers: the configuration a connector gets,
// the items it reports, the Provider contract, and the registry of
// connectors by name with the three calls the tracker sync makes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zk::tracker {

using base::Context;
using base::Error;
using base::Result;

// A project's tracker settings as a connector reads them. What Query and
// Label mean is the connector's own.
struct Config {
  std::string Provider;
  std::string BaseURL;
  std::string Email;
  std::string Token;
  std::string Query;
  std::string Label;
  std::string StatusStart;
  std::string StatusDone;
};
template <class Io>
void JSONFields(Io& io, Config& c) {
  io.Field("provider", c.Provider);
  io.Field("baseUrl", c.BaseURL);
  io.Field("email", c.Email);
  io.Field("token", c.Token);
  io.Field("query", c.Query);
  io.Field("label", c.Label);
  io.Field("statusStart", c.StatusStart);
  io.Field("statusDone", c.StatusDone);
}

struct Item {
  std::string ID;  // what AddComment and SetStatus of the same connector take back
  std::string Title;
  std::string Status;  // the tracker's own name; "" when it gives none
};

// One tracker. Connectors keep no state: everything comes in the Config.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                              std::string_view text) const = 0;
  virtual std::string Name() const = 0;
  // The first page of candidate items, in the tracker's order.
  virtual Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const = 0;
  virtual Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                             std::string_view status) const = 0;
};

// Stores p under its Name, replacing an earlier one; p must outlive every
// lookup. Only during start-up: lookups take no lock.
void Register(const Provider& p);
// The connector of exactly that name, or nullptr.
const Provider* Get(std::string_view name);
// The registered names in byte order.
std::vector<std::string> Supported();

// The configuration's connector does the work; an unregistered name fails
// before any request ("tracker: unknown provider %q", Search adding the
// registered names).
Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg);
Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id, std::string_view text);
Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id, std::string_view status);

}  // namespace zk::tracker
