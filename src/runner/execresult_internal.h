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
  std::string ResultRef;
  bool Committed = false;
  bool Passed = false;  // the reported verdict, after the push guard
  bool Verified = false;
  bool NoChange = false;
  bool ContinueNotOnOrigin = false;
  bool NoBuildTest = false;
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
// the reference rewritten for C; nothing else.
std::pair<bool, std::string> classifyExecuteOutcome(const std::vector<std::string>& context_refs,
                                                    const std::string& result_ref, bool committed, bool passed,
                                                    bool verified, bool no_change, bool continue_not_on_origin,
                                                    bool no_build_test, const std::string& continue_head,
                                                    const std::string& continue_base);

// " head=<head> base=<base>" when both are 40 lower-case hex characters.
std::string shaTokens(std::string_view head, std::string_view base);
bool isSHA(std::string_view s);
// " nobuildtest=true" at the end of the first line.
std::string withNoBuildTestToken(std::string_view ref);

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
