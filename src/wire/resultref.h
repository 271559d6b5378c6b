// The result-ref header: the first line of a task's result, space-separated
// key=value tokens and bare flags, then a blank line and free text. Shared by
// every program; depends on nothing but base.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zk::wire {

// The text before the first line feed, or all of it.
std::string_view ResultRefHeader(std::string_view result);

// The header's tokens, split at runs of white space; views into result.
std::vector<std::string_view> HeaderTokens(std::string_view result);

// (passed, stated): any "passed=false" wins; "passed=true" counts only
// without one; other values are ignored.
std::pair<bool, bool> ParsePassed(std::string_view result);

// The first non-empty "branch=" value of the header.
std::pair<std::string, bool> ParseBranch(std::string_view result);

// How many header tokens start with "passed=", whatever their value.
int CountPassed(std::string_view result);

// Sentinel of a header with more than one passed= token.
const base::Error& ErrMultiplePassed();
// Refuses a header with two or more passed= tokens.
base::Result<> ValidateResultRef(std::string_view result);

// How a stored result takes an incoming one on completion: the incoming
// result, except that a plain note arriving over a structured result is
// appended to it as " | note: <note>".
std::string MergeResultRef(std::string_view existing, std::string_view incoming);

}  // namespace zk::wire
