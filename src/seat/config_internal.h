// The rules LoadConfig and SeatCapabilities apply: capability
// normalisation and the check block's eligibility, with the isolation probe
// that decides it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "seat/config.h"

namespace zk::seat {

using base::Error;

using Capabilities = std::optional<std::vector<std::string>>;

// Trims each entry and drops the empty ones; retired, unknown and repeated
// names stay, in order, each with its "warn: " line. An absent list stays
// absent.
Capabilities processCapabilities(const Capabilities& declared);

// Every "can-test" removed, and one appended when the check block is
// eligible; otherwise "warn: not advertising ..." unless there is neither a
// block nor a declared "can-test".
Capabilities applyCheckCapability(const Capabilities& declared, const std::optional<CheckConfig>& check);

// Why the check block cannot run checks here; nil when it can.
Error checkEligibility(const std::optional<CheckConfig>& check);

// Runs a command in a loopback-only network namespace and says whether that
// worked: the check sandbox's own probe (contain::ProbeIsolation), in every
// program that reads a seat's configuration. Tests swap it; nullptr puts
// the real one back.
using IsolationProbe = Error (*)();
void setIsolationProbeForTest(IsolationProbe probe);

}  // namespace zk::seat
