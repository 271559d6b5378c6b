// The handlers of the verbs for bundle delivery, check reports, forge
// settings, tokens and accounts, files, render and image requests, reports
// and listings.
#pragma once

#include <string_view>

#include "cli/frame.h"

namespace zk::cli {

// The verb's handler, or none when the verb is not one of these.
Handler deliverVerb(std::string_view verb);

}  // namespace zk::cli
