// The setup commands' pieces, reachable by the package's tests.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "seat/config.h"
#include "wire/fleet.h"

namespace zk::cli {

// A user manager that has not answered loginctl or systemctl by then is
// hung; the step counts as failed rather than hang the operator's shell.
inline constexpr std::chrono::seconds kServiceStepTimeout{60};
// The deadline each service step runs under (kServiceStepTimeout at start).
void setServiceStepTimeoutForTest(std::chrono::nanoseconds d);
// Runs one loginctl or systemctl step under that deadline, its standard
// error passed on to err; success when it ran and exited 0.
base::Result<> runServiceStep(const std::vector<std::string>& argv, std::ostream& err);
// This machine's host name as runner join names the seat; an empty source
// puts base::Hostname back.
void setHostnameSourceForTest(std::function<base::Result<std::string>()> source);

// The name of a runner join token minted at now: "runner-join-" and the UTC
// time as yyyymmdd-hhmmss.
std::string joinTokenName(std::chrono::system_clock::time_point now);

// What init says of where runners join from: a coordinator on a loopback
// address is for this machine alone. The join line takes the token on
// standard input; where names the config.json that keeps it.
std::string joinAdvice(const std::string& coordinator, const std::string& where);

// The profile init stores: the hosted endpoints of the non-empty
// OPENAI_API_KEY and XAI_API_KEY (looked up through env), in that order.
wire::EnrollProfile initProfile(const std::function<std::string(const char*)>& env);

// The seat's name: the name flag, else the host name, else "runner".
std::string joinName(const std::string& name, const std::string& host);
// The runner configuration runner join writes for a profile, the local
// Ollama models at ollama_url, the name flag, the host name (empty when it
// cannot be read) and the privileged capabilities granted to the token,
// which join the profile's; a seat that may review has its endpoints at
// the reviewers' tier or above.
seat::Config joinConfig(const std::string& coordinator, const std::string& token, const std::string& name,
                        const std::string& host, const wire::EnrollProfile& profile, const std::string& ollama_url,
                        const std::vector<std::string>& models, const std::vector<std::string>& granted = {});
// The token the seat keeps: the one in the runner.json at path when that
// file already joins url under this name and its token still reads the
// profile (so its registered worker stays the seat's), else given. Says on
// out which, when a file was there to decide on.
std::string keptSeatToken(const base::Context& ctx, const std::string& path, const std::string& url,
                          const std::string& name, const std::string& given, std::ostream& out);
// runner.json's bytes: join's keys in order, null for no capabilities or
// no endpoints, then the kept members as they were, two blanks of indent,
// no final line feed.
base::Result<std::string> encodeJoinConfig(const seat::Config& c, const std::vector<base::json::Member>& kept = {});
// The members of the runner.json at path that join does not write (the
// operator's executor, check, reviewOnly and any other setting), in their
// order; none when there is no file.
base::Result<std::vector<base::json::Member>> operatorSettings(const std::string& path);
// The check block of the runner.json at path; none when there is no file
// or the file has no block.
base::Result<std::optional<seat::CheckConfig>> keptCheckBlock(const std::string& path);
// "capabilities: " and the list joined with ", ", or "capabilities: none".
std::string shownCapabilities(const std::optional<std::vector<std::string>>& caps);

// The executable a runner-bin value names: a name with "/" as it is, else
// found on PATH, else beside this program, else the name.
std::string resolveExec(const std::string& name);

// A path as a word of ExecStart: as it is when plain, else in double quotes
// with \" and \\; "%" and "$" are doubled so systemd expands neither.
std::string systemdWord(std::string_view path);
// The zelto-runner.service unit.
std::string serviceUnit(const std::string& exe, const std::string& config_path);
// Writes, enables and starts the user service; false (after saying why on
// out or err) when it did not.
bool installService(const std::string& exe, const std::string& config_path, std::ostream& out, std::ostream& err);

// The SHA-256 of the file's content, streamed, as 64 lower-case hex digits.
base::Result<std::string> fileSHA256(const std::string& path);
// The first 12 characters of a digest; a shorter text whole.
std::string shortDigest(std::string_view digest);

}  // namespace zk::cli
