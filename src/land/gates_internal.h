// The gates a land passes before it merges: who may land, the reviewed
// commit, the project's quarantine, the identities of the commits a merge brings in, and
// the descent of a condition head from the commit that was reviewed. No gate
// writes anything; an answer the store or the forge cannot give refuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "forge/forge.h"

namespace zk::store {
class Store;
}

namespace zk::land {

// What the policy gate found. Land reads the kind, never the text: the text
// is worded for the caller and may change.
enum class VerdictKind {
  Allowed,
  NotALander,       // outside a lander list of the project or the definition
  TooFewApprovers,  // fewer approvals count for the landing commit than required
};
struct LandVerdict {
  VerdictKind Kind = VerdictKind::Allowed;
  std::string Text;  // why not; "" when allowed

  bool Allowed() const { return Kind == VerdictKind::Allowed; }
};
// Whether the caller (its name and role) may land the parent now: the
// project's land policy and the land config of the parent's definition
// combined, the higher approval count and every lander list applying, and
// the approvals that count for the landing commit. A refusal is a verdict,
// logged with where each requirement comes from; an error is a read that
// failed.
base::Result<LandVerdict> landVerdict(zk::store::Store& st, const base::Context& ctx, std::string_view project,
                                      std::string_view parent, std::string_view name, std::string_view role);

// A commit's first twelve characters, as the texts show it.
inline std::string sha12(std::string_view sha) { return std::string(sha.substr(0, 12)); }

// A gate's answer: Status 0 passes; otherwise the HTTP status and the text
// the land answers unchanged.
struct GateRefusal {
  int Status = 0;
  std::string Text;

  bool Refused() const { return Status != 0; }
};

// The reviewed-commit gate also hands the land a warning for its answer.
struct ReviewedSHAVerdict {
  int Status = 0;
  std::string Text;
  std::string Warning;

  bool Refused() const { return Status != 0; }
};

// The heads a land names and knows of for the reviewed branch.
struct LandHeads {
  std::string_view Landing = {};   // the review's landing commit; "" when it recorded none
  std::string_view Reviewed = {};  // the reviewed commit a condition head moved the landing away from; ""
  std::string_view Pushed = {};    // the head the draft's result says it pushed; ""
  std::string_view Branch = {};    // the branch being landed
  std::string_view Head = {};      // the request's trimmed headSha
};
ReviewedSHAVerdict reviewedSHAGate(zk::store::Store& st, const base::Context& ctx, std::string_view parent,
                                   std::string_view review_task, const LandHeads& heads, bool force);

// head is the landing commit when the land is pinned, else the branch.
GateRefusal landQuarantineGate(zk::store::Store& st, const base::Context& ctx, const forge::Config& cfg, bool squash,
                               std::string_view project, std::string_view base, std::string_view head);

// reviewed_pin is the reviewed commit when a condition head moved the
// landing commit away from it; "" otherwise.
GateRefusal landIdentityGate(zk::store::Store& st, const base::Context& ctx, const forge::Config& cfg,
                             std::string_view base, std::string_view head, std::string_view reviewed_pin);

// Whether head (a condition head) descends from reviewed, by the forge's
// listing of base...head.
GateRefusal conditionDescentGate(const base::Context& ctx, const forge::Config& cfg, std::string_view base,
                                 std::string_view head, std::string_view reviewed);
// The refusal over an already listed base...head; "" when reviewed is among
// the commits.
std::string conditionDescentRefusal(std::string_view base, std::string_view head, std::string_view reviewed,
                                    const std::vector<forge::Commit>& commits);

// The line a land logs when it merges a condition head rather than the
// reviewed commit.
std::string conditionHeadPinNote(std::string_view parent, std::string_view reviewed, std::string_view landing);

}  // namespace zk::land
