// What a failed task's text says about its failure: the work's fault, an
// operational fault underneath it, or neither. One judgement for the
// reactor, the sync loops and the command-line client alike.
#pragma once

#include <string>
#include <string_view>

namespace zk::wire {

enum class FailureKind : int { Unknown = 0, Work = 1, Operational = 2 };

struct FailureCause {
  FailureKind Kind = FailureKind::Unknown;
  // Set only for an operational failure: "provider timeout", "provider
  // connection lost", "git fetch failed", "provider credit exhausted" or
  // "provider server error".
  std::string Cause;
};

// A work phrase wins over every operational rule.
FailureCause Classify(std::string_view text);

// "review" or "execute" when the whole text, trimmed and in any case, is
// that stage's attempts-exhausted reason, the execute one also after the
// last attempt's reason and "; "; "" otherwise.
std::string ExhaustionStage(std::string_view text);

}  // namespace zk::wire
