#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/frame_internal.h"
#include "cli/seat/coordination.h"
#include "wake/wake.h"
#include "wire/roadmaps.h"

namespace zk::cli {

// ---- roadmap

// A roadmap sub-verb's words: each flag's last value, and the other words.
struct roadmapArgs {
  std::map<std::string, std::string> Flags;
  std::vector<std::string> Positional;
};
base::Result<roadmapArgs> roadmapFlags(std::string_view command, const std::vector<std::string>& args,
                                       const std::vector<std::string>& accepted);
// The names with "--" in front, in byte order.
std::vector<std::string> sortedKeys(const std::vector<std::string>& accepted);

struct sliceDifficulty {
  int64_t Value = 0;
  bool Strict = false;
};
base::Result<sliceDifficulty> parseDifficulty(std::string_view text);
std::string formatDifficulty(int64_t value, bool strict);
// No list for a blank text; else the trimmed pieces between separators,
// empty ones dropped.
std::optional<std::vector<std::string>> roadmapSplitList(std::string_view text, std::string_view sep);

base::Result<> roadmapNew(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> roadmapList(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io);
base::Result<> roadmapItems(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io);
base::Result<> roadmapItemAdd(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io);
base::Result<> roadmapItemSlice(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                const Streams& io);
base::Result<> roadmapItemStart(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                const Streams& io);

// ---- messages

// The name a message may be sent to: the address itself, or the worker
// holding the role it names.
base::Result<std::string> requireAddressableRecipient(const base::Context& ctx, const Client& c,
                                                      const std::string& address);
// The brief's first line, cut to 100 code points.
std::string firstBriefLine(std::string_view brief);

// ---- role-wake

struct roleWakeDeps {
  wake::Ops Ops;        // what the verb runs of the payload's converge (wake::Binding)
  std::string Version;  // this build's version text
  wake::NowFunc Now;    // unset: the system clock
};
base::Result<> roleWakeWith(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io, const roleWakeDeps& deps);
void warnModified(std::ostream& out, int64_t count);
void warnWithheld(std::ostream& out, const std::vector<wake::Result>& results);

}  // namespace zk::cli
