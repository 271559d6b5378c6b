// Outbound notifications: one event becomes one HTTP POST of a JSON document
// to a Slack or Teams incoming webhook or to a generic webhook. The kinds are
// targets registered by name once, at start-up; Send is the one way in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zk::notify {

using base::Error;
using base::Result;

inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kError = "error";

// info 0, warn 1, error 2; any other text, "" included, ranks as info.
int SeverityRank(std::string_view severity);
// Whether severity ranks at least as high as other.
bool AtLeast(std::string_view severity, std::string_view other);

// What to announce (the {} let a caller name only the fields it sets). Project may be empty (account-wide events), URL
// too.
struct Event {
  std::string Kind{};
  std::string Title{};
  std::string Body{};
  std::string Project{};
  std::string URL{};
  std::string Severity{};
};

// One target's settings, as a project keeps them.
struct Config {
  std::string Target{};  // "slack", "teams" or "webhook"
  std::string URL{};
  std::string Token{};    // webhook: sent as a bearer token when set
  std::string Channel{};  // slack: overrides the webhook's channel when set
  std::string Recipients{};
  std::string MinSeverity{};
};

template <class Io>
void JSONFields(Io& io, Config& c) {
  io.Field("target", c.Target);
  io.Field("url", c.URL);
  io.Field("token", c.Token);
  io.Field("channel", c.Channel);
  io.Field("recipients", c.Recipients);
  io.Field("minSeverity", c.MinSeverity);
}

// A kind of notification. Targets hold no state: one value serves every
// caller at once.
class Target {
 public:
  virtual ~Target() = default;
  virtual std::string_view Name() const = 0;
  virtual base::Result<> Send(const base::Context& ctx, const Config& cfg, const Event& ev) const = 0;
};

// Sends ev through the target cfg names. Success means delivered (a 2xx answer)
// or dropped by cfg.MinSeverity. An error never holds the path, query or
// user information of cfg.URL, so it can be logged or shown as it is.
base::Result<> Send(const base::Context& ctx, const Config& cfg, const Event& ev);

// The registered target names in byte order.
std::vector<std::string> Supported();

}  // namespace zk::notify
