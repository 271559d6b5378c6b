// The operator commands in the verb table.
#include <map>

#include "cli/admin.h"
#include "cli/frame_internal.h"

namespace zk::cli {

// Ties each operator command to its handler and passes the pairs on together with the verb table.
// A verb can have a handler beside those of its sub-verbs: "protocol" and "protocol set" are
// separate keys. Keys must differ, because std::map keeps the first of two equal keys in its
// initializer and silently drops the second.
void installAdminHandlers(std::vector<verbRoute>& table) {
  // A verb's own handler is keyed by the verb, a sub-verb's by both words.
  const std::map<std::string, Handler> handlers = {
      {"backup", CmdBackup},
      {"coordinator update", CmdCoordinatorUpdate},
      {"endpoint add", CmdEndpointAdd},
      {"endpoint add-ollama", CmdEndpointAddOllama},
      {"endpoint rm", CmdEndpointRm},
      {"endpoint hosted", CmdEndpointHosted},
      {"workers rm", CmdWorkerRm},
      {"budget", CmdBudget},
      {"policy", CmdPolicy},
      {"land-policy", CmdLandPolicy},
      {"land-capability", CmdLandCapability},
      {"land deny-identity", CmdLandDenyIdentity},
      {"frontier", CmdFrontier},
      {"pipeline", CmdPipeline},
      {"project use", CmdProjectUse},
      {"project create", CmdProjectCreate},
      {"project retire", CmdProjectRetire},
      {"project reactivate", CmdProjectReactivate},
      {"project delete", CmdProjectDelete},
      {"project set", CmdProjectSet},
      {"project show", CmdProjectShow},
      {"projects", CmdProjects},
      {"protocol", CmdProtocol},
      {"protocol set", CmdProtocolSet},
      {"tracker", CmdTracker},
      {"notify", CmdNotify},
      {"sso", CmdSSO},
      {"saml", CmdSAML},
  };
  // The map iterates in key order, so the order of the entries above carries no meaning.
  installHandlers(table, handlers);
}

}  // namespace zk::cli
