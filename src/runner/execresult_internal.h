// The result reference of an execute task: built from a coding attempt,
// rewritten for a continuation that changed nothing, and read back by the
// stages after it (the review reads the branch and the verdict). Its first
// line is "branch=<b> committed=<bool> passed=<bool>" followed by any of
// ran-long=true, interrupted=true, resumed=true, unpushed=true, head=<40 hex>
// base=<40 hex> and nobuildtest=true; a blank line, then the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "executor/worktree.h"
#include "llm/llm.h"

namespace zk::runner {

// What an execute attempt gives the stage beside an error.
struct executeOutcome {
  // The attempt's result reference (the header line, a blank line, the body).
  std::string ResultRef;
  bool Committed = false;
  bool Passed = false;    // the reported verdict, after the push guard
  bool Verified = false;  // the verification command ran and exited 0
  bool NoChange = false;  // the attempt changed nothing
  // A continuation's branch not found among origin's in the last fetch.
  bool ContinueNotOnOrigin = false;
  // The project has no build and test command: nothing was verified.
  bool NoBuildTest = false;
  // The continued branch's tip on origin and the attempt's merge base, when
  // the attempt started from that very tip; "" otherwise.
  std::string ContinueHead;
  std::string ContinueBase;
  int64_t TokensIn = 0, TokensOut = 0;
  std::vector<llm::Message> Messages;
};

// The reference of an attempt, or only its token totals beside the error
// when the attempt committed nothing or the remote lacks the pushed commit.
// Any other error is folded into the reference (ran-long or interrupted).
base::WithError<executeOutcome> buildExecuteOutcome(const base::Error& err, const executor::TaskResult& r);

// Whether an attempt is reported complete, and with which reference: a
// commit always; a continuation that changed nothing on its branch C, with
// the reference rewritten for C; nothing else. context_refs are the task's.
std::pair<bool, std::string> classifyExecuteOutcome(const std::vector<std::string>& context_refs,
                                                    const executeOutcome& attempt);

// " head=<head> base=<base>" when both are 40 lower-case hex characters.
std::string shaTokens(std::string_view head, std::string_view base);
bool isSHA(std::string_view s);
// " nobuildtest=true" at the end of the first line.
std::string withNoBuildTestToken(std::string_view ref);

// What a reference the coordinator refused as too large is cut to: the
// first thousand or so files of a diffstat, which is what a reviewer reads
// of it, and far under any coordinator's cap on a stored text (ours takes
// 1 MiB), so that the report is taken.
inline constexpr size_t kCutResultRefBytes = 64 * 1024;

// ref in at most max bytes: its first line whole (the stages after read
// it), its body cut at a character boundary, and a note of the cut.
std::string cutResultRef(std::string_view ref, size_t max);

// ---- readers ----

// The value of the last "branch=" word of the whole text ("" when none),
// and the first line's passed verdict.
std::pair<std::string, bool> parseExecResult(std::string_view text);
// The first context ref whose first line holds "branch=", else "".
std::string attestationRef(const std::vector<std::string>& context_refs);
// Whether a word of the first line is exactly "unpushed=true".
bool headerHasUnpushed(std::string_view ref);
// Whether a word of the first line is exactly "nobuildtest=true".
bool headerHasNoBuildTest(std::string_view ref);
// The trimmed value of the first "continue=" context ref, "" when none.
std::string continueBranch(const std::vector<std::string>& context_refs);

}  // namespace zk::runner
