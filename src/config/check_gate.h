// The pre-review-checks gate: the checks a worker runs against a draft
// before its review, read strictly from the gate's `with` block.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/definition.h"

namespace zk::config {

struct CheckItem {
  std::string Kind{};
  std::string Command{};
  std::string Target{};
  std::optional<bool> Required{};
  int64_t TimeoutS = 0;
};

struct CheckGate {
  std::vector<std::string> Caps{};
  int64_t CheckWaitS = 0;
  int64_t BudgetS = 0;
  std::vector<std::string> Toolchains{};
  std::vector<CheckItem> Items{};
};

// The upper bound of every seconds value of a gate.
inline constexpr int64_t kMaxCheckSeconds = 604800;
inline constexpr std::chrono::seconds kDefaultCheckWait{1800};

// Decodes and validates a gate's `with` block; on failure the gate is empty.
base::Result<CheckGate> ParseCheckGate(const GateDef& gate);

// The pre-review-checks gates of every review stage, in stage and gate order.
std::vector<GateDef> CheckGatesOnReview(const std::vector<StageDef>& stages);

// The check identifiers the gate's items derive, in item order
// ("fmt", "build@go", "make:lint").
std::vector<std::string> CheckIDs(const CheckGate& gate);

bool IsRequired(const CheckItem& item);
// The item's own limit, else its kind's default (zero for an unknown kind).
std::chrono::seconds Timeout(const CheckItem& item);
std::chrono::seconds CheckWait(const CheckGate& gate);
// budget_s when set, else the sum of every item's limit times its runs.
std::chrono::seconds Budget(const CheckGate& gate);

// Refuses a gate object of a definition document that repeats a key.
base::Error RefuseDuplicateGateKeys(std::string_view document);

const base::Error& ErrCheckGateSchema();
const base::Error& ErrCheckGateRunsNothing();
const base::Error& ErrCheckGateDuplicateID();
const base::Error& ErrCheckGateMisplaced();
const base::Error& ErrCheckGateMultiple();
const base::Error& ErrGateRepeatsKey();

template <class Io>
void JSONFields(Io& io, CheckItem& i) {
  io.Field("kind", i.Kind);
  io.Field("command", i.Command, base::json::OmitEmpty);
  io.Field("target", i.Target, base::json::OmitEmpty);
  io.Field("required", i.Required, base::json::OmitEmpty);
  io.Field("timeout_s", i.TimeoutS, base::json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, CheckGate& g) {
  io.Field("caps", g.Caps);
  io.Field("check_wait_s", g.CheckWaitS, base::json::OmitEmpty);
  io.Field("budget_s", g.BudgetS, base::json::OmitEmpty);
  io.Field("toolchains", g.Toolchains, base::json::OmitEmpty);
  io.Field("items", g.Items);
}

}  // namespace zk::config
