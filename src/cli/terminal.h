// Text that came from elsewhere made safe to print: the command line's
// printers name base's escaping as their own.
#pragma once

#include "base/terminal.h"

namespace zk::cli {

using base::Breaks;
using base::ForTerminal;

}  // namespace zk::cli
