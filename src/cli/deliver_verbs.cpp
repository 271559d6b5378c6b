/*
 * Connects the command-line verbs for bundles, checks, forges, tokens, files, reports and listings
 * to the functions that run them. One function hands a list of path and handler pairs to
 * installHandlers, together with the table its caller owns. No handler runs at that point.
 */
#include <map>

#include "cli/bundle_internal.h"
#include "cli/check_internal.h"
#include "cli/deliver_verbs_internal.h"
#include "cli/files_internal.h"
#include "cli/forge_internal.h"
#include "cli/listings_internal.h"
#include "cli/tokens_internal.h"

namespace zk::cli {

// The table is taken by reference, so the caller's own table is the one passed on.
void installDeliverCommands(std::vector<verbRoute>& table) {
  // Each path here is a single word; "report" and "reports" are separate verbs with separate
  // handlers.
  installHandlers(table, {
                             {"bundle", CmdBundle},
                             {"check", CmdCheck},
                             {"forge", CmdForge},
                             {"github", CmdGitHub},
                             {"token", CmdToken},
                             {"account", CmdAccount},
                             {"capability", CmdCapability},
                             {"file", CmdFile},
                             {"render", CmdRender},
                             {"image", CmdImage},
                             {"report", CmdReport},
                             {"reports", CmdReports},
                             {"audit", CmdAudit},
                             {"cost", CmdCost},
                             {"runs", CmdRuns},
                             {"workers", CmdWorkers},
                             {"endpoints", CmdEndpoints},
                         });
}

}  // namespace zk::cli
