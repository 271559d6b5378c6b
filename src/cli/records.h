// The command line's views of coordinator answers that the coordinator
// writes key by key rather than as one of wire's records; where it writes a
// wire record, the command line reads that record by its wire name. Keys are
// the coordinator's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/definition.h"
#include "wire/evidence.h"
#include "wire/integrations.h"
#include "wire/pipeline.h"
#include "wire/spend.h"
#include "wire/task.h"
#include "wire/tokens.h"
#include "wire/update.h"

namespace zk::cli {

// What a token is (GET /session): its role, its project and the privileged
// capabilities an admin granted it.
struct TokenStanding {
  std::string Username;  // the token's name
  std::string Role;
  std::string Project;
  std::vector<std::string> Caps;
};
template <class Io>
void JSONFields(Io& io, TokenStanding& t) {
  io.Field("username", t.Username);
  io.Field("role", t.Role);
  io.Field("project", t.Project);
  io.Field("caps", t.Caps);
}

struct TrackerInfo {
  bool Configured = false;
  std::string Project;
  std::string Provider;
  std::string BaseURL;
  std::string Email;
  std::string Query;
  std::string Label;
  std::string StatusStart;
  std::string StatusDone;
  std::vector<std::string> Supported;
};
template <class Io>
void JSONFields(Io& io, TrackerInfo& r) {
  io.Field("configured", r.Configured);
  io.Field("project", r.Project);
  io.Field("provider", r.Provider);
  io.Field("baseUrl", r.BaseURL);
  io.Field("email", r.Email);
  io.Field("query", r.Query);
  io.Field("label", r.Label);
  io.Field("statusStart", r.StatusStart);
  io.Field("statusDone", r.StatusDone);
  io.Field("supported", r.Supported);
}

struct NotifyTargetView {
  std::string Target;
  std::string URL;
  std::string Channel;
  std::string Recipients;
  std::string MinSeverity;
  bool HasToken = false;
};
template <class Io>
void JSONFields(Io& io, NotifyTargetView& r) {
  io.Field("target", r.Target);
  io.Field("url", r.URL);
  io.Field("channel", r.Channel);
  io.Field("recipients", r.Recipients);
  io.Field("minSeverity", r.MinSeverity);
  io.Field("hasToken", r.HasToken);
}

struct NotifyInfo {
  std::string Project;
  std::vector<NotifyTargetView> Targets;
  std::vector<std::string> Supported;
};
template <class Io>
void JSONFields(Io& io, NotifyInfo& r) {
  io.Field("project", r.Project);
  io.Field("targets", r.Targets);
  io.Field("supported", r.Supported);
}

// Spend figures are null when the budget's pool has no current window.
struct BudgetInfo {
  bool Configured = false;
  std::string Project;
  double MonthlyLimit = 0;
  int64_t AlertPct = 0;
  bool HardStop = false;
  std::string Pool;
  std::optional<double> WindowSpend;
  std::optional<double> WindowUnattributed;
  std::optional<double> WindowPctUsed;
  std::string WindowFrom;
  std::string WindowTo;
  std::optional<double> GateSpendCalendarMonth;
  std::optional<double> GatePctCalendarMonth;
  std::optional<double> SpentMTD;
};
template <class Io>
void JSONFields(Io& io, BudgetInfo& r) {
  io.Field("configured", r.Configured);
  io.Field("project", r.Project);
  io.Field("monthlyLimit", r.MonthlyLimit);
  io.Field("alertPct", r.AlertPct);
  io.Field("hardStop", r.HardStop);
  io.Field("pool", r.Pool);
  io.Field("windowSpend", r.WindowSpend);
  io.Field("windowUnattributed", r.WindowUnattributed);
  io.Field("windowPctUsed", r.WindowPctUsed);
  io.Field("windowFrom", r.WindowFrom);
  io.Field("windowTo", r.WindowTo);
  io.Field("gateSpendCalendarMonth", r.GateSpendCalendarMonth);
  io.Field("gatePctCalendarMonth", r.GatePctCalendarMonth);
  io.Field("spentMTD", r.SpentMTD);
}

struct PipelineDefDetail {
  std::string Name;
  std::string Source;
  config::Definition Definition;
};
template <class Io>
void JSONFields(Io& io, PipelineDefDetail& r) {
  io.Field("name", r.Name);
  io.Field("source", r.Source);
  io.Field("definition", r.Definition);
}

// The small answers.
struct WouldClaimAnswer {
  bool OK = false;
  std::string Reason;
};
template <class Io>
void JSONFields(Io& io, WouldClaimAnswer& r) {
  io.Field("ok", r.OK);
  io.Field("reason", r.Reason);
}

// The result of a coordinator backup or backup-status call.
struct BackupResult {
  std::string Path;
  int64_t Bytes = 0;
  std::string Class;
  std::string Error;
  std::string Dir;
  std::string Newest;
  std::string Age;
};
template <class Io>
void JSONFields(Io& io, BackupResult& r) {
  io.Field("path", r.Path);
  io.Field("bytes", r.Bytes);
  io.Field("class", r.Class);
  io.Field("error", r.Error);
  io.Field("dir", r.Dir);
  io.Field("newest", r.Newest);
  io.Field("age", r.Age);
}

}  // namespace zk::cli
