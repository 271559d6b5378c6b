// A stand-in for the work commands' reader of a draft verdict's branch,
// kept apart so that it folds into theirs.
#pragma once

#include <string>
#include <string_view>

namespace zk::cli {

// The rest of the first "branch=" field of the text after the verdict's
// first ":" (the whole verdict without one); empty when none.
std::string branchFromDraftVerdict(std::string_view verdict);

}  // namespace zk::cli
