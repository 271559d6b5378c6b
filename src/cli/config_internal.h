#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/records.h"

namespace zk::cli {

// Lets the discovery warning be shown again, as in a new process.
void resetDiscoveryWarningForTest();

// config.json as both readers decode it: keys ignoring case, others ignored.
struct configFile {
  std::string Coordinator;
  std::string Token;
  std::string Worker;
  std::string WorkerName;
  std::string Project;
  base::json::RawMessage UpdatePin;
  std::string JoinToken;    // the join token init minted last
  std::string JoinTokenID;  // its id, which names it among the coordinator's tokens
  std::string CoordinatorUid;
};
template <class Io>
void JSONFields(Io& io, configFile& f) {
  io.Field("coordinator", f.Coordinator);
  io.Field("token", f.Token);
  io.Field("worker", f.Worker);
  io.Field("workerName", f.WorkerName);
  io.Field("project", f.Project);
  io.Field("updatePin", f.UpdatePin);
  io.Field("joinToken", f.JoinToken);
  io.Field("joinTokenId", f.JoinTokenID);
  io.Field("coordinatorUid", f.CoordinatorUid);
}

// A JSON document that is one object matching configFile, or why not.
base::Result<configFile> decodeConfigFile(std::string_view text);

// config.json as written, the environment aside; empty when it cannot be
// read.
configFile savedConfigFile();
// SaveCLIConfigFull's five keys, the join token init minted, which a
// later init offers again while it works, with its id ("joinTokenId", left
// out when empty), and the uid kept for the coordinator ("coordinatorUid",
// left out when empty).
struct initKeys {
  std::string JoinToken;
  std::string JoinTokenID;
  std::string CoordinatorUid;
};
base::Result<> saveInitConfig(const std::string& coordinator, const std::string& token, const std::string& worker,
                              const std::string& worker_name, const std::string& project, const initKeys& keys);

// How many earlier configurations a configuration folder keeps at most:
// far more than anyone switches coordinators, and a bound on the names
// tried.
inline constexpr int kKeptConfigs = 1000;
// Before init writes coordinator and token over config.json: a copy of the
// file when it names another coordinator or token (or is no configuration
// init can read), kept beside it as config.json.previous-N, owner-only, N
// the first name free, so that no earlier copy is written over. The line
// that says where, or "" when the write loses nothing. A copy that cannot
// be made is an error: then nothing is to be written.
base::Result<std::string> keepReplacedConfig(const std::string& coordinator, const std::string& token);

// Whether config.json can be written where init writes it: its folder
// made, and a file made and removed beside what it names. The error says
// why not.
base::Result<> checkConfigWritable();

// Where scripts/first-run keeps its administrator's configuration, as
// advice writes it.
inline constexpr std::string_view kFirstRunAdminShown = "~/zelto-first-run/admin";
// The coordinator first-run's administrator configuration names, for a
// bare zelto that found none of its own to point at; "" when there is no
// such file this user alone owns (no link followed on the way), or it
// names no http(s) address.
std::string firstRunAdminCoordinator();

class Client;
struct Config;
// The refusal for a command that needs a registered session and found
// none: Config::MissingSessionError, unless the coordinator says the token
// is below a runner's, which cannot register one: then what such a token
// does instead.
base::Error missingSessionError(const base::Context& ctx, const Client& c, const Config& cfg);

// 32 lower-case hex characters from 16 secure random bytes.
base::Result<std::string> genToken();

// An environment lookup: the variable's value, "" when unset.
using envLookup = std::function<std::string(const char* name)>;
std::string processEnv(const char* name);

struct updatePin {
  int64_t Pin = 0;   // 0: no pin
  std::string From;  // "ZELTO_UPDATE_PIN" or "updatePin in <path>"; "" for none
};
base::Result<updatePin> loadUpdatePin(const envLookup& env);
base::Result<int64_t> parsePinValue(std::string_view label, std::string_view text);
// The pin in decimal, "0" for none, "" when it cannot be read.
std::string cliUpdatePin(const envLookup& env);
// Where this client updates from, after the coordinator's version answer:
// "coordinator", the channel's /cli URL without credentials, or "" (unknown).
std::string cliUpdateSource(const base::Result<wire::CoordinatorUpdate>& answer);
std::string withoutCredentials(std::string_view url);

}  // namespace zk::cli
